#include "database/dao/provider_cache.hpp"

#include <fmt/format.h>

#include "database/dao/providers.hpp"

namespace tallowby::database::dao {

std::string provider_cache_key(models::AppType app, std::string_view id) {
  return fmt::format("{}:{}", models::app_type_id(app), id);
}

Result<std::optional<models::Provider>> get_provider_cached(const Database& db, models::AppType app,
                                                            std::string_view id) {
  using Cached = std::shared_ptr<const models::Provider>;
  auto cached =
      TRY(db.caches().providers.get_or_load(provider_cache_key(app, id), [&]() -> Result<Cached> {
        auto p = TRY(fetch_provider_by_id(db, id, app));
        if (!p) {
          return Cached{};
        }
        return std::make_shared<const models::Provider>(std::move(*p));
      }));
  if (!cached) {
    return std::optional<models::Provider>{};
  }
  return std::optional<models::Provider>(*cached);
}

Result<bool> provider_exists_cached(const Database& db, models::AppType app, std::string_view id) {
  return db.caches().provider_exists.get_or_load(provider_cache_key(app, id),
                                                 [&] { return provider_exists(db, app, id); });
}

Result<std::optional<std::string>> current_provider_id_cached(const Database& db,
                                                              models::AppType app) {
  return db.caches().current_provider.get_or_load(models::app_type_id(app),
                                                  [&] { return current_provider_id(db, app); });
}

}  // namespace tallowby::database::dao
