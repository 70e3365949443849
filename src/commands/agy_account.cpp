#include "commands/agy_account.hpp"

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "commands/tray.hpp"
#include "core/json_expiry.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "database/dao/settings_keys.hpp"
#include "models/record_impl.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/quota.hpp"
#include "services/accounts/agy/service.hpp"
#include "services/accounts/agy/stash.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/terminal/launcher.hpp"
#include "services/terminal/terminals.hpp"
#include "tools/antigravity/install.hpp"

namespace tallowby::commands {

namespace agy = services::accounts::agy_account;

namespace {

AppError not_logged_in() {
  return AppError::localized("agy.account.not_logged_in", "Antigravity 当前没有登录",
                             "Antigravity is not signed in.");
}

std::string launch_join_error(const AppError& e) {
  return fmt::format("launch task join error: {}", e.display());
}

}  // namespace

awaitable<Result<json::Value>> agy_account_import_current(std::shared_ptr<AgyAccountState> state) {
  auto store = co_await state->store_mu.lock();
  auto login = co_await agy::read_current_agy_login(*state, false);
  if (!login) {
    co_return fail(std::move(login.error()));
  }
  if (login->state == agy::AgyLogin::State::Absent) {
    co_return fail(not_logged_in());
  }
  if (login->state == agy::AgyLogin::State::Unrecognized) {
    if (auto kept = agy::stash_unrecognized_login(*state, login->raw.value_or("")); !kept) {
      co_return fail(std::move(kept.error()));
    }
    co_return fail(AppError::localized(
        "agy.account.unrecognized", "Antigravity 的登录格式认不出，已原样暂存，没有改动它",
        "Antigravity's sign-in is in a format Tallowby does not recognize. It was backed up "
        "as-is and left untouched."));
  }
  const auto upserted =
      agy::upsert_agy_account(state->store, *login, true, true, core::now_unix_seconds());
  const std::optional<std::string> id = upserted.first;
  if (upserted.second) {
    if (auto saved = agy::save_agy_accounts(*state); !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  if (!id) {
    co_return fail(not_logged_in());
  }
  agy::drop_stashed_login(*state, *id);
  agy::publish_agy_account_snapshot(*state, id);
  auto it = state->store.accounts.find(*id);
  if (it == state->store.accounts.end()) {
    co_return fail(AppError::message(fmt::format("找不到这个 Antigravity 账号: {}", *id)));
  }
  co_return models::to_value(agy::to_managed_account(it->second, id));
}

awaitable<Result<json::Value>> agy_account_submit_paste(std::shared_ptr<AgyAccountState> state,
                                                        std::string flow_id, std::string value) {
  auto sent = co_await agy::submit_agy_paste(*state, std::move(flow_id), std::move(value));
  if (!sent) {
    co_return fail(std::move(sent.error()));
  }
  co_return json::Value(nullptr);
}

awaitable<Result<json::Value>> agy_account_last_quota(std::shared_ptr<AgyAccountState> state,
                                                      std::string account_id) {
  auto quota = co_await agy::agy_last_quota(*state, std::move(account_id));
  co_return quota ? models::to_value(*quota) : json::Value(nullptr);
}

awaitable<Result<json::Value>> agy_account_quota(const CommandContext& ctx,
                                                 std::shared_ptr<AgyAccountState> state,
                                                 std::string account_id,
                                                 std::optional<bool> force) {
  auto answer = co_await agy::query_agy_quota_cached(*state, account_id, force.value_or(false),
                                                     agy::kQuotaTtl);
  if (!answer.outcome) {
    co_return fail(AppError::message(std::move(answer.outcome.error())));
  }
  if (ctx.services != nullptr && ctx.services->usage_cache) {
    ctx.services->usage_cache->cache_agy_account_quota(account_id, *answer.outcome);
  }
  schedule_tray_title_refresh(ctx.app.get());
  json::Value view = models::to_value(*answer.outcome);
  if (answer.gateway) {
    view["gatewayInUse"] = true;
  }
  co_return view;
}

awaitable<Result<json::Value>> agy_account_open_desktop() {
  auto find = runtime::erased_job([] {
    return tools::antigravity::agy_desktop_exe(tools::antigravity::default_desktop_search());
  });
  auto exe = co_await runtime::blocking(std::move(find));
  if (!exe) {
    co_return fail(AppError::message(launch_join_error(exe.error())));
  }
  const std::optional<std::filesystem::path> path = *exe;
  auto start = runtime::erased_job([path] { return agy::launch_agy_desktop_app(path); });
  auto started = co_await runtime::blocking(std::move(start));
  if (!started) {
    co_return fail(AppError::message(launch_join_error(started.error())));
  }
  if (!*started) {
    co_return fail(std::move(started->error()));
  }
  co_return json::Value(nullptr);
}

awaitable<Result<json::Value>> agy_account_open_login_terminal(
    const CommandContext& ctx, std::shared_ptr<AgyAccountState> state) {
  std::optional<std::filesystem::path> status_path;
  {
    auto flows = co_await state->flows_mu.lock();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, flow] : state->flows) {
      if (flow.kind != agy::AgyFlowKind::Acp && flow.status_path && now < flow.deadline) {
        auto fresh = agy::agy_exit_status_path();
        if (!fresh) {
          co_return fail(std::move(fresh.error()));
        }
        flow.status_path = *fresh;
        status_path = *fresh;
        break;
      }
    }
  }
  std::optional<std::string> proxy_url;
  if (ctx.services != nullptr) {
    auto stored = database::dao::load_global_proxy_url(ctx.services->db);
    if (stored) {
      proxy_url = *stored;
    }
  }
  // agy may have been installed since the flow began: look again instead of an earlier answer.
  auto found = co_await tools::antigravity::redetect_agy_install(runtime::Runtime::global());
  if (!found) {
    co_return fail(AppError::message(launch_join_error(found.error())));
  }
  auto launch = runtime::erased_job([agy_path = *found, status_path,
                                     proxy_url]() -> std::expected<void, std::string> {
    return services::terminal::launch_agy_login_terminal(
        services::terminal::real_terminal_launcher(), agy_path, status_path, proxy_url);
  });
  auto launched = co_await runtime::blocking(std::move(launch));
  if (!launched) {
    co_return fail(AppError::message(launch_join_error(launched.error())));
  }
  if (!*launched) {
    co_return fail(AppError::message(std::move(launched->error())));
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_import_current, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_submit_paste, "state", "flowId",
                                 "value");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_last_quota, "state",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_quota, "state", "accountId",
                                 "force");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_open_desktop);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::agy_account_open_login_terminal, "state");
