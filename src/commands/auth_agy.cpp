// The sign-in centre's Antigravity kind over the Antigravity account services: adding an account
// through agy's ACP sign-in, a terminal running agy or the desktop app (the active sign-in kept
// for a restore), detecting the new sign-in, the status with agy's current sign-in folded in,
// the default switch, removing one account or signing every one out (each id remembered once in
// `dismissed`, its e-mail in `dismissed_emails`; agy's own credential entry is left alone) and
// cancelling an add-account flow (its sign-in process ended, the previous sign-in restored).

#include <algorithm>
#include <system_error>

#include "commands/auth_kinds.hpp"
#include "commands/frame.hpp"
#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/accounts/agy/acp_login.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/signin_checks.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace ag = services::accounts::agy_account;

Result<std::shared_ptr<ag::AgyAccountState>> agy_state(const AuthDeps& deps) {
  auto state = deps.agy ? deps.agy() : nullptr;
  if (!state) {
    return fail(AppError::message("Antigravity account state is not available"));
  }
  return state;
}

// Moves the account out of the store into the dismissed lists.
void dismiss_agy_account(ag::StoreFile& store, const std::string& id,
                         const ag::AccountData& account) {
  if (std::find(store.dismissed.begin(), store.dismissed.end(), id) == store.dismissed.end()) {
    store.dismissed.push_back(id);
  }
  if (account.email && !account.email->empty()) {
    store.dismissed_emails[id] = *account.email;
  }
}

// Whether the CLI offers `acp --login`, remembered per executable while its size and
// modification time stay the same.
struct AcpProbeEntry {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool supported = false;
};
std::mutex g_probe_mu;
std::map<std::filesystem::path, AcpProbeEntry> g_probe_cache;

bool cli_supports_acp_login(const std::filesystem::path& agy) {
  std::error_code size_error;
  std::error_code time_error;
  const auto size = std::filesystem::file_size(agy, size_error);
  const auto modified = std::filesystem::last_write_time(agy, time_error);
  const bool known = !size_error && !time_error;
  if (known) {
    std::lock_guard lock(g_probe_mu);
    auto it = g_probe_cache.find(agy);
    if (it != g_probe_cache.end() && it->second.size == size && it->second.modified == modified) {
      return it->second.supported;
    }
  }
  const bool supported = ag::agy_supports_acp_login(agy);
  if (known) {
    std::lock_guard lock(g_probe_mu);
    g_probe_cache[agy] = AcpProbeEntry{size, modified, supported};
  }
  return supported;
}

models::ManagedLoginStart login_start(std::string flow_id, std::string link, std::uint64_t interval,
                                      std::string_view surface) {
  models::ManagedLoginStart start;
  start.provider = std::string(models::kAuthAgyOAuth);
  start.device_code = std::move(flow_id);
  start.verification_uri = std::move(link);
  start.expires_in = 600;
  start.interval = interval;
  start.login_surface = std::string(surface);
  return start;
}

AppError surface_missing() {
  return AppError::localized(
      "agy.account.login_surface_missing",
      "未找到 Antigravity CLI（agy），也没有检测到 Antigravity 桌面端。请先安装其中一个，再点「添加账号」。",
      "No Antigravity CLI (agy) was found and no Antigravity desktop install was detected. "
      "Install either one and try again.");
}

AppError acp_interrupted() {
  return AppError::localized("agy.account.acp_interrupted", "Antigravity 登录被中断，请重试",
                             "Antigravity sign-in was interrupted. Please try again.");
}

AppError acp_keyring_missing() {
  return AppError::localized(
      "agy.account.acp_keyring_missing",
      "Antigravity 登录已完成，但未在系统钥匙串中检测到有效账号，请重试",
      "Antigravity sign-in completed, but no valid account was found in the system keychain. "
      "Please try again.");
}

// Drops the flow and writes back the sign-in it replaced; the caller holds the switch lock.
awaitable<void> end_flow(ag::AgyAccountState& state, const std::string& flow_id) {
  std::optional<ag::AgyLoginFlow> flow;
  {
    auto flows = co_await state.flows_mu.lock();
    auto it = state.flows.find(flow_id);
    if (it != state.flows.end()) {
      flow = std::move(it->second);
      state.flows.erase(it);
    }
  }
  if (!flow) {
    co_return;
  }
  co_await ag::stop_flow_acp_login(state, *flow);
  co_await ag::restore_agy_login_after_flow(state, std::move(flow->previous));
}

awaitable<void> forget_flow(ag::AgyAccountState& state, const std::string& flow_id) {
  auto flows = co_await state.flows_mu.lock();
  state.flows.erase(flow_id);
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace auth_agy_detail {

// The part of a flow a poll looks at.
struct FlowView {
  std::shared_ptr<ag::AcpLoginHandle> acp;
  std::optional<std::string> baseline;
  std::optional<std::filesystem::path> status_path;
  bool seen_empty = false;
  bool expired = false;
};

}  // namespace auth_agy_detail

namespace {

using auth_agy_detail::FlowView;

// The stored account the poll answers, with agy's current sign-in recorded first.
awaitable<std::optional<models::ManagedAuthAccount>> answer_account(ag::AgyAccountState& state,
                                                                    const std::string& id) {
  const std::optional<std::string> current = co_await ag::current_agy_account_id(state);
  auto store = co_await state.store_mu.lock();
  ag::publish_agy_account_snapshot(state, current);
  auto it = state.store.accounts.find(id);
  if (it == state.store.accounts.end()) {
    co_return std::nullopt;
  }
  co_return ag::to_managed_account(it->second, current);
}

}  // namespace

awaitable<StartOutcome> agy_start(const AuthDeps& deps, const StartLoginArgs&) {
  auto state = CO_TRY(agy_state(deps));
  if (!deps.agy_surfaces) {
    co_return fail(AppError::message("Antigravity sign-in surfaces are not available"));
  }
  AgySigninSurfaces surfaces = deps.agy_surfaces();
  using Found = std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>;
  auto find = runtime::erased_job([surfaces]() -> Result<Found> {
    Found found;
    found.first = surfaces.find_cli ? surfaces.find_cli() : std::nullopt;
    if (!found.first) {
      found.second = surfaces.find_desktop ? surfaces.find_desktop() : std::nullopt;
    }
    return found;
  });
  auto searched = co_await worker_body("agy install search join error: {}", std::move(find));
  if (!searched) {
    co_return fail(std::move(searched.error()));
  }
  const Found found = *searched;
  if (!found.first && !found.second) {
    co_return fail(surface_missing());
  }
  if (found.first) {
    const std::filesystem::path cli = *found.first;
    auto probe =
        runtime::erased_job([cli]() -> Result<bool> { return cli_supports_acp_login(cli); });
    auto probed = co_await worker_body("agy probe join error: {}", std::move(probe));
    if (probed && *probed) {
      ag::AcpLoginSetup setup{.agy = cli,
                              .proxy_url = surfaces.proxy_url,
                              .home = surfaces.home,
                              .google_host = surfaces.google_host,
                              .callback = surfaces.callback,
                              .link_timeout = surfaces.link_timeout};
      auto begun = co_await ag::begin_agy_acp_flow(*state, std::move(setup));
      if (!begun) {
        co_return fail(std::move(begun.error()));
      }
      co_return login_start(begun->flow_id, begun->link.auth_url, 1, "acp");
    }
    auto begun = co_await ag::begin_agy_add_account_flow(*state, ag::AgyFlowKind::Terminal);
    if (!begun) {
      co_return fail(std::move(begun.error()));
    }
    const std::filesystem::path exit_file = begun->status_path.value_or("");
    auto open = runtime::erased_job([surfaces, cli, exit_file]() -> Status {
      if (!surfaces.open_terminal) {
        return fail(AppError::message("the agy login terminal is not available"));
      }
      auto launched = surfaces.open_terminal(cli, exit_file);
      if (!launched) {
        return fail(AppError::message(std::move(launched.error())));
      }
      return {};
    });
    Status opened = co_await worker_body("agy terminal join error: {}", std::move(open));
    if (!opened) {
      const bool cancelled = co_await ag::cancel_agy_login(*state, begun->flow_id);
      (void)cancelled;
      co_return fail(std::move(opened.error()));
    }
    co_return login_start(begun->flow_id, "", 2, "terminal");
  }
  auto begun = co_await ag::begin_agy_add_account_flow(*state, ag::AgyFlowKind::Desktop);
  if (!begun) {
    co_return fail(std::move(begun.error()));
  }
  const std::optional<std::filesystem::path> desktop = found.second;
  auto open = runtime::erased_job([surfaces, desktop]() -> Status {
    if (!surfaces.open_desktop) {
      return fail(AppError::message("the Antigravity desktop app cannot be opened here"));
    }
    return surfaces.open_desktop(desktop);
  });
  Status opened = co_await worker_body("agy desktop join error: {}", std::move(open));
  if (!opened) {
    TLOG_WARN(kAuthLogTarget, "[AgyAccount] 自动打开 Antigravity 桌面端失败: {}",
              opened.error().display());
  }
  co_return login_start(begun->flow_id, "", 2, "desktop");
}

awaitable<PollOutcome> agy_poll(const AuthDeps& deps, const PollArgs& args) {
  auto state = CO_TRY(agy_state(deps));
  const std::string& flow_id = args.device_code;
  std::optional<std::string> stored;
  {
    auto switching = co_await state->switch_lock.lock();
    FlowView view;
    {
      auto flows = co_await state->flows_mu.lock();
      auto it = state->flows.find(flow_id);
      if (it == state->flows.end()) {
        co_return fail(ag::agy_login_expired());
      }
      view = FlowView{it->second.acp, it->second.baseline_identity, it->second.status_path,
                      it->second.keychain_seen_empty,
                      std::chrono::steady_clock::now() >= it->second.deadline};
    }
    if (view.expired) {
      co_await end_flow(*state, flow_id);
      co_return fail(ag::agy_login_expired());
    }
    if (view.acp) {
      const std::optional<ag::AcpLoginOutcome> outcome = view.acp->outcome();
      if (!outcome) {
        co_return std::optional<models::ManagedAuthAccount>();
      }
      if (!outcome->success) {
        co_await end_flow(*state, flow_id);
        co_return fail(outcome->message.empty() ? acp_interrupted()
                                                : AppError::message(outcome->message));
      }
      Result<std::optional<ag::AgyAccountSummary>> adopted = std::optional<ag::AgyAccountSummary>();
      {
        auto store = co_await state->store_mu.lock();
        auto login = co_await ag::read_current_agy_login(*state, false);
        if (!login) {
          store.unlock();
          co_await end_flow(*state, flow_id);
          co_return fail(std::move(login.error()));
        }
        if (login->state == ag::AgyLogin::State::Identified) {
          adopted = co_await ag::adopt_agy_login_as_account(*state, *login);
        }
      }
      if (!adopted) {
        co_await forget_flow(*state, flow_id);
        co_return fail(std::move(adopted.error()));
      }
      if (!*adopted) {
        co_await end_flow(*state, flow_id);
        co_return fail(acp_keyring_missing());
      }
      co_await forget_flow(*state, flow_id);
      stored = (*adopted)->sub;
    } else {
      bool fresh = false;
      Result<std::optional<ag::AgyAccountSummary>> adopted = std::optional<ag::AgyAccountSummary>();
      {
        auto store = co_await state->store_mu.lock();
        auto login = co_await ag::read_current_agy_login(*state, false);
        if (!login) {
          TLOG_DEBUG(ag::kServiceTarget, "[AgyAccount] 等待登录时读取钥匙串失败: {}",
                     login.error().display());
        } else if (login->state == ag::AgyLogin::State::Absent) {
          auto flows = co_await state->flows_mu.lock();
          if (auto it = state->flows.find(flow_id); it != state->flows.end()) {
            it->second.keychain_seen_empty = true;
          }
        } else if (view.seen_empty || !view.baseline ||
                   ag::agy_account_identity(*login) != view.baseline) {
          fresh = true;
          adopted = co_await ag::adopt_agy_login_as_account(*state, *login);
        }
      }
      if (!adopted) {
        co_return fail(std::move(adopted.error()));
      }
      if (fresh && *adopted) {
        co_await forget_flow(*state, flow_id);
        stored = (*adopted)->sub;
      } else {
        std::optional<AppError> exited;
        if (view.status_path) {
          exited = services::accounts::check_agy_login_exit(*view.status_path);
        }
        if (!exited) {
          co_return std::optional<models::ManagedAuthAccount>();
        }
        co_await end_flow(*state, flow_id);
        co_return fail(std::move(*exited));
      }
    }
  }
  auto answer = co_await answer_account(*state, *stored);
  co_return answer;
}

awaitable<Result<models::ManagedAuthStatus>> agy_status(const AuthDeps& deps) {
  auto state = CO_TRY(agy_state(deps));
  auto store = co_await state->store_mu.lock();
  auto login = co_await ag::read_current_agy_login(*state, false);
  if (!login) {
    TLOG_WARN(ag::kServiceTarget, "[AgyAccount] 读取 agy 当前登录失败: {}",
              login.error().display());
    login = ag::AgyLogin{};
  }
  models::ManagedAuthStatus status;
  status.provider = std::string(models::kAuthAgyOAuth);
  if (login->state == ag::AgyLogin::State::Identified) {
    const std::string sub = login->identity.sub.value_or("");
    if (!state->store.accounts.contains(sub)) {
      const auto& email = login->identity.email;
      const auto& name = login->identity.name;
      if (email) {
        status.uncollected_login =
            !email->empty() ? *email : fmt::format("Google ({})", core::first_chars(sub, 6));
      } else if (name && !name->empty()) {
        status.uncollected_login = *name;
      } else {
        status.uncollected_login = fmt::format("Google ({})", core::first_chars(sub, 6));
      }
    }
  }
  auto before = state->store;
  const auto absorbed =
      ag::upsert_agy_account(state->store, *login, false, false, core::now_unix_seconds());
  if (absorbed.second) {
    if (auto saved = services::accounts::save_listing_change(
            state->store, std::move(before), [&] { return ag::save_agy_accounts(*state); });
        !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  const std::optional<std::string> current = absorbed.first;
  ag::publish_agy_account_snapshot(*state, current);
  for (const auto& summary : ag::list_agy_accounts(state->store)) {
    auto it = state->store.accounts.find(summary.sub);
    if (it != state->store.accounts.end()) {
      status.accounts.push_back(ag::to_managed_account(it->second, current));
    }
  }
  status.default_account_id = current;
  status.authenticated = !status.accounts.empty();
  auto notice = runtime::erased_job(
      [keys = state->sealing_keys]() -> Result<std::optional<models::AccountsLocked>> {
        return keys ? accounts_locked_notice(*keys) : std::nullopt;
      });
  CO_TRY_ASSIGN(status.accounts_locked,
                co_await worker_body("agy status join error: {}", std::move(notice)));
  co_return status;
}

awaitable<Status> agy_set_default(const AuthDeps& deps, const std::string& account_id) {
  if (!deps.switch_agy_default) {
    if (deps.refresh_tray) {
      deps.refresh_tray();
    }
    co_return fail(AppError::message("the Antigravity account switch is not available"));
  }
  // The switch's own failure is the inner one; the outer one is the worker's.
  auto body = runtime::erased_job([deps, account_id]() -> Result<Status> {
    auto switched = deps.switch_agy_default(account_id);
    if (!switched) {
      return Status(fail(std::move(switched.error())));
    }
    if (*switched && deps.rebuild_tray) {
      deps.rebuild_tray();
    }
    return Status{};
  });
  auto ran = co_await worker_body("agy switch join error: {}", std::move(body));
  if (!ran) {
    co_return fail(std::move(ran.error()));  // the worker itself failed: no tray refresh
  }
  if (deps.refresh_tray) {
    deps.refresh_tray();
  }
  co_return std::move(*ran);
}

awaitable<Result<bool>> agy_cancel(const AuthDeps& deps, const std::string& device_code) {
  auto state = CO_TRY(agy_state(deps));
  const bool cancelled = co_await ag::cancel_agy_login(*state, device_code);
  co_return cancelled;
}

awaitable<Status> agy_remove(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(agy_state(deps));
  auto guard = co_await state->store_mu.lock();
  auto it = state->store.accounts.find(account_id);
  if (it == state->store.accounts.end()) {
    co_return fail(AppError::message(fmt::format("找不到这个 Antigravity 账号: {}", account_id)));
  }
  ag::AccountData removed = std::move(it->second);
  state->store.accounts.erase(it);
  dismiss_agy_account(state->store, account_id, removed);
  co_return ag::save_agy_accounts(*state);
}

awaitable<Status> agy_logout(const AuthDeps& deps) {
  auto state = CO_TRY(agy_state(deps));
  auto guard = co_await state->store_mu.lock();
  auto accounts = std::exchange(state->store.accounts, {});
  for (const auto& [id, account] : accounts) {
    dismiss_agy_account(state->store, id, account);
  }
  co_return ag::save_agy_accounts(*state);
}

}  // namespace tallowby::commands::auth::detail
