#pragma once
// Credentials of cards bound to a signed-in account (GitHub Copilot, ChatGPT through Codex
// OAuth, xAI): the account's current token in place of the adapter's placeholder, sent only to
// that vendor's own hosts; the last check that the "PROXY_MANAGED" placeholder never reaches a
// managed vendor; the gate of Codex requests on the tool's own ChatGPT login (paused login,
// bound account, bearer token, quota protection); the Copilot session a Copilot upstream needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"
#include "proxy/error.hpp"
#include "proxy/managed_accounts.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/upstream_body.hpp"
#include "settings/settings.hpp"

namespace tallowby::proxy {
class CodexRateLimitCache;
}

namespace tallowby::proxy::forwarder {

inline constexpr std::string_view kProxyManagedPlaceholder = "PROXY_MANAGED";

// The three kinds whose credential is a signed-in account's token.
bool is_managed_scheme(providers::AuthScheme scheme);

// What the managed-credential step leaves for the rest of the attempt.
struct ManagedCredential {
  // Codex OAuth: the account's ChatGPT account id, sent as "chatgpt-account-id".
  std::optional<std::string> chatgpt_account_id;
  // The Codex OAuth kind was used: the client's session id goes up in the Codex session headers.
  bool managed_session = false;
  // Copilot: the account and the token sent (the token is dropped after an upstream 401).
  std::optional<AccountToken> copilot;
};

// The bound account of the card (`authBinding` for the auth provider, for "github_copilot" also
// the legacy `githubAccountId`), trimmed; none when absent or blank.
std::optional<std::string> bound_account(const models::Provider& provider,
                                         std::string_view auth_provider);

// Puts the account's token into `credential` (first value; the second cleared) for the managed
// kinds; any other kind is left as configured. `accounts` null or an empty member: the
// "no AppHandle" AuthError of the kind.
awaitable<ProxyResult<ManagedCredential>> resolve_managed_credential(
    const ManagedAccounts* accounts, const models::Provider& provider,
    providers::UpstreamCredential& credential);

// A managed token goes only to its vendor: Codex OAuth to the configured ChatGPT backend, xAI to
// the xAI API, Copilot to the Copilot API domain (or a subdomain) or the account's own API
// endpoint; the same scheme and port each time. Otherwise AuthError "Managed account token is
// only sent to its vendor's hosts: {host}".
std::optional<ProxyError> check_managed_token_host(
    providers::AuthScheme scheme, std::string_view url, const providers::VendorBases& bases,
    const std::optional<std::string>& copilot_endpoint);

// The last step before the send: towards the Copilot API domain (or a subdomain), the xAI API
// host under "/v1/" or the ChatGPT host under "/backend-api/codex", a visible header value that
// holds "PROXY_MANAGED" fails with AuthError; every other request passes.
std::optional<ProxyError> guard_proxy_managed_placeholder(std::string_view url,
                                                          const HeaderList& headers,
                                                          const providers::VendorBases& bases);

// The credential of a "Bearer" authorization header (scheme in any case, exactly two words).
std::optional<std::string> bearer_token_from_authorization(const HeaderList& tool_headers);

// A Codex request on the tool's own ChatGPT login: a usable authorization header that is not the
// placeholder, and, for a card bound to an account, the bound login's token and account id.
std::optional<ProxyError> check_codex_official_login_request(
    const HeaderList& tool_headers, const models::Provider& provider,
    const std::optional<std::string>& expected_account_id, bool token_matches_bound_login);

// Both thresholds within 1 to 99.
Status validate_settings(const settings::CodexQuotaProtection& protection);

// The official-route gate's answer: the client's bearer token on POST requests, whose answer's
// rate-limit headers are recorded for that account.
struct CodexGatePass {
  std::optional<std::string> bearer;
};

// Runs before anything of the request is built. `now_secs` empty: the system clock.
awaitable<ProxyResult<CodexGatePass>> codex_official_gate(const ManagedAccounts* accounts,
                                                          const models::Provider& provider,
                                                          const HeaderList& tool_headers,
                                                          std::string_view method,
                                                          const json::Value& body,
                                                          CodexRateLimitCache& store);

// A Copilot account's token, model catalogue and API endpoint.
struct CopilotSession {
  std::string account_id;
  std::string token;
  std::vector<providers::CopilotModel> models;
  std::string api_endpoint;
};
// The catalogue is read for the editor's API version, and for the CLI's when no model of the
// first answer carries the auto-routing marker. A 401 of the models list is UpstreamError 401
// (and `*catalogue_unauthorized` set); any other catalogue failure ForwardFailed.
awaitable<ProxyResult<CopilotSession>> prepare_copilot_session(
    const ManagedAccounts* accounts, std::optional<std::string> bound_account,
    bool* catalogue_unauthorized);

}  // namespace tallowby::proxy::forwarder
