#include "services/accounts/agy/switch.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/stash.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

AppError write_verify_failed() {
  return AppError::localized(
      "agy.account.write_verify_failed",
      "已写入钥匙串，但无法确认 agy 当前登录的账号。请先在授权中心检查当前登录，再重试。",
      "The keychain write completed, but agy's current account could not be verified. Check "
      "the current sign-in in Auth Center before retrying.");
}

// The switch with both locks held; the flows are cleared by the caller on success.
awaitable<Status> switch_locked(AgyAccountState& state, const std::string& id) {
  auto it = state.store.accounts.find(id);
  if (it == state.store.accounts.end()) {
    co_return fail(AppError::message(fmt::format("找不到这个 Antigravity 账号: {}", id)));
  }
  if (it->second.requires_reauth) {
    co_return fail(AppError::localized("agy.account.requires_reauth",
                                       "这个账号的登录已失效，请重新添加",
                                       "This account's sign-in has expired. Add it again."));
  }
  if (!it->second.credential.plain) {
    co_return fail(AppError::message(
        fmt::format("Antigravity 账号 {} 的登录凭据无法解密，没有切换", id)));
  }
  const json::Value target = *it->second.credential.plain;
  {
    auto flows = co_await state.flows_mu.lock();
    for (const auto& entry : state.flows) {
      co_await stop_flow_acp_login(state, entry.second);
    }
  }
  auto login = co_await read_current_agy_login(state, true);
  if (!login) {
    co_return fail(std::move(login.error()));
  }
  std::optional<std::string> current;
  if (login->raw) {
    auto stashed = stash_agy_login(state, *login, *login->raw);
    if (!stashed) {
      co_return fail(std::move(stashed.error()));
    }
    current = stashed->first;
    if (stashed->second) {
      if (auto saved = save_agy_accounts(state); !saved) {
        co_return saved;
      }
    }
  }
  if (current == id) {
    if (!state.store.switch_incomplete) {
      publish_agy_account_snapshot(state, id);
      co_return Status{};
    }
    auto sync = state.keychain.sync_desktop_fallback;
    auto synced_job = [sync, target] { return sync(target); };
    auto synced = co_await keychain_call(state, std::move(synced_job));
    if (!synced) {
      co_return synced;
    }
    auto finished = co_await finish_agy_switch(state, id);
    co_return finished;
  }
  state.store.switch_incomplete = true;
  if (auto saved = save_agy_accounts(state); !saved) {
    co_return saved;
  }
  const auto expected = agy_token_refresh_token(target);
  auto write = state.keychain.write_account_credential;
  auto written_job = [write, target] { return write(target); };
  auto written = co_await keychain_call(state, std::move(written_job));
  if (!written) {
    co_return written;
  }
  std::optional<json::Value> confirmed;
  for (int attempt = 0; attempt < 2 && !confirmed; ++attempt) {
    auto back = co_await read_current_agy_login(state, false);
    if (back && back->state == AgyLogin::State::Identified && expected &&
        agy_token_refresh_token(back->credential) == expected) {
      confirmed = std::move(back->credential);
    }
  }
  if (!confirmed) {
    co_return fail(write_verify_failed());
  }
  auto sync = state.keychain.sync_desktop_fallback;
  json::Value read_back = std::move(*confirmed);
  auto synced_job = [sync, read_back] { return sync(read_back); };
  auto synced = co_await keychain_call(state, std::move(synced_job));
  if (!synced) {
    co_return synced;
  }
  auto finished = co_await finish_agy_switch(state, id);
  if (!finished) {
    co_return finished;
  }
  TLOG_INFO(kServiceTarget, "[AgyAccount] 已切换 Antigravity 登录");
  co_return Status{};
}

}  // namespace

awaitable<Status> finish_agy_switch(AgyAccountState& state, const std::string& account_id) {
  if (state.desktop_dir) {
    const auto dir = *state.desktop_dir;
    auto cleared_job = [dir] { return clear_agy_desktop_scope(dir); };
    auto cleared = co_await keychain_call(state, std::move(cleared_job));
    if (!cleared) {
      co_return cleared;
    }
  }
  state.store.switch_incomplete = false;
  if (auto saved = save_agy_accounts(state); !saved) {
    state.store.switch_incomplete = true;
    co_return saved;
  }
  publish_agy_account_snapshot(state, account_id);
  co_return Status{};
}

awaitable<Status> switch_agy_account(AgyAccountState& state, std::string account_id) {
  auto switching = co_await state.switch_lock.lock();
  Status result;
  {
    auto store = co_await state.store_mu.lock();
    result = co_await switch_locked(state, account_id);
  }
  if (result) {
    auto flows = co_await state.flows_mu.lock();
    auto drop = std::move(state.flows);
    state.flows.clear();
    flows.unlock();
    // Dropping a stopped flow's handle only joins its finished watcher.
    drop.clear();
  }
  co_return result;
}

}  // namespace tallowby::services::accounts::agy_account
