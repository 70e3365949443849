/*
 * Reads one provider from a freshly loaded map, and changes one by loading, editing and saving the
 * whole map on a single held connection.
 */
#include "database/dao/universal_providers.hpp"

#include <string>

#include "database/dao/settings_values.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {

Result<std::optional<models::UniversalProvider>> get_universal_provider(const Database& db,
                                                                        std::string_view id) {
  auto map = TRY(get_all_universal_providers(db));
  auto it = map.find(std::string(id));
  if (it == map.end()) {
    return std::optional<models::UniversalProvider>{};
  }
  return std::optional<models::UniversalProvider>(std::move(it->second));
}

Status put_universal_provider(const Database& db, const models::UniversalProvider& provider) {
  // The guard has to live until the save is done. The helpers ending in _on work on the connection
  // passed to them, which keeps the load and the save under this one hold.
  auto guard = TRY(db.lock_conn());
  auto map = TRY(get_all_universal_providers_on(*guard));
  map.insert_or_assign(provider.id, provider);
  return save_all_universal_providers_on(*guard, map);
}

Result<bool> remove_universal_provider(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto map = TRY(get_all_universal_providers_on(*guard));
  // Returning here skips a pointless save.
  if (map.erase(std::string(id)) == 0) {
    return false;
  }
  TRY_VOID(save_all_universal_providers_on(*guard, map));
  return true;
}

}  // namespace tallowby::database::dao
