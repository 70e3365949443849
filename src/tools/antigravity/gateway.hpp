#pragma once
// An Antigravity card routed through Antigravity's gateway feature: the keys it puts into
// `config/config.json` (`gateway`, `models`, `caCertPath`) and the key-path patch that writes
// them, the model options with their effort variants, the gateway used while the local proxy
// routes Antigravity, the proxy's model list, and the split of "<model>@effort-<level>" names.
// Pure: no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/json_edit.hpp"

namespace tallowby::tools::antigravity {

// Google's public Generative Language API, the upstream of a card without a base URL.
inline constexpr std::string_view kDefaultUpstream = "https://generativelanguage.googleapis.com";

struct AgyGatewayTarget {
  json::Value config = json::Value::object();
  json::Value root_extras = json::Value::object();
  std::optional<json::Value> effort_models;
};

std::string normalize_gateway_base_url(std::string_view url);
// "openai" or "genai".
std::string agy_wire_protocol(const json::Value* gateway);
std::string agy_settings_wire_protocol(const json::Value& settings);
std::vector<std::string_view> agy_model_effort_levels(std::string_view model_id, bool openai);
std::optional<json::Value> agy_known_model_options(std::string_view model_id);
std::string_view agy_effort_display_name(std::string_view level);
// Drops a trailing " (Low)" ... " (Max)" (any letter case).
std::string strip_effort_display_suffix(std::string_view text);
// {"defaultModelId", "list"}; `effort_form` names variants "<id>@effort-<level>", else
// "<id>-<level>".
std::optional<json::Value> agy_model_options(const json::Value* gateway, bool effort_form);
AgyGatewayTarget agy_gateway_target(const json::Value& settings, bool official);
live::JsonPatchSet agy_config_patch(const AgyGatewayTarget* previous,
                                    const AgyGatewayTarget& target);
AgyGatewayTarget agy_proxy_gateway(const AgyGatewayTarget& target, std::string_view proxy_base,
                                   std::string_view key);
void append_agy_openai_models(json::Value& config, const std::vector<json::Value>& entries);
// One Gemini model record ("name": "models/<modelId>", methods, limits) of a model-options entry;
// none without a text `modelId`.
std::optional<json::Value> agy_gemini_model_object(const json::Value& entry);
// The sort key that puts the default model first: false when the entry's base id (its string
// "modelId" without an effort suffix; none for an entry without one) equals `default_id`.
bool default_model_sort_key(const json::Value& entry, const std::optional<std::string>& default_id);
// {"models": [...]}: the Gemini model list the proxy answers for the card.
std::optional<json::Value> agy_gateway_models(const json::Value& settings);
// The (trimmed name, trimmed value) pairs of the gateway's `customHeaders` object, in order;
// members with a blank name or a value that is not a non-blank string are left out. Empty
// without a gateway or headers.
std::vector<std::pair<std::string, std::string>> gateway_custom_headers(
    const json::Value& settings);
// Whether a card's "gateway" object is safe to write and acceptable to Antigravity: its texts
// without control characters, the wire protocol, the model list, each model's options (limits,
// switches, effort levels) and the custom headers. `has_endpoint`: the card has an endpoint URL.
// Fails with the Localized "agy.gateway.invalid" or "agy.gateway.model_options" error.
Status validate_agy_gateway_settings(const json::Value* gateway, bool has_endpoint);

// (base id, level) of "<id>@effort-<level>" or "<id>@<level>".
std::optional<std::pair<std::string, std::string>> agy_model_effort(std::string_view model);

}  // namespace tallowby::tools::antigravity
