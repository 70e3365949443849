// The usage writer against a real database file: slices committed while checkpoints copy the
// log and snapshot readers read leave a sound file with every row; a file damaged under the
// running writer is reported at once, its refused rows wait in the spool, and after a restore
// each of them is in the log exactly once.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/backup.hpp"
#include "database/damaged_file.hpp"
#include "database/database.hpp"
#include "eventually.hpp"
#include "proxy/usage/logger.hpp"
#include "proxy/usage/request_log_spool.hpp"

namespace tallowby::proxy::usage {
namespace {

namespace fs = std::filesystem;

UsageJob row(std::string id) {
  UsageJob j;
  j.app_type = "claude";
  j.model = "zz-test-model";
  j.pricing_request_model = "zz-test-model";
  j.request_model = "zz-test-model";
  j.request_id = std::move(id);
  j.provider_id = "p1";
  j.usage.input_tokens = 100;
  j.usage.output_tokens = 10;
  j.status_code = 200;
  return j;
}

// The problems a check pragma finds, each followed by ';' ("ok;" for none).
std::string check(database::Connection& conn, std::string_view pragma) {
  auto rows = conn.query_map(pragma, {}, [](const database::Row& r) { return r.get_text(0); });
  if (!rows) {
    return rows.error().display();
  }
  std::string out;
  for (const auto& r : *rows) {
    out += r + ";";
  }
  return out;
}

std::string quick_check(database::Connection& conn) { return check(conn, "PRAGMA quick_check(3)"); }

std::string integrity(const fs::path& file) {
  auto conn = database::Connection::open(file, {.read_only = true});
  if (!conn) {
    return conn.error().display();
  }
  return check(*conn, "PRAGMA integrity_check");
}

// How many rows each request id has in the log.
std::map<std::string, std::int64_t> ids_in_log(const database::Database& db) {
  std::map<std::string, std::int64_t> out;
  auto guard = db.lock_conn();
  EXPECT_TRUE(guard);
  auto stmt = (*guard)->prepare("SELECT request_id, count(*) FROM proxy_request_logs GROUP BY 1");
  EXPECT_TRUE(stmt);
  (void)stmt->for_each([&](const database::Row& r) { out[std::string(r.text(0))] = r.int64(1); });
  return out;
}

// Threads that run until the test's end, stopped and joined however the test leaves.
struct Background {
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards threads and faults
  std::vector<std::thread> threads;
  std::vector<std::string> faults;
  void fault(std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  }
  void join() {
    stop = true;
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mu);
        running.swap(threads);
      }
      if (running.empty()) {
        return;
      }
      for (auto& t : running) {
        t.join();
      }
    }
  }
  ~Background() { join(); }
  // Runs each drain on a thread of its own, as the blocking pool does.
  UsageWriter::Post post() {
    return [this](std::function<void()> drain) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(drain));
    };
  }
};

TEST(UsageWriterOnAFile, SlicesUnderCheckpointsAndReadersLeaveASoundFileWithEveryRow) {
  tallowby::testing::TempDir dir;
  const fs::path file = dir.path() / "tallowby.db";
  auto db = database::Database::init({.file = file});
  ASSERT_TRUE(db) << db.error().display();

  std::atomic<int> checkpoints{0};
  std::atomic<int> snapshots{0};
  Background background;
  // A checkpointer of its own besides the handle's, copying the log as fast as it can.
  background.threads.emplace_back([&] {
    auto conn = database::Connection::open(file, {.create = false, .busy_timeout_ms = 5000});
    if (!conn) {
      background.fault(conn.error().display());
      return;
    }
    while (!background.stop) {
      if (auto st = conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); !st) {
        background.fault("checkpoint: " + st.error().display());
      }
      ++checkpoints;
    }
  });
  // A snapshot reader: within one read transaction the log's count and its derived buckets
  // agree, the count never goes back, and now and then the whole snapshot's b-trees are sound.
  background.threads.emplace_back([&] {
    auto conn = database::Connection::open(file, {.read_only = true, .busy_timeout_ms = 5000});
    if (!conn) {
      background.fault(conn.error().display());
      return;
    }
    std::int64_t last = 0;
    while (!background.stop) {
      auto tx = database::Transaction::begin(*conn);
      auto rows = conn->query_i64("SELECT count(*) FROM proxy_request_logs");
      auto counted =
          conn->query_i64("SELECT COALESCE(sum(request_count), 0) FROM usage_log_buckets");
      if (!tx || !rows || !counted) {
        background.fault("snapshot read failed");
        continue;
      }
      if (*rows < last || *rows != *counted) {
        background.fault(
            fmt::format("snapshot: {} rows, {} counted, {} before", *rows, *counted, last));
      }
      last = *rows;
      if (++snapshots % 16 == 0) {
        if (std::string checked = quick_check(*conn); checked != "ok;") {
          background.fault("snapshot: " + checked);
        }
      }
    }
  });

  auto snapshot = database::Connection::open(file, {.read_only = true, .busy_timeout_ms = 5000});
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // Slices of every size from 1 to kLargestSlice rows, one transaction each: their log frames
  // span every count the checkpoints may meet.
  constexpr int kLargestSlice = 200;
  std::size_t submitted = 0;
  {
    std::vector<std::function<void()>> posted;
    UsageWriter writer(
        *db, [&](std::function<void()> drain) { posted.push_back(std::move(drain)); },
        std::chrono::milliseconds(0));
    for (int size = 1; size <= kLargestSlice; ++size) {
      for (int i = 0; i < size; ++i) {
        writer.submit(row(fmt::format("stress-{}-{}", size, i)));
        ++submitted;
      }
      for (auto& drain : posted) {
        drain();
      }
      posted.clear();
      // A checkpoint that began after the commit has copied it; a snapshot taken now reads
      // the copied pages from the database file.
      const int before = checkpoints.load();
      ASSERT_TRUE(tallowby::testing::eventually([&] { return checkpoints.load() >= before + 2; }));
      if (std::string checked = quick_check(*snapshot); checked != "ok;") {
        ADD_FAILURE() << "after a slice of " << size << " rows: " << checked;
        break;
      }
    }
    ASSERT_TRUE(writer.flush(std::chrono::milliseconds(0)));
  }
  ASSERT_TRUE(tallowby::testing::eventually([&] { return snapshots.load() > 0; }));
  background.join();
  EXPECT_TRUE(background.faults.empty()) << ::testing::PrintToString(background.faults);
  EXPECT_EQ(integrity(file), "ok;");
  const auto ids = ids_in_log(*db);
  EXPECT_EQ(ids.size(), submitted);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& p) { return p.second == 1; }));
  EXPECT_FALSE(fs::exists(request_log_spool_path(*db)));
}

TEST(UsageWriterOnAFile, ADamagedFileIsReportedItsRowsSpooledAndReplayedOnceAfterARestore) {
  tallowby::testing::TempDir dir;
  const fs::path file = dir.path() / "tallowby.db";
  std::mutex reports_mu;
  std::vector<database::DamageReport> reports;
  database::DatabaseHooks hooks;
  hooks.on_damage_found = [&](const database::DamageReport& r) {
    std::lock_guard lock(reports_mu);
    reports.push_back(r);
  };
  auto db = database::Database::init({.file = file, .hooks = hooks});
  ASSERT_TRUE(db) << db.error().display();
  const fs::path spool = request_log_spool_path(*db);
  ASSERT_EQ(spool, dir.path() / "request-log-spool.jsonl");

  Background drains;
  auto writer = std::make_unique<UsageWriter>(*db, drains.post(), std::chrono::milliseconds(0));
  auto submit = [&](std::string_view prefix, int n) {
    for (int i = 0; i < n; ++i) {
      writer->submit(row(std::string(prefix) + std::to_string(i)));
    }
    ASSERT_TRUE(writer->flush(tallowby::testing::kWaitLimit));
  };
  submit("before-", 20);
  auto backup = database::create_backup(*db);
  ASSERT_TRUE(backup && backup->has_value());
  {
    // Every page in the main file, out of the connection's cache, then the log's table damaged
    // under the running writer.
    auto paused = db->pause_checkpoints();
    auto guard = db->lock_conn();
    ASSERT_TRUE((*guard)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    (*guard)->release_cache();
    tallowby::testing::damage_root_page(file, "proxy_request_logs");
  }

  submit("refused-", 30);
  submit("refused-later-", 5);
  {
    std::lock_guard lock(reports_mu);
    ASSERT_EQ(reports.size(), 1u);  // the first damage only, at once
    EXPECT_EQ(reports[0].connection, "main");
    EXPECT_EQ(reports[0].file, file.string());
    EXPECT_NE(reports[0].statement.find("proxy_request_logs"), std::string::npos)
        << reports[0].statement;
    EXPECT_NE(reports[0].error.find("malformed"), std::string::npos) << reports[0].error;
  }
  ASSERT_TRUE(fs::exists(spool));
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto spooled = read_request_log_spool(spool);
  ASSERT_TRUE(spooled);
  EXPECT_EQ(spooled->entries.size(), 35u);
  EXPECT_EQ(spooled->unreadable, 0u);

  // Until the file is restored nothing is replayed, and nothing is lost.
  auto early = replay_request_log_spool(*db);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->written, 0u);
  EXPECT_EQ(early->kept, 35u);

  auto restored = database::restore_backup(*db, (**backup).filename().string());
  ASSERT_TRUE(restored) << restored.error().display();
  auto replayed = replay_request_log_spool(*db);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->written, 35u);
  EXPECT_EQ(replayed->kept, 0u);
  EXPECT_FALSE(fs::exists(spool));
  // A second replay, or the writer's next slice, writes none of them again.
  submit("after-", 3);
  writer.reset();
  drains.join();

  const auto ids = ids_in_log(*db);
  std::size_t refused = 0;
  for (const auto& [id, n] : ids) {
    EXPECT_EQ(n, 1) << id;
    refused += id.starts_with("refused-") ? 1 : 0;
  }
  EXPECT_EQ(refused, 35u);
  EXPECT_EQ(ids.count("before-19"), 1u);
  EXPECT_EQ(ids.count("after-2"), 1u);
  EXPECT_EQ(ids.size(), 20u + 35u + 3u);
  EXPECT_EQ(integrity(file), "ok;");
}

// A slice whose transaction rolls back is written once more, then spooled; once slices commit
// again the spool goes into the log, each row once.
TEST(UsageWriterOnAFile, ASliceThatRollsBackTwiceIsSpooledAndLandsWhenSlicesCommitAgain) {
  tallowby::testing::TempDir dir;
  auto db = database::Database::init({.file = dir.path() / "tallowby.db"});
  ASSERT_TRUE(db) << db.error().display();
  std::vector<std::function<void()>> posted;
  UsageWriter writer(
      *db, [&](std::function<void()> drain) { posted.push_back(std::move(drain)); },
      std::chrono::milliseconds(0));
  auto slice = [&](std::string_view prefix, std::string_view provider, int n) {
    for (int i = 0; i < n; ++i) {
      UsageJob j = row(std::string(prefix) + std::to_string(i));
      j.provider_id = std::string(provider);
      writer.submit(std::move(j));
    }
    for (auto& drain : posted) {
      drain();
    }
    posted.clear();
  };
  // The derived buckets are written when the slice ends: refusing them rolls the slice back.
  ASSERT_TRUE((*db->lock_conn())
                  ->execute_batch("CREATE TEMP TRIGGER fail_bucket BEFORE INSERT ON "
                                  "main.usage_log_buckets WHEN NEW.provider_id = 'fail-me' BEGIN "
                                  "SELECT RAISE(ABORT, 'refused'); END;"));
  slice("rolled-back-", "fail-me", 7);
  auto spooled = read_request_log_spool(request_log_spool_path(*db));
  ASSERT_TRUE(spooled);
  EXPECT_EQ(spooled->entries.size(), 7u);
  EXPECT_TRUE(ids_in_log(*db).empty());

  ASSERT_TRUE((*db->lock_conn())->execute_batch("DROP TRIGGER temp.fail_bucket;"));
  slice("next-", "p1", 2);
  const auto ids = ids_in_log(*db);
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.count("rolled-back-6"), 1u);
  EXPECT_FALSE(fs::exists(request_log_spool_path(*db)));
  slice("last-", "p1", 1);
  EXPECT_EQ(ids_in_log(*db).size(), 10u);
}

// A spooled row reads back as it was written, a line cut by a crash is only counted, and past
// its bound the spool keeps no more rows and counts those it dropped.
TEST(RequestLogSpool, RowsRoundTripCutLinesAreCountedAndTheBoundDropsWithACount) {
  tallowby::testing::TempDir dir;
  const fs::path spool = dir.path() / "request-log-spool.jsonl";
  RequestLogEntry full;
  full.request_id = "session:m1";
  full.provider_id = "p1";
  full.app_type = "codex";
  full.model = "m";
  full.request_model = "rm";
  full.pricing_model = "pm";
  full.cost_multiplier = "1.5";
  full.usage = {.model = "um",
                .message_id = "m1",
                .input_tokens = 1000,
                .output_tokens = 20,
                .cache_read_tokens = 800,
                .cache_creation_tokens = 7,
                .cache_creation_1h_tokens = 3};
  full.error_message = "Response body ended early: partial message";
  full.session_id = "s";
  full.latency_ms = 1234;
  full.first_token_ms = 56;
  full.cost = CostBreakdown{*core::Decimal::parse("0.0006"), *core::Decimal::parse("0.0003"),
                            *core::Decimal::parse("0.00024"), *core::Decimal::parse("0"),
                            *core::Decimal::parse("0.001755")};
  full.status_code = 502;
  full.is_streaming = true;
  full.created_at = 1767225600;
  RequestLogEntry bare;
  bare.request_id = "uuid-1";
  bare.cost_multiplier = "1.0";
  bare.created_at = 1767225601;
  {
    std::lock_guard lock(request_log_spool_lock());
    const std::vector<RequestLogEntry> rows{full, bare};
    const SpoolAppend kept = append_to_request_log_spool(spool, rows);
    EXPECT_EQ(kept.kept, 2u);
    EXPECT_EQ(kept.dropped, 0u);
  }
  {
    std::ofstream cut(spool, std::ios::app);
    cut << "{\"request_id\":\"half";  // no newline: the write a crash cut short
  }
  {
    std::lock_guard lock(request_log_spool_lock());
    EXPECT_EQ(append_to_request_log_spool(spool, std::span(&bare, 1)).kept, 1u);
  }
  auto read = read_request_log_spool(spool);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(spool_line(read->entries[2]), spool_line(bare));
  EXPECT_EQ(read->unreadable, 1u);
  EXPECT_EQ(spool_line(read->entries[0]), spool_line(full));
  EXPECT_EQ(spool_line(read->entries[1]), spool_line(bare));
  EXPECT_EQ(read->entries[0].usage, full.usage);
  EXPECT_EQ(read->entries[0].cost->total_cost.to_string(), "0.001755");
  EXPECT_FALSE(read->entries[1].cost.has_value());
  EXPECT_FALSE(read->entries[1].first_token_ms.has_value());

  // A spool at its bound (a sparse file here) takes no more rows.
  fs::resize_file(spool, kRequestLogSpoolLimitBytes - 10);
  const std::uint64_t dropped_before = request_log_spool_dropped();
  {
    std::lock_guard lock(request_log_spool_lock());
    const SpoolAppend kept = append_to_request_log_spool(spool, std::span(&bare, 1));
    EXPECT_EQ(kept.kept, 0u);
    EXPECT_EQ(kept.dropped, 1u);
  }
  EXPECT_EQ(fs::file_size(spool), kRequestLogSpoolLimitBytes - 10);
  EXPECT_EQ(request_log_spool_dropped(), dropped_before + 1);
}

// The spool holds requests' ids and error texts: a spool that others could read (copied in with
// a wider mode, or left by an older version) is narrowed when it is next appended to.
TEST(RequestLogSpool, AnExistingSpoolWithAWiderModeIsNarrowedWhenAppended) {
  tallowby::testing::TempDir dir;
  const fs::path spool = dir.path() / "request-log-spool.jsonl";
  for (const fs::perms wide : {fs::perms(0644), fs::perms(0666), fs::perms(0640)}) {
    std::ofstream(spool, std::ios::trunc) << "";
    fs::permissions(spool, wide);
    RequestLogEntry row;
    row.request_id = "uuid-1";
    row.cost_multiplier = "1.0";
    {
      std::lock_guard lock(request_log_spool_lock());
      EXPECT_EQ(append_to_request_log_spool(spool, std::span(&row, 1)).kept, 1u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << static_cast<unsigned>(wide);
    auto read = read_request_log_spool(spool);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->entries.size(), 1u);
  }
}

}  // namespace
}  // namespace tallowby::proxy::usage
