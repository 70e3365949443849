// The failover queue operations and the failover snapshot (cached through the watch connection,
// uncached on a handle without one).

#include "database/dao/failover.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "dao_provider_support.hpp"
#include "database/database.hpp"
#include "database/failover_snapshot.hpp"
#include "models/record_impl.hpp"

namespace tallowby::database {
namespace {

using dao::FailoverQueueItem;
using models::AppType;

// The defaults describe a queued, non-current Claude provider without a sort index, so a test
// names only the fields it varies. Designated initializers must follow the declaration order here,
// so moving a field can break the calls below.
struct QueueRow {
  std::string id;
  AppType app = AppType::Claude;
  std::optional<std::int64_t> sort_index = std::nullopt;
  bool queued = true;
  bool current = false;
  std::optional<std::string> notes = std::nullopt;
  // Valid JSON by default. The full-record test stores "{" instead to make one provider
  // unreadable.
  std::string settings = "{}";
};

// Writes the row with plain SQL, so a test can store values that the queue item cannot hold, such
// as a negative sort index. The name is derived from the id ("c" gives "name-c"). The connection
// guard lives only until the return, so the next call can lock the connection again.
Status insert(const Database& db, const QueueRow& r) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(
      "INSERT INTO providers (id, app_type, name, settings_config, sort_index, notes, "
      "in_failover_queue, is_current) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {r.id, models::app_type_id(r.app), "name-" + r.id, r.settings, r.sort_index, r.notes,
       r.queued, r.current}));
  return {};
}

// Runs one statement for test setup and releases the connection guard on return, as insert does.
Status exec(const Database& db, std::string_view sql, Params params = {}) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(sql, params));
  return {};
}

// Reduces a queue to its provider ids in queue order, so one comparison checks filtering and
// sorting together.
std::vector<std::string> ids(const std::vector<FailoverQueueItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.provider_id);
  }
  return out;
}

class FailoverQueue : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so db() is not reached with an empty
  // optional.
  void SetUp() override {
    auto db = Database::open_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
  }
  const Database& db() { return *db_; }
  std::optional<Database> db_;
};

// d and e share index 2 and e is inserted first, so only the tie-break by id puts d ahead. x (not
// queued) and y (another app) both have index 0 and would lead the list if either filter were
// lost.
TEST_F(FailoverQueue, ListsBySortIndexWithNoneLastThenById) {
  ASSERT_TRUE(insert(db(), {.id = "b", .sort_index = 3}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "a"}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "c", .sort_index = 1}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "e", .sort_index = 2}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "d", .sort_index = 2}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "x", .sort_index = 0, .queued = false}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "y", .app = AppType::Codex, .sort_index = 0}).has_value());

  auto queue = dao::get_failover_queue(db(), AppType::Claude);
  ASSERT_TRUE(queue.has_value()) << queue.error().display();
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"c", "d", "e", "b", "a"}));
  EXPECT_EQ((*queue)[0].sort_index, std::optional<std::uint64_t>(1));
  // Position 4 is "a", stored without an index: it stays absent in the item and is not turned into
  // a number.
  EXPECT_EQ((*queue)[4].sort_index, std::nullopt);
  EXPECT_EQ((*queue)[0].provider_name, "name-c");
}

// The item holds its sort index as an unsigned number, so -1 cannot be represented. The listing
// then returns a database error instead of a shorter queue, even though "ok" is readable.
TEST_F(FailoverQueue, AnUnreadableRowFailsTheWholeListing) {
  ASSERT_TRUE(insert(db(), {.id = "ok", .sort_index = 1}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "neg", .sort_index = -1}).has_value());
  auto queue = dao::get_failover_queue(db(), AppType::Claude);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().kind, ErrorKind::Database);
}

// The two optional fields serialize differently: an absent sort index is written as null, while
// absent notes leave their key out altogether.
TEST_F(FailoverQueue, ItemJsonShape) {
  const FailoverQueueItem bare{"p", "P", std::nullopt, std::nullopt};
  EXPECT_EQ(models::to_compact(bare), R"({"providerId":"p","providerName":"P","sortIndex":null})");
  const FailoverQueueItem full{"p", "P", 2, "n"};
  EXPECT_EQ(models::to_compact(full),
            R"({"providerId":"p","providerName":"P","sortIndex":2,"providerNotes":"n"})");
}

TEST_F(FailoverQueue, QueueAndRemove) {
  ASSERT_TRUE(insert(db(), {.id = "p", .queued = false}).has_value());
  ASSERT_TRUE(dao::set_failover_queued(db(), AppType::Claude, "p").has_value());
  // Queueing the same provider twice succeeds and still gives one entry.
  ASSERT_TRUE(dao::set_failover_queued(db(), AppType::Claude, "p").has_value());
  // An id without a provider row is not an error and adds nothing: the listing below holds only
  // "p".
  ASSERT_TRUE(dao::set_failover_queued(db(), AppType::Claude, "unknown").has_value());
  EXPECT_EQ(ids(dao::get_failover_queue(db(), AppType::Claude).value()),
            (std::vector<std::string>{"p"}));

  // Health rows live in their own table, so one is stored by hand to give the removal something to
  // clear.
  ASSERT_TRUE(exec(db(),
                   "INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES "
                   "('p', 'claude', 'now')")
                  .has_value());
  // Capture starts after the setup, because the expected log is compared as a complete list of
  // lines.
  testing::LogCapture logs;
  ASSERT_TRUE(dao::remove_from_failover_queue(db(), AppType::Claude, "p").has_value());
  EXPECT_TRUE(dao::get_failover_queue(db(), AppType::Claude).value().empty());
  auto guard = db().lock_conn();
  EXPECT_EQ((*guard)->query_i64("SELECT COUNT(*) FROM provider_health").value(), 0);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO tallowby_lib::database::dao::failover | "
                                      "已从故障转移队列移除供应商 p (claude), 并清除其健康状态"}));
}

// Clearing the health row and logging do not depend on the queued flag: "p" starts with queued =
// false, yet its health row goes and one line is logged.
TEST_F(FailoverQueue, RemovingAProviderThatWasNeverQueuedStillClearsItsHealth) {
  ASSERT_TRUE(insert(db(), {.id = "p", .queued = false}).has_value());
  ASSERT_TRUE(exec(db(),
                   "INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES "
                   "('p', 'claude', 'now')")
                  .has_value());
  testing::LogCapture logs;
  ASSERT_TRUE(dao::remove_from_failover_queue(db(), AppType::Claude, "p").has_value());
  auto guard = db().lock_conn();
  EXPECT_EQ((*guard)->query_i64("SELECT COUNT(*) FROM provider_health").value(), 0);
  EXPECT_EQ(logs.lines().size(), 1u);
}

// Unlike get_failover_queue, this list drops a provider it cannot read and goes on. "bad" has
// index 1, between c (0) and a (2), so the result also shows that the rows after a skipped one are
// still returned in order.
TEST_F(FailoverQueue, FullRecordListSkipsUnreadableProviders) {
  ASSERT_TRUE(insert(db(), {.id = "a", .sort_index = 2}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "bad", .sort_index = 1, .settings = "{"}).has_value());
  ASSERT_TRUE(insert(db(), {.id = "c", .sort_index = 0}).has_value());
  testing::LogCapture logs;
  // failover_queue_providers takes a connection, not the Database, so the caller has to hold the
  // guard for the whole call.
  auto guard = db().lock_conn();
  ASSERT_TRUE(guard.has_value());
  auto providers = dao::failover_queue_providers(**guard, AppType::Claude);
  ASSERT_TRUE(providers.has_value()) << providers.error().display();
  ASSERT_EQ(providers->size(), 2u);
  EXPECT_EQ((*providers)[0].id, "c");
  EXPECT_EQ((*providers)[1].id, "a");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("故障转移队列: 跳过读不出来的 bad: "), std::string::npos) << lines[0];
}

// ---- failover snapshot ------------------------------------------------------------------------

void fill(const Database& db) {
  // "cur" is current but not queued, so the current provider and the queue come from different
  // rows. "x" belongs to Codex and has index 0, so it would head the Claude queue if the app
  // filter failed. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE(insert(db, {.id = "cur", .queued = false, .current = true}).has_value());
  ASSERT_TRUE(insert(db, {.id = "q1", .sort_index = 1}).has_value());
  ASSERT_TRUE(insert(db, {.id = "q2", .sort_index = 2}).has_value());
  ASSERT_TRUE(
      insert(db, {.id = "x", .app = AppType::Codex, .sort_index = 0, .current = true}).has_value());
}

// Gives a readable placeholder when there is no current provider, so a comparison fails with a
// message instead of dereferencing an empty optional.
std::string current_id(const FailoverSnapshot& s) { return s.current ? s.current->id : "<none>"; }

// Uses a database file, unlike the in-memory tests further down. Members are destroyed in reverse
// order, so db_ goes before dir_ and the database does not outlive its directory object.
class SnapshotWithWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::init({.file = dir_.path() / "tallowby.db"});
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
    fill(*db_);
  }
  // route and setting are the first and second candidate ids for the current provider. With both
  // absent, the row marked is_current is used.
  Result<FailoverSnapshot> read(AppType app, std::optional<std::string> route = std::nullopt,
                                std::optional<std::string> setting = std::nullopt) {
    return read_failover_snapshot(*db_, app, route, setting);
  }
  // Counts the snapshots loaded because the cache could not answer. A cache hit leaves the number
  // as it was, which is how the tests tell the two apart.
  std::uint64_t reads() { return failover_snapshot_reads(*db_); }

  tallowby::testing::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(SnapshotWithWatch, RepeatedReadIsServedFromTheCache) {
  auto first = read(AppType::Claude);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(current_id(*first), "cur");
  EXPECT_EQ(ids(first->queue), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(reads(), 1u);

  auto second = read(AppType::Claude);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(current_id(*second), "cur");
  EXPECT_EQ(second->queue, first->queue);
}

// The removal commits through the same Database object, and the next read must still notice it:
// the counter goes from 1 to 2 and q1 is gone.
TEST_F(SnapshotWithWatch, ACommittedWriteMakesTheNextReadMiss) {
  ASSERT_TRUE(read(AppType::Claude).has_value());
  ASSERT_TRUE(dao::remove_from_failover_queue(*db_, AppType::Claude, "q1").has_value());
  auto after = read(AppType::Claude);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(ids(after->queue), (std::vector<std::string>{"q2"}));
}

TEST_F(SnapshotWithWatch, CandidateIdsAreKeysOfTheEntry) {
  // reads_after is cumulative over the whole table, since the cases share one database. Adding or
  // moving a case changes the numbers of those after it.
  struct Case {
    std::optional<std::string> route;
    std::optional<std::string> setting;
    std::string current;
    std::uint64_t reads_after;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "cur", 1},
      {std::nullopt, std::nullopt, "cur", 1},  // same inputs: hit
      {"q1", std::nullopt, "q1", 2},           // route id changed: miss
      {"q1", std::nullopt, "q1", 2},           // hit
      {"missing", "q2", "q2", 3},              // the second candidate when the first is absent
      {"missing", std::nullopt, "cur", 4},     // an absent id equals only an absent id
      {"missing", std::string(""), "cur", 5},  // empty text is not absent
  };
  for (const auto& c : cases) {
    auto snap = read(AppType::Claude, c.route, c.setting);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(current_id(*snap), c.current);
    EXPECT_EQ(reads(), c.reads_after);
  }
}

// Four reads give three loads: Claude, Codex and Gemini once each. The second Claude read is a
// hit, so loading Codex did not push out its entry. Gemini has no providers and yields an empty
// snapshot, not an error.
TEST_F(SnapshotWithWatch, EachAppKeepsItsOwnEntry) {
  ASSERT_TRUE(read(AppType::Claude).has_value());
  auto codex = read(AppType::Codex);
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(current_id(*codex), "x");
  EXPECT_EQ(ids(codex->queue), (std::vector<std::string>{"x"}));
  auto claude = read(AppType::Claude);
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(current_id(*claude), "cur");
  auto gemini = read(AppType::Gemini);
  ASSERT_TRUE(gemini.has_value());
  EXPECT_FALSE(gemini->current.has_value());
  EXPECT_TRUE(gemini->queue.empty());
  EXPECT_EQ(reads(), 3u);
}

TEST(SnapshotWithoutWatch, ReadsTheMainConnectionEveryTime) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  fill(*db);
  for (int i = 0; i < 2; ++i) {
    auto snap = read_failover_snapshot(*db, AppType::Claude, std::nullopt, std::nullopt);
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    EXPECT_EQ(current_id(*snap), "cur");
    EXPECT_EQ(ids(snap->queue), (std::vector<std::string>{"q1", "q2"}));
  }
  // The counter covers only reads through the watch connection, so it stays 0 although two
  // snapshots were read.
  EXPECT_EQ(failover_snapshot_reads(*db), 0u);
  auto guard = db->lock_conn();
  // SQLite reports autocommit only outside a transaction, so this shows that the snapshot read
  // left none open on the main connection.
  EXPECT_TRUE((*guard)->is_autocommit());
}

TEST(SnapshotWithoutWatch, AnErrorRollsBackAndIsReturned) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  fill(*db);
  // -5 does not fit the unsigned sort index, so the queue part of the snapshot fails after the
  // database has been filled normally.
  ASSERT_TRUE(exec(*db, "UPDATE providers SET sort_index = -5 WHERE id = 'q2'").has_value());
  auto snap = read_failover_snapshot(*db, AppType::Claude, std::nullopt, std::nullopt);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().kind, ErrorKind::Database);
  auto guard = db->lock_conn();
  // The failed read must also end its transaction. One left open would take in later statements on
  // this shared connection.
  EXPECT_TRUE((*guard)->is_autocommit());
}

}  // namespace
}  // namespace tallowby::database
