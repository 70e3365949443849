#include "services/accounts/codex_oauth/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <limits>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/signin_accounts.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login.hpp"

namespace tallowby::services::accounts::codex_oauth {

namespace {

using Kind = CodexOAuthError::Kind;
using models::CodexAccountData;
namespace codex = tools::codex;

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

std::string identity_text(std::string_view id) {
  return fmt::format("账号 {} 缺少 id_token 中可证明的用户身份或 workspace，请重新认证", id);
}

bool has_identity(const CodexAccountData& a) {
  return a.id_token && codex::codex_identity_from_id_token(*a.id_token) && a.chatgpt_account_id;
}

std::string lifecycle_failure(std::string_view id, const CodexOAuthError& e) {
  return fmt::format("Codex OAuth 账号 {} 认证失败，请重新登录 ChatGPT 账号: {}", id, e.display());
}

std::string mixed_bundle_text(std::string_view id) {
  return fmt::format(
      "Codex CLI 账号 {} 的磁盘凭据在准备写入期间已刷新；为避免写入混合 token bundle，本次操作已取消，请重试",
      id);
}

std::string ambiguous_text(std::string_view id) {
  return fmt::format(
      "Codex CLI 账号 {} 的磁盘凭据已变化，但无法安全判断 refresh token 新旧；为避免覆盖或删除有效登录，本次操作已取消。请先在认证中心重新登录该账号；若仍失败，请移除后重新登录",
      id);
}

}  // namespace

std::optional<std::string> jwt_subject(std::string_view token) {
  // The identity key's reader is the one subject reader: "sub:" and the subject.
  auto key = codex::codex_identity_from_id_token(token);
  if (!key) {
    return std::nullopt;
  }
  return key->substr(4);
}

bool codex_token_expires_soon(const CachedAccessToken& token, std::int64_t now_ms) {
  return token.expires_at_ms - now_ms < 60'000;
}

// ---- the store file ---------------------------------------------------------------------------

std::string serialize_codex_oauth_store(const CodexOAuthManager::Accounts& accounts,
                                        const std::optional<std::string>& default_account_id) {
  return signin_store_text<models::CodexOAuthStore>(models::kCodexOAuthStoreVersion, accounts,
                                                    default_account_id);
}

std::optional<std::string> latest_codex_account_id(const CodexOAuthManager::Accounts& accounts) {
  return newest_account_id(accounts);
}

AccountSummary codex_account_summary(const CodexAccountData& a) {
  AccountSummary s;
  s.id = a.account_id;
  s.login = a.email ? *a.email
                    : fmt::format("ChatGPT ({})", a.chatgpt_account_id.value_or(a.account_id));
  s.github_domain = std::string(kPublicGithubHost);
  s.authenticated_at = a.authenticated_at;
  s.reauth_required = !has_identity(a);
  return s;
}

std::vector<AccountSummary> list_codex_accounts_sorted(const CodexOAuthManager::Accounts& accounts,
                                                       const std::optional<std::string>& default_id) {
  std::vector<AccountSummary> out;
  for (const auto& [id, a] : accounts) {
    out.push_back(codex_account_summary(a));
  }
  sort_account_views(out, default_id);
  return out;
}

OAuthStatus check_codex_store_text(const std::optional<std::string>& text,
                                   std::string_view account_id, bool memory_has_accounts) {
  if (!text) {
    if (memory_has_accounts) {
      return oauth_fail(Kind::TokenFetchFailed,
                        "Codex 账号存储缺失但内存中仍有账号，请重启应用后重试");
    }
    return {};
  }
  auto value = json::parse(*text);
  if (!value) {
    return oauth_fail(Kind::Parse, value.error().display());
  }
  if (!value->is_object() || !value->contains("accounts") || !(*value)["accounts"].is_object()) {
    return oauth_fail(Kind::Parse, "Codex 账号存储缺少有效 accounts 字段");
  }
  auto store = models::from_value<models::CodexOAuthStore>(*value);
  if (!store) {
    return oauth_fail(Kind::Parse, store.error().display());
  }
  bool bad = store->version != 1 && store->version != 2;
  for (const auto& [key, a] : store->accounts) {
    bad = bad || core::trim_white_space(key).empty() || key != a.account_id;
  }
  if (bad) {
    return oauth_fail(Kind::Parse, "Codex 账号存储版本或账号索引无效");
  }
  if (store->accounts.contains(std::string(account_id))) {
    return oauth_fail(Kind::TokenFetchFailed, "Codex 账号仍在磁盘存储中，请重启应用后重试");
  }
  return {};
}

// ---- the live login ----------------------------------------------------------------------------

Status record_codex_managed_login_owner(const codex::LiveAuthFiles& files, const json::Value& auth,
                                        std::string_view account_id) {
  if (!codex::codex_auth_account_id(auth) || core::trim_white_space(account_id).empty()) {
    return {};
  }
  if (!codex::codex_auth_identity(auth)) {
    return fail(AppError::message(
        "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权"));
  }
  auto bytes = TRY(codex::build_codex_managed_oauth_marker(auth, core::trim_white_space(account_id)));
  if (!bytes) {
    return {};
  }
  core::fs::WriteOptions options;
  options.secret = true;
  return core::fs::write_file_atomic(codex::codex_marker_path(files.app_dir), *bytes, options);
}

Status confirm_legacy_codex_live_auth_marker(const codex::LiveAuthFiles& files,
                                             const json::Value& live, std::string_view account_id,
                                             const std::optional<std::string>& stored_id_token) {
  const auto marker_path = codex::codex_marker_path(files.app_dir);
  std::error_code ec;
  if (!std::filesystem::exists(marker_path, ec)) {
    return {};
  }
  auto raw = TRY(core::fs::read_json_file(marker_path));
  auto marker = TRY(codex::parse_live_auth_marker(raw));
  if ((marker.version != 1 && marker.version != 2) || marker.account_id != account_id) {
    return {};
  }
  const auto w = codex::codex_auth_account_id(live);
  const auto l = codex::codex_auth_identity(live);
  const auto s = stored_id_token ? codex::codex_identity_from_id_token(*stored_id_token)
                                 : std::optional<std::string>();
  if (w && *w == account_id && l && s && *l == *s) {
    return record_codex_managed_login_owner(files, live, account_id);
  }
  return fail(AppError::message(fmt::format(
      "旧版 Codex OAuth 账号 {} 无法通过稳定用户身份确认磁盘凭据所有权；为避免覆盖或串用 auth.json，本次操作已取消，请在认证中心重新登录该账号",
      account_id)));
}

Status confirm_codex_live_auth_owner(const codex::LiveAuthFiles& files, std::string_view account_id,
                                     const std::optional<std::string>& stored_id_token) {
  const auto auth_path = codex::codex_auth_path(files.codex_dir);
  std::error_code ec;
  if (!std::filesystem::exists(auth_path, ec)) {
    return {};
  }
  auto live = TRY(core::fs::read_json_file(auth_path));
  return confirm_legacy_codex_live_auth_marker(files, live, account_id, stored_id_token);
}

bool merge_codex_account_tokens(CodexAccountData& account, const models::OAuthTokenResponse& r) {
  bool changed = false;
  const auto workspace = codex_identity_from_tokens(r).workspace;
  if (account.chatgpt_account_id && workspace && *account.chatgpt_account_id != *workspace) {
    account.chatgpt_account_id = *workspace;
    changed = true;
  }
  if (r.refresh_token && !core::trim_white_space(*r.refresh_token).empty() &&
      *r.refresh_token != account.refresh_token) {
    account.refresh_token = *r.refresh_token;
    changed = true;
  }
  return changed;
}

std::string rfc3339_nanos(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  if (!ymd.ok() || static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) {
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    const auto nday = floor<days>(now);
    const year_month_day nymd{nday};
    const hh_mm_ss<nanoseconds> ntod{now - nday};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(nymd.year()),
                       static_cast<unsigned>(nymd.month()), static_cast<unsigned>(nymd.day()),
                       ntod.hours().count(), ntod.minutes().count(), ntod.seconds().count(),
                       ntod.subseconds().count());
  }
  const hh_mm_ss<milliseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}000000Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

// ---- the manager -------------------------------------------------------------------------------

CodexOAuthManager::CodexOAuthManager(CodexOAuthEnv env)
    : env_(std::move(env)), store_path_(env_.app_dir / kStoreFileName) {}

std::shared_ptr<CodexOAuthManager> CodexOAuthManager::create(CodexOAuthEnv env) {
  auto m = std::make_shared<CodexOAuthManager>(std::move(env));
  m->self_ = m;
  auto loaded = load_account_store<models::CodexOAuthStore>(m->store_path_, kLogTag);
  m->loaded_state_ = loaded.state;
  if (loaded.state == StoreFileState::Loaded) {
    TLOG_INFO(kLogTarget, "[CodexOAuth] 从磁盘加载 {} 个账号", loaded.store.accounts.size());
  }
  m->accounts_ = std::move(loaded.store.accounts);
  m->default_account_id_ = loaded.store.default_account_id
                               ? loaded.store.default_account_id
                               : latest_codex_account_id(m->accounts_);
  return m;
}

std::int64_t CodexOAuthManager::now() const { return env_.now_ms ? env_.now_ms() : now_unix_ms(); }

codex::LiveAuthFiles CodexOAuthManager::live_files() const {
  return env_.live_files ? env_.live_files() : codex::LiveAuthFiles{};
}

awaitable<CodexOAuthManager::Accounts> CodexOAuthManager::accounts_snapshot() {
  auto g = co_await accounts_lock_.lock_shared();
  co_return accounts_;
}

awaitable<std::optional<std::string>> CodexOAuthManager::effective_default_codex_account_id() {
  co_return co_await effective_default_account_id(default_lock_, default_account_id_,
                                                  accounts_lock_, accounts_);
}

awaitable<std::vector<AccountSummary>> CodexOAuthManager::list_accounts() {
  auto def = co_await effective_default_codex_account_id();
  auto snapshot = co_await accounts_snapshot();
  co_return list_codex_accounts_sorted(snapshot, def);
}

awaitable<OAuthStatus> CodexOAuthManager::save_codex_oauth_store() {
  auto guard = co_await save_lock_.lock();
  co_return co_await save_locked_out();
}

// The save's body; the caller holds save_lock_.
awaitable<OAuthStatus> CodexOAuthManager::save_locked_out() {
  Accounts copy = co_await accounts_snapshot();
  const auto def = co_await effective_default_codex_account_id();
  const std::string text = serialize_codex_oauth_store(copy, def);
  if (auto st = save_account_store_text(store_path_, loaded_state_, text); !st) {
    co_return oauth_fail(Kind::Io, st.error().display());
  }
  // The file now holds what memory holds: a later save may replace it.
  loaded_state_ = StoreFileState::Loaded;
  TLOG_INFO(kLogTarget, "[CodexOAuth] 保存到磁盘成功（{} 个账号）", copy.size());
  co_return OAuthStatus{};
}

awaitable<OAuthStatus> CodexOAuthManager::validate_codex_store(std::string account_id) {
  auto guard = co_await save_lock_.lock();
  std::error_code ec;
  const bool exists = std::filesystem::exists(store_path_, ec);
  if (ec) {
    co_return oauth_fail(Kind::Io, ec.message());
  }
  std::optional<std::string> text;
  if (exists) {
    auto bytes = core::fs::read_file_limited(store_path_, 64u * 1024 * 1024);
    if (!bytes || !*bytes) {
      co_return oauth_fail(Kind::Io, bytes ? "file too large" : bytes.error().display());
    }
    text = std::move(**bytes);
  }
  bool has_accounts = false;
  {
    auto g = co_await accounts_lock_.lock_shared();
    has_accounts = !accounts_.empty();
  }
  co_return check_codex_store_text(text, account_id, has_accounts);
}

awaitable<OAuthStatus> CodexOAuthManager::set_default_codex_account(std::string account_id) {
  auto life = co_await lifecycle_.lock_shared();
  if (!co_await set_default_if_held(accounts_lock_, accounts_, default_lock_, default_account_id_,
                                    account_id)) {
    co_return oauth_fail(Kind::AccountNotFound, account_id);
  }
  co_return co_await save_codex_oauth_store();
}

awaitable<OAuthStatus> CodexOAuthManager::ensure_codex_account_identity(std::string account_id) {
  auto g = co_await accounts_lock_.lock_shared();
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) {
    co_return oauth_fail(Kind::AccountNotFound, account_id);
  }
  if (!has_identity(it->second)) {
    co_return oauth_fail(Kind::Parse, identity_text(account_id));
  }
  co_return OAuthStatus{};
}

awaitable<OAuthResult<std::string>> CodexOAuthManager::codex_account_workspace_id(
    std::string account_id) {
  auto g = co_await accounts_lock_.lock_shared();
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) {
    co_return oauth_fail(Kind::AccountNotFound, account_id);
  }
  if (!it->second.chatgpt_account_id) {
    co_return oauth_fail(Kind::Parse, "账号缺少 chatgpt_account_id，请重新认证");
  }
  co_return *it->second.chatgpt_account_id;
}

awaitable<std::shared_ptr<runtime::AsyncMutex>> CodexOAuthManager::codex_refresh_lock(
    std::string account_id) {
  co_return co_await shared_entry_for(refresh_locks_lock_, refresh_locks_, account_id);
}

awaitable<OAuthResult<CodexLoginTicket>> CodexOAuthManager::begin_codex_login(
    std::optional<std::string> target) {
  CodexLoginTicket ticket;
  ticket.login_generation = login_generation_.load();
  const std::string id = target ? trimmed(*target) : std::string();
  if (id.empty()) {
    co_return ticket;
  }
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (!accounts_.contains(id)) {
      co_return oauth_fail(Kind::AccountNotFound, id);
    }
  }
  const std::uint64_t gen = relogin_counter_.fetch_add(1) + 1;
  {
    auto g = co_await relogin_lock_.lock();
    auto& slot = relogin_generations_[id];
    slot = std::max(slot, gen);
  }
  ticket.target_account_id = id;
  ticket.relogin_generation = gen;
  co_return ticket;
}

awaitable<OAuthStatus> CodexOAuthManager::register_pending_codex_login(
    std::string login_id, PendingCodexLogin entry, std::uint64_t login_generation) {
  auto g = co_await pending_lock_.lock();
  if (login_generation_.load() != login_generation) {
    co_return oauth_fail(Kind::ExpiredToken);
  }
  const std::int64_t t = now();
  std::erase_if(pending_logins_, [t](const auto& kv) { return kv.second.expires_at_ms <= t; });
  pending_logins_[login_id] = std::move(entry);
  co_return OAuthStatus{};
}

awaitable<std::optional<PendingCodexLogin>> CodexOAuthManager::pending_codex_login(
    std::string login_id) {
  auto g = co_await pending_lock_.lock_shared();
  if (auto it = pending_logins_.find(login_id); it != pending_logins_.end()) {
    co_return it->second;
  }
  co_return std::nullopt;
}

awaitable<std::optional<CachedAccessToken>> CodexOAuthManager::cached_access_token(
    std::string account_id) {
  auto g = co_await tokens_lock_.lock_shared();
  if (auto it = access_tokens_.find(account_id); it != access_tokens_.end()) {
    co_return it->second;
  }
  co_return std::nullopt;
}

// ---- tokens ------------------------------------------------------------------------------------

awaitable<OAuthResult<std::string>> CodexOAuthManager::get_valid_codex_access_token(
    std::string account_id) {
  auto life = co_await lifecycle_.lock_shared();
  {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    if (!has_identity(it->second)) {
      co_return oauth_fail(Kind::Parse, identity_text(account_id));
    }
    auto t = co_await tokens_lock_.lock_shared();
    if (auto c = access_tokens_.find(account_id);
        c != access_tokens_.end() && !codex_token_expires_soon(c->second, now())) {
      co_return c->second.access_token;
    }
  }
  TLOG_INFO(kLogTarget, "[CodexOAuth] 账号 {} 的 access_token 需要刷新", account_id);
  auto mu = co_await codex_refresh_lock(account_id);
  auto held = co_await mu->lock();
  auto entry = co_await obtain_codex_access_token_locked(account_id);
  if (!entry) {
    co_return std::unexpected(std::move(entry.error()));
  }
  co_return std::move(entry->access_token);
}

awaitable<OAuthResult<CachedAccessToken>> CodexOAuthManager::obtain_codex_access_token_locked(
    const std::string& account_id) {
  // 1. Tokens the Codex CLI refreshed in the managed login come first.
  auto live = co_await read_codex_live_tokens_for_account(account_id);
  if (!live) {
    co_return std::unexpected(std::move(live.error()));
  }
  if (*live) {
    const auto& f = (*live)->fields;
    auto applied =
        co_await apply_codex_token_update(account_id, f.refresh_token, f.id_token, f.last_refresh_ms, false);
    if (!applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  // 2-3. A task that waited while another refreshed finds its entry.
  std::string refresh;
  {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    auto t = co_await tokens_lock_.lock_shared();
    if (auto c = access_tokens_.find(account_id);
        c != access_tokens_.end() && !codex_token_expires_soon(c->second, now())) {
      co_return c->second;
    }
    refresh = it->second.refresh_token;
  }
  // 5. The grant; after a rejection, once more with a token the CLI rotated meanwhile.
  auto granted = co_await refresh_codex_access_token(env_.token_endpoint, refresh);
  if (!granted && granted.error().kind == Kind::RefreshTokenInvalid) {
    auto again = co_await read_codex_live_tokens_for_account(account_id);
    if (!again) {
      co_return std::unexpected(std::move(again.error()));
    }
    if (!*again || trimmed((*again)->fields.refresh_token) == trimmed(refresh)) {
      co_return oauth_fail(Kind::RefreshTokenInvalid);
    }
    const auto& f = (*again)->fields;
    auto forced =
        co_await apply_codex_token_update(account_id, f.refresh_token, f.id_token, f.last_refresh_ms, true);
    if (!forced) {
      co_return std::unexpected(std::move(forced.error()));
    }
    if (*forced != CodexTokenUpdateOutcome::Applied) {
      co_return oauth_fail(Kind::RefreshTokenInvalid);
    }
    refresh = f.refresh_token;
    granted = co_await refresh_codex_access_token(env_.token_endpoint, refresh);
  }
  if (!granted) {
    co_return std::unexpected(std::move(granted.error()));
  }
  // 6. Merge unless the credentials were replaced while the grant ran.
  const std::int64_t t = now();
  bool changed = false;
  CodexAccountData copy;
  {
    auto g = co_await accounts_lock_.lock();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    CodexAccountData& a = it->second;
    if (a.refresh_token != refresh) {
      co_return oauth_fail(Kind::TokenFetchFailed, "账号凭据已更新，已丢弃旧刷新响应");
    }
    changed = merge_codex_account_tokens(a, *granted);
    if (granted->id_token && !core::trim_white_space(*granted->id_token).empty() &&
        a.id_token != granted->id_token) {
      a.id_token = granted->id_token;
      changed = true;
    }
    if (a.token_updated_at_ms != t) {
      a.token_updated_at_ms = t;
      changed = true;
    }
    copy = a;
  }
  if (changed) {
    auto saved = co_await save_codex_oauth_store();
    if (!saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  if (!copy.chatgpt_account_id) {
    co_return oauth_fail(Kind::Parse, "无法从刷新后的 token 中提取 chatgpt_account_id");
  }
  CachedAccessToken entry{.access_token = granted->access_token,
                          .expires_at_ms = codex_token_expiry(granted->expires_in, t),
                          .updated_at_ms = t};
  const json::Value content =
      codex::build_codex_chatgpt_auth_json(*copy.chatgpt_account_id, entry.access_token,
                                           copy.id_token, copy.refresh_token, rfc3339_nanos(t));
  if (auto synced = sync_refreshed_codex_live_auth(account_id, refresh, content); !synced) {
    TLOG_WARN(kLogTarget, "[CodexOAuth] 同步刷新后的 Codex live auth 失败（account={}）: {}",
              account_id, synced.error().display());
  }
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (!accounts_.contains(account_id)) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    auto tg = co_await tokens_lock_.lock();
    access_tokens_[account_id] = entry;
  }
  co_return entry;
}

Result<bool> CodexOAuthManager::sync_refreshed_codex_live_auth(const std::string& account_id,
                                                              const std::string& replaced,
                                                              const json::Value& content) {
  const std::string id = trimmed(account_id);
  const std::string r = trimmed(replaced);
  if (id.empty() || r.empty()) {
    return false;
  }
  const auto files = live_files();
  const auto auth_path = codex::codex_auth_path(files.codex_dir);
  std::error_code ec;
  if (!std::filesystem::exists(auth_path, ec)) {
    return false;
  }
  const json::Value live = TRY(core::fs::read_json_file(auth_path));
  if (!codex::check_live_auth_managed_for_account(files, live, id)) {
    return false;
  }
  const json::Value* tokens = live.contains("tokens") ? &live["tokens"] : nullptr;
  if (tokens == nullptr || !tokens->is_object() || !tokens->contains("refresh_token") ||
      !(*tokens)["refresh_token"].is_string() ||
      trimmed((*tokens)["refresh_token"].get<std::string>()) != r) {
    return false;  // the Codex CLI already wrote a newer login: left alone
  }
  core::fs::WriteOptions options;
  options.secret = true;
  TRY_VOID(core::fs::write_file_atomic(auth_path, json::dump_pretty(content), options));
  TRY_VOID(record_codex_managed_login_owner(files, content, id));
  return true;
}

awaitable<OAuthResult<std::optional<codex::ManagedLiveAuthTokens>>>
CodexOAuthManager::read_codex_live_tokens_for_account(std::string account_id) {
  std::string workspace;
  std::optional<std::string> id_token;
  {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    if (!it->second.chatgpt_account_id) {
      co_return oauth_fail(Kind::Parse,
                           fmt::format("账号 {} 缺少 workspace 身份，请重新认证", account_id));
    }
    workspace = *it->second.chatgpt_account_id;
    id_token = it->second.id_token;
  }
  const auto files = live_files();
  auto live = codex::read_managed_live_auth_tokens(files, account_id, [&]() -> Status {
    return confirm_codex_live_auth_owner(files, account_id, id_token);
  });
  if (!live) {
    co_return oauth_fail(Kind::TokenFetchFailed, live.error().display());
  }
  if (!*live) {
    co_return std::optional<codex::ManagedLiveAuthTokens>();
  }
  if ((*live)->chatgpt_account_id != workspace) {
    co_return oauth_fail(
        Kind::TokenFetchFailed,
        fmt::format("Codex OAuth 账号 {} 的 workspace 与磁盘凭据不一致，本次操作已取消", account_id));
  }
  co_return std::move(*live);
}

awaitable<OAuthResult<CodexTokenUpdateOutcome>> CodexOAuthManager::apply_codex_token_update(
    std::string account_id, std::string refresh_token, std::optional<std::string> id_token,
    std::optional<std::int64_t> changed_at_ms, bool forced) {
  using O = CodexTokenUpdateOutcome;
  if (id_token && core::trim_white_space(*id_token).empty()) {
    id_token.reset();
  }
  O outcome = O::Unchanged;
  {
    auto g = co_await accounts_lock_.lock();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return O::AccountMissing;
    }
    CodexAccountData& a = it->second;
    const bool differ = refresh_token != a.refresh_token || (id_token && a.id_token != id_token);
    const std::int64_t e = a.token_updated_at_ms;
    const std::function<void()> replace = [&] {
      a.refresh_token = refresh_token;
      if (id_token) {
        a.id_token = id_token;
      }
    };
    if (differ && forced) {
      replace();
      if (changed_at_ms && *changed_at_ms > e) {
        a.token_updated_at_ms = *changed_at_ms;
      } else {
        const std::int64_t bumped = e == std::numeric_limits<std::int64_t>::max() ? e : e + 1;
        a.token_updated_at_ms = std::max(bumped, now());
      }
      outcome = O::Applied;
    } else if (differ) {
      if (e <= 0) {
        outcome = O::Ambiguous;
      } else if (changed_at_ms && *changed_at_ms > e) {
        replace();
        a.token_updated_at_ms = *changed_at_ms;
        outcome = O::Applied;
      } else if (changed_at_ms && *changed_at_ms < e) {
        outcome = O::Stale;
      } else {
        outcome = O::Ambiguous;
      }
    } else if (e <= 0) {
      a.token_updated_at_ms = changed_at_ms && *changed_at_ms > 0 ? *changed_at_ms : now();
      outcome = O::TimestampUpdated;
    } else if (changed_at_ms && *changed_at_ms > e) {
      a.token_updated_at_ms = *changed_at_ms;
      outcome = O::TimestampUpdated;
    }
    if (outcome == O::Applied) {
      auto t = co_await tokens_lock_.lock();
      access_tokens_.erase(account_id);
    }
  }
  if (outcome == O::Applied || outcome == O::TimestampUpdated) {
    auto saved = co_await save_codex_oauth_store();
    if (!saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  co_return outcome;
}

// ---- the managed login -------------------------------------------------------------------------

awaitable<OAuthStatus> CodexOAuthManager::ensure_codex_bound_account(std::string account_id) {
  auto life = co_await lifecycle_.lock_shared();
  bool known = false;
  {
    auto g = co_await accounts_lock_.lock_shared();
    known = accounts_.contains(account_id);
  }
  if (known) {
    co_return OAuthStatus{};
  }
  auto checked = co_await validate_codex_store(account_id);
  if (!checked) {
    co_return checked;
  }
  co_return oauth_fail(Kind::BoundAccountUnavailable, account_id);
}

awaitable<std::expected<json::Value, std::string>> CodexOAuthManager::build_codex_managed_live_auth(
    std::string account_id) {
  if (auto bound = co_await ensure_codex_bound_account(account_id); !bound) {
    co_return std::unexpected(bound.error().display());
  }
  std::string workspace;
  std::optional<std::string> id_token;
  std::string refresh;
  CachedAccessToken entry;
  {
    auto life = co_await lifecycle_.lock_shared();
    const std::function<awaitable<OAuthStatus>()> steps = [&]() -> awaitable<OAuthStatus> {
      if (auto ok = co_await ensure_codex_account_identity(account_id); !ok) {
        co_return ok;
      }
      auto mu = co_await codex_refresh_lock(account_id);
      auto held = co_await mu->lock();
      auto got = co_await obtain_codex_access_token_locked(account_id);
      if (!got) {
        co_return std::unexpected(std::move(got.error()));
      }
      entry = std::move(*got);
      auto live = co_await read_codex_live_tokens_for_account(account_id);
      if (!live) {
        co_return std::unexpected(std::move(live.error()));
      }
      if (*live) {
        const auto& f = (*live)->fields;
        auto outcome = co_await apply_codex_token_update(account_id, f.refresh_token, f.id_token,
                                                         f.last_refresh_ms, false);
        if (!outcome) {
          co_return std::unexpected(std::move(outcome.error()));
        }
        switch (*outcome) {
          case CodexTokenUpdateOutcome::Applied:
            co_return oauth_fail(Kind::TokenFetchFailed, mixed_bundle_text(account_id));
          case CodexTokenUpdateOutcome::Ambiguous:
            co_return oauth_fail(Kind::TokenFetchFailed, ambiguous_text(account_id));
          case CodexTokenUpdateOutcome::AccountMissing:
            co_return oauth_fail(Kind::AccountNotFound, account_id);
          default:
            break;
        }
      }
      auto g = co_await accounts_lock_.lock_shared();
      auto it = accounts_.find(account_id);
      if (it == accounts_.end()) {
        co_return oauth_fail(Kind::AccountNotFound, account_id);
      }
      if (!it->second.chatgpt_account_id) {
        co_return oauth_fail(Kind::Parse, "账号缺少 chatgpt_account_id，请重新认证");
      }
      workspace = *it->second.chatgpt_account_id;
      id_token = it->second.id_token;
      refresh = it->second.refresh_token;
      co_return OAuthStatus{};
    };
    if (auto done = co_await steps(); !done) {
      co_return std::unexpected(lifecycle_failure(account_id, done.error()));
    }
  }
  if (!id_token || core::trim_white_space(*id_token).empty()) {
    co_return std::unexpected(fmt::format(
        "Codex OAuth 账号 {} 缺少 id_token，请在认证中心重新登录后再保存", account_id));
  }
  co_return codex::build_codex_chatgpt_auth_json(workspace, entry.access_token, id_token, refresh,
                                                 rfc3339_nanos(entry.updated_at_ms));
}

awaitable<std::expected<CodexLiveAuthAdoption, std::string>>
CodexOAuthManager::adopt_codex_live_auth_tokens(std::string account_id) {
  auto life = co_await lifecycle_.lock_shared();
  auto mu = co_await codex_refresh_lock(account_id);
  auto held = co_await mu->lock();
  bool known = false;
  {
    auto g = co_await accounts_lock_.lock_shared();
    known = accounts_.contains(account_id);
  }
  if (!known) {
    auto checked = co_await validate_codex_store(account_id);
    if (!checked) {
      co_return std::unexpected(checked.error().display());
    }
    co_return CodexLiveAuthAdoption{.kind = CodexLiveAuthAdoption::Kind::AccountGone};
  }
  auto live = co_await read_codex_live_tokens_for_account(account_id);
  if (!live) {
    co_return std::unexpected(live.error().display());
  }
  if (!*live) {
    co_return CodexLiveAuthAdoption{.kind = CodexLiveAuthAdoption::Kind::NotManaged};
  }
  const auto& f = (*live)->fields;
  auto outcome =
      co_await apply_codex_token_update(account_id, f.refresh_token, f.id_token, f.last_refresh_ms, false);
  if (!outcome) {
    co_return std::unexpected(outcome.error().display());
  }
  if (*outcome == CodexTokenUpdateOutcome::Ambiguous) {
    co_return std::unexpected(
        CodexOAuthError::of(Kind::TokenFetchFailed, ambiguous_text(account_id)).display());
  }
  if (*outcome == CodexTokenUpdateOutcome::AccountMissing) {
    co_return std::unexpected(CodexOAuthError::of(Kind::AccountNotFound, account_id).display());
  }
  co_return CodexLiveAuthAdoption{.kind = CodexLiveAuthAdoption::Kind::LiveRefreshToken,
                                  .refresh_token = f.refresh_token};
}

// ---- sign-in completion ------------------------------------------------------------------------

awaitable<OAuthResult<AccountSummary>> CodexOAuthManager::complete_codex_login(
    models::OAuthTokenResponse tokens, std::optional<std::string> login_id,
    PendingCodexLogin pending) {
  if (!tokens.refresh_token) {
    co_return oauth_fail(Kind::TokenFetchFailed, "响应缺少 refresh_token");
  }
  auto [workspace, email] = codex_identity_from_tokens(tokens);
  if (!workspace) {
    co_return oauth_fail(Kind::Parse, "无法从 token 中提取 chatgpt_account_id");
  }
  if (!tokens.id_token || core::trim_white_space(*tokens.id_token).empty()) {
    co_return oauth_fail(Kind::TokenFetchFailed, "登录响应缺少 id_token，账号未保存，请重新登录");
  }
  const auto subject = jwt_subject(*tokens.id_token);
  if (!subject) {
    co_return oauth_fail(Kind::TokenFetchFailed,
                         "登录响应无法确认稳定用户身份，账号未保存，请重新登录");
  }
  const std::int64_t token_time = now();
  const std::int64_t expires_at = codex_token_expiry(tokens.expires_in, token_time);
  auto life = co_await lifecycle_.lock_shared();
  const std::string target =
      pending.target_account_id ? trimmed(*pending.target_account_id) : std::string();
  const bool relogin = !target.empty();
  const std::string id = relogin ? target : core::random_uuid_v4();
  std::shared_ptr<runtime::AsyncMutex> mu;
  runtime::AsyncMutex::Guard held;
  if (relogin) {
    mu = co_await codex_refresh_lock(id);
    held = co_await mu->lock();
  }
  const std::int64_t t_ms = now();
  if (relogin) {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, id);
    }
    const CodexAccountData& old = it->second;
    if (old.chatgpt_account_id != workspace) {
      co_return oauth_fail(Kind::TokenFetchFailed,
                           fmt::format("重新登录的 ChatGPT workspace 与账号 {} 不一致", id));
    }
    const auto old_subject = old.id_token ? jwt_subject(*old.id_token) : std::nullopt;
    if (old_subject) {
      if (*old_subject != *subject) {
        co_return oauth_fail(Kind::TokenFetchFailed,
                             fmt::format("重新登录的 ChatGPT 用户与账号 {} 不一致", id));
      }
    } else {
      const std::string a = old.email ? core::ascii_lower(core::trim_white_space(*old.email)) : "";
      const std::string b = email ? core::ascii_lower(core::trim_white_space(*email)) : "";
      if (a.empty() || b.empty() || a != b) {
        co_return oauth_fail(
            Kind::TokenFetchFailed,
            fmt::format("无法确认重新登录的 ChatGPT 用户属于账号 {}，原账号保持不变", id));
      }
    }
  }
  CodexAccountData record;
  record.account_id = id;
  record.chatgpt_account_id = workspace;
  record.email = email;
  record.refresh_token = *tokens.refresh_token;
  record.authenticated_at = t_ms / 1000;
  record.id_token = tokens.id_token;
  record.token_updated_at_ms = t_ms;
  const AccountSummary summary = codex_account_summary(record);
  runtime::AsyncSharedMutex::Guard relogin_guard;
  runtime::AsyncSharedMutex::Guard pending_guard;
  if (login_id) {
    relogin_guard = co_await relogin_lock_.lock_shared();
    pending_guard = co_await pending_lock_.lock();
    auto it = pending_logins_.find(*login_id);
    bool current = it != pending_logins_.end();
    if (current) {
      const PendingCodexLogin& e = it->second;
      if (!e.target_account_id) {
        current = !e.relogin_generation && !pending.target_account_id && !pending.relogin_generation;
      } else {
        auto gen = relogin_generations_.find(*e.target_account_id);
        current = e.relogin_generation && pending.target_account_id == e.target_account_id &&
                  pending.relogin_generation == e.relogin_generation &&
                  gen != relogin_generations_.end() && gen->second == *e.relogin_generation;
      }
      current = current && e.expires_at_ms > now();
    }
    if (!current) {
      co_return oauth_fail(Kind::ExpiredToken);
    }
    pending_logins_.erase(it);
  }
  auto save = co_await save_lock_.lock();
  Accounts copy = co_await accounts_snapshot();
  const auto identity = codex::codex_identity_from_id_token(*tokens.id_token);
  for (const auto& [other_id, other] : copy) {
    if (other_id != id && other.chatgpt_account_id == workspace && other.id_token &&
        codex::codex_identity_from_id_token(*other.id_token) == identity) {
      co_return oauth_fail(Kind::DuplicateAccount);
    }
  }
  copy[id] = record;
  auto def = co_await effective_default_codex_account_id();
  if (auto st = save_account_store_text(store_path_, loaded_state_,
                                        serialize_codex_oauth_store(copy, def ? def : id));
      !st) {
    co_return oauth_fail(Kind::Io, st.error().display());
  }
  loaded_state_ = StoreFileState::Loaded;
  {
    auto g = co_await accounts_lock_.lock();
    accounts_[id] = record;
    auto tg = co_await tokens_lock_.lock();
    access_tokens_[id] = CachedAccessToken{.access_token = tokens.access_token,
                                           .expires_at_ms = expires_at,
                                           .updated_at_ms = token_time};
  }
  {
    auto d = co_await default_lock_.lock();
    if (!default_account_id_) {
      default_account_id_ = id;
    }
  }
  co_return summary;
}

// ---- removal -----------------------------------------------------------------------------------

awaitable<OAuthStatus> CodexOAuthManager::remove_codex_account(std::string account_id) {
  TLOG_INFO(kLogTarget, "[CodexOAuth] 移除账号: {}", account_id);
  auto life = co_await lifecycle_.lock();
  std::optional<std::string> id_token;
  {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return oauth_fail(Kind::AccountNotFound, account_id);
    }
    id_token = it->second.id_token;
  }
  const auto files = live_files();
  if (auto owner = confirm_codex_live_auth_owner(files, account_id, id_token); !owner) {
    co_return oauth_fail(Kind::TokenFetchFailed, owner.error().display());
  }
  if (auto cleared = codex::clear_managed_live_auth_for_account(files, account_id); !cleared) {
    co_return oauth_fail(Kind::Io, cleared.error().display());
  }
  {
    auto g = co_await accounts_lock_.lock();
    accounts_.erase(account_id);
    auto t = co_await tokens_lock_.lock();
    access_tokens_.erase(account_id);
  }
  co_await erase_locked(refresh_locks_lock_, refresh_locks_, account_id);
  co_await erase_locked(relogin_lock_, relogin_generations_, account_id);
  co_await move_default_off_removed(accounts_lock_, accounts_, default_lock_, default_account_id_,
                                    account_id);
  co_return co_await save_codex_oauth_store();
}

awaitable<OAuthStatus> CodexOAuthManager::clear_codex_accounts() {
  TLOG_INFO(kLogTarget, "[CodexOAuth] 清除所有认证");
  auto life = co_await lifecycle_.lock();
  std::vector<std::pair<std::string, std::optional<std::string>>> all;
  {
    auto g = co_await accounts_lock_.lock_shared();
    for (const auto& [id, a] : accounts_) {
      all.emplace_back(id, a.id_token);
    }
  }
  const auto files = live_files();
  for (const auto& [id, token] : all) {
    if (auto owner = confirm_codex_live_auth_owner(files, id, token); !owner) {
      co_return oauth_fail(Kind::TokenFetchFailed, owner.error().display());
    }
  }
  for (const auto& [id, token] : all) {
    if (auto cleared = codex::clear_managed_live_auth_for_account(files, id); !cleared) {
      co_return oauth_fail(Kind::Io, cleared.error().display());
    }
  }
  auto save = co_await save_lock_.lock();
  {
    auto g = co_await accounts_lock_.lock();
    accounts_.clear();
    auto t = co_await tokens_lock_.lock();
    access_tokens_.clear();
  }
  {
    auto d = co_await default_lock_.lock();
    default_account_id_.reset();
  }
  {
    auto g = co_await refresh_locks_lock_.lock();
    refresh_locks_.clear();
  }
  {
    auto g = co_await relogin_lock_.lock();
    relogin_generations_.clear();
  }
  {
    auto g = co_await pending_lock_.lock();
    login_generation_.fetch_add(1);
    pending_logins_.clear();
  }
  std::map<std::string, std::shared_ptr<BrowserCallbackServer>> servers;
  {
    auto g = co_await browser_servers_lock_.lock();
    servers.swap(browser_servers_);
  }
  for (auto& [id, server] : servers) {
    co_await stop_browser_callback_server(server);
  }
  std::error_code ec;
  if (std::filesystem::exists(store_path_, ec)) {
    std::filesystem::remove(store_path_, ec);
    if (ec) {
      co_return oauth_fail(Kind::Io, ec.message());
    }
  }
  co_return OAuthStatus{};
}

// ---- the browser sign-in ----------------------------------------------------------------------

awaitable<std::pair<bool, std::shared_ptr<BrowserCallbackServer>>>
CodexOAuthManager::forget_browser_login(std::string login_id) {
  bool pending = false;
  {
    auto g = co_await pending_lock_.lock();
    pending = pending_logins_.erase(login_id) > 0;
  }
  std::shared_ptr<BrowserCallbackServer> server;
  {
    auto g = co_await browser_servers_lock_.lock();
    if (auto it = browser_servers_.find(login_id); it != browser_servers_.end()) {
      server = std::move(it->second);
      browser_servers_.erase(it);
    }
  }
  co_return std::pair{pending, std::move(server)};
}

awaitable<bool> CodexOAuthManager::cancel_codex_browser_login(std::string login_id) {
  auto [pending, server] = co_await forget_browser_login(std::move(login_id));
  if (server) {
    co_await stop_browser_callback_server(server);
  }
  co_return pending;
}

awaitable<std::shared_ptr<BrowserCallbackServer>> CodexOAuthManager::codex_browser_server(
    std::string login_id) {
  auto g = co_await browser_servers_lock_.lock_shared();
  auto it = browser_servers_.find(login_id);
  co_return it == browser_servers_.end() ? nullptr : it->second;
}

awaitable<OAuthResult<BrowserLoginStart>> CodexOAuthManager::start_codex_browser_login(
    std::optional<std::string> target, std::uint16_t port, std::chrono::milliseconds ttl) {
  auto starting = co_await browser_login_lock_.lock();
  std::vector<std::string> earlier;
  {
    auto g = co_await browser_servers_lock_.lock_shared();
    for (const auto& [id, server] : browser_servers_) {
      earlier.push_back(id);
    }
  }
  for (auto& id : earlier) {
    co_await cancel_codex_browser_login(id);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = bind_browser_callback_listener(executor, port);
  if (!listener) {
    co_return std::unexpected(listener.error());
  }
  auto ticket = co_await begin_codex_login(std::move(target));
  if (!ticket) {
    co_return std::unexpected(ticket.error());
  }
  BrowserLoginSecrets secrets = new_browser_login_secrets();
  BrowserLoginStart out;
  out.login_id = secrets.login_id;
  out.authorize_url =
      build_codex_authorize_url(env_.token_endpoint.auth_origin, secrets.code_verifier, secrets.state);
  out.expires_in = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  out.callback_port = listener->port();
  out.pending = PendingCodexLogin{.relogin_generation = ticket->relogin_generation,
                                  .user_code = {},
                                  .target_account_id = ticket->target_account_id,
                                  .expires_at_ms = now() + ttl.count()};
  auto slot = std::make_shared<BrowserResultSlot>();
  if (auto reg = co_await register_pending_codex_login(out.login_id, out.pending,
                                                       ticket->login_generation);
      !reg) {
    co_return std::unexpected(reg.error());
  }
  std::weak_ptr<CodexOAuthManager> weak = self_;
  BrowserCallbackServer::OnAbandoned on_abandoned = [weak, executor](std::string id) {
    boost::asio::co_spawn(
        executor,
        [weak, id = std::move(id)]() -> awaitable<void> {
          if (auto m = weak.lock()) {
            (void)co_await m->forget_browser_login(id);
          }
        },
        boost::asio::detached);
  };
  auto server = BrowserCallbackServer::start(
      executor, std::move(*listener), out.login_id, std::move(secrets.code_verifier),
      BrowserCallbackState{.expected_state = std::move(secrets.state), .slot = slot}, ttl,
      std::move(on_abandoned));
  {
    auto servers = co_await browser_servers_lock_.lock();
    bool still_pending = false;
    {
      auto g = co_await pending_lock_.lock_shared();
      still_pending = pending_logins_.contains(out.login_id);
    }
    if (!still_pending) {
      co_return oauth_fail(Kind::ExpiredToken);
    }
    browser_servers_[out.login_id] = std::move(server);
  }
  TLOG_INFO(kLogTarget, "[CodexOAuth] browser sign-in started, callback on 127.0.0.1:{}",
            out.callback_port);
  co_return out;
}

}  // namespace tallowby::services::accounts::codex_oauth
