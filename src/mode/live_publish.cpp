/*
 * Publishes a target in a fixed order: current provider, mode fields, change counter, proxy
 * switch. A failing step returns at once and leaves the earlier ones applied.
 */
#include "mode/live_publish.hpp"

#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::mode {

Status publish_target(const database::Database& db, const mode::Path& home, std::string_view app,
                      const mode::PendingTarget& target) {
  const auto tool = models::parse_app_type(app);
  if (target.pointer) {
    if (!tool) {
      return fail(tool.error());
    }
    TRY_VOID(settings::set_current_provider(*tool, *target.pointer));
    TRY_VOID(database::dao::set_current_provider_row(db, *tool, *target.pointer));
  }
  if (!target.state && !target.written && !target.stack) {
    return {};
  }
  bool changed = false;
  TRY_VOID(mode::publish_target_state(home, app, target, &changed));
  // An id that names no known tool still gets its live-state.json fields but has no counter or
  // switch to update; a pointer for it has already failed above.
  if (!tool) {
    return {};
  }
  if (changed) {
    db.app_change_counter(*tool).fetch_add(1);
  }
  if (target.state && models::app_type_info(*tool).supports_local_routing) {
    const bool proxy = target.state->mode == mode::Mode::Proxy;
    const auto [enabled, auto_failover] = database::dao::get_proxy_switches(db, *tool);
    // An unset mode counts as not proxy. The row is written when the switch differs, and the
    // failover setting goes back as it was read.
    if (enabled != proxy) {
      TRY_VOID(database::dao::set_proxy_switches(db, *tool, proxy, auto_failover));
    }
  }
  return {};
}

mode::PublishStep publish_step_for(database::Database db) {
  return [db = std::move(db)](const mode::Path& home, std::string_view app,
                              const mode::PendingTarget& target) {
    return publish_target(db, home, app, target);
  };
}

}  // namespace tallowby::mode
