#include "services/accounts/codex_oauth/oauth.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::accounts::codex_oauth {

namespace {

using Kind = CodexOAuthError::Kind;
constexpr std::chrono::milliseconds kTokenTimeout{30'000};

tallowby::proxy::HttpClientRequest token_request(const TokenEndpoint& endpoint,
                                                 const usage_http::QueryPairs& form) {
  tallowby::proxy::HttpClientRequest request;
  request.method = "POST";
  request.url = endpoint.auth_origin + std::string(kTokenPath);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", std::string(kUserAgent)}};
  request.body = std::make_shared<const std::string>(usage_http::form_encode(form));
  request.timeout = kTokenTimeout;
  return request;
}

struct TokenAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends the grant and reads the whole answer; a failure to send is Network, a 2xx body that
// cannot be read is Parse, an unreadable error body counts as empty.
awaitable<OAuthResult<TokenAnswer>> send_grant(const TokenEndpoint& endpoint,
                                               tallowby::proxy::HttpClientRequest request) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = endpoint.client ? endpoint.client() : nullptr;
  if (!client) {
    co_return oauth_fail(Kind::Network, "no outbound HTTP client");
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(oauth_error_from_http(sent.error()));
  }
  TokenAnswer answer;
  answer.status = sent->status;
  if (sent->status >= 200 && sent->status < 300) {
    auto body = co_await usage_http::read_body(std::move(sent->body));
    if (!body) {
      co_return oauth_fail(Kind::Parse, body.error());
    }
    answer.body = std::move(*body);
  } else {
    answer.body = co_await usage_http::read_body_text(std::move(sent->body));
  }
  co_return answer;
}

}  // namespace

std::string CodexOAuthError::display() const {
  switch (kind) {
    case Kind::AuthorizationPending:
      return "等待用户授权中";
    case Kind::AccessDenied:
      return "用户拒绝授权";
    case Kind::ExpiredToken:
      return "Device Code 已过期";
    case Kind::TokenFetchFailed:
      return fmt::format("OAuth Token 获取失败: {}", text);
    case Kind::DuplicateAccount:
      return "codex_oauth_duplicate_account";
    case Kind::RefreshTokenInvalid:
      return "Refresh Token 失效或已过期";
    case Kind::Network:
      return fmt::format("网络错误: {}", text);
    case Kind::Parse:
      return fmt::format("解析错误: {}", text);
    case Kind::Io:
      return fmt::format("IO 错误: {}", text);
    case Kind::AccountNotFound:
      return fmt::format("账号不存在: {}", text);
    case Kind::BoundAccountUnavailable:
      return fmt::format(
          "绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: {}", text);
  }
  return text;
}

CodexOAuthError oauth_error_from_http(const tallowby::proxy::SendError& error) {
  return CodexOAuthError::of(Kind::Network, error.text);
}

std::optional<std::string> oauth_error_code(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json::Value& v = *parsed;
  std::optional<std::string> code;
  if (auto err = v.find("error"); err != v.end()) {
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_string()) {
        code = c->get<std::string>();
      }
    } else if (err->is_string()) {
      code = err->get<std::string>();
    }
  }
  if (!code) {
    if (auto c = v.find("code"); c != v.end() && c->is_string()) {
      code = c->get<std::string>();
    }
  }
  if (!code) {
    return std::nullopt;
  }
  return core::ascii_lower(*code);
}

bool is_refresh_token_rejected(std::uint16_t status, const std::optional<std::string>& code) {
  if (status == 401) {
    return true;
  }
  if (!code) {
    return false;
  }
  return *code == "invalid_grant" || *code == "refresh_token_reused" ||
         *code == "refresh_token_expired" || *code == "refresh_token_invalidated";
}

std::int64_t codex_token_expiry(std::optional<std::int64_t> expires_in, std::int64_t now_ms) {
  return now_ms + expires_in.value_or(kDefaultExpiresInSeconds) * 1000;
}

std::optional<std::string> oauth_error_string(const json::Value& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  auto err = body.find("error");
  if (err == body.end() || !err->is_string()) {
    return std::nullopt;
  }
  std::string out;
  for (char c : err->get_ref<const std::string&>()) {
    if (out.size() == 64) {
      break;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      out.push_back(c);
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

bool xai_token_expires_soon(std::int64_t expires_at_ms, std::int64_t now_ms) {
  return expires_at_ms - now_ms < 60'000;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// A token segment's claims: unpadded base64url holding a claims object.
template <class Claims>
std::optional<Claims> segment_claims(std::string_view segment) {
  auto bytes = models::base64url_decode_unpadded(segment);
  if (!bytes) {
    return std::nullopt;
  }
  auto claims = models::from_text<Claims>(*bytes);
  if (!claims) {
    return std::nullopt;
  }
  return std::move(*claims);
}

std::optional<std::string> workspace_of(const IdTokenClaims& claims) {
  if (claims.chatgpt_account_id) {
    return claims.chatgpt_account_id;
  }
  if (claims.openai_auth) {
    return claims.openai_auth->chatgpt_account_id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IdTokenClaims> decode_codex_token_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return segment_claims<IdTokenClaims>(token.substr(first + 1, second - first - 1));
}

CodexTokenIdentity codex_identity_from_tokens(const models::OAuthTokenResponse& tokens) {
  CodexTokenIdentity out;
  if (tokens.id_token) {
    if (auto claims = decode_codex_token_claims(*tokens.id_token)) {
      out.workspace = workspace_of(*claims);
      out.email = claims->email;
    }
  }
  if (!out.workspace) {
    if (auto claims = decode_codex_token_claims(tokens.access_token)) {
      out.workspace = workspace_of(*claims);
      if (!out.email) {
        out.email = claims->email;
      }
    }
  }
  return out;
}

std::optional<XaiTokenClaims> decode_xai_token_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = token.substr(dot + 1);
  return segment_claims<XaiTokenClaims>(rest.substr(0, rest.find('.')));
}

std::optional<XaiIdentity> xai_identity_from_tokens(const models::OAuthTokenResponse& tokens) {
  std::optional<XaiTokenClaims> claims;
  if (tokens.id_token) {
    claims = decode_xai_token_claims(*tokens.id_token);
  }
  if (!claims) {
    claims = decode_xai_token_claims(tokens.access_token);
  }
  if (!claims || !claims->sub) {
    return std::nullopt;
  }
  XaiIdentity out;
  out.key = std::string(core::trim_white_space(*claims->sub));
  if (out.key.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string>* first = nullptr;
  for (const auto* candidate : {&claims->email, &claims->preferred_username, &claims->name}) {
    if (candidate->has_value()) {
      first = candidate;
      break;
    }
  }
  if (first != nullptr && !core::trim_white_space(**first).empty()) {
    out.login = **first;
  }
  return out;
}

OAuthResult<models::OAuthTokenResponse> decode_token_response(std::string_view body) {
  auto parsed = models::from_text<models::OAuthTokenResponse>(body);
  if (!parsed) {
    return oauth_fail(Kind::Parse, parsed.error().display());
  }
  return std::move(*parsed);
}

awaitable<OAuthResult<models::OAuthTokenResponse>> refresh_codex_access_token(
    const TokenEndpoint& endpoint, std::string refresh_token) {
  const usage_http::QueryPairs form = {{"grant_type", "refresh_token"},
                                       {"refresh_token", refresh_token},
                                       {"client_id", std::string(kClientId)},
                                       {"scope", "openid profile email"}};
  auto answer = co_await send_grant(endpoint, token_request(endpoint, form));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  if (answer->status >= 200 && answer->status < 300) {
    co_return decode_token_response(answer->body);
  }
  const auto code = oauth_error_code(answer->body);
  if (is_refresh_token_rejected(answer->status, code)) {
    TLOG_WARN(kLogTarget, "[CodexOAuth] refresh token rejected: HTTP {}, code={}",
              tallowby::proxy::status_with_reason(answer->status), code.value_or("none"));
    co_return oauth_fail(Kind::RefreshTokenInvalid);
  }
  co_return oauth_fail(
      Kind::TokenFetchFailed,
      fmt::format("Refresh 失败: {} - {}", tallowby::proxy::status_with_reason(answer->status),
                  answer->body));
}

awaitable<OAuthResult<models::OAuthTokenResponse>> exchange_codex_authorization_code(
    const TokenEndpoint& endpoint, std::string code, std::string code_verifier,
    std::string redirect_uri) {
  const usage_http::QueryPairs form = {{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", redirect_uri},
                                       {"client_id", std::string(kClientId)},
                                       {"code_verifier", code_verifier}};
  auto answer = co_await send_grant(endpoint, token_request(endpoint, form));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  if (answer->status >= 200 && answer->status < 300) {
    co_return decode_token_response(answer->body);
  }
  co_return oauth_fail(
      Kind::TokenFetchFailed,
      fmt::format("Token 交换失败: {} - {}", tallowby::proxy::status_with_reason(answer->status),
                  answer->body));
}

}  // namespace tallowby::services::accounts::codex_oauth
