#include "services/accounts/xai_oauth/manager.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"
#include "services/accounts/signin_accounts.hpp"

namespace tallowby::services::accounts::xai_oauth {

namespace {

using Kind = XaiOAuthError::Kind;

}  // namespace

std::string XaiOAuthError::display() const {
  switch (kind) {
    case Kind::AuthorizationPending:
      return "等待用户授权中";
    case Kind::AccessDenied:
      return "用户拒绝授权";
    case Kind::ExpiredToken:
      return "Device Code 已过期";
    case Kind::TokenFetchFailed:
      return fmt::format("OAuth Token 获取失败: {}", text);
    case Kind::RefreshTokenInvalid:
      return "Refresh Token 失效或已过期，请重新登录 xAI";
    case Kind::ReauthRequired:
      return fmt::format("账号需要重新登录: {}", text);
    case Kind::NetworkError:
      return fmt::format("网络错误: {}", text);
    case Kind::ParseError:
      return fmt::format("解析错误: {}", text);
    case Kind::IoError:
      return fmt::format("IO 错误: {}", text);
    case Kind::AccountNotFound:
      return fmt::format("账号不存在: {}", text);
  }
  return text;
}

bool XaiOAuthError::is_transient() const {
  return kind == Kind::TokenFetchFailed || kind == Kind::NetworkError || kind == Kind::ParseError ||
         kind == Kind::IoError;
}

// ---- the store and the default ---------------------------------------------------------------

std::string serialize_xai_oauth_store(const XaiAccounts& accounts,
                                      const std::optional<std::string>& default_account_id) {
  return signin_store_text<XaiOAuthStore>(models::kXaiOAuthStoreVersion, accounts,
                                          default_account_id);
}

bool xai_account_is_usable(const XaiAccounts& accounts, std::string_view account_id) {
  auto it = accounts.find(std::string(account_id));
  return it != accounts.end() && !it->second.requires_reauth;
}

std::optional<std::string> latest_usable_xai_account_id(const XaiAccounts& accounts) {
  return newest_account_id(accounts, [](const XaiAccountData& a) { return !a.requires_reauth; });
}

std::optional<std::string> xai_default_for(const XaiAccounts& accounts,
                                           const std::optional<std::string>& stored) {
  if (stored && xai_account_is_usable(accounts, *stored)) {
    return stored;
  }
  return latest_usable_xai_account_id(accounts);
}

std::int64_t token_expiry_from_expires_in(std::optional<std::int64_t> expires_in,
                                          std::int64_t now_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t lifetime = kDefaultLifetimeMs;
  if (expires_in) {
    const std::int64_t seconds = std::max<std::int64_t>(*expires_in, 1);
    lifetime = seconds > kMax / 1000 ? kMax : seconds * 1000;
  }
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now_ms, lifetime, &sum)) {
    return now_ms < 0 ? std::numeric_limits<std::int64_t>::min() : kMax;
  }
  return sum;
}

tools::grok::GrokLoginAccount xai_account_from_tokens(const XaiAccountData& account,
                                                      const std::string& access_token,
                                                      std::optional<std::int64_t> expiry_ms,
                                                      std::int64_t now_ms) {
  const auto claims =
      codex_oauth::decode_xai_token_claims(access_token).value_or(models::XaiTokenClaims{});
  tools::grok::GrokLoginAccount entry;
  entry.user_id = account.account_id;
  entry.access_token = access_token;
  entry.refresh_token = account.refresh_token;
  entry.email = account.login ? account.login : claims.email;
  entry.team_id = claims.team_id;
  entry.principal_type = claims.principal_type;
  entry.principal_id = claims.principal_id;
  if (claims.exp) {
    std::int64_t ms = 0;
    entry.expires_at_ms = __builtin_mul_overflow(*claims.exp, 1000, &ms)
                              ? (*claims.exp < 0 ? std::numeric_limits<std::int64_t>::min()
                                                 : std::numeric_limits<std::int64_t>::max())
                              : ms;
  } else if (expiry_ms) {
    entry.expires_at_ms = *expiry_ms;
  } else {
    entry.expires_at_ms = now_ms + kDefaultLifetimeMs;
  }
  return entry;
}

// ---- the manager -----------------------------------------------------------------------------

XaiOAuthManager::XaiOAuthManager(XaiOAuthEnv env)
    : env_(std::move(env)), store_path_(env_.app_dir / kStoreFileName) {}

std::shared_ptr<XaiOAuthManager> XaiOAuthManager::create(XaiOAuthEnv env) {
  auto m = std::make_shared<XaiOAuthManager>(std::move(env));
  auto loaded = load_account_store<XaiOAuthStore>(m->store_path_, "XaiOAuth");
  m->loaded_state_ = loaded.state;
  if (loaded.state == StoreFileState::Loaded) {
    TLOG_INFO(kLogTarget, "[XaiOAuth] 从磁盘加载 {} 个账号", loaded.store.accounts.size());
  }
  m->accounts_ = std::move(loaded.store.accounts);
  // Kept as stored; the effective default is decided when asked.
  m->default_account_id_ = std::move(loaded.store.default_account_id);
  return m;
}

std::int64_t XaiOAuthManager::now() const {
  return env_.now_ms ? env_.now_ms() : codex_oauth::now_unix_ms();
}

tools::grok::GrokCliClient XaiOAuthManager::grok_client() const {
  std::string issuer = env_.signin_origin;
  while (!issuer.empty() && issuer.back() == '/') {
    issuer.pop_back();
  }
  return tools::grok::GrokCliClient{std::move(issuer), std::string(kClientId)};
}

std::filesystem::path XaiOAuthManager::grok_auth_path() const {
  return env_.grok_auth_path ? env_.grok_auth_path() : std::filesystem::path();
}

std::optional<tools::grok::GrokLoginIdentity> XaiOAuthManager::read_cli_login() const {
  const auto path = grok_auth_path();
  if (path.empty()) {
    return std::nullopt;
  }
  return tools::grok::read_grok_cli_login(path, grok_client());
}

awaitable<XaiAccounts> XaiOAuthManager::accounts_snapshot() {
  auto g = co_await accounts_lock_.lock_shared();
  co_return accounts_;
}

awaitable<std::optional<std::string>> XaiOAuthManager::stored_default() {
  auto g = co_await default_lock_.lock_shared();
  co_return default_account_id_;
}

awaitable<std::optional<std::string>> XaiOAuthManager::effective_default_xai_account_id() {
  std::optional<std::string> stored = co_await stored_default();
  auto g = co_await accounts_lock_.lock_shared();
  co_return xai_default_for(accounts_, stored);
}

awaitable<XaiStatus> XaiOAuthManager::save_xai_oauth_store(
    XaiAccounts accounts, std::optional<std::string> default_account_id) {
  const std::string text = serialize_xai_oauth_store(accounts, default_account_id);
  if (auto st = save_account_store_text(store_path_, loaded_state_, text); !st) {
    co_return xai_fail(Kind::IoError, st.error().display());
  }
  loaded_state_ = StoreFileState::Loaded;
  {
    auto g = co_await accounts_lock_.lock();
    accounts_ = std::move(accounts);
  }
  {
    auto g = co_await default_lock_.lock();
    default_account_id_ = std::move(default_account_id);
  }
  co_return XaiStatus{};
}

awaitable<void> XaiOAuthManager::add_pending_login(std::string device_code) {
  auto g = co_await pending_lock_.lock();
  pending_logins_.insert(std::move(device_code));
}

awaitable<bool> XaiOAuthManager::has_pending_login(std::string device_code) {
  auto g = co_await pending_lock_.lock_shared();
  co_return pending_logins_.contains(device_code);
}

awaitable<void> XaiOAuthManager::remove_pending_login(std::string device_code) {
  auto g = co_await pending_lock_.lock();
  pending_logins_.erase(device_code);
}

awaitable<XaiStatus> XaiOAuthManager::set_default_xai_account(std::string account_id) {
  auto store_guard = co_await store_lock_.lock();
  XaiAccounts copy = co_await accounts_snapshot();
  auto it = copy.find(account_id);
  if (it == copy.end()) {
    co_return xai_fail(Kind::AccountNotFound, account_id);
  }
  if (it->second.requires_reauth) {
    co_return xai_fail(Kind::ReauthRequired, account_id);
  }
  co_return co_await save_xai_oauth_store(std::move(copy), account_id);
}

awaitable<XaiStatus> XaiOAuthManager::clear_xai_accounts() {
  std::vector<std::string> ids;
  {
    auto store_guard = co_await store_lock_.lock();
    for (const auto& [id, account] : co_await accounts_snapshot()) {
      ids.push_back(id);
    }
    if (auto removed = core::fs::remove_file_if_exists(store_path_); !removed) {
      co_return xai_fail(Kind::IoError, removed.error().display());
    }
    {
      auto g = co_await accounts_lock_.lock();
      accounts_.clear();
    }
    {
      auto g = co_await default_lock_.lock();
      default_account_id_.reset();
    }
    {
      auto g = co_await tokens_lock_.lock();
      access_tokens_.clear();
    }
    auto g = co_await refresh_locks_lock_.lock();
    refresh_locks_.clear();
  }
  co_await remove_xai_account(std::move(ids));
  co_return XaiStatus{};
}

awaitable<XaiResult<models::ManagedAuthAccount>> XaiOAuthManager::store_xai_login(
    std::string account_id, std::optional<std::string> login, std::string refresh_token,
    std::optional<CachedXaiToken> access_token, std::optional<std::string> device_code) {
  auto store_guard = co_await store_lock_.lock();
  if (device_code && !co_await has_pending_login(*device_code)) {
    co_return xai_fail(Kind::TokenFetchFailed, "登录已取消，请重新启动登录");
  }
  XaiAccounts copy = co_await accounts_snapshot();
  XaiAccountData record;
  record.account_id = account_id;
  record.refresh_token = std::move(refresh_token);
  record.login = std::move(login);
  record.authenticated_at = now() / 1000;
  record.requires_reauth = false;
  copy[account_id] = record;
  std::optional<std::string> def = co_await stored_default();
  if (!def || !xai_account_is_usable(copy, *def)) {
    def = account_id;
  }
  const models::ManagedAuthAccount view =
      models::managed_xai_account(account_id, record.login, record.authenticated_at, false, def);
  if (auto saved = co_await save_xai_oauth_store(std::move(copy), def); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  if (access_token) {
    auto g = co_await tokens_lock_.lock();
    access_tokens_[account_id] = *access_token;
  }
  if (device_code) {
    auto g = co_await pending_lock_.lock();
    pending_logins_.erase(*device_code);
  }
  co_return view;
}

awaitable<XaiStatus> XaiOAuthManager::remove_accounts(std::vector<std::string> account_ids) {
  {
    auto store_guard = co_await store_lock_.lock();
    XaiAccounts copy = co_await accounts_snapshot();
    for (const auto& id : account_ids) {
      copy.erase(id);
    }
    const std::optional<std::string> def = xai_default_for(copy, co_await stored_default());
    if (auto saved = co_await save_xai_oauth_store(std::move(copy), def); !saved) {
      co_return saved;
    }
    {
      auto g = co_await tokens_lock_.lock();
      for (const auto& id : account_ids) {
        access_tokens_.erase(id);
      }
    }
    auto g = co_await refresh_locks_lock_.lock();
    for (const auto& id : account_ids) {
      refresh_locks_.erase(id);
    }
  }
  co_await remove_xai_account(std::move(account_ids));
  co_return XaiStatus{};
}

tools::grok::GrokAccountOps xai_grok_account_ops(std::shared_ptr<XaiOAuthManager> manager,
                                                 runtime::Runtime& rt) {
  tools::grok::GrokAccountOps ops;
  ops.client = manager->grok_client();
  ops.prepare = [manager, &rt](const std::optional<tools::grok::GrokLoginIdentity>& current,
                               const std::string& account_id) -> Result<PreparedGrokLogin> {
    return boost::asio::co_spawn(rt.io_executor(),
                                 manager->prepare_grok_cli_login(current, account_id),
                                 boost::asio::use_future)
        .get();
  };
  return ops;
}

}  // namespace tallowby::services::accounts::xai_oauth
