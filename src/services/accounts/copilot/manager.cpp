#include "services/accounts/copilot/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/copilot_auto_session.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/accounts/signin_accounts.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::accounts::copilot {

namespace {

using Kind = CopilotAuthError::Kind;
using proxy::HttpClientRequest;
using proxy::providers::kCopilotEditorVersion;
using proxy::providers::kCopilotPluginVersion;
using proxy::providers::kCopilotUserAgent;
using tallowby::proxy::status_with_reason;

constexpr std::string_view kLegacyFailed = "Legacy Copilot auth migration failed: {}";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The four headers of the GitHub user request and the token exchange.
proxy::HeaderList github_token_headers(std::string_view token) {
  return {{"Authorization", fmt::format("token {}", token)},
          {"User-Agent", std::string(kCopilotUserAgent)},
          {"Editor-Version", std::string(kCopilotEditorVersion)},
          {"Editor-Plugin-Version", std::string(kCopilotPluginVersion)}};
}

// The six headers of the Copilot user record request.
proxy::HeaderList user_record_headers(std::string_view token) {
  return {{"Authorization", fmt::format("token {}", token)},
          {"Content-Type", "application/json"},
          {"editor-version", std::string(kCopilotEditorVersion)},
          {"editor-plugin-version", std::string(kCopilotPluginVersion)},
          {"user-agent", std::string(kCopilotUserAgent)},
          {"x-github-api-version", std::string(proxy::providers::kCopilotVscodeApiVersion)}};
}

HttpClientRequest get_request(std::string url, proxy::HeaderList headers,
                              std::chrono::milliseconds timeout = {}) {
  HttpClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  return req;
}

// One send on `client`: the clients given here follow no redirect, so a 3xx is an answer like
// any other non-2xx and a GitHub token or a bearer never reaches a host the answer names.
awaitable<CopilotResult<proxy::UpstreamResponse>> send(std::shared_ptr<proxy::HttpClient> client,
                                                       HttpClientRequest request) {
  if (!client) {
    co_return copilot_fail(Kind::Network, "no HTTP client");
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return copilot_fail(Kind::Network, sent.error().text);
  }
  co_return std::move(*sent);
}

template <class T>
awaitable<CopilotResult<T>> read_record(proxy::UpstreamBody body) {
  auto bytes = co_await usage_http::read_body(std::move(body));
  if (!bytes) {
    co_return copilot_fail(Kind::Parse, bytes.error());
  }
  auto parsed = models::from_text<T>(*bytes);
  if (!parsed) {
    co_return copilot_fail(Kind::Parse, parsed.error().display());
  }
  co_return std::move(*parsed);
}

bool rate_limited_by_headers(const proxy::HeaderList& headers) {
  if (auto remaining = proxy::header_value(headers, "x-ratelimit-remaining")) {
    bool visible = true;
    for (char c : *remaining) {
      const auto b = static_cast<unsigned char>(c);
      if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) {
        visible = false;
      }
    }
    if (visible && core::trim_ascii_space(*remaining) == "0") {
      return true;
    }
  }
  return proxy::header_value(headers, "retry-after").has_value();
}

}  // namespace

std::shared_ptr<CopilotAuthManager> CopilotAuthManager::create(CopilotAuthEnv env) {
  return std::make_shared<CopilotAuthManager>(std::move(env));
}

CopilotAuthManager::CopilotAuthManager(CopilotAuthEnv env)
    : env_(std::move(env)), storage_path_(env_.app_dir / kStoreFileName) {
  // Nothing can reach the manager yet, so the members are filled without their locks.
  auto loaded = load_account_store<CopilotAuthStore>(storage_path_, kLogTag);
  loaded_state_ = loaded.state;
  if (loaded.state != StoreFileState::Loaded) {
    return;
  }
  CopilotAuthStore& store = loaded.store;
  if (store.version < 2) {
    if (store.github_token) {
      legacy_github_token_ = std::move(store.github_token);
      TLOG_INFO(kLogTarget, "[CopilotAuth] 检测到旧格式，将在首次访问时迁移");
    }
    return;
  }
  for (auto& [key, account] : store.accounts) {
    if (account.github_domain.empty()) {
      account.github_domain = env_.hosts.github_domain;
    }
  }
  accounts_ = std::move(store.accounts);
  TLOG_INFO(kLogTarget, "[CopilotAuth] 从磁盘加载 {} 个账号", accounts_.size());
  default_account_id_ = store.default_account_id ? std::move(store.default_account_id)
                                                 : latest_copilot_account_id(accounts_);
}

std::int64_t CopilotAuthManager::now() const {
  if (env_.now) {
    return env_.now();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the store
// ------------------------------------------------------------------------------------

awaitable<CopilotAccounts> CopilotAuthManager::accounts_snapshot() {
  auto guard = co_await accounts_lock_.lock_shared();
  co_return accounts_;
}

awaitable<std::optional<std::string>> CopilotAuthManager::effective_default_copilot_account_id() {
  co_return co_await effective_default_account_id(default_lock_, default_account_id_,
                                                  accounts_lock_, accounts_);
}

awaitable<std::vector<GitHubAccount>> CopilotAuthManager::list_accounts() {
  const auto def = co_await effective_default_copilot_account_id();
  auto guard = co_await accounts_lock_.lock_shared();
  co_return list_copilot_accounts(env_.hosts, accounts_, def);
}

awaitable<std::optional<std::string>> CopilotAuthManager::legacy_github_token() {
  auto guard = co_await legacy_lock_.lock_shared();
  co_return legacy_github_token_;
}

awaitable<std::optional<std::string>> CopilotAuthManager::migration_error() {
  auto guard = co_await migration_error_lock_.lock_shared();
  co_return migration_error_;
}

awaitable<CopilotStatus> CopilotAuthManager::save_store(
    const CopilotAccounts& accounts, const std::optional<std::string>& default_id) {
  const std::string text = serialize_copilot_auth_store(accounts, default_id);
  if (auto st = save_account_store_text(storage_path_, loaded_state_, text); !st) {
    co_return copilot_fail(Kind::Io, st.error().display());
  }
  TLOG_INFO(kLogTarget, "[CopilotAuth] 保存到磁盘成功（{} 个账号）", accounts.size());
  co_return CopilotStatus{};
}

awaitable<CopilotStatus> CopilotAuthManager::persist_copilot_accounts() {
  CopilotAccounts copy = co_await accounts_snapshot();
  const auto def = co_await effective_default_copilot_account_id();
  co_return co_await save_store(copy, def);
}

awaitable<void> CopilotAuthManager::set_copilot_migration_error(std::optional<std::string> text) {
  auto guard = co_await migration_error_lock_.lock();
  migration_error_ = std::move(text);
}

awaitable<void> CopilotAuthManager::clear_copilot_legacy_state() {
  ++store_generation_;
  {
    auto guard = co_await legacy_lock_.lock();
    legacy_github_token_.reset();
  }
  co_await set_copilot_migration_error(std::nullopt);
}

// ---- adding accounts
// ------------------------------------------------------------------------------

awaitable<CopilotResult<GitHubUser>> CopilotAuthManager::fetch_github_user(std::string github_token,
                                                                           std::string domain) {
  std::string url = github_user_url(env_.hosts, domain);
  auto client = env_.client_for_url(url);
  auto answer = co_await send(
      std::move(client),
      get_request(std::move(url), github_token_headers(github_token), kRequestTimeout));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  const std::uint16_t status = answer->status;
  if (status == 403) {
    const bool by_headers = rate_limited_by_headers(answer->headers);
    const std::string body =
        core::ascii_lower(co_await usage_http::read_body_text(std::move(answer->body)));
    bool limited = by_headers;
    if (!limited) {
      for (std::string_view phrase : {"rate limit", "secondary rate", "abuse detection"}) {
        if (body.find(phrase) != std::string::npos) {
          limited = true;
          break;
        }
      }
    }
    if (limited) {
      co_return copilot_fail(Kind::Network, fmt::format("GitHub 用户信息请求被限流: HTTP {}",
                                                        status_with_reason(status)));
    }
    co_return copilot_fail(Kind::GitHubTokenInvalid);
  }
  if (status == 401) {
    co_return copilot_fail(Kind::GitHubTokenInvalid);
  }
  if (!is_2xx(status)) {
    co_return copilot_fail(
        Kind::Network, fmt::format("GitHub 用户信息请求失败: HTTP {}", status_with_reason(status)));
  }
  auto user = co_await read_record<GitHubUser>(std::move(answer->body));
  if (user) {
    TLOG_INFO(kLogTarget, "[CopilotAuth] 获取用户信息成功: {}", user->login);
  }
  co_return user;
}

awaitable<CopilotResult<GitHubAccount>> CopilotAuthManager::add_copilot_account(
    std::string github_token, GitHubUser user, std::string domain,
    std::optional<CopilotTokenResponse> copilot_token) {
  GitHubAccountData account{.github_token = std::move(github_token),
                            .user = std::move(user),
                            .authenticated_at = now(),
                            .github_domain = std::move(domain)};
  GitHubAccount view = github_account_info(env_.hosts, account);
  auto accounts_guard = co_await accounts_lock_.lock();
  auto default_guard = co_await default_lock_.lock();
  auto tokens_guard = co_await tokens_lock_.lock();
  auto legacy_guard = co_await legacy_lock_.lock();
  auto error_guard = co_await migration_error_lock_.lock();
  CopilotAccounts copy = accounts_;
  copy.insert_or_assign(view.id, std::move(account));
  std::optional<std::string> next_default;
  if (default_account_id_) {
    next_default =
        copy.contains(*default_account_id_) ? default_account_id_ : latest_copilot_account_id(copy);
  } else {
    next_default = view.id;
  }
  if (auto saved = co_await save_store(copy, next_default); !saved) {
    co_return std::unexpected(std::move(saved.error()));  // memory untouched
  }
  ++store_generation_;
  legacy_github_token_.reset();
  migration_error_.reset();
  if (copilot_token) {
    copilot_tokens_.insert_or_assign(view.id, std::move(*copilot_token));
  }
  default_account_id_ = std::move(next_default);
  accounts_ = std::move(copy);
  ++accounts_revision_;
  TLOG_INFO(kLogTarget, "[CopilotAuth] 添加账号成功: {}", view.login);
  co_return view;
}

// ---- the sign-in centre's changes
// ---------------------------------------------------------------------------------------

awaitable<CopilotStatus> CopilotAuthManager::set_default_copilot_account(std::string account_id) {
  auto commit = co_await commit_lock_.lock();
  if (!co_await set_default_if_held(accounts_lock_, accounts_, default_lock_, default_account_id_,
                                    account_id)) {
    co_return copilot_fail(Kind::AccountNotFound, account_id);
  }
  if (auto saved = co_await persist_copilot_accounts(); !saved) {
    co_return saved;
  }
  ++store_generation_;
  co_return CopilotStatus{};
}

awaitable<CopilotStatus> CopilotAuthManager::remove_copilot_account(std::string account_id) {
  TLOG_INFO(kLogTarget, "[CopilotAuth] 移除账号: {}", account_id);
  auto commit = co_await commit_lock_.lock();
  {
    auto guard = co_await accounts_lock_.lock();
    if (accounts_.erase(account_id) == 0) {
      co_return copilot_fail(Kind::AccountNotFound, account_id);
    }
  }
  co_await erase_locked(tokens_lock_, copilot_tokens_, account_id);
  {
    auto guard = co_await model_cache_lock_.lock();
    std::erase_if(model_cache_, [&](const auto& kv) { return kv.first.first == account_id; });
  }
  co_await erase_locked(auto_support_lock_, auto_support_, account_id);
  co_await erase_locked(refresh_locks_lock_, refresh_locks_, account_id);
  co_await erase_locked(endpoints_lock_, api_endpoints_, account_id);
  co_await erase_locked(endpoint_locks_lock_, endpoint_locks_, account_id);
  co_await move_default_off_removed(accounts_lock_, accounts_, default_lock_, default_account_id_,
                                    account_id);
  if (auto saved = co_await persist_copilot_accounts(); !saved) {
    co_return saved;
  }
  ++accounts_revision_;
  co_return CopilotStatus{};
}

awaitable<CopilotStatus> CopilotAuthManager::clear_copilot_accounts() {
  TLOG_INFO(kLogTarget, "[CopilotAuth] 清除所有认证");
  auto commit = co_await commit_lock_.lock();
  co_await clear_copilot_legacy_state();
  {
    auto guard = co_await accounts_lock_.lock();
    accounts_.clear();
  }
  {
    auto guard = co_await default_lock_.lock();
    default_account_id_.reset();
  }
  {
    auto guard = co_await tokens_lock_.lock();
    copilot_tokens_.clear();
  }
  {
    auto guard = co_await model_cache_lock_.lock();
    model_cache_.clear();
  }
  {
    auto guard = co_await auto_support_lock_.lock();
    auto_support_.clear();
  }
  {
    auto guard = co_await refresh_locks_lock_.lock();
    refresh_locks_.clear();
  }
  {
    auto guard = co_await endpoints_lock_.lock();
    api_endpoints_.clear();
  }
  {
    auto guard = co_await endpoint_locks_lock_.lock();
    endpoint_locks_.clear();
  }
  ++accounts_revision_;
  if (auto removed = core::fs::remove_file_if_exists(storage_path_); !removed) {
    co_return copilot_fail(Kind::Io, removed.error().display());
  }
  ++store_generation_;
  co_return CopilotStatus{};
}

awaitable<CopilotStatus> CopilotAuthManager::migrate_legacy_copilot_auth() {
  if (!(co_await legacy_github_token())) {
    co_return CopilotStatus{};
  }
  auto migration_guard = co_await migration_lock_.lock();
  const std::uint64_t generation = store_generation_.load();
  const auto token = co_await legacy_github_token();
  if (!token) {
    co_return CopilotStatus{};
  }
  TLOG_INFO(kLogTarget, "[CopilotAuth] 执行旧格式迁移");
  const std::string domain = env_.hosts.github_domain;
  auto user = co_await fetch_github_user(*token, domain);
  std::string key;
  {
    auto commit_guard = co_await commit_lock_.lock();
    if (store_generation_.load() != generation) {
      co_return CopilotStatus{};  // the account set changed under the migration
    }
    if (!user) {
      const CopilotAuthError e = user.error();
      if (e.kind == Kind::GitHubTokenInvalid) {
        auto guard = co_await legacy_lock_.lock();
        legacy_github_token_.reset();
      }
      co_await set_copilot_migration_error(fmt::format(kLegacyFailed, e.display()));
      TLOG_WARN(kLogTarget, "[CopilotAuth] 迁移失败: {}", e.display());
      co_return std::unexpected(e);
    }
    key = github_account_key(env_.hosts, domain, user->id);
    bool present = false;
    {
      auto guard = co_await accounts_lock_.lock_shared();
      present = accounts_.contains(key);
    }
    if (present) {
      co_await clear_copilot_legacy_state();
      co_return CopilotStatus{};
    }
  }
  std::optional<CopilotTokenResponse> copilot_token;
  if (auto exchanged = co_await fetch_copilot_token(*token, key, domain)) {
    copilot_token = std::move(*exchanged);
  } else {
    TLOG_WARN(kLogTarget, "[CopilotAuth] 迁移时验证 Copilot 订阅失败: {}",
              exchanged.error().display());
  }
  auto commit_guard = co_await commit_lock_.lock();
  if (store_generation_.load() != generation) {
    co_return CopilotStatus{};
  }
  auto added =
      co_await add_copilot_account(*token, std::move(*user), domain, std::move(copilot_token));
  if (!added) {
    co_await set_copilot_migration_error(fmt::format(kLegacyFailed, added.error().display()));
    co_return std::unexpected(std::move(added.error()));
  }
  TLOG_INFO(kLogTarget, "[CopilotAuth] 旧格式迁移完成");
  co_return CopilotStatus{};
}

awaitable<CopilotStatus> CopilotAuthManager::ensure_copilot_legacy_migrated() {
  {
    auto guard = co_await accounts_lock_.lock_shared();
    if (!accounts_.empty()) {
      co_return CopilotStatus{};
    }
  }
  co_return co_await migrate_legacy_copilot_auth();
}

awaitable<CopilotStatus> CopilotAuthManager::ensure_copilot_account_migrated(
    std::string account_id) {
  {
    auto guard = co_await accounts_lock_.lock_shared();
    if (accounts_.contains(account_id)) {
      co_return CopilotStatus{};
    }
  }
  co_return co_await migrate_legacy_copilot_auth();
}

// ---- tokens and endpoints
// -------------------------------------------------------------------------

awaitable<CopilotResult<CopilotTokenResponse>> CopilotAuthManager::fetch_copilot_token(
    std::string github_token, std::string account_id, std::string domain) {
  TLOG_DEBUG(kLogTarget, "[CopilotAuth] 获取账号 {} 的 Copilot Token (domain: {})", account_id,
             domain);
  std::string url = copilot_token_url(env_.hosts, domain);
  auto client = env_.client_for_url(url);
  auto answer = co_await send(
      std::move(client),
      get_request(std::move(url), github_token_headers(github_token), kRequestTimeout));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  const std::uint16_t status = answer->status;
  if (status == 403) {
    co_return copilot_fail(Kind::NotSubscribed);
  }
  if (status == 401) {
    co_return copilot_fail(Kind::GitHubTokenInvalid);
  }
  if (!is_2xx(status)) {
    const std::string body = co_await usage_http::read_body_text(std::move(answer->body));
    co_return copilot_fail(Kind::CopilotTokenFailed,
                           fmt::format("{}: {}", status_with_reason(status), body));
  }
  auto token = co_await read_record<CopilotTokenResponse>(std::move(answer->body));
  if (token) {
    TLOG_INFO(kLogTarget, "[CopilotAuth] 账号 {} 的 Copilot Token 获取成功，过期时间: {}",
              account_id, token->expires_at);
  }
  co_return token;
}

awaitable<std::string> CopilotAuthManager::get_copilot_account_domain(std::string account_id) {
  auto guard = co_await accounts_lock_.lock_shared();
  if (auto it = accounts_.find(account_id); it != accounts_.end()) {
    co_return it->second.github_domain;
  }
  co_return env_.hosts.github_domain;
}

awaitable<std::optional<std::string>> CopilotAuthManager::cached_valid_token(
    const std::string& account_id) {
  auto guard = co_await tokens_lock_.lock_shared();
  auto it = copilot_tokens_.find(account_id);
  if (it != copilot_tokens_.end() && !copilot_token_expires_soon(it->second, now())) {
    co_return it->second.token;
  }
  co_return std::nullopt;
}

awaitable<CopilotResult<std::pair<std::string, std::string>>>
CopilotAuthManager::account_credentials(const std::string& account_id) {
  auto guard = co_await accounts_lock_.lock_shared();
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) {
    co_return copilot_fail(Kind::AccountNotFound, account_id);
  }
  co_return std::pair{it->second.github_token, it->second.github_domain};
}

awaitable<CopilotResult<std::string>> CopilotAuthManager::get_valid_copilot_token(
    std::string account_id) {
  if (auto ok = co_await ensure_copilot_account_migrated(account_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const std::string domain = co_await get_copilot_account_domain(account_id);
  if (!env_.hosts.is_public(domain)) {
    // Enterprise hosts take the GitHub token itself.
    auto creds = co_await account_credentials(account_id);
    if (!creds) {
      co_return std::unexpected(std::move(creds.error()));
    }
    co_return std::move(creds->first);
  }
  if (auto cached = co_await cached_valid_token(account_id)) {
    co_return std::move(*cached);
  }
  TLOG_INFO(kLogTarget, "[CopilotAuth] 账号 {} 的 Copilot Token 需要刷新", account_id);
  auto mutex = co_await shared_entry_for(refresh_locks_lock_, refresh_locks_, account_id);
  auto held = co_await mutex->lock();
  if (auto cached = co_await cached_valid_token(account_id)) {
    co_return std::move(*cached);
  }
  auto creds = co_await account_credentials(account_id);
  if (!creds) {
    co_return std::unexpected(std::move(creds.error()));
  }
  auto exchanged = co_await fetch_copilot_token(creds->first, account_id, creds->second);
  if (!exchanged) {
    co_return std::unexpected(std::move(exchanged.error()));
  }
  auto guard = co_await tokens_lock_.lock();
  copilot_tokens_.insert_or_assign(account_id, *exchanged);
  co_return std::move(exchanged->token);
}

awaitable<CopilotResult<std::string>> CopilotAuthManager::discover_endpoint(
    const std::string& account_id) {
  auto creds = co_await account_credentials(account_id);
  if (!creds) {
    co_return std::unexpected(std::move(creds.error()));
  }
  const auto& [token, domain] = *creds;
  TLOG_DEBUG(kLogTarget, "[CopilotAuth] 为账号 {} 惰性拉取动态 API 端点", account_id);
  auto answer =
      co_await send(env_.global_client(),
                    get_request(copilot_usage_url(env_.hosts, domain), user_record_headers(token)));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  if (answer->status == 401) {
    co_return copilot_fail(Kind::GitHubTokenInvalid);
  }
  if (!is_2xx(answer->status)) {
    co_return copilot_fail(
        Kind::CopilotTokenFailed,
        fmt::format("获取 API 端点失败: {}", status_with_reason(answer->status)));
  }
  auto record = co_await read_record<CopilotUsageResponse>(std::move(answer->body));
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (!record->endpoints) {
    co_return default_copilot_api_endpoint(env_.hosts, domain);
  }
  auto usable = usable_copilot_api_endpoint(env_.hosts, record->endpoints->api);
  if (!usable) {
    co_return copilot_fail(Kind::Parse,
                           fmt::format("unusable Copilot API endpoint for account {}", account_id));
  }
  co_return std::move(*usable);
}

awaitable<std::string> CopilotAuthManager::fetch_copilot_api_endpoints(std::string account_id) {
  (void)co_await ensure_copilot_account_migrated(account_id);
  {
    auto guard = co_await endpoints_lock_.lock_shared();
    if (auto it = api_endpoints_.find(account_id); it != api_endpoints_.end()) {
      co_return it->second;
    }
  }
  auto flight = co_await shared_entry_for(endpoint_locks_lock_, endpoint_locks_, account_id);
  const std::uint64_t finished_before = flight->finished.load();
  auto held = co_await flight->mutex.lock();
  {
    auto guard = co_await endpoints_lock_.lock_shared();
    if (auto it = api_endpoints_.find(account_id); it != api_endpoints_.end()) {
      co_return it->second;
    }
  }
  if (flight->finished.load() != finished_before && flight->failure) {
    // The read this call waited for failed: its fallback serves this call as well.
    const std::string domain = co_await get_copilot_account_domain(account_id);
    co_return default_copilot_api_endpoint(env_.hosts, domain);
  }
  auto found = co_await discover_endpoint(account_id);
  flight->failure = found ? std::nullopt : std::optional<CopilotAuthError>(found.error());
  ++flight->finished;
  if (found) {
    auto guard = co_await endpoints_lock_.lock();
    api_endpoints_.insert_or_assign(account_id, *found);
    TLOG_DEBUG(kLogTarget, "[CopilotAuth] 账号 {} 已缓存 API 端点", account_id);
    co_return std::move(*found);
  }
  TLOG_DEBUG(kLogTarget, "[CopilotAuth] 获取账号 {} 动态 API 端点失败: {}，使用默认值", account_id,
             found.error().display());
  co_return default_copilot_api_endpoint(env_.hosts,
                                         co_await get_copilot_account_domain(account_id));
}

// ---- usage
// ----------------------------------------------------------------------------------------

awaitable<CopilotResult<CopilotUsageResponse>> CopilotAuthManager::fetch_copilot_usage(
    std::string account_id) {
  if (auto ok = co_await ensure_copilot_account_migrated(account_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto creds = co_await account_credentials(account_id);
  if (!creds) {
    co_return std::unexpected(std::move(creds.error()));
  }
  const auto& [token, domain] = *creds;
  TLOG_INFO(kLogTarget, "[CopilotAuth] 获取账号 {} 的 Copilot 使用量", account_id);
  auto answer =
      co_await send(env_.global_client(),
                    get_request(copilot_usage_url(env_.hosts, domain), user_record_headers(token)));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  const std::uint16_t status = answer->status;
  if (status == 401) {
    co_return copilot_fail(Kind::GitHubTokenInvalid);
  }
  if (!is_2xx(status)) {
    const std::string body = co_await usage_http::read_body_text(std::move(answer->body));
    co_return copilot_fail(Kind::CopilotTokenFailed, fmt::format("获取使用量失败: {} - {}",
                                                                 status_with_reason(status), body));
  }
  auto record = co_await read_record<CopilotUsageResponse>(std::move(answer->body));
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (record->endpoints) {
    // Only an endpoint that may receive the bearer enters the cache; another leaves it as it was.
    if (auto usable = usable_copilot_api_endpoint(env_.hosts, record->endpoints->api)) {
      auto guard = co_await endpoints_lock_.lock();
      api_endpoints_.insert_or_assign(account_id, std::move(*usable));
      TLOG_DEBUG(kLogTarget, "[CopilotAuth] 账号 {} 已保存动态 API 端点", account_id);
    }
  }
  TLOG_INFO(kLogTarget, "[CopilotAuth] 获取使用量成功，计划: {}, SKU: {}, 重置日期: {}",
            record->copilot_plan, record->access_type_sku.value_or("未返回"),
            record->quota_reset_date);
  co_return record;
}

// ---- models
// ---------------------------------------------------------------------------------------

awaitable<CopilotResult<std::vector<CopilotModel>>> CopilotAuthManager::fetch_copilot_models(
    std::string account_id, std::string api_version) {
  if (auto ok = co_await ensure_copilot_account_migrated(account_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const std::pair<std::string, std::string> key{account_id, api_version};
  {
    auto guard = co_await model_cache_lock_.lock_shared();
    if (auto it = model_cache_.find(key); it != model_cache_.end()) {
      co_return it->second;
    }
  }
  // Calls that miss the cache together each read the list; the later insert replaces the
  // earlier one.
  auto fetched = co_await read_copilot_models(account_id, api_version);
  co_return fetched;
}

awaitable<CopilotResult<std::vector<CopilotModel>>> CopilotAuthManager::read_copilot_models(
    std::string account_id, std::string api_version) {
  auto token = co_await get_valid_copilot_token(account_id);
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  const std::string endpoint = co_await fetch_copilot_api_endpoints(account_id);
  TLOG_INFO(kLogTarget, "[CopilotAuth] 获取账号 {} 的 Copilot 可用模型", account_id);
  proxy::HeaderList headers = {
      {"Authorization", fmt::format("Bearer {}", *token)},
      {"Content-Type", "application/json"},
      {"copilot-integration-id", std::string(proxy::providers::kCopilotIntegrationId)},
      {"editor-version", std::string(kCopilotEditorVersion)},
      {"editor-plugin-version", std::string(kCopilotPluginVersion)},
      {"user-agent", std::string(kCopilotUserAgent)},
      {"x-github-api-version", api_version},
  };
  auto answer = co_await send(env_.global_client(),
                              get_request(fmt::format("{}/models", endpoint), std::move(headers)));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  const std::uint16_t status = answer->status;
  if (status == 401) {
    (void)co_await invalidate_copilot_token_after_401(account_id, *token);
    co_return copilot_fail(Kind::ModelsUnauthorized);
  }
  if (!is_2xx(status)) {
    const std::string body = co_await usage_http::read_body_text(std::move(answer->body));
    co_return copilot_fail(Kind::CopilotTokenFailed, fmt::format("获取模型列表失败: {} - {}",
                                                                 status_with_reason(status), body));
  }
  auto bytes = co_await usage_http::read_body(std::move(answer->body));
  if (!bytes) {
    co_return copilot_fail(Kind::Parse, bytes.error());
  }
  auto parsed = proxy::providers::parse_copilot_models_response(*bytes);
  if (!parsed) {
    co_return copilot_fail(Kind::Parse, parsed.error());
  }
  std::vector<CopilotModel> models =
      proxy::providers::copilot_models_from_response(std::move(*parsed));
  TLOG_INFO(kLogTarget, "[CopilotAuth] 从 /models 获取到 {} 个模型（未按模型选择器过滤）",
            models.size());
  auto guard = co_await model_cache_lock_.lock();
  model_cache_.insert_or_assign({account_id, api_version}, models);
  co_return models;
}

awaitable<bool> CopilotAuthManager::invalidate_copilot_token_after_401(std::string account_id,
                                                                       std::string failed_token) {
  auto guard = co_await tokens_lock_.lock();
  auto it = copilot_tokens_.find(account_id);
  if (it == copilot_tokens_.end()) {
    co_return false;
  }
  if (it->second.token == failed_token) {
    copilot_tokens_.erase(it);
    TLOG_INFO(kLogTarget, "[CopilotAuth] 已失效账号 {} 匹配版本的 Copilot Bearer Token 缓存",
              account_id);
    co_return true;
  }
  TLOG_INFO(kLogTarget,
            "[CopilotAuth] 保留账号 {} 较新的 Copilot Bearer Token（与 401 失败令牌版本不一致）",
            account_id);
  co_return false;
}

awaitable<bool> CopilotAuthManager::probe_auto_routing(const std::string& account_id) {
  auto token = co_await get_valid_copilot_token(account_id);
  if (!token) {
    co_return false;
  }
  const std::string endpoint = co_await fetch_copilot_api_endpoints(account_id);
  auto client = env_.client_for_url(endpoint);
  if (!client) {
    co_return false;
  }
  proxy::CopilotAutoSessionKey key;
  key.account_id = account_id;
  key.api_endpoint = endpoint;
  proxy::CopilotAutoRequest request{
      .api_token = *token, .time_limit = kRequestTimeout, .prompt = "hi", .has_image = false};
  // The probe only asks whether an answer comes; its expiry is the proxy's concern.
  proxy::CopilotAutoValidator accept_any = [](const proxy::CopilotAutoResponse& a) {
    return proxy::ProxyResult<proxy::CopilotAutoSession>(
        proxy::CopilotAutoSession{a.selected_model, a.session_token, {}});
  };
  auto answer = co_await proxy::request_copilot_auto_session(
      *client, std::move(key), std::move(request), std::move(accept_any));
  std::optional<bool> remembered;
  if (answer) {
    remembered = true;
  } else if (answer.error().kind == proxy::ProxyErrorKind::UpstreamError &&
             (answer.error().status == 400 || answer.error().status == 403 ||
              answer.error().status == 404)) {
    remembered = false;
  } else if (answer.error().kind == proxy::ProxyErrorKind::UpstreamError &&
             answer.error().status == 401) {
    (void)co_await invalidate_copilot_token_after_401(account_id, *token);
    co_return false;
  } else {
    TLOG_DEBUG(kLogTarget, "[CopilotAuth] 账号 {} 的 /auto 探测失败，下次再试: {}", account_id,
               answer.error().display());
    co_return false;
  }
  auto guard = co_await auto_support_lock_.lock();
  auto_support_.insert_or_assign(account_id, *remembered);
  co_return *remembered;
}

awaitable<CopilotResult<CopilotModelsView>> CopilotAuthManager::list_copilot_models(
    std::string account_id) {
  auto models = co_await fetch_copilot_models(
      account_id, std::string(proxy::providers::kCopilotVscodeApiVersion));
  if (!models) {
    co_return std::unexpected(std::move(models.error()));
  }
  const std::function<bool(const std::vector<CopilotModel>&)> marked =
      [](const std::vector<CopilotModel>& list) {
        return std::any_of(list.begin(), list.end(),
                           proxy::providers::copilot_model_has_auto_marker);
      };
  bool supported = marked(*models);
  if (!supported) {
    auto cli = co_await fetch_copilot_models(account_id,
                                             std::string(proxy::providers::kCopilotCliApiVersion));
    supported = cli && marked(*cli);
    if (!supported) {
      std::optional<bool> remembered;
      {
        auto guard = co_await auto_support_lock_.lock_shared();
        if (auto it = auto_support_.find(account_id); it != auto_support_.end()) {
          remembered = it->second;
        }
      }
      supported = remembered ? *remembered : co_await probe_auto_routing(account_id);
    }
  }
  CopilotModelsView view;
  view.auto_routing_supported = supported;
  for (auto& m : *models) {
    if (m.model_picker_enabled) {
      view.models.push_back(std::move(m));
    }
  }
  co_return view;
}

awaitable<CopilotResult<std::vector<CopilotModel>>> CopilotAuthManager::fetch_picker_copilot_models(
    std::string account_id) {
  auto models = co_await fetch_copilot_models(
      std::move(account_id), std::string(proxy::providers::kCopilotVscodeApiVersion));
  if (!models) {
    co_return std::unexpected(std::move(models.error()));
  }
  std::vector<CopilotModel> out;
  for (auto& m : *models) {
    if (m.model_picker_enabled) {
      out.push_back(std::move(m));
    }
  }
  co_return out;
}

awaitable<CopilotResult<std::optional<proxy::providers::ResolvedCopilotModel>>>
CopilotAuthManager::resolve_account_copilot_model_target(
    std::string account_id, std::string requested,
    proxy::providers::CopilotEndpointPreference preference) {
  auto models = co_await fetch_copilot_models(
      std::move(account_id), std::string(proxy::providers::kCopilotVscodeApiVersion));
  if (!models) {
    co_return std::unexpected(std::move(models.error()));
  }
  co_return proxy::providers::resolve_copilot_model_target(requested, *models, preference);
}

awaitable<CopilotResult<std::optional<CopilotModel>>>
CopilotAuthManager::find_account_copilot_model(std::string account_id, std::string requested) {
  auto models = co_await fetch_copilot_models(
      std::move(account_id), std::string(proxy::providers::kCopilotVscodeApiVersion));
  if (!models) {
    co_return std::unexpected(std::move(models.error()));
  }
  co_return proxy::providers::find_copilot_model(requested, *models);
}

awaitable<std::optional<CopilotTokenResponse>> CopilotAuthManager::cached_copilot_token(
    std::string account_id) {
  auto guard = co_await tokens_lock_.lock_shared();
  if (auto it = copilot_tokens_.find(account_id); it != copilot_tokens_.end()) {
    co_return it->second;
  }
  co_return std::nullopt;
}

awaitable<void> CopilotAuthManager::put_copilot_token(std::string account_id,
                                                      CopilotTokenResponse token) {
  auto guard = co_await tokens_lock_.lock();
  copilot_tokens_.insert_or_assign(std::move(account_id), std::move(token));
}

// ---- the Copilot CLI's sign-in
// --------------------------------------------------------------------

CopilotCliSignedInAccount match_copilot_cli_account(std::string login, std::string github_domain,
                                                    const std::vector<GitHubAccount>& accounts) {
  CopilotCliSignedInAccount out{std::move(login), std::move(github_domain), std::nullopt};
  for (const auto& a : accounts) {
    if (core::ascii_iequals(a.login, out.login) &&
        core::ascii_iequals(a.github_domain, out.github_domain)) {
      out.account_id = a.id;
      break;
    }
  }
  return out;
}

json::Value copilot_cli_signed_in_account_json(const CopilotCliSignedInAccount& account) {
  json::Value v = json::Value::object();
  v["login"] = account.login;
  v["githubDomain"] = account.github_domain;
  v["accountId"] = account.account_id ? json::Value(*account.account_id) : json::Value(nullptr);
  return v;
}

}  // namespace tallowby::services::accounts::copilot
