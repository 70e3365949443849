#pragma once
// The model list of an API endpoint: the candidate listing URLs, the request headers of the
// endpoint's wire format, the candidates asked one after the other (no redirects followed), and
// the first good answer as a sorted list. Failures are plain texts.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::model_fetch {

inline constexpr std::string_view kAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kGoogleGenerativeAi = "google-generative-ai";
inline constexpr std::size_t kMaxRequestHeaders = 64;
// A listing larger than this is refused instead of being held whole.
inline constexpr std::uint64_t kMaxListingBytes = 16ull * 1024 * 1024;

struct FetchedModel {
  std::string id;
  std::optional<std::string> owned_by;
  json::Value to_json() const;  // {"id", "ownedBy"}; ownedBy always written
  friend bool operator==(const FetchedModel&, const FetchedModel&) = default;
};

struct ModelFetchRequest {
  std::string base_url;
  std::string api_key;
  bool is_full_url = false;
  std::optional<std::string> models_url;
  std::optional<std::string> custom_user_agent;
  std::optional<std::string> api_format;
  std::optional<std::map<std::string, std::string>> request_headers;
  bool include_non_chat_models = false;
};

template <class T>
using Outcome = std::expected<T, std::string>;

// The listing URLs to try, in order and without repeats.
Outcome<std::vector<std::string>> derive_model_urls(std::string_view base_url, bool is_full_url,
                                                    const std::optional<std::string>& models_url);
// The one Gemini listing URL of a base URL ("/v1beta/models?pageSize=1000").
std::string gemini_models_url(std::string_view base_url);

// The headers of one listing request; later entries replace earlier ones of the same name.
Outcome<::tallowby::proxy::HeaderList> build_model_fetch_headers(
    const std::string& api_key, const std::optional<std::string>& api_format,
    const std::optional<std::string>& user_agent,
    const std::optional<std::map<std::string, std::string>>& request_headers);

// A 2xx body as the list: "data" (non-chat entries dropped unless included) or else "models";
// sorted by id (stable). A body that is not such a response fails with the reader's text.
Outcome<std::vector<FetchedModel>> convert_models_body(std::string_view body,
                                                       const std::optional<std::string>& api_format,
                                                       bool include_non_chat);

// The body with every non-empty secret as "[REDACTED]", cut to 512 characters and "…".
std::string redact_and_truncate_body(std::string_view body, std::span<const std::string> secrets);

// The client a candidate URL goes through.
using ClientForUrl = std::function<std::shared_ptr<::tallowby::proxy::HttpClient>(std::string_view url)>;

awaitable<Outcome<std::vector<FetchedModel>>> fetch_models_for_config(ClientForUrl client_for,
                                                                       ModelFetchRequest request);

}  // namespace tallowby::services::model_fetch
