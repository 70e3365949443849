#pragma once
// How the forwarder addresses the upstream of one provider family: its name, base URL,
// credential, URL building, authentication headers and whether the request needs converting.
// Adapters are stateless records of functions; get_adapter hands out one per app family: Claude
// (claude, claude-desktop), Codex (codex, grokbuild, opencode, openclaw, hermes), Gemini and
// Antigravity.

#include <optional>
#include <string>
#include <string_view>

#include "core/service_endpoints.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::providers {

enum class AuthScheme : std::uint8_t {
  XApiKey,
  BearerAuthToken,
  Bearer,
  GoogApiKey,
  GoogleOAuthToken,
  CopilotToken,
  CodexLogin,
  XaiLogin,
};

struct UpstreamCredential {
  std::string key;
  std::optional<std::string> oauth_access_token;
  AuthScheme scheme = AuthScheme::XApiKey;
};

// The vendors' own bases that cards on a signed-in account (and Copilot) are sent to, whatever
// the card says; taken from the configured service origins, so tests reach loopback.
struct VendorBases {
  std::string chatgpt_codex = "https://chatgpt.com/backend-api/codex";
  std::string xai_api = "https://api.x.ai/v1";
  std::string copilot_api = "https://api.githubcopilot.com";
};
// The ChatGPT backend followed by "/backend-api/codex", the xAI API base and the Copilot API
// origin, trailing slashes dropped.
VendorBases vendor_bases_from(const core::ServiceEndpoints& endpoints);

struct ProviderAdapter {
  std::string_view name;
  ProxyResult<std::string> (*base_url)(const models::Provider&, const VendorBases&);
  std::optional<UpstreamCredential> (*credential)(const models::Provider&);
  std::string (*upstream_url)(std::string_view base, std::string_view endpoint,
                              const VendorBases&);
  ProxyResult<HeaderList> (*auth_headers)(const UpstreamCredential&);
  bool (*needs_conversion)(const models::Provider&);
};

const ProviderAdapter* get_adapter(models::AppType app);
extern const ProviderAdapter kClaudeAdapter;
extern const ProviderAdapter kCodexAdapter;
extern const ProviderAdapter kGeminiAdapter;
extern const ProviderAdapter kAntigravityAdapter;

// The text as a header value, or AuthError "invalid auth header value: {}".
ProxyResult<std::string> auth_header_value(std::string_view text);

// "anthropic", "openai_chat", "openai_responses" or "gemini_native".
std::string claude_provider_api_format(const models::Provider& provider);
bool is_converted_api_format(std::string_view format);

enum class ClaudeAuthRoute : std::uint8_t {
  Default,
  BearerOnly,
  GeminiApiKey,
  GeminiOAuth,
  OpenRouter,
  Copilot,
  CodexOAuth,
  XaiOAuth,
};
ClaudeAuthRoute claude_auth_route(const models::Provider& provider);
std::optional<std::string> claude_api_key(const models::Provider& provider);
std::optional<std::string> gemini_oauth_access_token(std::string_view key);

inline constexpr std::string_view kXaiApiHost = "api.x.ai";
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

}  // namespace tallowby::proxy::providers
