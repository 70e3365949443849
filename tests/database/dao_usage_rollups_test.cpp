// Roll-up and pruning of old request-log rows, the cut-off and the exact decimal cost sums.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "dao_provider_support.hpp"
#include "database/dao/usage_rollups.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {
namespace {

using testing::count;
using testing::exec;
using testing::LogCapture;
using testing::open_db;
using testing::text_of;

// Pins the local time zone for the duration of a test.
class ScopedTz {
 public:
  // getenv returns a pointer into the environment that setenv may invalidate, so the old value is
  // copied into old_ before TZ is overwritten. The C library reads TZ again only through tzset, so
  // that call must follow the change.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different things, so a variable that did not exist before is
  // removed again rather than set to "".
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// The defaults describe a successful, free proxy request, so a test names just the fields it cares
// about. Designated initialisers must follow the declaration order here, so moving a field breaks
// the calls below.
struct LogRow {
  std::string id;
  std::int64_t created_at;
  std::string app = "claude";
  std::string source = "proxy";
  std::string model = "claude-x";
  SqlValue request_model = nullptr;
  std::int64_t input = 10;
  std::int64_t output = 5;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::int64_t semantics = 2;
  std::string cost = "0.000000";
  std::int64_t latency = 100;
  std::int64_t status = 200;
};

// The provider is fixed to 'p1', so rows differ only in what LogRow carries. The bound values
// follow the column list, not the order of the struct: created_at and source come last.
void insert_log(const Database& db, const LogRow& r) {
  exec(db,
       "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
       "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
       "input_token_semantics, total_cost_usd, latency_ms, status_code, created_at, data_source) "
       "VALUES (?1, 'p1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
       {r.id, r.app, r.model, r.request_model, r.input, r.output, r.cache_read, r.cache_creation,
        r.semantics, r.cost, r.latency, r.status, r.created_at, r.source});
}

class UsageRollup : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the zone is pinned and both callbacks exist
  // before the database opens with hooks that capture this fixture. cutoff_ uses the same 30 days
  // that the tests pass to rollup_and_prune.
  UsageRollup() : tz_("UTC"), db_(open_db(hooks())) {
    cutoff_ = rollup_cutoff(std::chrono::system_clock::now(), 30).value();
  }

  // The handle's hooks call whatever the test put in these two.
  DatabaseHooks hooks() {
    DatabaseHooks h;
    // The lambda looks at backfill_ when it is called, not when the hooks are built, so a test can
    // install its function after the database is open. With none installed it reports 0 rows
    // filled.
    h.rollup_cost_backfill = [this](Connection& c) -> Result<std::int64_t> {
      return backfill_ ? backfill_(c) : Result<std::int64_t>(0);
    };
    h.on_usage_log_recorded = [this] {
      if (notify_) {
        notify_();
      }
    };
    return h;
  }
  void set_rollup_cost_backfill(std::function<Result<std::int64_t>(Connection&)> f) {
    backfill_ = std::move(f);
  }
  void set_usage_log_notifier(std::function<void()> f) { notify_ = std::move(f); }

  // Both arguments are pasted into the SQL as they are. Tests join several columns with || to
  // compare them as one string; a NULL in any joined column makes the whole result NULL.
  std::string rollup(std::string_view columns, std::string_view where = "1 = 1") {
    return text_of(db_, std::string("SELECT ") + std::string(columns) +
                            " FROM usage_daily_rollups WHERE " + std::string(where))
        .value_or("<none>");
  }

  // Declared before db_ so that both callbacks are built before the handle that can call them and
  // destroyed after it.
  std::function<Result<std::int64_t>(Connection&)> backfill_;
  std::function<void()> notify_;
  ScopedTz tz_;
  Database db_;
  std::int64_t cutoff_ = 0;
};

TEST_F(UsageRollup, NothingOldEnoughDoesNothing) {
  int backfills = 0;
  set_rollup_cost_backfill([&](Connection&) -> Result<std::int64_t> {
    ++backfills;
    return 0;
  });
  // A row stamped exactly at the cut-off is not old: the comparison is strict. With no older row
  // the run returns 0 before it reaches the backfill hook or logs anything.
  insert_log(db_, {.id = "edge", .created_at = cutoff_});
  LogCapture logs;
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 0);
  EXPECT_EQ(backfills, 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM proxy_request_logs"), 1);  // at the cut-off: kept
}

TEST_F(UsageRollup, TwoRunsMergeIntoOneRowWithExactCostsAndWeightedLatency) {
  // In UTC the cut-off is a midnight, so this is 01:00 five days earlier. The offsets of 60 and
  // 120 seconds used below stay on the same date and therefore in the same roll-up row.
  const std::int64_t day = cutoff_ - 5 * 86400 + 3600;
  int notified = 0;
  set_usage_log_notifier([&] { ++notified; });
  insert_log(db_, {.id = "a", .created_at = day, .cost = "0.1", .latency = 100});
  // Differs from the first row in its request model ('' instead of NULL) and in its status: 500
  // counts as a request but not as a success.
  insert_log(db_, {.id = "b",
                   .created_at = day + 60,
                   .request_model = "",
                   .cost = "0.2",
                   .latency = 200,
                   .status = 500});
  insert_log(db_, {.id = "recent", .created_at = cutoff_ + 10});
  {
    LogCapture logs;
    EXPECT_EQ(rollup_and_prune(db_, 30).value(), 2);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("Rolled up and pruned 2 proxy_request_logs (retain=30d)"),
              std::string::npos);
  }
  // One notification for the run, not one for each pruned row.
  EXPECT_EQ(notified, 1);
  // NULL and '' request models share one row; 0.1 + 0.2 is exactly 0.3.
  EXPECT_EQ(rollup("request_model || '|' || request_count || '|' || success_count || '|' || "
                   "total_cost_usd || '|' || avg_latency_ms"),
            "|2|1|0.300000|150");

  // Merges into the stored row. The average is weighted by request count: (150 * 2 + 400 * 1) / 3
  // = 233.33, kept as the integer 233. The cost becomes 0.300000 + 0.000001, and the tokens are 3
  // * 10 and 3 * 5.
  insert_log(db_, {.id = "c", .created_at = day + 120, .cost = "0.000001", .latency = 400});
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 1);
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM usage_daily_rollups"), 1);
  EXPECT_EQ(rollup("request_count || '|' || input_tokens || '|' || output_tokens || '|' || "
                   "total_cost_usd || '|' || avg_latency_ms || '|' || typeof(avg_latency_ms)"),
            "3|30|15|0.300001|233|integer");
  EXPECT_EQ(text_of(db_, "SELECT group_concat(request_id) FROM proxy_request_logs"), "recent");
  const std::string date = rollup("date");
  EXPECT_EQ(date.size(), 10u);
  EXPECT_EQ(date[4], '-');
}

TEST_F(UsageRollup, OldRowsInOtherSemanticsAreNormalisedToFreshInput) {
  // A midnight in UTC, so the date formatted below equals the local date the roll-up derives from
  // created_at. If the two differed, the new row would not meet the stored one.
  const std::int64_t day = cutoff_ - 3 * 86400;
  std::time_t t = day;
  char buf[16];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  exec(db_,
       "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_count, "
       "input_tokens, cache_read_tokens, input_token_semantics, total_cost_usd, avg_latency_ms) "
       "VALUES (?1, 'codex', 'p1', 'gpt', 1, 100, 30, 0, '1.5', 10)",
       {std::string(buf)});
  insert_log(db_, {.id = "n",
                   .created_at = day,
                   .app = "codex",
                   .model = "gpt",
                   .input = 50,
                   .cache_read = 20,
                   .semantics = 0,
                   .cost = "0.25",
                   .latency = 30});
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 1);
  // With semantics 0 the codex input includes cached tokens, so both sides are reduced before
  // adding: (100 - 30) + (50 - 20) = 100 fresh and 30 + 20 = 50 cached, stored as semantics 2.
  // Cost is 1.5 + 0.25, latency (10 + 30) / 2.
  EXPECT_EQ(rollup("input_tokens || '|' || cache_read_tokens || '|' || input_token_semantics || "
                   "'|' || total_cost_usd || '|' || avg_latency_ms"),
            "100|50|2|1.750000|20");
}

TEST_F(UsageRollup, SessionDuplicatesOfProxyRowsAreDeletedButNotCounted) {
  const std::int64_t t0 = cutoff_ - 10 * 86400;
  insert_log(db_, {.id = "proxy", .created_at = t0, .app = "codex", .model = "gpt-5"});
  // 599 seconds after the proxy row with equal token counts, and the model matches once the
  // "openai/" prefix is disregarded, so this is the same request seen twice.
  insert_log(db_, {.id = "dup",
                   .created_at = t0 + 599,
                   .app = "codex",
                   .source = "codex_session",
                   .model = "openai/gpt-5"});
  insert_log(db_, {.id = "far",
                   .created_at = t0 + 601,
                   .app = "codex",
                   .source = "codex_session",
                   .model = "gpt-5"});
  insert_log(db_, {.id = "desk", .created_at = t0, .app = "claude-desktop", .model = "m"});
  insert_log(
      db_,
      {.id = "sess", .created_at = t0 + 5, .app = "claude", .source = "session_log", .model = "m"});
  // The return value counts deleted log rows, duplicates included, while the roll-ups hold only
  // three requests.
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 5);
  // codex: the proxy row and the row 601 s away; claude: nothing (duplicate of claude-desktop).
  auto requests = [&](std::string_view app) {
    // SUM over no rows is NULL, so COALESCE turns an app without a roll-up row into 0.
    return count(db_,
                 "SELECT COALESCE(SUM(request_count), 0) FROM usage_daily_rollups "
                 "WHERE app_type = ?1",
                 {app});
  };
  EXPECT_EQ(requests("codex"), 2);
  EXPECT_EQ(requests("claude"), 0);
  EXPECT_EQ(requests("claude-desktop"), 1);
}

TEST_F(UsageRollup, PrunedGeminiSessionRowsLeaveReceipts) {
  const std::int64_t t0 = cutoff_ - 2 * 86400;
  insert_log(db_, {.id = "g1", .created_at = t0, .app = "gemini", .source = "gemini_session"});
  insert_log(db_, {.id = "c1", .created_at = t0, .app = "codex", .source = "codex_session"});
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 2);
  EXPECT_EQ(text_of(db_,
                    "SELECT data_source || '|' || request_id || '|' || semantic_id || '|' || "
                    "has_entry_id FROM session_usage_dedup"),
            "gemini_session|g1|g1|1");
  // Two rows were pruned but one receipt exists: the codex session row leaves none.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM session_usage_dedup"), 1);
}

TEST_F(UsageRollup, FailedDeleteLeavesEverythingAsBefore) {
  const std::int64_t t0 = cutoff_ - 2 * 86400;
  insert_log(db_, {.id = "g1", .created_at = t0, .app = "gemini", .source = "gemini_session"});
  // RAISE(ABORT) undoes the failing DELETE but leaves an open transaction open, so the roll-up
  // rows and receipts written earlier vanish only if the caller rolls back.
  exec(db_,
       "CREATE TRIGGER no_prune BEFORE DELETE ON proxy_request_logs "
       "BEGIN SELECT RAISE(ABORT, 'prune refused'); END");
  auto r = rollup_and_prune(db_, 30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Pruning old logs failed: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("prune refused"), std::string::npos);
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM usage_daily_rollups"), 0);
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM session_usage_dedup"), 0);
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM proxy_request_logs"), 1);
  auto guard = db_.lock_conn();
  ASSERT_TRUE(guard);
  // Autocommit is on again only when no transaction was left open on the shared connection.
  EXPECT_TRUE((*guard)->is_autocommit());
}

TEST_F(UsageRollup, FailedBackfillIsLoggedAndPruningGoesOn) {
  set_rollup_cost_backfill(
      [](Connection&) -> Result<std::int64_t> { return fail(AppError::database("no prices")); });
  insert_log(db_, {.id = "a", .created_at = cutoff_ - 86400});
  LogCapture logs;
  EXPECT_EQ(rollup_and_prune(db_, 30).value(), 1);
  ASSERT_FALSE(logs.lines().empty());
  // The warning is the first record because the backfill runs before the roll-up and its summary.
  EXPECT_NE(logs.lines()[0].find("Pre-prune cost backfill failed, pruning anyway: "),
            std::string::npos);
}

TEST(RollupCutoff, StartOfTheDayAfterTheRetentionInLocalTime) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  {
    ScopedTz tz("UTC");
    // 2024-03-31 15:00 UTC, 30 days -> 2024-03-01; the cut-off is 2024-03-02 00:00.
    const system_clock::time_point now{seconds(1711897200)};
    EXPECT_EQ(rollup_cutoff(now, 30).value(), 1709337600);
    EXPECT_EQ(rollup_cutoff(now, 0).value(), 1711929600);  // tomorrow's midnight
  }
  {
    // Midnight of 2018-11-04 did not exist there (clocks went from 00:00 to 01:00).
    ScopedTz tz("America/Sao_Paulo");
    // Thirty days earlier is 02:00 UTC, still 23:00 on 3 November there. The next day begins at
    // its first existing instant, 01:00 local or 03:00 UTC, which is 3600 seconds later.
    const system_clock::time_point now{seconds(1541296800 + 30 * 86400)};
    EXPECT_EQ(rollup_cutoff(now, 30).value(), 1541300400);
  }
  // A retention too long to compute gives an error instead of a wrapped cut-off that could prune
  // the wrong rows.
  auto overflow = rollup_cutoff(system_clock::now(), std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text, "rollup cutoff overflow");
}

}  // namespace
}  // namespace tallowby::database::dao
