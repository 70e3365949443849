// The importers' file pipeline (files prepared on workers, written in list order, a few at a
// time) and the Codex writer's in-memory duplicate checks, held against the SQL checks they
// stand in for.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_pipeline.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/codex/stored_rows.hpp"
#include "services/usage/session_import/rows.hpp"
#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

using core::FilePipelineOptions;
using core::run_file_pipeline;

struct Prepared {
  std::size_t index = 0;
  std::size_t rows = 0;
  bool fault = false;
};

TEST(FilePipeline, WritesEveryItemOnceInListOrderInBoundedBatches) {
  struct Shape {
    std::size_t count, workers, window, batch;
  };
  for (const Shape& shape : {Shape{0, 4, 4, 10}, Shape{1, 4, 4, 10}, Shape{200, 8, 3, 5},
                             Shape{200, 1, 1, 1}, Shape{500, 16, 64, 1000}}) {
    std::atomic<int> prepared{0};
    std::vector<std::size_t> order;
    std::size_t batches = 0;
    bool over = false;
    run_file_pipeline<Prepared>(
        shape.count,
        {.workers = shape.workers,
         .window = shape.window,
         .batch_weight = shape.batch,
         .linger = std::chrono::milliseconds(1)},
        [&](std::size_t i) {
          ++prepared;
          if (i == 7) {
            throw std::runtime_error("a fault in one file");
          }
          // Uneven work, so later files are often ready first.
          volatile std::size_t spin = 0;
          for (std::size_t k = 0; k < (i % 5) * 20000; ++k) {
            spin = spin + k;
          }
          return Prepared{i, i % 3, false};
        },
        [](std::size_t i) { return Prepared{i, 0, true}; },
        [](const Prepared& p) { return p.rows; },
        [&](std::size_t first, std::vector<Prepared>& batch) {
          ++batches;
          std::size_t weight = 0;
          for (std::size_t k = 0; k < batch.size(); ++k) {
            EXPECT_EQ(batch[k].index, first + k);
            EXPECT_EQ(batch[k].fault, batch[k].index == 7);
            order.push_back(batch[k].index);
            weight += std::max<std::size_t>(1, batch[k].rows);
          }
          // A batch stops once it reached the weight; the item that reached it is its last.
          const std::size_t last = std::max<std::size_t>(1, batch.back().rows);
          over = over || weight - last >= shape.batch;
        });
    std::vector<std::size_t> expected(shape.count);
    for (std::size_t i = 0; i < shape.count; ++i) {
      expected[i] = i;
    }
    EXPECT_EQ(order, expected) << shape.count;
    EXPECT_EQ(prepared.load(), static_cast<int>(shape.count));
    EXPECT_FALSE(over) << shape.count;
    if (shape.batch == 1) {
      EXPECT_EQ(batches, shape.count);
    }
  }
}

class StoredRowsTest : public testing::ImporterFixture {
 protected:
  void stored(const std::string& id, const std::string& app, const std::string& source,
              const std::string& model, int in, int out, int cache_read, std::int64_t at) {
    exec(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, cache_read_tokens, latency_ms, status_code, created_at, data_source) "
        "VALUES (?1, 'p', ?2, ?3, ?4, ?5, ?6, 0, 200, ?7, ?8)",
        {id, app, model, in, out, cache_read, at, source});
  }
  static ImportedUsageKey key(const std::string& model, std::uint32_t in, std::uint32_t out,
                              std::uint32_t cache_read, std::int64_t at) {
    return {"codex", "codex_session", model, at, in, out, cache_read, 0};
  }
  // The set's answers equal the SQL checks' for every probe.
  void expect_same_answers(codex::CodexStoredRows& rows, const char* when) {
    auto guard = *db_->lock_conn();
    struct Probe {
      std::string id;
      ImportedUsageKey key;
    };
    const Probe probes[] = {
        {"codex_session:thread-v1:t2:1", key("gpt-5", 100, 10, 5, 10'000)},    // same, 0 s
        {"codex_session:thread-v1:t2:2", key("GPT-5", 100, 10, 5, 10'600)},    // 600 s, case
        {"codex_session:thread-v1:t2:3", key("gpt-5", 100, 10, 5, 10'601)},    // 601 s
        {"codex_session:thread-v1:t2:4", key("gpt-5", 100, 10, 5, 9'400)},     // -600 s
        {"codex_session:thread-v1:t1:1", key("gpt-5", 100, 10, 5, 10'000)},    // its own id
        {"codex_session:thread-v1:t2:5", key("gpt-5", 100, 11, 5, 10'000)},    // other counts
        {"codex_session:thread-v1:t2:6", key("gpt-5-mini", 100, 10, 5, 10'000)},  // model
        {"codex_session:thread-v1:t2:7", key("o3", 7, 7, 7, 20'000)},          // proxy row only
        {"codex_session:thread-v1:t2:8", key("gpt-5", 1, 2, 3, 30'000)},       // added later
        {"codex_session:thread-v1:t2:9", key("mödel", 4, 4, 4, 40'000)},       // not ASCII
        {"proxy-req-1", key("o3", 7, 7, 7, 20'000)},                           // not a Codex id
    };
    for (const Probe& p : probes) {
      const auto want_dup = find_suspected_codex_duplicate(*guard, p.id, p.key);
      const auto got_dup = rows.suspected_duplicate(*guard, p.id, p.key);
      ASSERT_TRUE(want_dup && got_dup);
      EXPECT_EQ(*got_dup, *want_dup) << when << ": " << p.id;
      for (const std::string& id : {p.id, std::string("codex_session:thread-v1:t1:1"),
                                    std::string("codex_session:thread-v1:t3:1")}) {
        const auto want_id = request_log_exists(*guard, id);
        const auto got_id = rows.request_id_stored(*guard, id);
        ASSERT_TRUE(want_id && got_id);
        EXPECT_EQ(*got_id, *want_id) << when << ": " << id;
      }
    }
  }
};

TEST_F(StoredRowsTest, AnswersAsTheQueriesThroughInsertsSavepointsAndRollbacks) {
  stored("codex_session:thread-v1:t1:1", "codex", "codex_session", "gpt-5", 100, 10, 5, 10'000);
  stored("proxy-req-1", "codex", "proxy", "o3", 7, 7, 7, 20'000);
  stored("codex_session:thread-v1:t9:1", "codex", "codex_session", "MÖDEL", 4, 4, 4, 40'000);
  codex::CodexStoredRows rows(0);  // the sets from the first check on
  expect_same_answers(rows, "loaded");

  // A row the writer adds in a file's savepoint, then the savepoint rolled back.
  auto insert = [&](const std::string& id, const ImportedUsageKey& k) {
    stored(id, k.app_type, k.data_source, k.model, static_cast<int>(k.input_tokens),
           static_cast<int>(k.output_tokens), static_cast<int>(k.cache_read_tokens),
           k.created_at);
    rows.add(id, k);
  };
  exec_batch("BEGIN; SAVEPOINT codex_file;");
  rows.begin_file();
  insert("codex_session:thread-v1:t3:1", key("gpt-5", 1, 2, 3, 30'000));
  expect_same_answers(rows, "added");
  exec_batch("ROLLBACK TO codex_file; RELEASE codex_file;");
  rows.forget_file();
  expect_same_answers(rows, "file rolled back");

  // Kept by the commit; then a transaction whose commit failed.
  exec_batch("SAVEPOINT codex_file;");
  rows.begin_file();
  insert("codex_session:thread-v1:t3:1", key("gpt-5", 1, 2, 3, 30'000));
  exec_batch("RELEASE codex_file; COMMIT;");
  rows.commit();
  expect_same_answers(rows, "committed");
  exec_batch("BEGIN;");
  rows.begin_file();
  insert("codex_session:thread-v1:t4:1", key("gpt-5", 100, 10, 5, 10'300));
  exec_batch("ROLLBACK;");
  rows.forget_uncommitted();
  expect_same_answers(rows, "transaction rolled back");

  // A run that starts with the queries reads the sets at a file's start after enough checks.
  codex::CodexStoredRows late(5);
  expect_same_answers(late, "asked by query");
  late.begin_file();
  expect_same_answers(late, "read after some checks");
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
