#pragma once
// Collections kept as one JSON value each in the `settings` table: the user's icon library
// ("custom_icons") and the universal providers ("universal_providers"), loaded and saved as a
// whole; plus the retention clean-up of `stream_check_logs`. Blocking; callers on the runtime
// run them on a blocking worker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "models/custom_icon.hpp"
#include "models/universal_provider_store.hpp"

namespace tallowby::database {
class Database;
class Connection;
}  // namespace tallowby::database

namespace tallowby::database::dao {

inline constexpr std::string_view kCustomIconsKey = "custom_icons";
inline constexpr std::string_view kUniversalProvidersKey = "universal_providers";

// The icon library in stored order. Text that is not a JSON array reads as an empty library
// (with one warning); elements that are not valid entries are left out.
Result<std::vector<models::CustomIconEntry>> get_custom_icons(const Database& db);
// The same, with the stored text kept when it is not a JSON array (the library then reads as
// empty), so that a caller about to replace it can keep a copy first.
struct StoredCustomIcons {
  std::vector<models::CustomIconEntry> entries;
  std::optional<std::string> unreadable;
};
Result<StoredCustomIcons> read_custom_icons(const Database& db);
Status save_custom_icons(const Database& db, const std::vector<models::CustomIconEntry>& icons);

// The universal providers by id. A missing or non-text value reads as an empty map; text that
// does not read as the map fails with "解析统一供应商数据失败: {}".
Result<models::UniversalProviderMap> get_all_universal_providers(const Database& db);
// The same on a connection the caller holds (for load-change-save sequences).
Result<models::UniversalProviderMap> get_all_universal_providers_on(Connection& conn);
Status save_all_universal_providers_on(Connection& conn, const models::UniversalProviderMap& map);

// Deletes the stream-check rows tested more than `retain_days` days ago; the number deleted.
// A negative retention is refused (it would reach into the future and delete every row).
Result<std::int64_t> cleanup_stream_check_logs(const Database& db, std::int64_t retain_days);

}  // namespace tallowby::database::dao
