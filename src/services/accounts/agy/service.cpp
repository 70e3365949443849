#include "services/accounts/agy/service.hpp"

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include "core/paths.hpp"
#include "database/dao/settings_keys.hpp"
#include "platform/secret_store.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy/quota.hpp"
#include "services/accounts/agy/switch.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/install.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

// Runs the task on the I/O threads and waits for its answer (the caller is a worker thread).
template <class T>
T run_to_end(runtime::Runtime& rt, awaitable<T> task) {
  auto future = boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

}  // namespace

std::shared_ptr<AgyAccountState> open_agy_account_state(AppContext& context) {
  const auto home = core::get_home_dir();
  auto state = std::make_shared<AgyAccountState>();
  state->app_dir = settings::app_config_dir();
  state->desktop_dir = agy_desktop_data_dir();
  state->keychain = make_agy_keychain(platform::open_secret_items(), agy_fallback_credential_file());
  state->sealing_keys = context.credentials;
  state->snapshot = context.agy_account_snapshot;
  state->runtime = &context.runtime;
  auto override_dir = [] {
    return tools::antigravity::normalize_agy_config_dir_override(
        settings::config_dir_override(models::AppType::Agy));
  };
  state->quota_env.home = home;
  state->quota_env.find_agy = [home] { return tools::antigravity::find_agy_install(home); };
  state->quota_env.gateway_enabled = [home, override_dir] {
    return tools::antigravity::agy_config_gateway_enabled(
        tools::antigravity::agy_config_dir(override_dir(), home));
  };
  state->quota_env.config_dir_override = override_dir;
  state->quota_env.proxy_url = [db = context.db]() -> std::optional<std::string> {
    auto stored = database::dao::load_global_proxy_url(db);
    return stored ? *stored : std::nullopt;
  };
  return load_agy_account_state(std::move(state));
}

void fill_agy_account_hooks(accounts::AgyAccountState& hooks,
                            std::shared_ptr<AgyAccountState> state) {
  hooks.list_accounts = [state]() -> Result<std::vector<std::string>> {
    auto ids = [](std::shared_ptr<AgyAccountState> s) -> awaitable<std::vector<std::string>> {
      auto guard = co_await s->store_mu.lock();
      std::vector<std::string> out;
      for (const auto& [id, account] : s->store.accounts) {
        out.push_back(id);
      }
      co_return out;
    };
    return run_to_end(*state->runtime, ids(state));
  };
  hooks.active_account = [state]() -> Result<std::optional<std::string>> {
    auto current = [](std::shared_ptr<AgyAccountState> s) -> awaitable<std::optional<std::string>> {
      auto id = co_await current_agy_account_id(*s);
      co_return id;
    };
    return run_to_end(*state->runtime, current(state));
  };
  hooks.switch_account = [state](const std::string& id) -> Status {
    auto run = [](std::shared_ptr<AgyAccountState> s, std::string target) -> awaitable<Status> {
      auto switched = co_await switch_agy_account(*s, std::move(target));
      co_return switched;
    };
    return run_to_end(*state->runtime, run(state, id));
  };
}

Status launch_agy_desktop_app(const std::optional<std::filesystem::path>& exe) {
  if (!exe) {
    return fail(AppError::localized(
        "agy.account.desktop_launch_unavailable",
        "未能自动启动 Antigravity 桌面端，请手动打开它并在其中登录要添加的账号。",
        "Could not launch the Antigravity desktop app automatically. Open it manually and sign "
        "in there with the account to add."));
  }
  if (auto started = platform::start_detached(*exe, {exe->string()}); !started) {
    const std::string why = started.error().display();
    return fail(AppError::localized(
        "agy.account.desktop_launch_failed", fmt::format("启动 Antigravity 桌面端失败: {}", why),
        fmt::format("Failed to launch the Antigravity desktop app: {}", why)));
  }
  return {};
}

void bind_agy_usage_services(AppContext& context, std::shared_ptr<AgyAccountState> state) {
  context.usage_services->agy_subscription =
      [state]() -> awaitable<Result<models::SubscriptionQuota>> {
    auto outcome = co_await query_agy_quota(*state);
    if (!outcome) {
      co_return fail(AppError::message(std::move(outcome.error())));
    }
    co_return std::move(*outcome);
  };
}

}  // namespace tallowby::services::accounts::agy_account
