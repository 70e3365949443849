// The Grok CLI's side of the xAI accounts: refreshed logins written into its auth.json, its own
// login taken into the account store before a switch replaces it, and its earlier login put
// back when the account it used is removed.

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::services::accounts::xai_oauth {

namespace {

using Kind = XaiOAuthError::Kind;
namespace grok = tools::grok;

GrokSyncOutcome failed(std::string text) {
  return GrokSyncOutcome{GrokSyncOutcome::Kind::Failed, std::nullopt, std::move(text)};
}

GrokSyncOutcome not_applicable() { return GrokSyncOutcome{}; }

// The CLI's login as a text names it; the failure as its display text.
std::expected<std::optional<grok::GrokLoginIdentity>, std::string> login_in_text(
    const std::filesystem::path& path, const live::OptBytes& text,
    const grok::GrokCliClient& client) {
  auto doc = grok::parse_grok_auth_json(path.string(), text);
  if (!doc) {
    return std::unexpected(live::live_error_to_app_error(std::move(doc.error())).display());
  }
  return grok::grok_login_identity(json::find_member(doc->root, client.entry_key()));
}

AppError absorb_failed(const XaiOAuthError& e) {
  const std::string d = e.display();
  return AppError::localized(
      "grokbuild.login.absorb_failed",
      fmt::format("无法确认 Grok CLI 现在的登录，为避免丢掉它，本次没有切换：{}", d),
      fmt::format("Could not verify Grok CLI's current login, so nothing was switched to avoid "
                  "losing it: {}",
                  d));
}

AppError account_refusal(const XaiOAuthError& e) {
  const std::string d = e.display();
  if (e.is_transient()) {
    return AppError::localized(
        "grokbuild.login.refresh_unavailable",
        fmt::format("暂时无法刷新授权中心 xAI 账号的令牌，本次没有切换，请稍后重试：{}", d),
        fmt::format("Could not refresh the auth center's xAI account token right now, so nothing "
                    "was switched; try again later: {}",
                    d));
  }
  return AppError::localized(
      "grokbuild.login.account_unavailable",
      fmt::format("授权中心的 xAI 账号不可用，请在授权中心重新登录：{}", d),
      fmt::format("The xAI account in the auth center is unavailable; sign in again there: {}", d));
}

}  // namespace

GrokSyncOutcome write_grok_auth_if_unchanged(const std::filesystem::path& auth_path,
                                             const live::OptBytes& before,
                                             const std::string& text) {
  auto staged = core::fs::atomic_write_file(auth_path, text, tools::secret_file());
  if (!staged) {
    return failed(staged.error().display());
  }
  // The CLI may have written its own login since `before` was read: then its file stays.
  auto again = live::read_live_text(auth_path);
  if (!again || *again != before) {
    core::fs::discard_temp_file(std::move(*staged));
    return not_applicable();
  }
  if (auto committed = core::fs::commit_temp_file(std::move(*staged)); !committed) {
    return failed(committed.error().display());
  }
  return GrokSyncOutcome{GrokSyncOutcome::Kind::Written, std::nullopt, {}};
}

GrokSyncOutcome sync_grok_cli_login(const std::filesystem::path& auth_path,
                                    const grok::GrokCliClient& client,
                                    const std::string& previous_refresh_token,
                                    const grok::GrokLoginAccount& entry) {
  auto read = live::read_live_text(auth_path);
  if (!read) {
    return failed(read.error().display());
  }
  const live::OptBytes before = std::move(*read);
  if (!before) {
    return not_applicable();
  }
  auto current = login_in_text(auth_path, before, client);
  if (!current) {
    return failed(std::move(current.error()));
  }
  if (!*current || (*current)->user_id != entry.user_id || !(*current)->refresh_token ||
      *(*current)->refresh_token != previous_refresh_token) {
    return not_applicable();
  }
  auto rendered =
      grok::grok_auth_with_login(auth_path.string(), before, entry, client, std::nullopt);
  if (!rendered) {
    return failed(live::live_error_to_app_error(std::move(rendered.error())).display());
  }
  auto written = login_in_text(auth_path, live::OptBytes(*rendered), client);
  if (!written) {
    return failed(std::move(written.error()));
  }
  GrokSyncOutcome outcome = write_grok_auth_if_unchanged(auth_path, before, *rendered);
  if (outcome.kind != GrokSyncOutcome::Kind::Written) {
    return outcome;
  }
  return GrokSyncOutcome{GrokSyncOutcome::Kind::Written, std::move(*written), {}};
}

awaitable<void> XaiOAuthManager::remove_xai_account(std::vector<std::string> removed_ids) {
  if (env_.grok_stash_path.empty()) {
    co_return;
  }
  auto stash = grok::read_grok_login_stash(env_.grok_stash_path);
  if (!stash) {
    TLOG_WARN(kLogTarget, "[XaiOAuth] 删除账号后没有处理 Grok CLI 登录: {}", stash.error());
    co_return;
  }
  if (!*stash) {
    co_return;
  }
  const auto current = read_cli_login();
  const std::function<bool(const std::string&)> removed = [&](const std::string& id) {
    return std::find(removed_ids.begin(), removed_ids.end(), id) != removed_ids.end();
  };
  if (!current || !removed(current->user_id)) {
    co_return;
  }
  const grok::GrokLoginStash& stashed = **stash;
  std::optional<grok::GrokLoginAccount> entry;
  if (stashed.user_id && *stashed.user_id == current->user_id) {
    co_return;
  }
  if (stashed.user_id && !removed(*stashed.user_id)) {
    const std::string& earlier = *stashed.user_id;
    auto token = co_await get_valid_xai_access_token(earlier);
    if (!token) {
      TLOG_WARN(kLogTarget,
                "[XaiOAuth] 还原 Grok CLI 原来的登录失败，改为退出登录（account={}）: {}", earlier,
                token.error().display());
    } else {
      std::optional<XaiAccountData> record;
      {
        auto g = co_await accounts_lock_.lock_shared();
        if (auto it = accounts_.find(earlier); it != accounts_.end()) {
          record = it->second;
        }
      }
      if (!record) {
        TLOG_WARN(kLogTarget,
                  "[XaiOAuth] 还原 Grok CLI 原来的登录失败，改为退出登录（account={}）: {}",
                  earlier, XaiOAuthError::of(Kind::AccountNotFound, earlier).display());
      } else {
        auto cached = co_await cached_token_entry(earlier);
        entry = xai_account_from_tokens(
            *record, *token, cached ? std::optional(cached->expires_at_ms) : std::nullopt, now());
      }
    }
  }
  grok::GrokAuthPlan plan = grok::grok_restore_plan(stashed, std::move(entry));
  plan.expected = current;
  if (auto failure = grok::apply_grok_auth_plan_now(grok_auth_path(), plan, grok_client())) {
    TLOG_WARN(kLogTarget, "[XaiOAuth] 删除账号后处理 Grok CLI 登录失败: {}", *failure);
    co_return;
  }
  if (auto gone = core::fs::remove_file_if_exists(env_.grok_stash_path); !gone) {
    TLOG_WARN(kLogTarget, "[XaiOAuth] 删除 Grok 登录暂存失败: {}", gone.error().display());
  }
  TLOG_INFO(kLogTarget, "[XaiOAuth] 删除账号后已还原 Grok CLI 的登录");
}

awaitable<XaiResult<XaiOAuthManager::Absorbed>> XaiOAuthManager::absorb_grok_cli_login(
    grok::GrokLoginIdentity login) {
  Absorbed out;
  if (!login.refresh_token) {
    co_return out;  // an API-key sign-in: nothing to take in
  }
  const std::string& refresh = *login.refresh_token;
  std::shared_ptr<runtime::AsyncMutex> refresh_mutex = co_await xai_refresh_lock(login.user_id);
  auto refresh_guard = co_await refresh_mutex->lock();
  std::optional<XaiAccountData> record;
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (auto it = accounts_.find(login.user_id); it != accounts_.end()) {
      record = it->second;
    }
  }
  if (record && record->refresh_token == refresh && !record->requires_reauth) {
    co_return out;
  }
  auto response = co_await refresh_xai_access_token(refresh);
  if (!response) {
    if (response.error().kind == Kind::RefreshTokenInvalid) {
      co_return out;  // a dead login: replacing it loses nothing
    }
    co_return std::unexpected(std::move(response.error()));
  }
  // The CLI's file names the user; the tokens must name the same one, or one person's tokens
  // would be stored under another's id.
  if (auto identity = codex_oauth::xai_identity_from_tokens(*response);
      identity && identity->key != login.user_id) {
    co_return xai_fail(
        Kind::ParseError,
        fmt::format("Grok CLI 登录的 user_id {} 与令牌的 sub 不一致", login.user_id));
  }
  const auto& rotated = response->refresh_token;
  const std::string kept =
      rotated && !core::trim_white_space(*rotated).empty() ? *rotated : refresh;
  const CachedXaiToken cached{response->access_token,
                              token_expiry_from_expires_in(response->expires_in, now())};
  std::optional<std::string> name = record && record->login ? record->login : login.email;
  auto stored =
      co_await store_xai_login(login.user_id, std::move(name), kept, cached, std::nullopt);
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  out.absorbed = true;
  if (kept != refresh) {
    // R is void now while the CLI still holds it: hand it the new tokens.
    out.rewritten = co_await sync_refreshed_tokens_to_grok_cli(login.user_id, refresh, cached);
  }
  co_return out;
}

awaitable<Result<PreparedGrokLogin>> XaiOAuthManager::prepare_grok_cli_login(
    std::optional<grok::GrokLoginIdentity> cli_login, std::optional<std::string> account_id) {
  auto handle = co_await handle_lock_.lock_shared();
  PreparedGrokLogin prepared;
  prepared.cli_login = cli_login;
  if (cli_login) {
    auto absorbed = co_await absorb_grok_cli_login(*cli_login);
    if (!absorbed) {
      co_return fail(absorb_failed(absorbed.error()));
    }
    if (absorbed->rewritten) {
      prepared.cli_login = absorbed->rewritten;
    }
  }
  if (!account_id) {
    co_return prepared;
  }
  auto token = co_await get_valid_xai_access_token(*account_id);
  if (!token) {
    co_return fail(account_refusal(token.error()));
  }
  std::optional<XaiAccountData> record;
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (auto it = accounts_.find(*account_id); it != accounts_.end()) {
      record = it->second;
    }
  }
  if (!record) {
    co_return fail(account_refusal(XaiOAuthError::of(Kind::AccountNotFound, *account_id)));
  }
  auto cached = co_await cached_token_entry(*account_id);
  prepared.login_entry = xai_account_from_tokens(
      *record, *token, cached ? std::optional(cached->expires_at_ms) : std::nullopt, now());
  co_return prepared;
}

}  // namespace tallowby::services::accounts::xai_oauth
