#pragma once
// The errors of the ChatGPT (Codex) account operations and the OpenAI auth server's token
// endpoint: the refresh-token grant and the authorization-code exchange, the reading of OAuth
// error bodies and the expiry arithmetic of new access tokens. Token requests go out on the
// shared outbound client, which follows no redirect: a 3xx is an answer like any other non-2xx,
// so a form carrying a refresh token or a code never reaches a host the answer names.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/signin_records.hpp"

namespace tallowby::proxy {
class HttpClient;
struct SendError;
}  // namespace tallowby::proxy

namespace tallowby::services::accounts::codex_oauth {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::accounts::codex_oauth";
inline constexpr std::string_view kClientId = "ksw_QTpisAAG91p3XwUnZv8wcxxx";
inline constexpr std::string_view kUserAgent = "tallowby-codex-oauth";
inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::int64_t kDefaultExpiresInSeconds = 3600;

struct CodexOAuthError {
  // In this order; the position is the variant's number.
  enum class Kind : std::uint8_t {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    DuplicateAccount,
    RefreshTokenInvalid,
    Network,
    Parse,
    Io,
    AccountNotFound,
    BoundAccountUnavailable,
  };
  Kind kind = Kind::Parse;
  std::string text;  // the payload of the kinds that carry one

  static CodexOAuthError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  std::string display() const;
  friend bool operator==(const CodexOAuthError&, const CodexOAuthError&) = default;
};

template <class T>
using OAuthResult = std::expected<T, CodexOAuthError>;
using OAuthStatus = std::expected<void, CodexOAuthError>;

inline std::unexpected<CodexOAuthError> oauth_fail(CodexOAuthError::Kind kind,
                                                   std::string text = {}) {
  return std::unexpected(CodexOAuthError::of(kind, std::move(text)));
}

// The HTTP client's failure as Network with its text.
CodexOAuthError oauth_error_from_http(const tallowby::proxy::SendError& error);

// The lower-cased code of an OAuth error body: "error" as a string or "error"."code", else a
// top-level "code"; none for anything else.
std::optional<std::string> oauth_error_code(std::string_view body);
// 401 whatever the code, else one of the four codes that mean the refresh token is dead.
bool is_refresh_token_rejected(std::uint16_t status, const std::optional<std::string>& code);
// Now (Unix ms) plus `expires_in` seconds, or plus one hour when absent.
std::int64_t codex_token_expiry(std::optional<std::int64_t> expires_in, std::int64_t now_ms);
// The xAI sign-in's sanitised "error" text: ASCII letters, digits, "_", "." and "-", at most 64.
std::optional<std::string> oauth_error_string(const json::Value& body);
// Less than 60 s left before `expires_at_ms` (a past expiry included).
bool xai_token_expires_soon(std::int64_t expires_at_ms, std::int64_t now_ms);

std::int64_t now_unix_ms();

using models::IdTokenClaims;
using models::XaiTokenClaims;

// The claims of an unverified Codex token: exactly three segments, the middle one unpadded
// base64url holding the claims object; anything else gives none.
std::optional<IdTokenClaims> decode_codex_token_claims(std::string_view token);
// The workspace and e-mail a Codex token response names: the id token's; when it names no
// workspace, the access token's (its e-mail only when the id token gave none). Untrimmed; an
// empty text counts as given.
struct CodexTokenIdentity {
  std::optional<std::string> workspace;
  std::optional<std::string> email;
};
CodexTokenIdentity codex_identity_from_tokens(const models::OAuthTokenResponse& tokens);

std::optional<XaiTokenClaims> decode_xai_token_claims(std::string_view token);
struct XaiIdentity {
  std::string key;                   // the trimmed "sub"
  std::optional<std::string> login;  // the first present of email, preferred_username, name
};
std::optional<XaiIdentity> xai_identity_from_tokens(const models::OAuthTokenResponse& tokens);

// Where the grants go: the shared outbound client (taken anew per request) and the auth
// server's origin.
struct TokenEndpoint {
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  std::string auth_origin;
};

// The token response as the endpoint's 2xx body reads; a failure is Parse.
OAuthResult<models::OAuthTokenResponse> decode_token_response(std::string_view body);

awaitable<OAuthResult<models::OAuthTokenResponse>> refresh_codex_access_token(
    const TokenEndpoint& endpoint, std::string refresh_token);
awaitable<OAuthResult<models::OAuthTokenResponse>> exchange_codex_authorization_code(
    const TokenEndpoint& endpoint, std::string code, std::string code_verifier,
    std::string redirect_uri);

}  // namespace tallowby::services::accounts::codex_oauth
