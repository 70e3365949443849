#pragma once
// The cached forms of the three provider questions asked on nearly every refresh, switch and
// proxied request: one provider by app and id (cache 5), whether it exists (cache 6) and the
// app's current provider id (cache 7). A hit takes no database lock; the connection hooks advance
// the caches' generations on every change of providers or provider_endpoints and on rollback.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database::dao {

// "{app id}:{provider id}", the key of caches 5 and 6.
std::string provider_cache_key(models::AppType app, std::string_view id);

// The provider as fetch_provider_by_id reads it (no endpoint rows attached), or none. The
// caller owns the copy it gets.
Result<std::optional<models::Provider>> get_provider_cached(const Database& db, models::AppType app,
                                                            std::string_view id);
Result<bool> provider_exists_cached(const Database& db, models::AppType app, std::string_view id);
Result<std::optional<std::string>> current_provider_id_cached(const Database& db,
                                                              models::AppType app);

}  // namespace tallowby::database::dao
