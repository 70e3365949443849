#include "commands/failover.hpp"

#include <utility>

#include "commands/proxy_settings.hpp"
#include "commands/tray.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "services/app_context.hpp"
#include "services/provider/failover_eligibility.hpp"
#include "services/proxy/service.hpp"

namespace tallowby::commands::failover {

using models::AppType;

awaitable<Result<std::vector<database::dao::FailoverQueueItem>>> get_failover_queue(
    Ctx state, std::string app_type) {
  const AppType app = CO_TRY(parse_app_for_failover(app_type));
  auto queue = CO_TRY(database::dao::get_failover_queue(state->db, app));
  if (app != AppType::Codex && app != AppType::Agy) {
    co_return queue;
  }
  co_return services::provider::usable_failover_entries(state->db, app, std::move(queue),
                                                        "故障转移队列");
}

awaitable<Status> add_to_failover_queue(const CommandContext& ctx, Ctx state, std::string app_type,
                                        std::string provider_id) {
  const AppType app = CO_TRY(parse_app_for_failover(app_type));
  if (auto eligible = services::provider::check_failover_eligibility(state->db, app, provider_id);
      !eligible) {
    co_return fail(AppError::message(std::move(eligible.error())));
  }
  CO_TRY_VOID(database::dao::set_failover_queued(state->db, app, provider_id));
  rebuild_tray_menu(ctx.app.get());
  co_return Status{};
}

awaitable<Status> remove_from_failover_queue(const CommandContext& ctx, Ctx state,
                                             std::string app_type, std::string provider_id) {
  const AppType app = CO_TRY(parse_app_for_failover(app_type));
  CO_TRY_VOID(database::dao::remove_from_failover_queue(state->db, app, provider_id));
  co_await state->proxy_service->reset_provider_router_state(app, provider_id);
  rebuild_tray_menu(ctx.app.get());
  co_return Status{};
}

awaitable<Result<bool>> get_auto_failover_enabled(Ctx state, std::string app_type) {
  const AppType app = CO_TRY(parse_app_for_failover(app_type));
  auto pending = database::dao::load_app_proxy_config(state->db, app);
  CO_TRY_ASSIGN(const models::AppProxyConfig config, co_await std::move(pending));
  co_return config.auto_failover_enabled;
}

}  // namespace tallowby::commands::failover

#define TALLOWBY_FAILOVER_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_FAILOVER_COMMANDS(TALLOWBY_FAILOVER_INSTANTIATE)
