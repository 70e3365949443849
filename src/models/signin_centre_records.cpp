#include "models/signin_centre_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "models/value_readers.hpp"

namespace tallowby::models {

namespace {}  // namespace

Result<std::string> parse_auth_provider(std::string_view id) {
  constexpr std::array<std::string_view, 7> kIds = {
      kAuthGithubCopilot,  kAuthCodexOAuth,     kAuthAgyOAuth,        kAuthXaiOAuth,
      kAuthClaudeOfficial, kAuthCodebuddyOAuth, kAuthWorkbuddyAccount};
  for (auto known : kIds) {
    if (known == id) {
      return std::string(known);
    }
  }
  return fail(AppError::message(fmt::format("Unsupported auth provider: {}", id)));
}

const RecordDesc<ManagedAuthAccount>& record_desc(Tag<ManagedAuthAccount>) {
  using A = ManagedAuthAccount;
  static const auto d = record<A>("ManagedAuthAccount")
                            .field("id", &A::id)
                            .field("provider", &A::provider)
                            .field("login", &A::login)
                            .field("avatar_url", &A::avatar_url, WriteAlways{})
                            .field("authenticated_at", &A::authenticated_at)
                            .field("is_default", &A::is_default)
                            .field("github_domain", &A::github_domain)
                            .field("reauth_required", &A::reauth_required)
                            .field("requires_reauth", &A::requires_reauth)
                            .field("account_kind", &A::account_kind)
                            .field("login_expires_at", &A::login_expires_at)
                            .field("plan", &A::plan)
                            .field("rate_limit_tier", &A::rate_limit_tier);
  return d;
}

const RecordDesc<AccountsLocked>& record_desc(Tag<AccountsLocked>) {
  using L = AccountsLocked;
  static const auto d =
      record<L>("AccountsLocked").field("key", &L::key).field("message", &L::message);
  return d;
}

const RecordDesc<ManagedAuthStatus>& record_desc(Tag<ManagedAuthStatus>) {
  using S = ManagedAuthStatus;
  static const auto d = record<S>("ManagedAuthStatus")
                            .field("provider", &S::provider)
                            .field("authenticated", &S::authenticated)
                            .field("default_account_id", &S::default_account_id, WriteAlways{})
                            .field("migration_error", &S::migration_error, WriteAlways{})
                            .field("accounts", &S::accounts)
                            .field("uncollected_login", &S::uncollected_login)
                            .field("accounts_locked", &S::accounts_locked);
  return d;
}

const RecordDesc<ManagedLoginStart>& record_desc(Tag<ManagedLoginStart>) {
  using L = ManagedLoginStart;
  static const auto d = record<L>("ManagedLoginStart")
                            .field("provider", &L::provider)
                            .field("device_code", &L::device_code)
                            .field("user_code", &L::user_code)
                            .field("verification_uri", &L::verification_uri)
                            .field("expires_in", &L::expires_in)
                            .field("interval", &L::interval)
                            .field("browser_opened", &L::browser_opened, WriteWhenTrue{})
                            .field("login_surface", &L::login_surface);
  return d;
}

const RecordDesc<GitHubDeviceCodeResponse>& record_desc(Tag<GitHubDeviceCodeResponse>) {
  using D = GitHubDeviceCodeResponse;
  static const auto d = record<D>("GitHubDeviceCodeResponse")
                            .field("device_code", &D::device_code)
                            .field("user_code", &D::user_code)
                            .field("verification_uri", &D::verification_uri)
                            .field("expires_in", &D::expires_in)
                            .field("interval", &D::interval);
  return d;
}

const RecordDesc<GitHubOAuthResponse>& record_desc(Tag<GitHubOAuthResponse>) {
  using R = GitHubOAuthResponse;
  static const auto d = record<R>("GitHubOAuthResponse")
                            .field("access_token", &R::access_token)
                            .field("token_type", &R::token_type)
                            .field("scope", &R::scope)
                            .field("error", &R::error)
                            .field("error_description", &R::error_description);
  return d;
}

namespace codex {

const RecordDesc<DeviceCodeResponse>& record_desc(Tag<DeviceCodeResponse>) {
  using D = DeviceCodeResponse;
  static const auto d = record<D>("DeviceCodeResponse")
                            .field("device_auth_id", &D::device_auth_id)
                            .field("user_code", &D::user_code)
                            .field("interval", &D::interval)
                            .field("expires_in", &D::expires_in);
  return d;
}

const RecordDesc<DevicePollSuccess>& record_desc(Tag<DevicePollSuccess>) {
  using P = DevicePollSuccess;
  static const auto d = record<P>("DevicePollSuccess")
                            .field("authorization_code", &P::authorization_code)
                            .field("code_verifier", &P::code_verifier);
  return d;
}

}  // namespace codex

std::uint64_t codex_poll_interval_secs(const std::optional<json::Value>& interval) {
  constexpr std::uint64_t kFallback = 5;
  std::uint64_t n = kFallback;
  if (interval && interval->is_number_unsigned()) {
    n = interval->get<std::uint64_t>();
  } else if (interval && interval->is_number_integer() && !interval->is_number_float()) {
    const auto v = interval->get<std::int64_t>();
    n = v >= 0 ? static_cast<std::uint64_t>(v) : kFallback;
  } else if (interval && interval->is_string()) {
    std::string_view t = interval->get_ref<const std::string&>();
    if (t.starts_with('+')) {
      t.remove_prefix(1);
    }
    std::uint64_t parsed = 0;
    bool ok = !t.empty();
    for (char c : t) {
      if (c < '0' || c > '9' || parsed > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    n = ok ? parsed : kFallback;
  }
  return std::max<std::uint64_t>(n, 1) + 3;
}

ManagedLoginStart new_login_start(std::string provider, std::string device_code,
                                  std::string user_code, std::string verification_uri,
                                  std::uint64_t expires_in, std::uint64_t interval) {
  ManagedLoginStart s;
  s.provider = std::move(provider);
  s.device_code = std::move(device_code);
  s.user_code = std::move(user_code);
  s.verification_uri = std::move(verification_uri);
  s.expires_in = expires_in;
  s.interval = interval;
  return s;
}

bool is_default_account(std::string_view id, const std::optional<std::string>& default_id) {
  return default_id && *default_id == id;
}

ManagedAuthAccount summary_to_auth_account(const AccountSummary& summary, std::string provider,
                                           const std::optional<std::string>& default_id) {
  ManagedAuthAccount a;
  a.id = summary.id;
  a.provider = std::move(provider);
  a.login = summary.login;
  a.avatar_url = summary.avatar_url;
  a.authenticated_at = summary.authenticated_at;
  a.is_default = is_default_account(summary.id, default_id);
  a.github_domain = summary.github_domain;
  a.reauth_required = summary.reauth_required;
  return a;
}

ManagedAuthAccount managed_xai_account(std::string account_id,
                                       const std::optional<std::string>& email,
                                       std::int64_t authenticated_at, bool requires_reauth,
                                       const std::optional<std::string>& default_id) {
  ManagedAuthAccount a;
  a.provider = std::string(kAuthXaiOAuth);
  a.login = email ? *email : fmt::format("xAI ({})", core::first_chars(account_id, 12));
  a.is_default = is_default_account(account_id, default_id);
  a.id = std::move(account_id);
  a.authenticated_at = authenticated_at;
  a.github_domain = std::string(kXaiAccountDomain);
  a.requires_reauth = requires_reauth;
  return a;
}

ManagedAuthAccount managed_claude_account(ClaudeAccountFacts facts) {
  ManagedAuthAccount a;
  a.id = std::move(facts.local_id);
  a.provider = std::string(kAuthClaudeOfficial);
  a.login = std::move(facts.label);
  a.authenticated_at = facts.added_at;
  a.github_domain = std::string(kClaudeAccountDomain);
  a.requires_reauth = facts.requires_reauth;
  a.login_expires_at = facts.login_expires_at;
  a.plan = std::move(facts.plan);
  a.rate_limit_tier = std::move(facts.rate_limit_tier);
  return a;
}

const RecordDesc<IdentityClaims>& record_desc(Tag<IdentityClaims>) {
  using C = IdentityClaims;
  static const auto d = record<C>("IdentityClaims")
                            .field("sub", &C::sub)
                            .field("email", &C::email)
                            .field("name", &C::name);
  return d;
}

std::optional<IdentityClaims> decode_id_token_identity(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto second = token.find('.', first + 1);
  auto payload = token.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  while (!payload.empty() && payload.back() == '=') {
    payload.remove_suffix(1);
  }
  auto bytes = base64url_decode_unpadded(payload);
  if (!bytes) {
    return std::nullopt;
  }
  auto claims = from_text<IdentityClaims>(*bytes);
  if (!claims || !claims->sub || claims->sub->empty()) {
    return std::nullopt;
  }
  return std::move(*claims);
}

std::optional<std::string> agy_account_email(const json::Value& signin) {
  if (!signin.is_object()) {
    return std::nullopt;
  }
  auto direct = signin.find("id_token_email");
  if (direct != signin.end() && direct->is_string()) {
    auto t = trim_ascii_space(direct->get_ref<const std::string&>());
    if (!t.empty()) {
      return std::string(t);
    }
  }
  auto token = signin.find("id_token");
  if (token != signin.end() && token->is_string()) {
    auto identity = decode_id_token_identity(token->get_ref<const std::string&>());
    if (identity && identity->email) {
      auto t = trim_ascii_space(*identity->email);
      if (!t.empty()) {
        return std::string(t);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ManagedAuthAccount);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AccountsLocked);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ManagedAuthStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ManagedLoginStart);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::IdentityClaims);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GitHubDeviceCodeResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GitHubOAuthResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::codex::DeviceCodeResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::codex::DevicePollSuccess);
