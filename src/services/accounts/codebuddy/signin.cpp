#include "services/accounts/codebuddy/signin.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace tallowby::services::accounts::codebuddy {

namespace {

constexpr std::string_view kAuthLogTarget = "tallowby_lib::commands::auth";

const CodebuddySignIn* signed_in(const CodebuddyLogin& login) {
  return std::get_if<CodebuddySignIn>(&login);
}

// The sign-in is not the one the flow started from: another account, or another session of it
// (a token refreshed within the session is the same sign-in).
bool is_new_sign_in(const PendingLogin& pending, const CodebuddySignIn& now) {
  return codebuddy_login_changed(
      CodeBuddyLoginBaseline{pending.previous_raw, pending.previous_key,
                             pending.previous_session_state},
      now.raw, CodeBuddySignIn{now.uid, now.domain, now.session_state});
}

// The account's entry, built after the new sign-in was stored: a failure here only turns
// `is_default` off.
models::ManagedAuthAccount answer_entry(CodebuddyAccountState& state, const std::string& key,
                                        const CodebuddyAccountView& stored) {
  std::lock_guard guard(state.store_mutex);
  CodebuddyLogin now = read_codebuddy_login(state);
  auto [current, changed] = upsert_codebuddy_account(state.store, now, false);
  bool saved = true;
  if (changed) {
    saved = static_cast<bool>(save_codebuddy_accounts(state));
  }
  auto view = codebuddy_account_view(state.store, key);
  if (!view) {
    models::ManagedAuthAccount entry;
    entry.id = stored.id;
    entry.provider = std::string(models::kAuthCodebuddyOAuth);
    entry.login = codebuddy_account_login_label(stored);
    entry.github_domain = stored.domain.value_or("");
    entry.requires_reauth = stored.expired;
    return entry;
  }
  return codebuddy_account_to_auth_account(state.store, *view,
                                           saved ? current : std::optional<std::string>());
}

}  // namespace

CodeBuddyLoginBaseline codebuddy_previous_login(const CodebuddyLogin& login) {
  CodeBuddyLoginBaseline out;
  if (const auto* s = signed_in(login)) {
    out.raw = s->raw;
    out.key = store::account_key(s->uid, s->domain);
    out.session_state = s->session_state;
  } else if (const auto* u = std::get_if<Unrecognized>(&login)) {
    out.raw = u->bytes;
  }
  return out;
}

Result<models::ManagedLoginStart> start_codebuddy_signin(
    CodebuddyAccountState& state, const std::function<Status()>& open_terminal) {
  const std::string flow_id = core::random_uuid_v4();
  {
    std::lock_guard pending_guard(state.pending_mutex);
    auto earlier = std::exchange(state.pending, {});
    for (const auto& [id, pending] : earlier) {
      if (auto undone = undo_codebuddy_login_marker(state, pending); !undone) {
        TLOG_WARN(kLogTarget, "[CodebuddyAccount] 恢复上一次登录前的登出标记失败: {}",
                  undone.error().display());
      }
    }
    PendingLogin flow;
    flow.auth_dir = state.auth_dir;
    {
      std::lock_guard store_guard(state.store_mutex);
      CodebuddyLogin login = read_codebuddy_login(state);
      std::optional<CodebuddySignInLock> file_lock;
      if (signed_in(login) != nullptr) {
        auto locked = lock_codebuddy_sign_in(state.auth_dir, state.lock_timings);
        if (!locked) {
          return fail(std::move(locked.error()));
        }
        file_lock.emplace(std::move(*locked));
        login = read_codebuddy_login(state);
      }
      if (const auto* u = std::get_if<Unrecognized>(&login)) {
        TRY_VOID(stash_codebuddy_login(state, u->bytes));
      }
      auto [key, changed] = upsert_codebuddy_account(state.store, login, true);
      if (changed) {
        TRY_VOID(save_codebuddy_accounts(state));
      }
      if (const auto* s = signed_in(login)) {
        flow.marker = TRY(mark_codebuddy_logged_out(state, s->raw));
      }
      CodeBuddyLoginBaseline previous = codebuddy_previous_login(login);
      flow.previous_raw = std::move(previous.raw);
      flow.previous_key = std::move(previous.key);
      flow.previous_session_state = std::move(previous.session_state);
    }
    flow.started = state.monotonic_now();
    state.pending.emplace(flow_id, std::move(flow));
  }
  if (auto opened = open_terminal(); !opened) {
    if (auto restored = cancel_codebuddy_login(state, flow_id); !restored) {
      TLOG_WARN(kAuthLogTarget, "[CodebuddyAccount] 终端打开失败后恢复原登录失败: {}",
                restored.error().display());
    }
    return fail(std::move(opened.error()));
  }
  models::ManagedLoginStart started;
  started.device_code = flow_id;
  started.expires_in = 900;
  started.interval = 2;
  return started;
}

Result<std::optional<models::ManagedAuthAccount>> poll_codebuddy_signin(
    CodebuddyAccountState& state, const std::string& device_code) {
  std::optional<std::string> key;
  CodebuddyAccountView stored;
  {
    std::lock_guard pending_guard(state.pending_mutex);
    auto it = state.pending.find(device_code);
    if (it == state.pending.end()) {
      return fail(codebuddy_error("codebuddy.account.login_expired"));
    }
    if (state.monotonic_now() - it->second.started > kCodebuddyFlowLifetime) {
      PendingLogin pending = std::move(it->second);
      state.pending.erase(it);
      if (auto undone = undo_codebuddy_login_marker(state, pending); !undone) {
        TLOG_WARN(kLogTarget, "[CodebuddyAccount] 登录超时后恢复原登录失败: {}",
                  undone.error().display());
      }
      return fail(codebuddy_error("codebuddy.account.login_timeout"));
    }
    std::lock_guard store_guard(state.store_mutex);
    CodebuddyLogin login = read_codebuddy_login(state);
    const CodebuddySignIn* now = signed_in(login);
    if (now == nullptr || !is_new_sign_in(it->second, *now)) {
      return std::optional<models::ManagedAuthAccount>();
    }
    state.pending.erase(it);
    clear_codebuddy_login_marker(state);
    auto [upserted, changed] = upsert_codebuddy_account(state.store, login, true);
    if (changed) {
      TRY_VOID(save_codebuddy_accounts(state));
    }
    if (!upserted) {
      return fail(codebuddy_error("codebuddy.account.not_logged_in"));
    }
    key = std::move(upserted);
    stored = TRY(codebuddy_account_view(state.store, *key));
  }
  return std::optional(answer_entry(state, *key, stored));
}

Result<models::ManagedAuthStatus> codebuddy_auth_status(CodebuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  CodebuddyLogin login = read_codebuddy_login(state);
  store::StoreFile before = state.store;
  auto [current, changed] = upsert_codebuddy_account(state.store, login, false);
  if (changed) {
    TRY_VOID(save_listing_change(state.store, std::move(before),
                                 [&] { return save_codebuddy_accounts(state); }));
  }
  models::ManagedAuthStatus status;
  for (const auto& view : list_codebuddy_account_views(state.store)) {
    status.accounts.push_back(codebuddy_account_to_auth_account(state.store, view, current));
  }
  status.default_account_id = current;
  status.authenticated = !status.accounts.empty();
  return status;
}

Status remove_codebuddy_auth_account(CodebuddyAccountState& state, const std::string& key) {
  std::lock_guard guard(state.store_mutex);
  if (state.store.accounts.erase(key) == 0) {
    return fail(AppError::message(fmt::format("找不到这个 CodeBuddy 账号: {}", key)));
  }
  {
    std::lock_guard quota_guard(state.quota_mutex);
    std::erase_if(state.quota_cache, [&](const auto& entry) { return entry.first.first == key; });
  }
  return save_codebuddy_accounts(state);
}

}  // namespace tallowby::services::accounts::codebuddy
