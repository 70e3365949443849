#include "services/provider/own_services.hpp"

#include <functional>
#include <utility>

#include "services/app_context.hpp"
#include "services/provider/agy_direct.hpp"
#include "services/provider/omp_service.hpp"
#include "services/provider/pi_service.hpp"
#include "services/provider/qoder_service.hpp"
#include "services/provider/switch_locks.hpp"

namespace tallowby::services::provider {

tools::OwnService bind_card_branches(AppContext& context, models::AppType app,
                                     const CardBranches& b) {
  AppContext* ctx = &context;
  // Each member holds the tool's switch lock for the whole operation.
  auto locked = [ctx, app](auto body) {
    return [ctx, app,
            body](auto&&... args) -> decltype(body(*ctx, std::forward<decltype(args)>(args)...)) {
      SwitchGuard guard = TRY(switch_lock_acquire_blocking(*ctx, app));
      return body(*ctx, std::forward<decltype(args)>(args)...);
    };
  };
  tools::OwnService s;
  if (b.list != nullptr) {
    s.list_providers = locked(b.list);
  }
  if (b.add != nullptr) {
    s.add_provider = locked(b.add);
  }
  if (b.update != nullptr) {
    s.update_provider = locked(b.update);
  }
  if (b.switch_to != nullptr) {
    s.switch_provider = locked(b.switch_to);
  }
  if (b.remove != nullptr) {
    s.delete_provider = locked(b.remove);
  }
  if (b.remove_from_live != nullptr) {
    s.remove_from_live = locked(b.remove_from_live);
  }
  if (b.add_to_live != nullptr) {
    s.add_to_live = locked(b.add_to_live);
  }
  return s;
}

void bind_own_services(AppContext& context) {
  auto& table = context.tool_writers;
  const std::pair<models::AppType, tools::OwnService (*)(AppContext&)> services[] = {
      {models::AppType::Pi, &make_pi_service},
      {models::AppType::Omp, &make_omp_service},
      {models::AppType::Qoder, &make_qoder_service},
      // Antigravity's branches run under the account-switch guard the service already holds.
      {models::AppType::Agy, &make_agy_service},
  };
  for (const auto& [app, make] : services) {
    if (auto it = table.find(app); it != table.end()) {
      it->second.own_service = make(context);
    }
  }
}

}  // namespace tallowby::services::provider
