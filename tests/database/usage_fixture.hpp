/*
 * Builds rows for usage tests: a test fills a plain struct or passes a few strings, and a writer
 * binds them as parameters of one INSERT. The writers all go through exec, which reaches the
 * database through db(), so the first write or query opens it. Log and roll-up rows are stored
 * just as given; neither is derived from the other. The time zone is process-wide state, so it is
 * saved before the first change and put back after each test.
 */
#pragma once
// An in-memory database with the current schema, an empty price table and a fixed local time
// zone, plus writers for request-log, roll-up, price and provider rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "database/database.hpp"

namespace tallowby::database::testing_usage {

struct LogRow {
  std::string request_id;
  std::string app_type = "claude";
  std::string provider_id = "prov";
  std::string model = "m";
  std::optional<std::string> request_model;
  std::optional<std::string> pricing_model;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::int64_t semantics = 0;
  std::string total_cost = "0";
  std::int64_t latency_ms = 1000;
  std::optional<std::int64_t> first_token_ms;
  std::int64_t status = 200;
  std::int64_t created_at = 0;
  std::string data_source = "proxy";
  // An empty optional does not end up as NULL here: add_log's COALESCE stores '1' in its place.
  std::optional<std::string> cost_multiplier = std::string("1");
};

struct RollupRow {
  std::string date;
  std::string app_type = "claude";
  std::string provider_id = "prov";
  std::string model = "m";
  // Not checked against success: a row given requests = 2 and nothing more still records one
  // success.
  std::int64_t requests = 1;
  std::int64_t success = 1;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::string total_cost = "0";
  std::int64_t avg_latency_ms = 0;
};

class UsageDbTest : public ::testing::Test {
 protected:
  void SetUp() override { use_time_zone("UTC0"); }
  void TearDown() override {
    if (old_tz_) {
      // Restoring an unset TZ as an empty string would not be the same thing, hence the two
      // branches.
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // POSIX zone strings need no zone database ("XST-8" is eight hours east of UTC).
  void use_time_zone(const char* tz) {
    // SetUp makes the first call, so a later zone chosen by a test cannot overwrite the saved
    // original.
    if (!saved_) {
      if (const char* old = std::getenv("TZ")) {
        old_tz_ = old;
      }
      saved_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

  // A database already placed in db_, such as one opened from a file, is used as it is and keeps
  // its prices.
  Database& db() {
    if (!db_) {
      auto opened = Database::open_in_memory();
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
      db_ = std::move(*opened);
      // exec calls db() again; db_ is already set by then, which ends the recursion.
      exec("DELETE FROM model_pricing");
    }
    return *db_;
  }

  void exec(std::string_view sql, Params params = {}) {
    auto guard = db().lock_conn();
    // A failed ASSERT leaves exec but not the calling test, which runs on with the failure
    // recorded.
    ASSERT_TRUE(guard.has_value());
    auto r = (*guard)->execute(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // The value list follows the column list, with provider_id before app_type, unlike the struct;
  // both are text, so a swap would go unnoticed.
  void add_log(const LogRow& r) {
    exec(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_token_semantics, total_cost_usd, latency_ms, first_token_ms, status_code, "
        "created_at, data_source, cost_multiplier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, COALESCE(?18, '1'))",
        {r.request_id, r.provider_id, r.app_type, r.model, r.request_model, r.pricing_model,
         r.input, r.output, r.cache_read, r.cache_creation, r.semantics, r.total_cost, r.latency_ms,
         r.first_token_ms, r.status, r.created_at, r.data_source, r.cost_multiplier});
  }

  void add_rollup(const RollupRow& r) {
    exec(
        "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_count, "
        "success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "total_cost_usd, avg_latency_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12)",
        {r.date, r.app_type, r.provider_id, r.model, r.requests, r.success, r.input, r.output,
         r.cache_read, r.cache_creation, r.total_cost, r.avg_latency_ms});
  }

  // The id is bound once and also serves as the display name through the repeated ?1.
  void add_price(std::string_view id, std::string_view in, std::string_view out,
                 std::string_view cache_read = "0", std::string_view cache_creation = "0") {
    exec(
        "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
        {id, in, out, cache_read, cache_creation});
  }

  void add_provider(std::string_view id, std::string_view app, std::string_view name) {
    exec("INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?3, '{}')",
         {id, app, name});
  }

  std::optional<Database> db_;
  std::optional<std::string> old_tz_;
  bool saved_ = false;
};

}  // namespace tallowby::database::testing_usage
