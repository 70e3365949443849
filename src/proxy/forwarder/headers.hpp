#pragma once
// The header set of an upstream request: the tool's headers in their order minus what must not
// travel upstream, the provider's credentials where the tool's stood, host, user agent, content
// negotiation and the Anthropic version and beta headers. Used by the upstream attempt.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "models/provider_meta_sub.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

struct UpstreamHeaderPlan {
  HeaderList codex_session_headers;
  std::optional<std::string> upstream_authority;
  std::optional<std::string> anthropic_beta;
  std::optional<std::string> user_agent;
  std::optional<std::string> fallback_user_agent;
  std::optional<std::string> copilot_session_token;
  HeaderList auth_headers;
  bool pass_client_authorization = false;
  bool impersonate_claude_code = false;
  bool responses_to_anthropic = false;
  bool codex_client_without_chatgpt_account = false;
  bool force_identity_encoding = false;
  bool copilot_upstream = false;
  bool native_anthropic = false;
};

HeaderList build_upstream_headers(const HeaderList& tool_headers, const UpstreamHeaderPlan& plan);
std::optional<std::string> compute_anthropic_beta(const HeaderList& tool_headers,
                                                  bool native_anthropic,
                                                  bool impersonate_claude_code, bool one_m_context);
HeaderList codex_session_headers(std::string_view session_id);
bool is_protected_header(std::string_view name);

// Sets the provider's accepted header overrides (trimmed, lower-cased, valid, not protected),
// replacing what the builder produced under the same name; nothing for a Copilot upstream.
void apply_local_header_overrides(
    HeaderList& headers, const std::optional<models::LocalProxyRequestOverrides>& overrides,
    bool copilot_upstream);

// Antigravity: the `customHeaders` of the provider's gateway settings: each name lower-cased and
// a valid token, not protected (except the gateway key header "x-goog-api-key", which it may
// replace), with a valid value; set in place of what the builder produced.
void apply_gateway_custom_headers(HeaderList& headers, const models::Provider& provider);

// Whether the upstream request keeps the tool's header-name case: never for the Gemini and
// Codex adapters, a Copilot upstream or a provider on the Codex or xAI sign-in; otherwise when
// the request's API format is absent or exactly "anthropic".
bool preserve_exact_header_case(std::string_view adapter_name, const models::Provider& provider,
                                std::optional<std::string_view> api_format, bool copilot_upstream);

// The provider's `customUserAgent` trimmed of white space, when it is non-blank and a valid
// header value.
std::optional<std::string> configured_user_agent(const std::optional<std::string>& custom);

// The user agent sent to an OpenCode upstream when none is configured.
inline constexpr std::string_view kOpenCodeFallbackUserAgent = "tallowby/4.0.50";
// Whether an authority (host, optionally ":port", IPv6 brackets allowed) is the lower-case
// `domain` or one of its subdomains, ASCII case ignored.
bool is_opencode_host(std::string_view authority, std::string_view domain);

}  // namespace tallowby::proxy::forwarder
