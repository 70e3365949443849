#pragma once
// Provider requests for the deep-link tests, from (parameter, value) pairs as a link gives them.

#include <string>
#include <utility>
#include <vector>

#include "models/base64_text.hpp"
#include "models/deeplink_request.hpp"

namespace tallowby::services::deeplink::testing {

using Params = std::vector<std::pair<std::string, std::string>>;

inline models::DeepLinkImportRequest provider_request(Params params) {
  params.insert(params.begin(), {"resource", "provider"});
  return models::build_deeplink_import_request("v1", params);
}

inline std::string b64(std::string_view text) { return models::base64_encode(text); }

}  // namespace tallowby::services::deeplink::testing
