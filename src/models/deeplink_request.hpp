#pragma once
// DeepLinkImportRequest: what an import link asks for, built by the deep-link parser from the
// link's query parameters, shown by the interface and sent back for the import itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/record.hpp"

namespace tallowby::models {

struct DeepLinkImportRequest {
  std::string version;
  std::string resource;
  std::optional<std::string> app;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> homepage;
  // List-like and encoded values stay the single text the link carried.
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> icon;
  std::optional<std::string> icon_url;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;
  std::optional<std::string> api_format;
  std::optional<std::string> content;
  std::optional<std::string> description;
  std::optional<std::string> apps;
  std::optional<std::string> repo;
  std::optional<std::string> directory;
  std::optional<std::string> branch;
  std::optional<std::string> config;
  std::optional<std::string> config_format;
  std::optional<std::string> config_url;
  std::optional<bool> usage_enabled;
  std::optional<std::string> usage_script;
  std::optional<std::string> usage_api_key;
  std::optional<std::string> usage_base_url;
  std::optional<std::string> usage_access_token;
  std::optional<std::string> usage_user_id;
  std::optional<std::uint64_t> usage_auto_interval;

  friend bool operator==(const DeepLinkImportRequest&, const DeepLinkImportRequest&) = default;
};
const RecordDesc<DeepLinkImportRequest>& record_desc(Tag<DeepLinkImportRequest>);

// Builds the request of an import link. `params` are the decoded query parameters in link
// order (a later one of the same name wins); only the parameters that the resource kind
// uses are taken. Flags take exactly "true"/"false"; the interval takes an optional "+"
// and decimal digits that fit 64 bits; anything else leaves the field absent.
DeepLinkImportRequest build_deeplink_import_request(
    std::string version, const std::vector<std::pair<std::string, std::string>>& params);

// The link-text readers used above.
std::optional<bool> link_flag(std::string_view text);
std::optional<std::uint64_t> link_unsigned(std::string_view text);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::DeepLinkImportRequest);
