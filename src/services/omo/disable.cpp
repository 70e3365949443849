/*
 * Takes a variant's configuration out of the files through a hook, then clears its current mark in
 * the database, undoing the first when the second fails.
 */
#include "services/omo/disable.hpp"

#include "database/dao/official_providers.hpp"
#include "models/app_type.hpp"
#include "services/provider/hooks.hpp"

namespace tallowby::services::omo {

Status disable_current_omo_config(const database::Database& db,
                                  const provider::ServiceHooks& hooks, const OmoVariant& variant) {
  TRY_VOID(hooks.omo_remove(variant.category));
  auto cleared = database::dao::clear_current_in_category(db, models::AppType::OpenCode,
                                                          variant.category);
  if (!cleared) {
    // The restore hook hands nothing back, so the database error stays the result.
    hooks.omo_restore_logged(variant.category);
    return cleared;
  }
  return {};
}

}  // namespace tallowby::services::omo
