/*
 * Gathers the enabled and default providers of Pi and turns them into JSON. The enabled ids are
 * required and their failure is returned, whereas the default is optional.
 */
#include "services/pi_state.hpp"

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "services/app_context.hpp"
#include "services/provider/switch_locks.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::services {

namespace {
constexpr std::string_view kTarget = "tallowby_lib::services::pi_state";
}  // namespace

json::Value CurrentProviderState::to_json() const {
  json::Value out = json::Value::object();
  out["enabledProviderIds"] = enabled_provider_ids;
  out["defaultProviderId"] =
      default_provider_id ? json::Value(*default_provider_id) : json::Value(nullptr);
  return out;
}

Result<CurrentProviderState> pi_state_snapshot(AppContext& context) {
  // Held until the function returns, so both reads below see the configuration under one hold of
  // the lock.
  SwitchGuard guard = TRY(switch_lock_acquire_blocking(context, models::AppType::Pi));
  CurrentProviderState state;
  state.enabled_provider_ids = json::member_names(TRY(tools::pi::pi_current_state()));
  // Only a display hint, so its failure does not cost the caller the list.
  if (auto settings = tools::pi::pi_settings()) {
    state.default_provider_id = settings->default_provider;
  } else {
    TLOG_WARN(kTarget, "Failed to read Pi global default provider for advisory UI: {}",
              settings.error().display());
  }
  return state;
}

}  // namespace tallowby::services
