#pragma once
// Small pure helpers around a provider's endpoint: the local proxy's origin URL, the (base URL,
// key) pair a card holds for any tool, whether a settings value carries the takeover key
// placeholder, and the Gemini settings shape check. The mode controller, the provider service,
// the usage queries and the commands use them. Reading a tool's live files is left to the
// caller (the tools' writer records answer that; see services/provider/live_placeholder).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::mode {

// What every credential field of a takeover holds; compared exactly (case and whole value).
inline constexpr std::string_view kProxyPlaceholder = "PROXY_MANAGED";

// An endpoint and key as a card's settings hold them ("" when absent). The base URL never ends
// in "/".
struct EndpointAndKey {
  std::string base_url;
  std::string api_key;
  friend bool operator==(const EndpointAndKey&, const EndpointAndKey&) = default;
};

// A tool's own reading of a card's endpoint and key, for the tools whose settings need the
// tool's code (Grok Build, Pi, Oh My Pi, Copilot): the `endpoint_and_key` member of the tool's
// writer record.
using ToolEndpointReader = std::function<EndpointAndKey(const models::Provider& provider)>;

// "http://{host}:{port}", IPv6 literals in brackets; 0.0.0.0 and :: become the loopback.
std::string proxy_origin_url(std::string_view host, std::uint16_t port);

// The card's base URL and key for the tool. For Grok Build, Pi, Oh My Pi and Copilot the tool's
// reader answers when given; without one the settings are read as written (Copilot's
// `provider` object, Oh My Pi's `apiKey`), else empty. Never fails.
EndpointAndKey provider_endpoint_and_key(const models::Provider& provider, models::AppType app,
                                         const ToolEndpointReader& tool_reader = {});

// Whether a settings value (a card's `settingsConfig` or a tool's live settings in that shape)
// holds the placeholder in a key field: Claude's key variables, Codex's `auth` key, bearer
// token or official provider id, Gemini's and Antigravity's `GEMINI_API_KEY`, Grok Build's model
// key (through the tool's reader; false without one). Every other tool: false.
bool settings_has_proxy_placeholder(models::AppType app, const json::Value& settings,
                                    const ToolEndpointReader& tool_reader = {});

// `env` and `config`, when present, must be objects (a null `config` passes, a null `env` does
// not); localised "gemini.validation.invalid_env" / "gemini.validation.invalid_config".
Status validate_gemini_env_config(const json::Value& settings);

// The string member `key` of an object ("" when absent or not a string).
std::string string_member(const json::Value& object, std::string_view key);
// Removes every trailing "/", then a trailing "/chat/completions".
std::string strip_chat_completions_suffix(std::string_view url);

}  // namespace tallowby::mode
