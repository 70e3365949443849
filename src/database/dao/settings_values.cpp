#include "database/dao/settings_values.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>

#include "core/json.hpp"
#include "core/log.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/database.hpp"
#include "models/record_impl.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kIconsTarget = "tallowby_lib::database::dao::custom_icons";
constexpr std::string_view kStreamCheckTarget = "tallowby_lib::database::dao::stream_check";

template <class T>
Result<std::string> serialize(const T& value) {
  try {
    return models::to_compact(value);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("JSON serialization failed: {}", e.what())));
  }
}

}  // namespace

Result<StoredCustomIcons> read_custom_icons(const Database& db) {
  auto stored = TRY(get_setting(db, kCustomIconsKey));
  StoredCustomIcons out;
  if (!stored) {
    return out;
  }
  auto parsed = json::parse(*stored);
  if (!parsed || !parsed->is_array()) {
    TLOG_WARN(kIconsTarget, "图标库数据无法解析，按空库处理");
    out.unreadable = std::move(*stored);
    return out;
  }
  for (const auto& element : *parsed) {
    if (auto entry = models::from_value<models::CustomIconEntry>(element)) {
      out.entries.push_back(std::move(*entry));
    }
  }
  return out;
}

Result<std::vector<models::CustomIconEntry>> get_custom_icons(const Database& db) {
  return TRY(read_custom_icons(db)).entries;
}

Status save_custom_icons(const Database& db, const std::vector<models::CustomIconEntry>& icons) {
  auto text = TRY(serialize(icons));
  return set_setting(db, kCustomIconsKey, text);
}

Result<models::UniversalProviderMap> get_all_universal_providers_on(Connection& conn) {
  auto stmt = TRY(conn.prepare("SELECT value FROM settings WHERE key = ?"));
  TRY_VOID(stmt.bind_all({kUniversalProvidersKey}));
  // A statement failure is returned: an empty map here would let the next save overwrite
  // every stored entry. No row and a value that is not text read as an empty map.
  const bool has_row = TRY(stmt.step());
  if (!has_row) {
    return models::UniversalProviderMap{};
  }
  auto text = stmt.row().get_text(0);
  if (!text) {
    return models::UniversalProviderMap{};
  }
  auto map = models::read_universal_providers(*text);
  if (!map) {
    return fail(
        AppError::database(fmt::format("解析统一供应商数据失败: {}", map.error().display())));
  }
  return std::move(*map);
}

Result<models::UniversalProviderMap> get_all_universal_providers(const Database& db) {
  auto guard = TRY(db.lock_conn());
  return get_all_universal_providers_on(*guard);
}

Status save_all_universal_providers_on(Connection& conn, const models::UniversalProviderMap& map) {
  auto text = TRY(serialize(map));
  auto stmt = TRY(conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"));
  TRY_VOID(stmt.execute({kUniversalProvidersKey, text}));
  return {};
}

Result<std::int64_t> cleanup_stream_check_logs(const Database& db, std::int64_t retain_days) {
  if (retain_days < 0) {
    return fail(AppError::invalid_input(
        fmt::format("stream_check_logs retention must not be negative: {}", retain_days)));
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t span = 0;
  std::int64_t cutoff = std::numeric_limits<std::int64_t>::min();
  if (!__builtin_mul_overflow(retain_days, std::int64_t{86400}, &span)) {
    cutoff = now - span;  // now >= 0 and span >= 0: cannot overflow
  }
  std::int64_t deleted = 0;
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare("DELETE FROM stream_check_logs WHERE tested_at < ?1"));
    deleted = TRY(stmt.execute({cutoff}));
  }
  if (deleted > 0) {
    TLOG_INFO(kStreamCheckTarget, "Cleaned up {} stream_check_logs older than {} days", deleted,
              retain_days);
  }
  return deleted;
}

}  // namespace tallowby::database::dao
