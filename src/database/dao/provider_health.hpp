#pragma once
// Outcomes of the proxy's recent upstream attempts per provider and tool (`provider_health`):
// recorded by the forwarder and its circuit breakers, read by the health command, cleared when
// the proxy stops or a tool leaves proxy mode. A provider without a row counts as healthy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::database::dao {

struct ProviderHealth {
  std::string provider_id;
  std::string app_type;
  bool is_healthy = true;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
  std::string updated_at;
  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

// The stored record, or a healthy one stamped with the time of the read (no row is created).
Result<ProviderHealth> get_provider_health(const Database& db, std::string_view provider_id,
                                           models::AppType app);
// Records one outcome. A failure raises the count and marks the provider unhealthy once the
// count reaches `failure_threshold`; a success resets it. `last_error` always becomes `error`.
Status update_provider_health(const Database& db, std::string_view provider_id, models::AppType app,
                              bool success, std::optional<std::string_view> error,
                              std::uint32_t failure_threshold);
Status clear_all_provider_health(const Database& db);
Status clear_provider_health_for_app(const Database& db, models::AppType app);

}  // namespace tallowby::database::dao
