// The proxy_config rows with their caches and asynchronous forms, live backups and provider
// health.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "dao_provider_support.hpp"
#include "database/dao/live_backups.hpp"
#include "database/dao/provider_health.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "database/database.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::database::dao {
namespace {

using models::AppType;
using testing::count;
using testing::exec;
using testing::LogCapture;
using testing::open_db;
using testing::text_of;

models::AppProxyConfig with_values(std::string app, std::uint32_t retries, std::uint32_t first,
                                   std::uint32_t idle, std::uint32_t failure, std::uint32_t success,
                                   std::uint32_t timeout, double rate, std::uint32_t min_requests) {
  models::AppProxyConfig c;
  c.app_type = std::move(app);
  c.max_retries = retries;
  c.streaming_first_byte_timeout = first;
  c.streaming_idle_timeout = idle;
  c.non_streaming_timeout = 600;
  c.circuit_failure_threshold = failure;
  c.circuit_success_threshold = success;
  c.circuit_timeout_seconds = timeout;
  c.circuit_error_rate_threshold = rate;
  c.circuit_min_requests = min_requests;
  return c;
}

TEST(ProxyConfigRows, SeedRowsAndRepairOfMissingRows) {
  auto db = open_db();
  const auto claude = with_values("claude", 6, 90, 180, 8, 3, 90, 0.7, 15);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Claude).value(), claude);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Gemini).value().max_retries, 5u);

  // A deleted row reads as the generic defaults once, then as the re-inserted seed row.
  exec(db, "DELETE FROM proxy_config WHERE app_type = 'claude'");
  const auto generic = with_values("claude", 3, 60, 120, 4, 2, 60, 0.6, 10);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Claude).value(), generic);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Claude).value(), claude);

  // A tool the table cannot hold gets the generic defaults on every call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_app_proxy_config(db, AppType::OpenCode).value(),
              with_values("opencode", 3, 60, 120, 4, 2, 60, 0.6, 10));
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM proxy_config"), 5);
  EXPECT_EQ(get_proxy_switches(db, AppType::OpenCode), std::pair(false, false));
}

TEST(ProxyConfigRows, GlobalSettingsLiveInEveryRowAndAreReadFromClaude) {
  auto db = open_db();
  exec(db, "DELETE FROM proxy_config");
  EXPECT_EQ(load_global_proxy_config_blocking(db).value(), models::GlobalProxyConfig{});
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM proxy_config"), 5);

  models::GlobalProxyConfig g{true, "0.0.0.0", 8080, false};
  ASSERT_TRUE(save_global_proxy_config_blocking(db, g));
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM proxy_config WHERE listen_port = 8080 AND "
                  "proxy_enabled = 1 AND enable_logging = 0 AND listen_address = '0.0.0.0'"),
            5);
  EXPECT_EQ(load_global_proxy_config_blocking(db).value(), g);
  EXPECT_EQ(get_claude_proxy_address(db), std::pair(std::string("0.0.0.0"), std::uint16_t{8080}));

  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env("TALLOWBY_TEST_HOME", home.path().string());
  settings::testing::reset_settings_cell();
  settings::write_settings()->proxy_client_host = "  tools.local \n";
  EXPECT_EQ(get_claude_proxy_address(db).first, "tools.local");
  settings::write_settings()->proxy_client_host = "   ";
  EXPECT_EQ(get_claude_proxy_address(db).first, "0.0.0.0");
  settings::testing::reset_settings_cell();

  exec(db, "DELETE FROM proxy_config WHERE app_type = 'claude'");
  EXPECT_EQ(get_claude_proxy_address(db),
            std::pair(std::string("127.0.0.1"), std::uint16_t{15721}));
}

TEST(ProxyConfigRows, StoredValuesOutOfRangeAreRefusedNotWrapped) {
  struct Case {
    const char* column;
    std::int64_t value;
  };
  const Case cases[] = {{"max_retries", -1},
                        {"circuit_min_requests", std::int64_t{1} << 31},
                        {"non_streaming_timeout", -600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto db = open_db();
    exec(db, std::string("UPDATE proxy_config SET ") + c.column + " = ?1 WHERE app_type = 'codex'",
         {c.value});
    auto r = read_app_proxy_config(db, AppType::Codex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_NE(r.error().text.find(c.column), std::string::npos) << r.error().text;
  }

  for (std::int64_t port : {-1, 70000}) {
    auto db = open_db();
    exec(db, "UPDATE proxy_config SET listen_port = ?1", {port});
    EXPECT_FALSE(load_global_proxy_config_blocking(db));
    EXPECT_EQ(get_claude_proxy_address(db).second, 15721);
  }
}

TEST(ProxyConfigRows, UpdateRefusesValuesThatCouldNotBeReadBack) {
  auto db = open_db();
  auto c = read_app_proxy_config(db, AppType::Codex).value();
  c.max_retries = 3'000'000'000u;
  auto r = update_app_proxy_config(db, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Codex).value().max_retries, 3u);
}

TEST(ProxyConfigRows, ChangeCounterMovesOnlyWhenTheFailoverSwitchFlips) {
  auto db = open_db();
  auto& counter = db.app_change_counter(AppType::Gemini);
  auto c = read_app_proxy_config(db, AppType::Gemini).value();
  c.max_retries = 9;
  ASSERT_TRUE(update_app_proxy_config(db, c));
  EXPECT_EQ(counter.load(), 0u);
  c.auto_failover_enabled = true;
  ASSERT_TRUE(update_app_proxy_config(db, c));
  EXPECT_EQ(counter.load(), 1u);
  ASSERT_TRUE(update_app_proxy_config(db, c));
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_EQ(read_app_proxy_config(db, AppType::Gemini).value(), c);

  ASSERT_TRUE(set_proxy_switches(db, AppType::Gemini, true, false));
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_EQ(get_proxy_switches(db, AppType::Gemini), std::pair(true, false));

  // A record naming a tool without a row changes nothing and counts nothing.
  auto other = c;
  other.app_type = "opencode";
  ASSERT_TRUE(update_app_proxy_config(db, other));
  EXPECT_EQ(db.app_change_counter(AppType::OpenCode).load(), 0u);
}

TEST(ProxyConfigRows, PricingModelSource) {
  auto db = open_db();
  EXPECT_EQ(get_pricing_model_source(db, AppType::Codex).value(), "response");
  ASSERT_TRUE(set_pricing_model_source(db, AppType::Codex, "  request\t"));
  EXPECT_EQ(get_pricing_model_source(db, AppType::Codex).value(), "request");

  auto bad = set_pricing_model_source(db, AppType::Codex, " Response");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Localized);
  EXPECT_EQ(bad.error().key, "error.invalidPricingMode");
  EXPECT_EQ(bad.error().zh, "无效计费模式:  Response");
  EXPECT_EQ(bad.error().en, "Invalid pricing mode:  Response");
  EXPECT_EQ(get_pricing_model_source(db, AppType::Codex).value(), "request");

  // A missing row is inserted with the tool's seed values before the update.
  exec(db, "DELETE FROM proxy_config WHERE app_type = 'gemini'");
  ASSERT_TRUE(set_pricing_model_source(db, AppType::Gemini, "request"));
  EXPECT_EQ(text_of(db,
                    "SELECT pricing_model_source || ':' || max_retries FROM proxy_config "
                    "WHERE app_type = 'gemini'"),
            "request:5");
  // A tool the table cannot hold: success, nothing written.
  ASSERT_TRUE(set_pricing_model_source(db, AppType::OpenCode, "request"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM proxy_config"), 5);
  // A missing row reads as "response" and is repaired.
  exec(db, "DELETE FROM proxy_config WHERE app_type = 'agy'");
  EXPECT_EQ(get_pricing_model_source(db, AppType::Agy).value(), "response");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM proxy_config WHERE app_type = 'agy'"), 1);
}

// ---- caches 1 and 2 -------------------------------------------------------------------------

TEST(ProxyConfigCache, OneGenerationForAllToolsInvalidatedByWritesAndRollbacks) {
  auto db = open_db();
  auto& caches = db.caches();
  ASSERT_TRUE(read_through_app_proxy_config(db, AppType::Claude));
  ASSERT_TRUE(read_through_app_proxy_config(db, AppType::Codex));
  EXPECT_TRUE(lookup_app_proxy_config_cache(caches, "claude"));
  EXPECT_TRUE(lookup_app_proxy_config_cache(caches, "codex"));

  ASSERT_TRUE(set_proxy_switches(db, AppType::Claude, true, true));
  EXPECT_FALSE(lookup_app_proxy_config_cache(caches, "claude"));
  EXPECT_FALSE(lookup_app_proxy_config_cache(caches, "codex"));
  EXPECT_TRUE(read_through_app_proxy_config(db, AppType::Claude).value().enabled);

  {
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*guard)->execute("SELECT 1"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_FALSE(lookup_app_proxy_config_cache(caches, "claude"));

  // Cache 2 follows the same table.
  EXPECT_EQ(read_through_pricing_model_source(db, AppType::Claude).value(), "response");
  EXPECT_TRUE(caches.pricing_source.lookup("claude"));
  ASSERT_TRUE(set_pricing_model_source(db, AppType::Claude, "request"));
  EXPECT_EQ(read_through_pricing_model_source(db, AppType::Claude).value(), "request");
}

TEST(ProxyConfigCache, DefaultsAreCachedOnlyWhenTheRepairChangedNothing) {
  auto db = open_db();
  auto& caches = db.caches();
  EXPECT_EQ(read_through_app_proxy_config(db, AppType::OpenCode).value().app_type, "opencode");
  EXPECT_TRUE(lookup_app_proxy_config_cache(caches, "opencode"));

  exec(db, "DELETE FROM proxy_config WHERE app_type = 'codex'");
  EXPECT_EQ(read_through_app_proxy_config(db, AppType::Codex).value().max_retries, 3u);
  EXPECT_FALSE(lookup_app_proxy_config_cache(caches, "codex"));  // the insert moved the gen
  exec(db, "UPDATE proxy_config SET max_retries = 7 WHERE app_type = 'codex'");
  EXPECT_EQ(read_through_app_proxy_config(db, AppType::Codex).value().max_retries, 7u);
}

// ---- asynchronous forms -------------------------------------------------------------------

class ProxyConfigAsync : public ::testing::Test {
 protected:
  ProxyConfigAsync() : rt_(2, 2) { runtime::Runtime::set_global(&rt_); }
  ~ProxyConfigAsync() override {
    rt_.stop();
    runtime::Runtime::set_global(nullptr);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(rt_.io_executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return fut.get();
  }

  runtime::Runtime rt_;
};

TEST_F(ProxyConfigAsync, LoadsThroughTheCacheAndTheWorkers) {
  auto db = open_db();
  auto first = run(load_app_proxy_config(db, AppType::Claude));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->max_retries, 6u);
  EXPECT_TRUE(lookup_app_proxy_config_cache(db.caches(), "claude"));
  EXPECT_EQ(run(load_app_proxy_config(db, AppType::Claude)).value(), *first);

  ASSERT_TRUE(
      run(save_global_proxy_config(db, models::GlobalProxyConfig{true, "::1", 9000, false})));
  EXPECT_EQ(run(load_global_proxy_config(db)).value().listen_address, "::1");
  EXPECT_EQ(run(load_global_proxy_config_task(db)).value(),
            (ProxyServerSettings{"::1", 9000, false}));

  EXPECT_EQ(run(load_live_backup(db, AppType::Codex)).value(), std::nullopt);
  ASSERT_TRUE(save_live_backup(db, AppType::Codex, "cfg"));
  EXPECT_EQ(run(load_live_backup(db, AppType::Codex)).value()->original_config, "cfg");
}

// ---- live backups -------------------------------------------------------------------------

TEST(LiveBackups, SaveReplacesReadAndDelete) {
  auto db = open_db();
  LogCapture logs;
  EXPECT_EQ(get_live_backup(db, AppType::Claude).value(), std::nullopt);
  ASSERT_TRUE(save_live_backup(db, AppType::Claude, "{\"a\":1}"));
  const auto first = get_live_backup(db, AppType::Claude).value().value();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(save_live_backup(db, AppType::Claude, "second"));
  const auto second = get_live_backup(db, AppType::Claude).value().value();
  EXPECT_EQ(second.app_type, "claude");
  EXPECT_EQ(second.original_config, "second");
  EXPECT_GT(second.backed_up_at, first.backed_up_at);
  EXPECT_TRUE(second.backed_up_at.ends_with("+00:00")) << second.backed_up_at;
  EXPECT_EQ(second.backed_up_at[10], 'T');
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM proxy_live_backup"), 1);

  ASSERT_TRUE(delete_live_backup(db, AppType::Claude));
  ASSERT_TRUE(delete_live_backup(db, AppType::Claude));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("已备份 claude Live 配置"), std::string::npos);
  EXPECT_NE(lines[3].find("已删除 claude Live 配置备份"), std::string::npos);

  exec(db, "INSERT INTO proxy_live_backup VALUES ('codex', x'41', 'x')");  // a blob
  EXPECT_FALSE(get_live_backup(db, AppType::Codex));
}

// ---- provider health ----------------------------------------------------------------------

TEST(ProviderHealth, FailuresCountUpToTheThresholdAndSuccessResets) {
  auto db = open_db();
  testing::insert_raw(db, {.id = "p1", .app = AppType::Codex});

  struct Step {
    bool success;
    std::optional<std::string_view> error;
    std::uint32_t count;
    bool healthy;
  };
  const Step steps[] = {{false, "boom", 1, true},
                        {false, "boom", 2, true},
                        {false, "boom", 3, false},
                        {true, std::nullopt, 0, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(update_provider_health(db, "p1", AppType::Codex, s.success, s.error, 3));
    const auto h = get_provider_health(db, "p1", AppType::Codex).value();
    EXPECT_EQ(h.consecutive_failures, s.count);
    EXPECT_EQ(h.is_healthy, s.healthy);
  }
  const auto h = get_provider_health(db, "p1", AppType::Codex).value();
  EXPECT_TRUE(h.last_success_at.has_value());
  EXPECT_TRUE(h.last_failure_at.has_value());  // kept from the failures
  EXPECT_EQ(h.last_error, std::nullopt);       // cleared by the success
  EXPECT_EQ(h.app_type, "codex");

  // Threshold 0: the first failure marks the provider unhealthy; the success time is kept.
  ASSERT_TRUE(update_provider_health(db, "p1", AppType::Codex, false, "e", 0));
  const auto after = get_provider_health(db, "p1", AppType::Codex).value();
  EXPECT_FALSE(after.is_healthy);
  EXPECT_EQ(after.last_success_at, h.last_success_at);
  EXPECT_EQ(after.last_error, "e");
}

TEST(ProviderHealth, UnknownProvidersAndClearing) {
  auto db = open_db();
  const auto h = get_provider_health(db, "nobody", AppType::Codex).value();
  EXPECT_TRUE(h.is_healthy);
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_EQ(h.app_type, "codex");
  EXPECT_FALSE(h.updated_at.empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_health"), 0);

  // Each health row belongs to a provider row.
  EXPECT_FALSE(update_provider_health(db, "nobody", AppType::Codex, true, std::nullopt, 3));

  testing::insert_raw(db, {.id = "a", .app = AppType::Codex});
  testing::insert_raw(db, {.id = "a", .app = AppType::Claude});
  ASSERT_TRUE(update_provider_health(db, "a", AppType::Codex, true, std::nullopt, 3));
  ASSERT_TRUE(update_provider_health(db, "a", AppType::Claude, true, std::nullopt, 3));
  ASSERT_TRUE(clear_provider_health_for_app(db, AppType::Codex));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_health"), 1);
  ASSERT_TRUE(clear_all_provider_health(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_health"), 0);

  // A stored negative count is refused, not wrapped; recording starts over from it.
  testing::insert_raw(db, {.id = "n", .app = AppType::Codex});
  exec(db,
       "INSERT INTO provider_health (provider_id, app_type, consecutive_failures, updated_at) "
       "VALUES ('n', 'codex', -1, 'x')");
  EXPECT_FALSE(get_provider_health(db, "n", AppType::Codex));
  ASSERT_TRUE(update_provider_health(db, "n", AppType::Codex, false, "e", 5));
  EXPECT_EQ(get_provider_health(db, "n", AppType::Codex).value().consecutive_failures, 1u);
}

}  // namespace
}  // namespace tallowby::database::dao
