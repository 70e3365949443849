#include "services/accounts/claude/material.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::services::accounts::claude {

namespace tcc = tools::claude_code;

namespace {

constexpr std::int64_t kSecondsBelow = 100'000'000'000;

std::optional<std::string> trimmed(const json::Value& object, std::string_view key) {
  const std::string* s = json::find_string(object, key);
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string t(core::trim_white_space(*s));
  return t.empty() ? std::nullopt : std::optional(std::move(t));
}

std::int64_t as_i64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  double d = v.get<double>();
  if (std::isnan(d)) {
    return 0;
  }
  if (d >= 9.2e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (d <= -9.2e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

ClaudeCredentialStore file_credential_store() {
  ClaudeCredentialStore s;
  s.read = [](const ClaudePaths& at) { return tcc::read_claude_credentials(at); };
  s.write = [](const ClaudePaths& at, const json::Value& credentials) -> Status {
    std::string text;
    try {
      text = json::dump_pretty(credentials);
    } catch (const std::exception& e) {
      return fail(AppError::json_serialize(e.what()));
    }
    core::fs::WriteOptions options;
    if (at.kind == ClaudePaths::Kind::Dir) {
      // The program's own folders: the tokens are readable by the user alone.
      options.secret = true;
    } else {
      options.new_file_mode = 0600;
    }
    return core::fs::write_file_atomic(tcc::claude_credentials_path(at), text, options);
  };
  s.remove = [](const ClaudePaths& at) {
    return core::fs::remove_file_if_exists(tcc::claude_credentials_path(at));
  };
  return s;
}

bool has_claude_refresh_token(const json::Value& credentials) {
  const json::Value* oauth = json::find_member(credentials, "claudeAiOauth");
  if (oauth == nullptr || !oauth->is_object()) {
    return false;
  }
  const std::string* token = json::find_string(*oauth, "refreshToken");
  return token != nullptr && !token->empty();
}

std::optional<std::int64_t> claude_refresh_token_expiry(const json::Value& credentials) {
  const json::Value* oauth = json::find_member(credentials, "claudeAiOauth");
  if (oauth == nullptr || !oauth->is_object()) {
    return std::nullopt;
  }
  const json::Value* at = json::find_member(*oauth, "refreshTokenExpiresAt");
  if (at == nullptr || !at->is_number()) {
    return std::nullopt;
  }
  std::int64_t value = as_i64(*at);
  if (value < kSecondsBelow) {
    value *= 1000;
  }
  return value;
}

std::int64_t claude_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::optional<json::Value>> read_live_claude_credentials(const ClaudeCredentialStore& store,
                                                                const ClaudePaths& at) {
  auto credentials = TRY(store.read(at));
  if (!credentials || !has_claude_refresh_token(*credentials)) {
    return std::optional<json::Value>();
  }
  if (auto expiry = claude_refresh_token_expiry(*credentials); expiry && *expiry <= claude_now_ms()) {
    return std::optional<json::Value>();
  }
  return credentials;
}

std::optional<std::string> claude_credentials_org(const json::Value& credentials) {
  const std::string* org = json::find_string(credentials, "organizationUuid");
  return org != nullptr ? std::optional(*org) : std::nullopt;
}

ClaudePlan claude_plan_fields(const json::Value& credentials) {
  ClaudePlan plan;
  const json::Value* oauth = json::find_member(credentials, "claudeAiOauth");
  if (oauth != nullptr && oauth->is_object()) {
    plan.subscription_type = trimmed(*oauth, "subscriptionType");
    plan.rate_limit_tier = trimmed(*oauth, "rateLimitTier");
  }
  return plan;
}

std::string claude_sign_in_fingerprint(const json::Value& credentials) {
  json::Value sign_in = json::Value::object();
  for (std::string_view key : kClaudeSignInKeys) {
    if (const json::Value* v = json::find_member(credentials, key)) {
      sign_in[std::string(key)] = *v;
    }
  }
  return tcc::json_value_digest(sign_in);
}

std::optional<json::Value> claude_credentials_without_sign_in(const json::Value& credentials) {
  json::Value rest = json::Value::object();
  if (credentials.is_object()) {
    for (auto it = credentials.begin(); it != credentials.end(); ++it) {
      if (std::find(kClaudeSignInKeys.begin(), kClaudeSignInKeys.end(), it.key()) ==
          kClaudeSignInKeys.end()) {
        rest[it.key()] = it.value();
      }
    }
  }
  return rest.empty() ? std::nullopt : std::optional(std::move(rest));
}

json::Value merge_claude_sign_in(const std::optional<json::Value>& base, const json::Value& donor) {
  json::Value out = json::Value::object();
  if (base) {
    if (auto rest = claude_credentials_without_sign_in(*base)) {
      out = std::move(*rest);
    }
  }
  for (std::string_view key : kClaudeSignInKeys) {
    if (const json::Value* v = json::find_member(donor, key)) {
      out[std::string(key)] = *v;
    }
  }
  return out;
}

Status remove_claude_sign_in(const ClaudeCredentialStore& store, const ClaudePaths& at,
                             const json::Value& credentials) {
  if (auto rest = claude_credentials_without_sign_in(credentials)) {
    return store.write(at, *rest);
  }
  return store.remove(at);
}

Result<std::optional<ClaudeIdentity>> claude_sign_in_owner(
    const std::optional<json::Value>& credentials, const std::optional<json::Value>& profile) {
  if (!credentials || !has_claude_refresh_token(*credentials)) {
    return std::optional<ClaudeIdentity>();
  }
  std::optional<ClaudeIdentity> identity =
      profile ? claude_identity_from_config(*profile) : std::nullopt;
  const std::string* cred_org = json::find_string(*credentials, "organizationUuid");
  const std::string* profile_org = nullptr;
  if (profile) {
    if (const json::Value* account = json::find_member(*profile, "oauthAccount")) {
      profile_org = json::find_string(*account, "organizationUuid");
    }
  }
  if ((cred_org != nullptr && profile_org != nullptr && *cred_org != *profile_org) || !identity) {
    return fail(claude_snapshot_error("claude.snapshot.owner_unknown"));
  }
  return identity;
}

Status write_and_verify_claude_credentials(const ClaudeCredentialStore& store,
                                           const ClaudePaths& at, const json::Value& credentials,
                                           std::string_view error_key) {
  TRY_VOID(store.write(at, credentials));
  auto back = TRY(store.read(at));
  if (!back || tcc::json_value_digest(*back) != tcc::json_value_digest(credentials)) {
    return fail(claude_snapshot_error(error_key));
  }
  return {};
}

std::optional<json::Value> read_claude_profile(const ClaudePaths& at) {
  return tcc::load_json_value_or_none(tcc::claude_global_config_path(at));
}

std::optional<std::string> current_claude_account_key(const ClaudePaths& at) {
  auto profile = read_claude_profile(at);
  if (!profile) {
    return std::nullopt;
  }
  auto identity = claude_identity_from_config(*profile);
  return identity ? std::optional(identity->key) : std::nullopt;
}

AppError claude_snapshot_error(std::string_view key) {
  struct Text {
    std::string_view key, zh, en;
  };
  static constexpr Text kTexts[] = {
      {"claude.snapshot.target_signed_out",
       "这个 Claude 账号的登录已失效或已过期，请在授权中心重新登录后再切换",
       "This Claude account is signed out or its sign-in has expired. Sign in again in the Auth "
       "Center, then switch."},
      {"claude.snapshot.target_profile_missing", "读不到这个 Claude 账号的资料，请在授权中心重新登录",
       "This Claude account's profile could not be read. Sign in again in the Auth Center."},
      {"claude.snapshot.target_mismatch",
       "这个账号的目录里现在登录的不是它（可能在它的终端里登录了别的账号），没有切换。请在授权中心重新登录这个账号",
       "This account's folder is now signed in to a different account (maybe someone signed in "
       "to another account in its terminal), so nothing was switched. Sign in to this account "
       "again in the Auth Center."},
      {"claude.snapshot.too_slow", "等待 Claude Code 的锁或钥匙串太久，切换已取消，请再试一次",
       "Waiting for Claude Code's locks or the keychain took too long, so the switch was "
       "canceled. Try again."},
      {"claude.snapshot.changed", "Claude Code 刚刚改动了登录信息，切换已取消，请再试一次",
       "Claude Code just changed its sign-in data, so the switch was canceled. Try again."},
      {"claude.snapshot.owner_unknown",
       "认不出 Claude Code 现在登录的是哪个账号（登录资料不完整或不一致），没有切换。运行一次 claude 让它补全资料后再试",
       "Can't tell which account Claude Code is signed in to right now (its profile is missing "
       "or inconsistent), so nothing was switched. Run claude once so it can fill in the "
       "profile, then try again."},
      {"claude.snapshot.backup_failed", "备份账号原有的 Claude 登录失败，没有切换",
       "Backing up the account's existing Claude sign-in failed, so nothing was switched."},
      {"claude.snapshot.park_failed", "保存原来的 Claude 登录失败，没有切换",
       "Saving the previous Claude sign-in failed, so nothing was switched."},
      {"claude.snapshot.verify_failed", "写入 Claude Code 的登录后读回不一致，请重试",
       "The Claude Code sign-in read back differently after writing. Try again."},
  };
  for (const Text& t : kTexts) {
    if (t.key == key) {
      return AppError::localized(std::string(t.key), std::string(t.zh), std::string(t.en));
    }
  }
  return AppError::message(std::string(key));
}

}  // namespace tallowby::services::accounts::claude
