/*
 * Reports the current providers of Pi and Oh My Pi and stores the usage script of a provider card.
 * Each command wraps its work in a job that holds the shared state, awaits it through worker_body
 * and reports a failed job with the same database text. The Oh My Pi snapshot is built here, under
 * that tool's switch lock, while the Pi snapshot and the usage script update are passed on to
 * services.
 */
#include "commands/omp.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/pi_state.hpp"
#include "services/provider/pi_service.hpp"
#include "services/provider/switch_locks.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::commands {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::commands::omp";
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";

}  // namespace

// `guard` lives until the return, so the provider list and the default are read under one hold of
// the lock and a switch that takes the same lock cannot fall between them.
Result<services::CurrentProviderState> omp_state_snapshot(services::AppContext& context) {
  services::SwitchGuard guard =
      TRY(services::switch_lock_acquire_blocking(context, models::AppType::Omp));
  services::CurrentProviderState state;
  // An unreadable provider list fails the whole snapshot, unlike the default below, without which
  // the list is still returned.
  state.enabled_provider_ids = json::member_names(TRY(tools::omp::read_omp_providers_locked()));
  if (auto found = tools::omp::read_omp_default_provider()) {
    state.default_provider_id = std::move(*found);
  } else {
    TLOG_WARN(kTarget, "Failed to read Oh My Pi default model: {}", found.error().display());
  }
  return state;
}

awaitable<Result<json::Value>> get_omp_current_state(std::shared_ptr<services::AppContext> state) {
  auto body = runtime::erased_job(
      [state]() -> Result<json::Value> { return TRY(omp_state_snapshot(*state)).to_json(); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<json::Value>> get_pi_current_state(std::shared_ptr<services::AppContext> state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    return TRY(services::pi_state_snapshot(*state)).to_json();
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<bool>> update_pi_provider_usage_script(std::shared_ptr<services::AppContext> state,
                                                        std::string app, std::string id,
                                                        models::UsageScript usage_script) {
  // The app text is parsed before the job is made, so an unknown name fails at once without using
  // a worker.
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body =
      runtime::erased_job([state, tool, id = std::move(id), script = std::move(usage_script)] {
        return services::provider::pi_update_usage_meta(*state, tool, id, script);
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_omp_current_state, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_pi_current_state, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_pi_provider_usage_script, "state",
                                 "app", "id", "usageScript");
