#include "database/dao/proxy_config_async.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/runtime.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {

namespace {

// Runs `fn` (returning Result<T>) on the blocking pool with its own share of the handle. The
// task's own error passes through; a task that threw becomes "Database worker failed: {}".
template <class F>
auto on_worker(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  // g++ 12: keep awaitables in named locals before awaiting them.
  auto pending = runtime::blocking(std::move(fn));
  auto outcome = co_await std::move(pending);
  if (!outcome) {
    co_return fail(
        AppError::database(fmt::format("Database worker failed: {}", outcome.error().display())));
  }
  co_return std::move(*outcome);
}

}  // namespace

Result<models::AppProxyConfig> read_through_app_proxy_config(const Database& db,
                                                             models::AppType app) {
  using Entry = std::shared_ptr<const ProxyConfig>;
  auto entry =
      TRY(db.caches().proxy_config.get_or_load(models::app_type_id(app), [&]() -> Result<Entry> {
        auto config = TRY(read_app_proxy_config(db, app));
        return std::make_shared<const ProxyConfig>(ProxyConfig{std::move(config)});
      }));
  return entry->config;
}

std::optional<models::AppProxyConfig> lookup_app_proxy_config_cache(const DatabaseCaches& caches,
                                                                    std::string_view app_id) {
  auto entry = caches.proxy_config.lookup(app_id);
  if (!entry || !*entry) {
    return std::nullopt;
  }
  return (*entry)->config;
}

Result<std::string> read_through_pricing_model_source(const Database& db, models::AppType app) {
  return db.caches().pricing_source.get_or_load(
      models::app_type_id(app), [&]() { return get_pricing_model_source(db, app); });
}

boost::asio::awaitable<Result<models::AppProxyConfig>> load_app_proxy_config(Database db,
                                                                             models::AppType app) {
  if (auto hit = lookup_app_proxy_config_cache(db.caches(), models::app_type_id(app))) {
    co_return std::move(*hit);
  }
  auto task = [db, app]() { return read_through_app_proxy_config(db, app); };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<std::string>> load_pricing_model_source(Database db,
                                                                      models::AppType app) {
  if (auto hit = db.caches().pricing_source.lookup(models::app_type_id(app))) {
    co_return std::move(*hit);
  }
  auto task = [db, app]() { return read_through_pricing_model_source(db, app); };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Status> save_pricing_model_source(Database db, models::AppType app,
                                                         std::string value) {
  auto task = [db, app, value = std::move(value)]() {
    return set_pricing_model_source(db, app, value);
  };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<models::PrivacyFilterConfig>> load_privacy_filter_config(
    Database db) {
  auto pending = on_worker([db]() { return get_privacy_filter_config(db); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Status> save_privacy_filter_config(Database db,
                                                          models::PrivacyFilterConfig config) {
  auto pending = on_worker([db, config]() { return set_privacy_filter_config(db, config); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<ProviderHealth>> load_provider_health(Database db,
                                                                    std::string provider_id,
                                                                    models::AppType app) {
  auto task = [db, provider_id = std::move(provider_id), app]() {
    return get_provider_health(db, provider_id, app);
  };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<models::GlobalProxyConfig>> load_global_proxy_config(Database db) {
  auto task = [db]() { return load_global_proxy_config_blocking(db); };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Status> save_global_proxy_config(Database db,
                                                        models::GlobalProxyConfig config) {
  auto task = [db, config = std::move(config)]() {
    return save_global_proxy_config_blocking(db, config);
  };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<ProxyServerSettings>> load_global_proxy_config_task(Database db) {
  auto pending = load_global_proxy_config(std::move(db));
  auto loaded = co_await std::move(pending);
  if (!loaded) {
    co_return fail(std::move(loaded.error()));
  }
  co_return ProxyServerSettings{std::move(loaded->listen_address), loaded->listen_port,
                                loaded->enable_logging};
}

boost::asio::awaitable<Result<std::optional<ProxyLiveBackup>>> load_live_backup(
    Database db, models::AppType app) {
  auto task = [db, app]() { return get_live_backup(db, app); };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<Result<std::optional<std::string>>> load_global_proxy_url_async(
    Database db) {
  auto task = [db]() { return load_global_proxy_url(db); };
  auto pending = on_worker(std::move(task));
  co_return co_await std::move(pending);
}

}  // namespace tallowby::database::dao
