#pragma once
// What the provider-link readers, merges and builders share: the four API formats of a link and
// each tool's own name for them, the screen for values a tool would expand from the user's
// environment or files, the link's primary endpoint and model, and the decoding of the
// configuration a link carries inline.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/app_type.hpp"
#include "models/deeplink_request.hpp"
#include "models/provider_meta_sub.hpp"

namespace tallowby::services::deeplink {

using models::AppType;
using models::DeepLinkImportRequest;

enum class LinkApiFormat : std::uint8_t { Anthropic, OpenAiChat, OpenAiResponses, GeminiNative };

// Trimmed, then exactly one of the four names.
Result<LinkApiFormat> parse_api_format(std::string_view text);
// The tool's own name of the format; none when the tool cannot use it.
std::optional<std::string_view> api_format_wire_name(LinkApiFormat format, AppType tool);
// The tool's name of the format, else of the tool's default format, else "".
std::string link_wire_format(AppType tool, std::optional<LinkApiFormat> format);
LinkApiFormat default_link_format(AppType tool);

// "${", "{env:", "{file:" anywhere; with `dollar_names` also "$" before a letter or "_".
bool has_expandable_syntax(std::string_view text, bool dollar_names);
std::string trimmed_copy(std::string_view text);
// Trimmed, then every trailing "/" removed.
std::string normalize_link_url(std::string_view text);

// The first non-empty comma-separated piece of `endpoint`, trimmed; "" when none.
std::string primary_link_endpoint(const DeepLinkImportRequest& request);
// Every non-empty comma-separated piece, trimmed, in order (also the reader of the comma lists
// in the icon fetch's test settings).
std::vector<std::string> link_endpoint_list(std::string_view endpoint);
Result<std::string> require_link_model(AppType tool, const DeepLinkImportRequest& request);
Result<std::string> require_provider_name(const std::optional<std::string>& name);

Status validate_link_api_format(std::string_view tool_id, std::string_view api_format);

// How the check asks what Oh My Pi would make of a configured value.
using OmpValueResolver = std::string (*)(std::string_view value);
Status reject_expandable_link_values(AppType tool, const DeepLinkImportRequest& request,
                                     OmpValueResolver omp_resolve);
// The same with Oh My Pi's own resolution.
Status reject_expandable_link_values(AppType tool, const DeepLinkImportRequest& request);

// The link's inline configuration as a JSON value; none when the link carries none.
Result<std::optional<json::Value>> decode_link_config(const DeepLinkImportRequest& request);
Result<std::optional<std::string>> codex_config_text_from_link(const json::Value& cfg);
Result<std::string> grok_config_text_from_link(const json::Value& cfg);

// The coding-plan vendor id ("kimi", "zhipu", ...) of an endpoint.
std::optional<std::string> coding_plan_provider_id(const core::ServiceEndpoints& endpoints,
                                                   std::string_view endpoint);
std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_routes_for_models(
    const std::vector<std::string>& models);

}  // namespace tallowby::services::deeplink
