#include "services/provider/own_services.hpp"

#include <functional>
#include <utility>

#include "services/app_context.hpp"
#include "services/provider/omp_service.hpp"
#include "services/provider/pi_service.hpp"
#include "services/provider/qoder_service.hpp"
#include "services/provider/switch_locks.hpp"

namespace tallowby::services::provider {

namespace {

template <class R, class... Args>
void lock_member(AppContext* context, models::AppType app, std::function<R(Args...)>& member) {
  if (!member) {
    return;
  }
  member = [context, app, body = std::move(member)](Args... args) -> R {
    SwitchGuard guard = switch_lock_acquire_blocking(*context, app);
    return body(std::forward<Args>(args)...);
  };
}

}  // namespace

tools::OwnService under_switch_lock(AppContext& context, models::AppType app,
                                    tools::OwnService ops) {
  AppContext* ctx = &context;
  lock_member(ctx, app, ops.switch_provider);
  lock_member(ctx, app, ops.delete_provider);
  lock_member(ctx, app, ops.add_provider);
  lock_member(ctx, app, ops.update_provider);
  lock_member(ctx, app, ops.remove_from_live);
  lock_member(ctx, app, ops.add_to_live);
  lock_member(ctx, app, ops.list_providers);
  lock_member(ctx, app, ops.current_provider);
  return ops;
}

void bind_own_services(AppContext& context) {
  auto& table = context.tool_writers;
  const std::pair<models::AppType, tools::OwnService (*)(AppContext&)> services[] = {
      {models::AppType::Pi, &make_pi_service},
      {models::AppType::Omp, &make_omp_service},
      {models::AppType::Qoder, &make_qoder_service},
  };
  for (const auto& [app, make] : services) {
    if (auto it = table.find(app); it != table.end()) {
      it->second.own_service = make(context);
    }
  }
}

}  // namespace tallowby::services::provider
