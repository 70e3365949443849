#include "services/accounts/agy/flows.hpp"

#include <fmt/format.h>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "services/accounts/agy/stash.hpp"
#include "services/accounts/agy/switch.hpp"

namespace tallowby::services::accounts::agy_account {

AppError agy_login_expired() {
  return AppError::localized("agy.account.login_expired", "这次登录已结束，请重新添加账号",
                             "This sign-in has ended. Add the account again.");
}

awaitable<void> stop_flow_acp_login(AgyAccountState& state, const AgyLoginFlow& flow) {
  if (!flow.acp) {
    co_return;
  }
  std::shared_ptr<AcpLoginHandle> handle = flow.acp;
  auto stop = [handle] { handle->cancel_and_wait(); };
  co_await runtime::blocking(*state.runtime, std::move(stop));
}

namespace {

std::map<std::string, AgyLoginFlow> take_flows(AgyAccountState& state) {
  auto out = std::move(state.flows);
  state.flows.clear();
  return out;
}

}  // namespace

awaitable<std::optional<PreviousAgyLogin>> drain_agy_login_flows(AgyAccountState& state) {
  std::map<std::string, AgyLoginFlow> taken;
  {
    auto flows = co_await state.flows_mu.lock();
    taken = take_flows(state);
  }
  std::optional<PreviousAgyLogin> inherited;
  for (auto& entry : taken) {
    co_await stop_flow_acp_login(state, entry.second);
    if (!inherited && entry.second.previous) {
      inherited = std::move(entry.second.previous);
    }
  }
  co_return inherited;
}

namespace {

// The active sign-in stored (never over a dismissed account) and the store saved when that
// changed it; the account it belongs to. The caller holds the store lock.
Result<std::optional<std::string>> store_active_login(AgyAccountState& state,
                                                      const AgyLogin& login) {
  const auto upserted =
      upsert_agy_account(state.store, login, true, false, core::now_unix_seconds());
  if (upserted.second) {
    TRY_VOID(save_agy_accounts(state));
  }
  return upserted.first;
}

}  // namespace

std::optional<std::string> agy_account_identity(const AgyLogin& login) {
  if (login.state != AgyLogin::State::Identified) {
    return std::nullopt;
  }
  return login.identity.email ? login.identity.email : login.identity.name;
}

awaitable<Status> prepare_agy_add_account(AgyAccountState& state) {
  auto login = co_await read_current_agy_login(state, false);
  if (!login) {
    co_return fail(std::move(login.error()));
  }
  auto id = store_active_login(state, *login);
  if (!id) {
    co_return fail(std::move(id.error()));
  }
  if (*id) {
    publish_agy_account_snapshot(state, *id);
  }
  co_return Status{};
}

awaitable<Result<AgyFlowStart>> begin_agy_add_account_flow(AgyAccountState& state,
                                                           AgyFlowKind kind) {
  auto switching = co_await state.switch_lock.lock();
  std::optional<PreviousAgyLogin> inherited = co_await drain_agy_login_flows(state);
  AgyLoginFlow flow;
  flow.kind = kind;
  AgyFlowStart start;
  {
    auto store = co_await state.store_mu.lock();
    auto login = co_await read_current_agy_login(state, true);
    if (!login) {
      co_return fail(std::move(login.error()));
    }
    const bool present = login->state != AgyLogin::State::Absent;
    flow.baseline_identity = agy_account_identity(*login);
    if (present && kind == AgyFlowKind::Desktop) {
      if (login->state == AgyLogin::State::Identified) {
        start.new_account = !state.store.accounts.contains(login->identity.sub.value_or(""));
      }
      auto id = store_active_login(state, *login);
      if (!id) {
        co_return fail(std::move(id.error()));
      }
      publish_agy_account_snapshot(state, *id);
      flow.previous = std::move(inherited);
      if (!start.new_account) {
        flow.fingerprint = agy_login_fingerprint(*login);
      }
    } else if (present) {
      auto stashed = stash_agy_login(state, *login, *login->raw);
      if (!stashed) {
        co_return fail(std::move(stashed.error()));
      }
      if (stashed->second) {
        if (auto saved = save_agy_accounts(state); !saved) {
          co_return fail(std::move(saved.error()));
        }
      }
      auto remove = state.keychain.delete_login;
      auto removed = co_await keychain_call(state, std::move(remove));
      if (!removed) {
        co_return fail(std::move(removed.error()));
      }
      publish_agy_account_snapshot(state, std::optional<std::string>());
      flow.previous = PreviousAgyLogin{*login->raw, stashed->first};
      flow.fingerprint = agy_login_fingerprint(*login);
      flow.cleared = true;
    } else {
      flow.cleared = inherited.has_value();
      flow.previous = std::move(inherited);
    }
  }
  start.flow_id = core::random_uuid_v4();
  if (kind == AgyFlowKind::Terminal) {
    auto path = agy_exit_status_path();
    if (!path) {
      co_return fail(std::move(path.error()));
    }
    flow.status_path = *path;
    start.status_path = *path;
  }
  flow.deadline = std::chrono::steady_clock::now() + kFlowLifetime;
  {
    auto flows = co_await state.flows_mu.lock();
    state.flows[start.flow_id] = std::move(flow);
  }
  co_return start;
}

awaitable<Result<AgyAcpFlowStart>> begin_agy_acp_flow(AgyAccountState& state,
                                                      AcpLoginSetup setup) {
  auto switching = co_await state.switch_lock.lock();
  std::optional<PreviousAgyLogin> inherited = co_await drain_agy_login_flows(state);
  {
    auto store = co_await state.store_mu.lock();
    Status prepared = co_await prepare_agy_add_account(state);
    if (!prepared) {
      store.unlock();
      co_await restore_agy_login_after_flow(state, std::move(inherited));
      co_return fail(std::move(prepared.error()));
    }
  }
  auto run = [setup = std::move(setup)] { return start_agy_acp_login(setup); };
  auto started = co_await runtime::blocking(*state.runtime, std::move(run));
  if (!started || !*started) {
    AppError error = !started ? std::move(started.error()) : std::move(started->error());
    co_await restore_agy_login_after_flow(state, std::move(inherited));
    co_return fail(std::move(error));
  }
  AgyLoginFlow flow;
  flow.kind = AgyFlowKind::Acp;
  flow.acp = (*started)->handle;
  flow.paste = (*started)->link;
  flow.cleared = inherited.has_value();
  flow.previous = std::move(inherited);
  flow.deadline = std::chrono::steady_clock::now() + kFlowLifetime;
  AgyAcpFlowStart answer{core::random_uuid_v4(), flow.paste, 600};
  {
    auto flows = co_await state.flows_mu.lock();
    state.flows[answer.flow_id] = std::move(flow);
  }
  co_return answer;
}

awaitable<bool> cancel_agy_login(AgyAccountState& state, std::string flow_id) {
  auto switching = co_await state.switch_lock.lock();
  std::optional<AgyLoginFlow> flow;
  {
    auto flows = co_await state.flows_mu.lock();
    auto it = state.flows.find(flow_id);
    if (it == state.flows.end()) {
      co_return false;
    }
    flow = std::move(it->second);
    state.flows.erase(it);
  }
  co_await stop_flow_acp_login(state, *flow);
  co_await restore_agy_login_after_flow(state, std::move(flow->previous));
  co_return true;
}

awaitable<void> restore_agy_login_after_flow(AgyAccountState& state,
                                             std::optional<PreviousAgyLogin> previous) {
  if (!previous) {
    co_return;
  }
  auto store = co_await state.store_mu.lock();
  auto read = state.keychain.read_login;
  auto held = co_await keychain_call(state, std::move(read));
  if (!held) {
    TLOG_WARN(kServiceTarget, "[AgyAccount] 恢复前检查 Antigravity 钥匙串失败: {}",
              held.error().display());
    co_return;
  }
  if (*held) {
    co_return;
  }
  auto write = state.keychain.write_login_text;
  std::string raw = previous->raw;
  auto written_job = [write, raw] { return write(raw); };
  auto written = co_await keychain_call(state, std::move(written_job));
  if (!written) {
    TLOG_WARN(kServiceTarget, "[AgyAccount] 恢复取消前的 Antigravity 登录失败: {}",
              written.error().display());
    co_return;
  }
  publish_agy_account_snapshot(state, previous->account_id);
}

awaitable<void> restore_all_agy_logins(AgyAccountState& state) {
  auto switching = co_await state.switch_lock.lock();
  std::map<std::string, AgyLoginFlow> taken;
  {
    auto flows = co_await state.flows_mu.lock();
    taken = take_flows(state);
  }
  for (auto& entry : taken) {
    co_await stop_flow_acp_login(state, entry.second);
    co_await restore_agy_login_after_flow(state, std::move(entry.second.previous));
  }
}

awaitable<Result<std::optional<AgyAccountSummary>>> adopt_agy_login_as_account(
    AgyAccountState& state, const AgyLogin& login) {
  const std::optional<std::string> id =
      upsert_agy_account(state.store, login, true, true, core::now_unix_seconds()).first;
  if (!id) {
    co_return std::optional<AgyAccountSummary>();
  }
  drop_stashed_login(state, *id);
  auto it = state.store.accounts.find(*id);
  if (it == state.store.accounts.end() || !it->second.credential.plain) {
    co_return fail(AppError::message(fmt::format("找不到这个 Antigravity 账号: {}", *id)));
  }
  state.store.switch_incomplete = true;
  if (auto saved = save_agy_accounts(state); !saved) {
    co_return fail(std::move(saved.error()));
  }
  auto sync = state.keychain.sync_desktop_fallback;
  json::Value credential = *it->second.credential.plain;
  auto synced_job = [sync, credential] { return sync(credential); };
  auto synced = co_await keychain_call(state, std::move(synced_job));
  if (!synced) {
    co_return fail(std::move(synced.error()));
  }
  auto finished = co_await finish_agy_switch(state, *id);
  if (!finished) {
    co_return fail(std::move(finished.error()));
  }
  co_return std::optional<AgyAccountSummary>(agy_account_summary(state.store.accounts.at(*id)));
}

awaitable<Status> submit_agy_paste(AgyAccountState& state, std::string flow_id,
                                   std::string value) {
  auto switching = co_await state.switch_lock.lock();
  auto flows = co_await state.flows_mu.lock();
  auto it = state.flows.find(flow_id);
  if (it == state.flows.end()) {
    co_return fail(agy_login_expired());
  }
  if (std::chrono::steady_clock::now() >= it->second.deadline) {
    AgyLoginFlow flow = std::move(it->second);
    state.flows.erase(it);
    flows.unlock();
    co_await stop_flow_acp_login(state, flow);
    co_await restore_agy_login_after_flow(state, std::move(flow.previous));
    co_return fail(agy_login_expired());
  }
  if (it->second.kind != AgyFlowKind::Acp || !it->second.acp) {
    co_return fail(agy_login_expired());
  }
  const AgyPasteData paste = it->second.paste;
  std::shared_ptr<AcpLoginHandle> handle = it->second.acp;
  flows.unlock();
  switching.unlock();
  auto code = parse_agy_paste(paste, value);
  if (!code) {
    co_return fail(AppError::localized(
        "agy.account.paste_unrecognized",
        "请粘贴授权页面显示的代码，或包含正确回调信息的完整地址",
        "Paste the code shown on the sign-in page, or the full callback URL for this sign-in."));
  }
  auto write = [handle, text = *code] { return handle->write_line(text); };
  auto written = co_await runtime::blocking(*state.runtime, std::move(write));
  if (!written) {
    co_return fail(std::move(written.error()));
  }
  co_return std::move(*written);
}

}  // namespace tallowby::services::accounts::agy_account
