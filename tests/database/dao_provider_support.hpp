#pragma once
// Shared by the provider data-access tests: an in-memory handle, raw row inserts that can put
// any storage class into any column, small SQL read-backs and a log capture.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"

namespace tallowby::database::testing {

// One providers row as the tests write it directly (bypassing the writers under test).
struct RawProvider {
  std::string id;
  models::AppType app = models::AppType::Claude;
  SqlValue name = "name";
  SqlValue settings = "{}";
  SqlValue meta = "{}";
  SqlValue sort_index = SqlValue();
  SqlValue created_at = SqlValue();
  SqlValue category = SqlValue();
  SqlValue notes = SqlValue();
  SqlValue is_current = 0;
  SqlValue in_failover_queue = 0;
};

inline Database open_db(DatabaseHooks hooks = {}) {
  auto db = Database::open_in_memory(std::move(hooks));
  if (!db) {
    ADD_FAILURE() << db.error().display();
    std::abort();
  }
  return std::move(*db);
}

inline void insert_raw(const Database& db, const RawProvider& r) {
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard) << guard.error().display();
  auto st = (*guard)->execute(
      "INSERT INTO providers (id, app_type, name, settings_config, meta, sort_index, created_at, "
      "category, notes, is_current, in_failover_queue) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11)",
      {r.id, models::app_type_id(r.app), r.name, r.settings, r.meta, r.sort_index, r.created_at,
       r.category, r.notes, r.is_current, r.in_failover_queue});
  ASSERT_TRUE(st) << st.error().display();
}

inline void exec(const Database& db, std::string_view sql, Params params = {}) {
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard) << guard.error().display();
  auto st = (*guard)->execute(sql, params);
  ASSERT_TRUE(st) << st.error().display();
}

inline std::int64_t count(const Database& db, std::string_view sql, Params params = {}) {
  auto guard = db.lock_conn();
  EXPECT_TRUE(guard);
  auto n = (*guard)->query_i64(sql, params);
  EXPECT_TRUE(n) << n.error().display();
  return n.value_or(-1);
}

inline std::optional<std::string> text_of(const Database& db, std::string_view sql,
                                          Params params = {}) {
  auto guard = db.lock_conn();
  EXPECT_TRUE(guard);
  auto v = (*guard)->query_opt_text(sql, params);
  EXPECT_TRUE(v) << v.error().display();
  return v.value_or(std::nullopt);
}

class LogCapture {
 public:
  LogCapture() {
    log::set_capture([this](log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " | " +
                       std::string(msg));
    });
  }
  ~LogCapture() { log::set_capture({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tallowby::database::testing
