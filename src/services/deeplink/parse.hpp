#pragma once
// The import link's reader: the URL checks in their order, the query's form decoding, the four
// resource readers with their messages, and the tolerant Base64 decoding the importers apply to
// a link's `config` and `content`. Pure: no state, no logging, no files. The intake calls
// `parse_deep_link_url` for every received link; nothing is imported while parsing.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "models/deeplink_request.hpp"

namespace tallowby::services::deeplink {

// Decoded query parameters; a key given twice keeps its last value.
using LinkQuery = std::map<std::string, std::string, std::less<>>;

// application/x-www-form-urlencoded: "&" separated, "+" is a space, percent escapes decoded,
// ill-formed UTF-8 replaced by U+FFFD; pairs in link order.
std::vector<std::pair<std::string, std::string>> decode_form_query(std::string_view query);

// A refusal's message never shows the value of a credential parameter of `url`
// (core::redact_link_secrets), whatever part of the link it echoes.
Result<models::DeepLinkImportRequest> parse_deep_link_url(std::string_view url);

// What one field of an import link may carry, in bytes of its decoded text: the encoded bodies
// (`config`, `content`, `usageScript`) up to 1 MiB, every other field up to 8 KiB. A longer
// field refuses the whole link (Localized "deeplink.field_too_long") before anything is read
// from it or stored; parameters that are no field of the request are not kept, so not bounded.
inline constexpr std::size_t kLinkFieldMaxBytes = 8 * 1024;
inline constexpr std::size_t kLinkBodyMaxBytes = 1024 * 1024;
// The bound of the field `key` (which must be a field of the request).
std::size_t link_field_limit(std::string_view key);
// The decoded parameters of a link, and a request the interface sends back to be imported.
Status check_link_field_sizes(const std::vector<std::pair<std::string, std::string>>& params);
Status check_link_field_sizes(const models::DeepLinkImportRequest& request);

Result<models::DeepLinkImportRequest> parse_provider_deeplink(
    const std::vector<std::pair<std::string, std::string>>& params, const LinkQuery& query,
    const std::string& version);
Result<models::DeepLinkImportRequest> parse_mcp_deeplink(
    const std::vector<std::pair<std::string, std::string>>& params, const LinkQuery& query,
    const std::string& version);
Result<models::DeepLinkImportRequest> parse_skill_deeplink(
    const std::vector<std::pair<std::string, std::string>>& params, const LinkQuery& query,
    const std::string& version);
Result<models::DeepLinkImportRequest> parse_prompt_deeplink(
    const std::vector<std::pair<std::string, std::string>>& params, const LinkQuery& query,
    const std::string& version);

// The bytes of a Base64 link parameter (standard or URL-safe, padded or not, a space read as
// "+"); `name` only names the parameter in the error text.
Result<std::string> decode_link_base64(std::string_view name, std::string_view value);

// The check the readers share for a web address: it must read as a URL whose scheme is http
// or https; `field` names it in the message.
Status validate_http_url(std::string_view field, std::string_view url);

}  // namespace tallowby::services::deeplink
