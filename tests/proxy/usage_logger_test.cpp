/*
 * Checks how token usage is priced and logged, both by a direct write and through a queueing
 * writer. The writer passes its drain to a post function; the tests store that drain and run it
 * when they choose, so the state of the queue is known at each step. Several tests write the same
 * jobs directly to a second database and compare the tables as text, making the direct write the
 * yardstick. Others check that the derived usage tables, which are kept up to date row by row,
 * match a rebuild from the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "database/usage_aggregates.hpp"
#include "eventually.hpp"
#include "proxy/usage/logger.hpp"

namespace tallowby::proxy::usage {
namespace {

// The rows `sql` reads, each column as text ("<null>" for NULL) followed by '|'.
std::vector<std::string> table_lines(database::Database& db, std::string_view sql) {
  std::vector<std::string> out;
  auto guard = *db.lock_conn();
  auto stmt = *guard->prepare(sql);
  (void)stmt.for_each([&](const database::Row& r) {
    std::string line;
    for (int c = 0; c < r.column_count(); ++c) {
      // NULL gets its own marker so that it differs from empty text. The text is copied because
      // SQLite keeps a column's text only until the next step.
      line += (r.is_null(c) ? std::string("<null>") : std::string(r.text(c))) + "|";
    }
    out.push_back(std::move(line));
  });
  return out;
}

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
core::Decimal d(std::string_view s) { return *core::Decimal::parse(s); }

// Prices are per million tokens. With cached input included, (1000 - 800) x 3 gives 0.0006 and 800
// cached reads x 0.3 add 0.00024, so the total is 0.00084. With it excluded, the full 1000 x 3
// gives 0.003 and the total 0.00324. For cache writes, the 40 one-hour tokens are part of the 100:
// 60 x 3.75 + 40 x 3.75 x 1.6 = 465, or 0.000465.
TEST(UsageCost, Rule) {
  const ModelPrice price{d("3"), d("15"), d("0.3"), d("3.75")};
  struct Case {
    const char* what;
    // Filled by position: after the two empty members come input, output, cache reads, cache
    // writes and the one-hour share of those writes.
    TokenUsage usage;
    bool includes_cache;
    const char* multiplier;
    const char *input, *cache_creation, *total;
  } cases[] = {
      {"semantics 1 subtracts cached input",
       {{}, {}, 1000, 0, 800, 0, 0},
       true,
       "1",
       "0.0006",
       "0",
       "0.00084"},
      {"semantics 2 bills all input",
       {{}, {}, 1000, 0, 800, 0, 0},
       false,
       "1",
       "0.003",
       "0",
       "0.00324"},
      {"one-hour writes cost 1.6x",
       {{}, {}, 0, 0, 0, 100, 40},
       false,
       "1",
       "0",
       "0.000465",
       "0.000465"},
      {"multiplier scales only the total",
       {{}, {}, 1000, 0, 0, 0, 0},
       false,
       "2",
       "0.003",
       "0",
       "0.006"},
  };
  for (const auto& c : cases) {
    auto cost = calculate_cost(c.usage, price, d(c.multiplier), c.includes_cache);
    ASSERT_TRUE(cost) << c.what;
    EXPECT_EQ(cost->input_cost, d(c.input)) << c.what;
    EXPECT_EQ(cost->cache_creation_cost, d(c.cache_creation)) << c.what;
    EXPECT_EQ(cost->total_cost, d(c.total)) << c.what;
  }
  // The tool name is matched exactly, so "Codex" falls under the rule that cached tokens are not
  // part of the input.
  EXPECT_TRUE(input_includes_cache_tokens("codex"));
  EXPECT_FALSE(input_includes_cache_tokens("Codex"));
}

// Gives each test a fresh in-memory database with one priced model, and counts the notices that
// the database sends after usage rows are recorded.
class RequestLogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    database::DatabaseHooks hooks;
    hooks.on_usage_log_recorded = [this] { ++notified_; };
    db_ = std::make_unique<database::Database>(*database::Database::open_in_memory(hooks));
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('zz-test-model', 't', '3', '15', '0.3', '3.75')"));
  }

  // Jobs differ only in their input count and share the id "req-1", so a test that wants separate
  // rows must set its own ids. The output costs 10 x 15 = 150 millionths before the multiplier.
  UsageJob job(std::uint32_t input) {
    UsageJob j;
    j.app_type = "claude";
    j.model = "zz-test-model";
    j.pricing_request_model = "zz-test-model";
    j.request_model = "zz-test-model";
    j.request_id = "req-1";
    j.provider_id = "p1";
    j.usage.input_tokens = input;
    j.usage.output_tokens = 10;
    j.status_code = 200;
    // The trailing zero is deliberate input: the stored multiplier is expected in its shortened
    // form, "1.5".
    j.cost_multiplier = d("1.50");
    return j;
  }

  struct Row {
    std::string id, total, multiplier;
    std::int64_t semantics;
  };
  // Sorted by id, so a test can index the result: "req-1" comes before "req-1:collision:..."
  // because a prefix sorts first.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto guard = *db_->lock_conn();
    auto stmt = *guard->prepare(
        "SELECT request_id, total_cost_usd, cost_multiplier, input_token_semantics FROM "
        "proxy_request_logs ORDER BY request_id");
    (void)stmt.for_each([&](const database::Row& r) {
      out.push_back(
          {std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2)), r.int64(3)});
    });
    return out;
  }

  std::unique_ptr<database::Database> db_;
  int notified_ = 0;
};

// Writing identical values under a known id succeeds without adding a row or a notice. Different
// values under that id are stored under a key of their own, so neither request is lost.
TEST_F(RequestLogWriter, SameRequestTwiceWritesOnceAndCollisionsGetTheirOwnKey) {
  auto first = record_usage_job(*db_, job(100));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(record_usage_job(*db_, job(100)));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(rows()[0].multiplier, "1.5");
  EXPECT_EQ(rows()[0].semantics, 2);
  EXPECT_EQ(*core::Decimal::parse(rows()[0].total), d("0.000675"));  // (300+150)/1e6 x 1.5

  ASSERT_TRUE(record_usage_job(*db_, job(200)));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].id.starts_with("req-1:collision:"));
  EXPECT_EQ(all[1].id.size(), std::string("req-1:collision:").size() + 64);
  // The colliding job is written again and still adds nothing, so its collision key must come from
  // the row's values and not from chance.
  ASSERT_TRUE(record_usage_job(*db_, job(200)));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(notified_, 2);
}

// A row imported from a session log gives way to the proxy's row of the same id in place, without
// a collision key.
TEST_F(RequestLogWriter, ProxyRowReplacesAnImportedSessionRow) {
  {
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, "
        "request_model, status_code, latency_ms, created_at, data_source) VALUES ('req-1', "
        "'_session', 'claude', 'x', 'x', 200, 0, 0, 'session_log')"));
  }
  ASSERT_TRUE(record_usage_job(*db_, job(100)));
  auto guard = *db_->lock_conn();
  auto stmt = *guard->prepare("SELECT provider_id, data_source FROM proxy_request_logs");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.row().text(0), "p1");
  EXPECT_EQ(stmt.row().text(1), "proxy");
  // No second row may follow, which shows that the imported one was replaced and not kept beside
  // the new one.
  EXPECT_FALSE(*stmt.step());
}

TEST_F(RequestLogWriter, UnpricedModelsAndFailedRequests) {
  UsageJob unpriced = job(100);
  // pricing_request_model still names the priced model, so a total of 0 shows that the price was
  // looked up by the model itself.
  unpriced.model = "no-such-model";
  unpriced.app_type = "codex";
  ASSERT_TRUE(record_usage_job(*db_, unpriced));
  FailedRequest failed{.request_id = "req-2",
                       .provider_id = "p1",
                       .app_type = "claude",
                       .model = "m",
                       .request_model = "m",
                       .status_code = 502,
                       .error_message = std::string(5000, 'e')};
  ASSERT_TRUE(log_failed_request(*db_, failed));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].total, "0");
  EXPECT_EQ(all[0].semantics, 1);
  // A failed request carries no multiplier of its own and is stored with the literal "1.0", unlike
  // the shortened form of a parsed one.
  EXPECT_EQ(all[1].multiplier, "1.0");
  auto guard = *db_->lock_conn();
  auto stmt = *guard->prepare(
      "SELECT length(error_message) FROM proxy_request_logs WHERE request_id='req-2'");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.row().int64(0), 4096);
}

TEST_F(RequestLogWriter, AMissingPriceIsReportedOncePerModelUntilThePricesChange) {
  std::vector<std::string> reports;
  std::mutex mu;
  // The capture refers to local variables and is taken off again before they go out of scope; the
  // tag filter keeps other log messages out of the list.
  log::set_capture([&](log::Level, std::string_view, std::string_view msg) {
    if (msg.find("[USG-002]") != std::string_view::npos) {
      std::lock_guard lock(mu);
      reports.emplace_back(msg);
    }
  });
  // An ASSERT inside this lambda leaves only the lambda, so the test goes on with its next record.
  const auto record = [&](std::string model, std::string id) {
    UsageJob j = job(100);
    j.model = std::move(model);
    j.request_id = std::move(id);
    ASSERT_TRUE(record_usage_job(*db_, j));
  };
  for (int i = 0; i < 5; ++i) {
    record("unpriced-a", "a" + std::to_string(i));
    record("unpriced-b", "b" + std::to_string(i));
    record("zz-test-model", "z" + std::to_string(i));
  }
  // Forgets which models were reported, so "unpriced-a" is reported once more; "unpriced-b" is not
  // recorded again and gets no second report.
  db_->caches().bump_for_table("model_pricing");  // what a change of the prices does
  record("unpriced-a", "a-after");
  record("unpriced-a", "a-after-2");
  log::set_capture({});
  // Three models in five rounds give 15 rows, and the two after the price change make 17.
  EXPECT_EQ(rows().size(), 17u);  // every request keeps its row
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "[USG-002] 模型定价未找到，成本将记录为 0: unpriced-a",
                         "[USG-002] 模型定价未找到，成本将记录为 0: unpriced-b",
                         "[USG-002] 模型定价未找到，成本将记录为 0: unpriced-a"}));
}

TEST_F(RequestLogWriter, BatchingWriterWritesEveryQueuedRowInOneDrain) {
  // The post is held back, so the rows pile up as they do while a drain is busy.
  std::vector<std::function<void()>> posted;
  // Storing the drain instead of running it keeps the queue filled until the test calls posted[0].
  auto writer = std::make_unique<UsageWriter>(
      *db_, [&](std::function<void()> job) { posted.push_back(std::move(job)); });
  for (int i = 0; i < 3; ++i) {
    UsageJob j = job(100 + i);
    j.request_id = "req-" + std::to_string(i);
    writer->submit(std::move(j));
  }
  writer->submit(job(100));  // "req-1" again with other token counts
  // Rows made when the drain comes to them, in their turn; one that gives none leaves no row.
  int made = 0;
  // submit_later queues a function that makes the row. It must not run at submission, which the
  // check of `made` before the drain confirms.
  writer->submit_later([&]() -> std::optional<UsageJob> {
    ++made;
    UsageJob j = job(50);
    j.request_id = "req-made";
    return j;
  });
  writer->submit_later([&]() -> std::optional<UsageJob> {
    ++made;
    return std::nullopt;
  });
  ASSERT_EQ(posted.size(), 1u);  // one drain for everything queued
  EXPECT_EQ(made, 0);
  // With no time to wait, flush only reports whether everything is written: false while rows are
  // queued, true after the drain.
  EXPECT_FALSE(writer->flush(std::chrono::milliseconds(0)));
  posted[0]();
  EXPECT_TRUE(writer->flush(std::chrono::milliseconds(0)));
  EXPECT_EQ(made, 2);
  auto all = rows();
  // The five are "req-0", "req-1", "req-2", the collision row of "req-1" and "req-made"; the
  // function that returned std::nullopt adds none.
  ASSERT_EQ(all.size(), 5u);  // the repeated id with other values got its collision key
  EXPECT_EQ(notified_, 1);    // one notice per batch

  // A writer whose drain never runs (its pool stopped) writes what is left when it closes, the
  // rows still to be made too.
  posted.clear();
  UsageJob late = job(7);
  late.request_id = "req-late";
  writer->submit(std::move(late));
  writer->submit_later([&]() -> std::optional<UsageJob> {
    UsageJob j = job(8);
    j.request_id = "req-late-made";
    return j;
  });
  // The earlier drain has finished, so new work has to post another one; if it did not, rows
  // submitted after a quiet spell would stay in the queue.
  ASSERT_EQ(posted.size(), 1u);
  // Destroying the writer writes both waiting rows, 5 + 2 = 7, so the database must outlive its
  // writer.
  writer.reset();
  EXPECT_EQ(rows().size(), 7u);
}

// A queued row lands exactly as a direct write would have written it, optional fields present
// or absent, and a queue longer than one transaction's slice lands whole with one notice.
TEST_F(RequestLogWriter, QueuedRowsLandAsWrittenDirectlyHoweverLongTheQueue) {
  // Sets the optional fields and a non-ASCII session id, while `bare` leaves them unset; together
  // they show that the queued write binds present and absent values as the direct one does.
  UsageJob full = job(1234);
  full.request_id = "req-full";
  full.request_model = "asked-model";
  full.first_token_ms = 321;
  full.latency_ms = 4567;
  full.status_code = 201;
  full.is_streaming = true;
  full.session_id = "sess-é";
  full.usage.cache_read_tokens = 11;
  full.usage.cache_creation_tokens = 22;
  full.usage.cache_creation_1h_tokens = 5;
  full.usage.message_id = "msg_1";
  full.cost_multiplier = d("0.125");
  UsageJob bare = job(9);
  bare.request_id = "";
  bare.app_type = "codex";

  // Opened without hooks, so the direct writes leave notified_ alone, and given the same price
  // row, without which its costs would be 0.
  auto direct_db = *database::Database::open_in_memory();
  {
    auto guard = *direct_db.lock_conn();
    ASSERT_TRUE(guard->execute(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('zz-test-model', 't', '3', '15', '0.3', '3.75')"));
  }
  ASSERT_TRUE(record_usage_job(direct_db, full));
  ASSERT_TRUE(record_usage_job(direct_db, bare));

  std::vector<std::function<void()>> posted;
  UsageWriter writer(*db_, [&](std::function<void()> job) { posted.push_back(std::move(job)); });
  writer.submit(full);
  writer.submit(bare);
  constexpr int kMore = 600;  // enough for the insert triggers to be dropped for the slice
  for (int i = 0; i < kMore; ++i) {
    UsageJob j = job(static_cast<std::uint32_t>(i));
    j.request_id = "req-more-" + std::to_string(i);
    writer.submit(std::move(j));
  }
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(notified_, 1);

  // Leaves out created_at, because the two databases are written at different moments and may see
  // different seconds.
  const std::string columns =
      "SELECT request_id, provider_id, app_type, model, request_model, pricing_model, "
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
      "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code, "
      "session_id, is_streaming, cost_multiplier FROM proxy_request_logs WHERE request_id "
      "IN ('req-full', '') ORDER BY request_id";
  auto dump = [&](database::Database& db) { return table_lines(db, columns); };
  const auto expected = dump(direct_db);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(dump(*db_), expected);
  // Two compared rows and the 600 others: the length of the queue loses none.
  EXPECT_EQ(rows().size(), 2u + kMore);
}

// One slice of several tools, one of them priced by the request's model: each row is priced
// and written as the direct write prices and writes it, texts and costs alike.
TEST_F(RequestLogWriter, ASliceOfToolsWithTheirOwnPricingSourceLandsAsWrittenDirectly) {
  auto direct_db = *database::Database::open_in_memory();
  for (database::Database* db : {db_.get(), &direct_db}) {
    auto guard = *db->lock_conn();
    ASSERT_TRUE(guard->execute(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('zz-test-model', 't', '3', '15', '0.3', '3.75'), ('zz-asked', 'a', '7', '21', "
        "'0.7', '8.75')"));
  }
  // Codex is set to price by the request's model on both databases; setting it on one alone would
  // make the costs differ for reasons unrelated to the queue.
  ASSERT_TRUE(database::dao::set_pricing_model_source(*db_, models::AppType::Codex, "request"));
  ASSERT_TRUE(
      database::dao::set_pricing_model_source(direct_db, models::AppType::Codex, "request"));
  std::vector<UsageJob> jobs;
  const char* tools[] = {"claude", "codex", "claude-desktop", "codex", "gemini", "no-such-tool"};
  // The cycles of six tools and four price models overlap: rows 1 and 9 are codex with a priced
  // request model, rows 3 and 7 codex with an unpriced one, so one slice holds both outcomes of
  // the codex setting.
  for (int i = 0; i < 12; ++i) {
    UsageJob j = job(1000 + static_cast<std::uint32_t>(i));
    j.request_id = "req-tool-" + std::to_string(i);
    j.app_type = tools[i % 6];
    j.pricing_request_model = i % 4 == 3 ? "zz-missing" : "zz-asked";
    j.request_model = "asked-" + std::to_string(i);
    // Session id and error text come and go on different cycles, so neighbouring rows need
    // different sets of NULL values.
    j.session_id =
        i % 2 == 0 ? std::optional<std::string>("sess-" + std::to_string(i)) : std::nullopt;
    j.error_message = i % 5 == 0 ? std::optional<std::string>("cut") : std::nullopt;
    j.usage.message_id = "msg-" + std::to_string(i);
    jobs.push_back(j);
    ASSERT_TRUE(record_usage_job(direct_db, j));
  }
  std::vector<std::function<void()>> posted;
  UsageWriter writer(
      *db_, [&](std::function<void()> drain) { posted.push_back(std::move(drain)); },
      std::chrono::milliseconds(0));
  for (UsageJob& j : jobs) {
    writer.submit(std::move(j));
  }
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  auto dump = [](database::Database& db) {
    // Ordering by rowid compares the order of writing as well as the values.
    return table_lines(
        db,
        "SELECT request_id, app_type, model, request_model, pricing_model, "
        "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
        "cache_creation_cost_usd, total_cost_usd, session_id, error_message, cost_multiplier "
        "FROM proxy_request_logs ORDER BY rowid");
  };
  const auto expected = dump(direct_db);
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(dump(*db_), expected);
  // Row 1 has model "zz-test-model" and request_model "asked-1", so "zz-asked" can only come from
  // the pricing_model column.
  EXPECT_NE(expected[1].find("|zz-asked|"), std::string::npos);  // codex: the request's model
  EXPECT_NE(expected[0].find("|zz-test-model|"), std::string::npos);
}

// Queued rows of every kind the writer must settle: an id already taken (the same row again, an
// imported session row, other values), an id twice in the queue, a refused row, in slices of
// one statement and of several. The log ends row for row (rowids included) as writing each
// row directly leaves it, and the derived tables as a rebuild would fill them.
enum class Queued {
  Fresh,
  // The same job is written to both databases beforehand, so the queued copy must add nothing.
  SameAsLogged,
  // An imported row already holds the id and must be replaced.
  UnderSessionRow,
  // The id is taken beforehand by a row with one more output token, so the queued job needs a
  // collision key.
  OtherValuesLogged,
  // Takes the id of the job before it but keeps its own values, so the collision arises inside the
  // queue.
  IdOfTheOneBefore,
  // A full copy of the job before it, to be dropped as a repeat although neither was in the log at
  // first.
  SameAsTheOneBefore,
  // A trigger aborts the insert, which undoes the whole statement that holds the row.
  Refused,
  // A trigger fails the insert but leaves in place what the statement had already written, so
  // writing those rows again must not duplicate them.
  FailsKeepingTheRowsBefore
};
struct QueueCase {
  const char* name;
  int rows;
  // Pairs of queue position and kind. Positions must be below `rows`, and the two kinds that copy
  // from the job before need a position of at least 1.
  std::vector<std::pair<int, Queued>> kinds;  // the rest are fresh
};
// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class UsageWriterRoads : public RequestLogWriter, public ::testing::WithParamInterface<QueueCase> {
 protected:
  // Every column but the time of writing, which is the clock's, and the storage class of each.
  static std::vector<std::string> log_of(database::Database& db) {
    // created_at must stay last, since the code below cuts it off by its place in the list; its
    // storage class is still compared.
    constexpr std::string_view kColumns =
        "rowid, request_id, provider_id, app_type, model, request_model, pricing_model, "
        "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
        "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, duration_ms, "
        "status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
        "data_source, created_at";
    std::string classes;
    // Takes one column name per turn and joins the typeof calls, so "rowid, request_id" becomes
    // typeof(rowid) || ',' || typeof(request_id). The last name has no comma after it, which
    // empties `rest` and ends the loop.
    for (std::string_view rest = kColumns; !rest.empty();) {
      const auto comma = rest.find(", ");
      classes +=
          fmt::format("{}typeof({})", classes.empty() ? "" : " || ',' || ", rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    const std::string_view written = kColumns.substr(0, kColumns.rfind(", created_at"));
    // The storage classes are read too because an integer and a text of the same digits would look
    // alike in the dump.
    return table_lines(
        db, fmt::format("SELECT {}, {} FROM proxy_request_logs ORDER BY rowid", written, classes));
  }
  // The derived tables (pending day additions folded in) equal what a rebuild leaves.
  static void expect_derived_as_rebuilt(database::Database& db) {
    {
      // Additions still pending are folded in first; otherwise the kept day table would lack them
      // while the rebuilt one counts them. The block releases the guard before derived_of locks
      // the connection itself.
      auto guard = *db.lock_conn();
      ASSERT_TRUE(database::fold_pending_day_tallies(*guard));
    }
    // Read before the rebuild, which overwrites the derived tables; afterwards the database holds
    // the rebuilt ones.
    const auto kept = derived_of(db);
    {
      auto guard = *db.lock_conn();
      ASSERT_TRUE(database::rebuild_usage_aggregates(*guard));
    }
    EXPECT_EQ(kept, derived_of(db));
  }
  static std::vector<std::string> derived_of(database::Database& db) {
    std::vector<std::string> out;
    // Entries with a zero count are left out, so one counted down to nothing equals one that does
    // not exist. Costs are rounded to nine places because floating-point sums depend on the order
    // of adding.
    for (const char* sql :
         {"SELECT request_id FROM usage_log_hidden ORDER BY 1",
          "SELECT bucket_start, app_type, provider_id, model, status_code, request_count, "
          "printf('%.9f', total_cost), input_tokens, output_tokens, cache_creation_tokens, "
          "cache_read_tokens, latency_sum, speed_output, speed_gen_ms, est_output, est_ms FROM "
          "usage_log_buckets WHERE request_count != 0 ORDER BY 1, 2, 3, 4, 5",
          "SELECT bucket_start, app_type, provider_id, model, is_proxy, first_token_ms, n FROM "
          "usage_log_first_tokens WHERE n != 0 ORDER BY 1, 2, 3, 4, 5, 6",
          "SELECT bucket_start, app_type, provider_id, model, is_proxy, hex(counts) FROM "
          "usage_log_first_token_days ORDER BY 1, 2, 3, 4, 5"}) {
      auto part = table_lines(db, sql);
      // The query text heads its rows, so a row cannot pass for one of the next table and a
      // mismatch shows where it belongs.
      out.push_back(sql);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
};

// Runs one queue twice, row by row on direct_db and through the writer on db_, after giving both
// the same earlier rows. Equal rowids are part of the demand, so replaced, repeated and refused
// rows must also use up the same places.
TEST_P(UsageWriterRoads, QueuedRowsLandAsRowsWrittenOneByOne) {
  const QueueCase& c = GetParam();
  std::vector<UsageJob> jobs;
  for (int i = 0; i < c.rows; ++i) {
    UsageJob j = job(static_cast<std::uint32_t>(1000 + i));
    j.request_id = "q-" + std::to_string(i);
    j.app_type = i % 3 == 0 ? "codex" : "claude";
    // Ranges from 40 to 939, below the latency of at least 2000, so the first token comes before
    // the end of the request.
    j.first_token_ms = 40 + (i * 37) % 900;
    j.latency_ms = 2000 + static_cast<std::uint64_t>(i);
    j.status_code = i % 11 == 5 ? 500 : 200;
    j.usage.cache_read_tokens = static_cast<std::uint32_t>(i % 7);
    jobs.push_back(std::move(j));
  }
  std::vector<std::string> before;  // written on both databases before the queue
  // Changes the chosen jobs and notes in `before` what has to be in the log first: a marker word
  // for a job, or the full SQL for a session row.
  for (const auto& [i, kind] : c.kinds) {
    UsageJob& j = jobs[static_cast<std::size_t>(i)];
    switch (kind) {
      case Queued::Fresh:
        break;
      case Queued::SameAsLogged:
        before.push_back("job");
        break;
      case Queued::UnderSessionRow:
        before.push_back(fmt::format(
            "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, "
            "request_model, status_code, latency_ms, created_at, data_source) VALUES ('{}', "
            "'_session', 'claude', 'x', 'x', 200, 0, 0, 'session_log')",
            j.request_id));
        break;
      case Queued::OtherValuesLogged:
        before.push_back("other");
        break;
      case Queued::IdOfTheOneBefore:
        j.request_id = jobs[static_cast<std::size_t>(i - 1)].request_id;
        break;
      case Queued::SameAsTheOneBefore:
        j = jobs[static_cast<std::size_t>(i - 1)];
        break;
      case Queued::Refused:
        // The triggers created below recognise the row by this model name.
        j.model = "refused-model";
        break;
      case Queued::FailsKeepingTheRowsBefore:
        j.model = "failing-model";
        break;
    }
  }
  auto direct_db = *database::Database::open_in_memory();
  for (database::Database* db : {&direct_db, db_.get()}) {
    auto guard = *db->lock_conn();
    // Temporary triggers belong to one connection, so each database gets its own pair on the
    // connection it writes with.
    ASSERT_TRUE(guard->execute_batch(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('zz-test-model', 't', '3', '15', '0.3', '3.75');"
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON proxy_request_logs WHEN NEW.model = "
        "'refused-model' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        // FAIL leaves what its statement wrote before the failing row.
        "CREATE TEMP TRIGGER refuse_keeping BEFORE INSERT ON proxy_request_logs WHEN NEW.model "
        "= 'failing-model' BEGIN SELECT RAISE(FAIL, 'refused'); END;"));
  }
  for (database::Database* db : {&direct_db, db_.get()}) {
    std::size_t next = 0;
    for (const auto& [i, kind] : c.kinds) {
      // Must pass over exactly those kinds that added nothing to `before`; otherwise `next` would
      // pair a step with the wrong job.
      if (kind != Queued::SameAsLogged && kind != Queued::UnderSessionRow &&
          kind != Queued::OtherValuesLogged) {
        continue;
      }
      const std::string& step = before[next++];
      if (step == "job" || step == "other") {
        UsageJob earlier = jobs[static_cast<std::size_t>(i)];
        if (step == "other") {
          // One more output token is enough to make the earlier row differ under the same id.
          earlier.usage.output_tokens += 1;
        }
        ASSERT_TRUE(record_usage_job(*db, earlier));
      } else {
        ASSERT_TRUE((*db->lock_conn())->execute_batch(step));
      }
    }
  }
  // The earlier rows sent notices as well; from here on only the drain is counted.
  notified_ = 0;
  // Written in queue order, since the rowids have to come out the same as the writer's.
  for (const UsageJob& j : jobs) {
    (void)record_usage_job(direct_db, j);  // the refused row fails alone
  }
  std::vector<std::function<void()>> posted;
  UsageWriter writer(*db_,
                     [&](std::function<void()> drain) { posted.push_back(std::move(drain)); });
  for (const UsageJob& j : jobs) {
    writer.submit(j);
  }
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  ASSERT_TRUE(writer.flush(std::chrono::milliseconds(0)));
  // One notice covers the whole drain, even for the 700 rows that need several statements.
  EXPECT_EQ(notified_, 1);
  const auto expected = log_of(direct_db);
  // Keeps two nearly empty logs from passing as equal: a queue of 700 must leave at least 350
  // rows.
  ASSERT_GE(expected.size(), static_cast<std::size_t>(c.rows) / 2);
  EXPECT_EQ(log_of(*db_), expected);
  expect_derived_as_rebuilt(*db_);
}

// The cases vary the queue length and put the special rows at the start, in the middle and at the
// very end, such as 69 of 70 and 299 of 300. GoogleTest builds test names from the case names, so
// they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Queues, UsageWriterRoads,
    ::testing::Values(
        QueueCase{"OneRow", 1, {}}, QueueCase{"Three", 3, {}}, QueueCase{"AHundredFresh", 100, {}},
        QueueCase{"TakenIds",
                  100,
                  {{3, Queued::SameAsLogged},
                   {40, Queued::UnderSessionRow},
                   {70, Queued::OtherValuesLogged},
                   {98, Queued::UnderSessionRow}}},
        QueueCase{"IdsTwiceInTheQueue",
                  70,
                  {{9, Queued::SameAsTheOneBefore},
                   {33, Queued::IdOfTheOneBefore},
                   {69, Queued::IdOfTheOneBefore}}},
        QueueCase{"ARefusedRow", 64, {{17, Queued::Refused}}},
        QueueCase{"ARowFailingAfterOthersWentIn", 64, {{40, Queued::FailsKeepingTheRowsBefore}}},
        QueueCase{"LargerStatements",
                  300,
                  {{200, Queued::OtherValuesLogged}, {299, Queued::SameAsTheOneBefore}}},
        QueueCase{"ASliceOfSeveralStatements",
                  700,
                  {{300, Queued::IdOfTheOneBefore},
                   {650, Queued::UnderSessionRow},
                   {651, Queued::Refused}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer keeps the (tool, imported source) pairs it listed for its probe of older session
// rows from slice to slice. Session rows arriving meanwhile (on its connection or another) and
// a slice that rolled back after listing must not leave it seeking too few pairs: every session
// row a later proxy row repeats is hidden, and the derived tables equal a rebuild's.
class UsageWriterKnownPairs : public UsageWriterRoads {};

// A plain TEST_F on a fixture that also has a parameter type, so GetParam must not be called here.
TEST_F(UsageWriterKnownPairs, SessionRowsArrivingBetweenSlicesAreStillFound) {
  // Declared before the database so that it is destroyed after it. A real file is needed because a
  // second handle opens it later.
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  auto db = database::Database::init({.file = file, .watch_connection = false});
  ASSERT_TRUE(db);
  auto session_row = [](std::string_view id, std::string_view app, std::string_view source,
                        int input) {
    // The ids differ from the queued "w-" ids, so a match must come from the values: tool, model,
    // input count, the 10 output tokens of job() and the current time are made to agree.
    return fmt::format(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "input_tokens, output_tokens, status_code, latency_ms, created_at, data_source) VALUES "
        "('{}', '_s', '{}', 'zz-test-model', 'zz-test-model', {}, 10, 200, 5, "
        "CAST(strftime('%s', 'now') AS INTEGER), '{}')",
        id, app, input, source);
  };
  {
    auto guard = *db->lock_conn();
    ASSERT_TRUE(guard->execute_batch(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('zz-test-model', 't', '3', '15', '0.3', '3.75');" +
        session_row("s-gemini", "gemini", "gemini_session", 5001)));
  }
  std::vector<std::function<void()>> posted;
  UsageWriter writer(
      *db, [&](std::function<void()> drain) { posted.push_back(std::move(drain)); },
      std::chrono::milliseconds(0));
  int next_id = 0;
  // Submits the rows, runs the posted drains and clears them, so each call leaves an empty queue
  // and the next one starts a new slice.
  auto slice = [&](std::vector<std::tuple<std::string, int, std::string>> rows) {
    for (const auto& [app, input, provider] : rows) {
      UsageJob j = job(static_cast<std::uint32_t>(input));
      j.app_type = app;
      j.provider_id = provider;
      j.request_id = fmt::format("w-{}", next_id++);
      writer.submit(j);
    }
    for (auto& drain : posted) {
      drain();
    }
    posted.clear();
  };
  auto hidden = [&] {
    return table_lines(*db, "SELECT request_id FROM usage_log_hidden ORDER BY 1");
  };

  slice({{"claude", 1001, "p1"}, {"codex", 1002, "p1"}});  // neither has imported rows yet
  ASSERT_TRUE(
      (*db->lock_conn())->execute_batch(session_row("s-claude", "claude", "session_log", 1003)));
  // Its input of 1003 equals that of "s-claude", which arrived after the writer had looked for
  // claude's imported rows and found none.
  slice({{"claude", 1003, "p1"}});
  EXPECT_EQ(hidden(), std::vector<std::string>{"s-claude|"});

  {
    // Another handle on the file, with its own upkeep.
    auto other = database::Database::init({.file = file, .watch_connection = false});
    ASSERT_TRUE(other);
    // Written through another connection, so the writer's own connection does not see the insert
    // happen and has to notice it in some other way.
    ASSERT_TRUE((*other->lock_conn())
                    ->execute_batch(session_row("s-codex", "codex", "codex_session", 1004)));
  }
  slice({{"codex", 1004, "p1"}});
  EXPECT_EQ(hidden(), (std::vector<std::string>{"s-claude|", "s-codex|"}));

  // A slice that lists Gemini's pairs, finds its session row and then fails: all of it rolls
  // back, and the next slice lists the pairs again.
  ASSERT_TRUE((*db->lock_conn())
                  ->execute_batch("CREATE TEMP TRIGGER fail_bucket BEFORE INSERT ON "
                                  "main.usage_log_buckets WHEN NEW.provider_id = 'fail-me' BEGIN "
                                  "SELECT RAISE(ABORT, 'refused'); END;"));
  slice({{"claude", 1005, "p1"}});
  // The trigger on the bucket table aborts this slice after the match with "s-gemini", so that row
  // must not stay hidden.
  slice({{"gemini", 5001, "fail-me"}});
  EXPECT_EQ(hidden(), (std::vector<std::string>{"s-claude|", "s-codex|"}));
  // The same tool and input with a provider the trigger lets through; the row is hidden only if
  // the rolled-back pairs are listed anew.
  slice({{"gemini", 5001, "p1"}});
  EXPECT_EQ(hidden(), (std::vector<std::string>{"s-claude|", "s-codex|", "s-gemini|"}));

  ASSERT_TRUE(writer.flush(std::chrono::milliseconds(0)));
  expect_derived_as_rebuilt(*db);
}

// Once its queue is empty the writer gives back the database file's cached pages beyond a
// small allowance, keeping those its rows went through last; the rows stay.
TEST_F(RequestLogWriter, CaughtUpWriterLeavesLittleOfTheFileCache) {
  tallowby::testing::TempDir dir;
  auto db = database::Database::init({.file = dir.path() / "tallowby.db"});
  ASSERT_TRUE(db);
  {
    auto guard = *db->lock_conn();
    // 2000 rows of 3000 random bytes make about 6 MB, and the final count reads through them, so
    // the cache holds more than 4 MiB before the writer starts.
    ASSERT_TRUE(guard->execute_batch(
        "CREATE TABLE scratch(x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO scratch SELECT randomblob(3000) FROM n;"
        "SELECT count(*) FROM scratch WHERE length(x) > 0;"));
    ASSERT_GT(guard->cache_bytes(), 4u * 1024 * 1024);
  }
  std::vector<std::function<void()>> posted;
  UsageWriter writer(*db, [&](std::function<void()> job) { posted.push_back(std::move(job)); });
  writer.submit(job(100));
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  auto guard = *db->lock_conn();
  // The upper limit shows that the scratch pages are gone, the lower one that the cache was
  // trimmed and not emptied.
  EXPECT_LE(guard->cache_bytes(), 1536u * 1024);
  EXPECT_GT(guard->cache_bytes(), 256u * 1024);
  auto count = *guard->prepare("SELECT count(*) FROM proxy_request_logs");
  ASSERT_TRUE(*count.step());
  EXPECT_EQ(count.row().int64(0), 1);
}

// Requests outrunning the database: at the bound the submitter waits for the worker to take the
// queue, and every row still arrives; a worker that never comes leaves the submitter to write
// the queue itself.
TEST_F(RequestLogWriter, PastItsBoundTheWriterHoldsRowsBackAndDropsNone) {
  // Guards `posted`, which the request thread fills through the post function while the test
  // thread takes from it.
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  UsageWriter writer(
      *db_,
      [&](std::function<void()> drain) {
        std::lock_guard lock(mu);
        posted.push_back(std::move(drain));
      },
      std::chrono::milliseconds(0), 4);
  std::atomic<int> submitted{0};
  // Submits from a thread of its own, since submit may block at the bound of 4 and the test thread
  // has to stay free to run the drains.
  std::thread requests([&] {
    for (int i = 0; i < 12; ++i) {
      UsageJob j = job(100);
      j.request_id = "bound-" + std::to_string(i);
      writer.submit(std::move(j));
      ++submitted;
    }
  });
  ASSERT_TRUE(tallowby::testing::eventually([&] { return submitted.load() >= 4; }));
  // The worker comes now and again; the drains posted meanwhile run in their turn.
  ASSERT_TRUE(tallowby::testing::eventually([&] {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      // Swapped out under the lock and run without it, so a submit that posts meanwhile can still
      // take mu.
      due.swap(posted);
    }
    for (auto& drain : due) {
      drain();
    }
    // Both parts are needed: 12 submissions show that no submitter is still held back, and flush
    // shows that the queue is written.
    return submitted.load() == 12 && writer.flush(std::chrono::milliseconds(0));
  }));
  requests.join();
  EXPECT_EQ(rows().size(), 12u);

  // A writer whose worker never runs: the submitters write past the bound themselves.
  std::vector<std::function<void()>> never;
  UsageWriter stalled(
      *db_, [&](std::function<void()> drain) { never.push_back(std::move(drain)); },
      std::chrono::milliseconds(0), 2);
  for (int i = 0; i < 5; ++i) {
    UsageJob j = job(100);
    j.request_id = "stalled-" + std::to_string(i);
    stalled.submit(std::move(j));
  }
  // With a bound of 2 and no drain run, at least four of the five rows must be in the log already;
  // the last may still be waiting.
  EXPECT_GE(rows().size(), 12u + 4u);
}

// A message id gives a repeatable id, to which codex adds tool and provider. Without one the id is
// random: 36 characters with the version digit 4 at index 14, the form of a random UUID, and
// different on each call, so a repeat cannot be recognised by it.
TEST(UsageRequestId, Forms) {
  TokenUsage u;
  u.message_id = "m";
  EXPECT_EQ(build_usage_request_id(u, "claude", "p"), "session:m");
  EXPECT_EQ(build_usage_request_id(u, "codex", "p"), "session:codex:p:m");
  u.message_id.reset();
  const auto a = build_usage_request_id(u, "claude", "p");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, build_usage_request_id(u, "claude", "p"));
}

}  // namespace
}  // namespace tallowby::proxy::usage
