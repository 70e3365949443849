// Deleting a provider card: its row and, where the tool keeps the card in its own files, the
// card's entry there. What the tool uses now is refused; the tool's switch lock is held from the
// in-use check to the row deletion, so a switch cannot make the card current in between.

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/dao/providers.hpp"
#include "mode/current.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using namespace detail;

namespace {

Status delete_row(AppContext& context, AppType app, const std::string& id) {
  return database::dao::delete_provider_row(context.db, app, id);
}

Status refuse_in_use(AppContext& context, AppType app, const std::string& id) {
  if (TRY(is_provider_in_use(context.db, app, id))) {
    return fail(AppError::message(std::string(kInUseText)));
  }
  return {};
}

const tools::ToolWriters* keyed_writers(AppContext& context, AppType app) {
  const auto* w = writers_for(context, app);
  return w != nullptr && w->keyed_remove ? w : nullptr;
}

Status keyed_remove_with_row(AppContext& context, AppType app, const std::string& id) {
  const auto* w = keyed_writers(context, app);
  if (w == nullptr) {
    return fail(tools::not_implemented_error(app));
  }
  return w->keyed_remove(id, [&]() { return delete_row(context, app, id); });
}

Status delete_kimi(AppContext& context, const std::string& id) {
  const AppType app = AppType::Kimi;
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->read_live_providers) {
    return fail(tools::not_implemented_error(app));
  }
  const json::Value live = TRY(w->read_live_providers());
  if (live.is_object() && live.contains(id) && is_kimi_oauth_settings(live[id])) {
    return fail(AppError::invalid_input(std::string(kKimiOfficialText)));
  }
  auto stored = TRY(read_provider(context, app, id));
  TRY_VOID(keyed_remove_with_row(context, app, id));
  if (stored && is_kimi_oauth_settings(stored->settings_config)) {
    if (auto problem = hooks(context).kimi_cleanup_credentials(id, stored->settings_config)) {
      TLOG_WARN(kLogTarget, "[Kimi] 删除卡片后清理凭据失败: {}", *problem);
    }
  }
  return {};
}

Status delete_copilot(AppContext& context, const std::string& id) {
  auto stored = TRY(read_provider(context, AppType::Copilot, id));
  if (stored && lacks_provider_object(*stored)) {
    return delete_row(context, AppType::Copilot, id);
  }
  return keyed_remove_with_row(context, AppType::Copilot, id);
}

Status delete_omo(AppContext& context, const Provider& stored) {
  const AppType app = AppType::OpenCode;
  const std::string& category = *stored.category;
  const bool current =
      TRY(database::dao::provider_is_current_in_category(context.db, app, stored.id, category));
  if (current) {
    TRY_VOID(hooks(context).omo_remove(category));
  }
  Status deleted = delete_row(context, app, stored.id);
  if (!deleted && current) {
    if (auto rewritten = hooks(context).omo_write(stored); !rewritten) {
      TLOG_WARN(kLogTarget, "删除 OMO 供应商记录失败后写回配置也失败: {}",
                rewritten.error().display());
    }
  }
  return deleted;
}

Status delete_additive(AppContext& context, AppType app, const std::string& id) {
  auto stored = TRY(read_provider(context, app, id));
  if (stored && app == AppType::OpenCode && is_omo_category(stored->category)) {
    return delete_omo(context, *stored);
  }
  if (stored && (app == AppType::WorkBuddy || app == AppType::Codebuddy) && is_official(*stored)) {
    return delete_row(context, app, id);
  }
  std::optional<bool> managed;
  if (stored && stored->meta) {
    managed = stored->meta->live_config_managed;
  }
  if (TRY(is_provider_in_live(context, app, id, managed))) {
    TRY_VOID(rollback_live_for_app(context, app, id));
  }
  return delete_row(context, app, id);
}

// Under the tool's guards.
Status delete_locked(AppContext& context, AppType app, const std::string& id) {
  const bool additive = models::app_type_info(app).additive_mode;
  if (TRY(database::dao::find_unreadable_provider(context.db, app, id))) {
    if (!additive) {
      TRY_VOID(refuse_in_use(context, app, id));
    }
    return delete_row(context, app, id);
  }
  switch (app) {
    case AppType::Pi:
    case AppType::Omp:
    case AppType::Qoder: {
      const auto* w = writers_for(context, app);
      if (w == nullptr || !w->own_service || !w->own_service->delete_provider) {
        return fail(tools::not_implemented_error(app));
      }
      return w->own_service->delete_provider(id);
    }
    case AppType::Dsh:
      return keyed_remove_with_row(context, app, id);
    case AppType::Kimi:
      return delete_kimi(context, id);
    case AppType::Copilot:
      return delete_copilot(context, id);
    default:
      break;
  }
  if (additive) {
    return delete_additive(context, app, id);
  }
  TRY_VOID(refuse_in_use(context, app, id));
  return delete_row(context, app, id);
}

}  // namespace

Status delete_provider(AppContext& context, AppType app, const std::string& id) {
  const bool additive = models::app_type_info(app).additive_mode;
  // A stack member leaves the stack first. The stack's owner takes the tool's switch lock
  // itself, so this runs before the delete takes that lock (Antigravity's account guard is the
  // same lock and would otherwise wait for itself).
  if (!additive && TRY(is_stack_member(app, id))) {
    TRY_VOID(refuse_in_use(context, app, id));
    if (auto problem = hooks(context).remove_stack_member(app, id)) {
      return fail(AppError::message(*problem));
    }
  }
  auto account_guard = TRY(acquire_account_switch_guard(context, app));
  // Switched tools: the same lock as a switch, held across the in-use check and the delete.
  OptGuard switch_guard;
  if (!account_guard && mode::has_mode_state(app)) {
    switch_guard = TRY(switch_lock_acquire_blocking(context, app));
  }
  return delete_locked(context, app, id);
}

}  // namespace tallowby::services::provider
