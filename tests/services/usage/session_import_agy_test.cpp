// The Antigravity importer over a temporary Antigravity root: transcripts under "brain" with
// their conversation databases, whose `steps` and `gen_metadata` blobs come from a small
// protobuf encoder here; database-only conversations, a transcript outside "brain", stack route
// names, and the model names and records of the native database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/agy/importer.hpp"
#include "services/usage/session_import/agy/native_models.hpp"
#include "services/usage/session_import/cursors.hpp"

namespace tallowby::services::usage::session_import::agy {
namespace {

namespace fs = std::filesystem;

// ---- a protobuf encoder ----------------------------------------------------------------------

std::string varint(std::uint64_t v) {
  // Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
  // The loop tests at its end so that 0 still gives one byte.
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}
// The key is the field number shifted by three, with wire type 0 in the low bits: vfield(2, 5)
// gives 10 05.
std::string vfield(std::uint64_t n, std::uint64_t v) { return varint(n << 3) + varint(v); }
std::string lfield(std::uint64_t n, const std::string& payload) {
  // Wire type 2: the key, the payload's length in bytes, then the payload. Nested messages are
  // built by passing one encoded string as the payload of another. Field 9 has the key 4A.
  return varint(n << 3 | 2) + varint(payload.size()) + payload;
}
std::string duration(std::int64_t s, std::int32_t nanos) {
  // Going through uint32 keeps a negative nanos value to 32 bits, where a direct cast would extend
  // its sign to 64. The decoder must read the low 32 bits back as signed. usage_step() uses the
  // same two fields for its creation time.
  return vfield(1, static_cast<std::uint64_t>(s)) +
         vfield(2, static_cast<std::uint64_t>(static_cast<std::uint32_t>(nanos)));
}
// A usage step: created, usage (input, billed output, response output, thinking), generation.
std::string usage_step(std::int64_t created_s, std::uint32_t input, std::uint32_t billed,
                       std::optional<std::uint32_t> response, std::uint32_t thinking,
                       std::optional<std::int64_t> gen = std::nullopt,
                       const std::string& source = "") {
  std::string usage = vfield(2, input) + vfield(3, billed) + vfield(9, thinking);
  // Left out when absent, which is not the same as a present zero: with 0 the output is counted
  // from response and thinking, without it from the billed figure.
  if (response) usage += vfield(10, *response);
  std::string out = lfield(1, duration(created_s, 0)) + lfield(9, usage) +
                    lfield(3, "an unknown field");  // skipped
  // The link to a gen_metadata row, by its idx. A source is written only inside this message, so
  // one given without gen has no effect.
  if (gen) {
    std::string g = vfield(3, static_cast<std::uint64_t>(*gen));
    if (!source.empty()) g += lfield(4, source);
    out += lfield(20, g);
  }
  return out;
}
std::string generation(const std::string& internal, const std::string& model_id,
                       std::optional<std::pair<std::string, std::string>> timing = std::nullopt) {
  // Empty arguments leave their field out altogether, so a case can test a record that lacks the
  // internal name, the model id or the timing.
  std::string response;
  if (!internal.empty()) response += lfield(19, internal);
  if (!model_id.empty()) response += lfield(21, model_id);
  // Field 11 is the time to the first token and field 12 the time after it; the latency expected
  // in the tests is their sum.
  if (timing) response += lfield(11, timing->first) + lfield(12, timing->second);
  return lfield(1, response);
}

// Turns the encoded string into a byte vector, so that it is bound as a blob and may hold zero
// bytes.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class AgyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(*database::Database::open_in_memory());
    // Only "conversations" is made here; transcript() creates its own folders under "brain".
    root_ = tmp_.path() / "agy";
    fs::create_directories(root_ / "conversations");
  }

  fs::path transcript(const std::string& id, const std::string& text) {
    // The conversation's id is the folder right under "brain". The file is truncated on writing,
    // so a second call with the same id replaces the transcript.
    const fs::path p = root_ / "brain" / id / ".system_generated" / "logs" / "transcript_full.jsonl";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  database::Connection conversation(const std::string& id) {
    auto c = *database::Connection::open(root_ / "conversations" / (id + ".db"));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has one to return. step() and gen() are void and can use ASSERT.
    EXPECT_TRUE(c.execute_batch(
                     "CREATE TABLE IF NOT EXISTS steps (idx INTEGER PRIMARY KEY, step_type INTEGER, "
                     "status INTEGER, metadata BLOB);"
                     "CREATE TABLE IF NOT EXISTS gen_metadata (idx INTEGER PRIMARY KEY, data BLOB);")
                    .has_value());
    return c;
  }
  static void step(database::Connection& c, std::int64_t idx, const std::string& meta) {
    ASSERT_TRUE(
        c.execute("INSERT INTO steps VALUES (?1, 15, 3, ?2)", {idx, bytes(meta)}).has_value());
  }
  static void gen(database::Connection& c, std::int64_t idx, const std::string& data) {
    ASSERT_TRUE(c.execute("INSERT INTO gen_metadata VALUES (?1, ?2)", {idx, bytes(data)}).has_value());
  }

  SessionSyncResult run(const std::vector<AgySource>& transcripts,
                        const std::vector<AgySource>& dbs, const AgyStackRoutes& routes = {}) {
    // The cursors are loaded afresh for each run, so a run sees what the one before it stored.
    return sync_agy_sources(*db_, *load_sync_cursors(*db_), transcripts, dbs, routes);
  }

  struct Row {
    std::string id, model, request_model, provider;
    std::int64_t input = 0, output = 0, latency = 0;
    std::optional<std::int64_t> first_token;
  };
  // Sorted by request id, so the tests can rely on positions whatever order the rows were written
  // in.
  std::vector<Row> rows() {
    auto guard = *db_->lock_conn();
    return *guard->query_map(
        "SELECT request_id, model, request_model, provider_id, input_tokens, output_tokens, "
        "latency_ms, first_token_ms FROM proxy_request_logs WHERE data_source = 'agy_session' "
        "ORDER BY request_id",
        {}, [](const database::Row& r) -> Result<Row> {
          return Row{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2)),
                     TRY(r.get_text(3)), TRY(r.get_i64(4)),  TRY(r.get_i64(5)),
                     TRY(r.get_i64(6)),  TRY(r.get_opt_i64(7))};
        });
  }

  testing::TempDir tmp_;
  fs::path root_;
  std::optional<database::Database> db_;
};

// One finished planner step as a line of the transcript. Without a model the key is missing, and
// the importer has to find the name elsewhere. The creation time is fixed and equals 1773136800,
// the second used for the matching database step.
std::string planner(int idx, int input, int output, const std::string& model = "") {
  std::string s = R"({"type":"PLANNER_RESPONSE","status":"DONE","step_index":)" +
                  std::to_string(idx) + R"(,"input_tokens":)" + std::to_string(input) +
                  R"(,"output_tokens":)" + std::to_string(output) +
                  R"(,"created_at":"2026-03-10T10:00:00Z")";
  if (!model.empty()) s += R"(,"model":")" + model + "\"";
  return s + "}\n";
}

TEST_F(AgyImportTest, TranscriptAndNativeStepsWithTheirModelsAndTiming) {
  const std::string id = "conv-1";
  std::string t = R"({"type":"USER_INPUT","step_index":0,"content":"Model Selection changed to Gemini 3 Pro (High). go"})"
                  "\n";
  // Step 2 stands before step 1: the request id comes from step_index, not from the line's place.
  t += planner(2, 200, 20, "orchestrator-neon");
  t += planner(1, 100, 10);
  t += planner(3, 0, 0);  // nothing to count
  const fs::path tr = transcript(id, t);
  {
    auto c = conversation(id);
    // The same step 2 as in the transcript, here with a link to generation 7, which supplies its
    // real model and its timing. It must give one row, not two.
    step(c, 2, usage_step(1773136800, 200, 20, std::nullopt, 0, 7));
    gen(c, 7,
        generation("gemini-pro-orchestrator-neon", "", std::pair{duration(1, 500'000'000),
                                                                  duration(2, 250'000'000)}));
    // Only in the database: output is response output plus thinking.
    step(c, 5, usage_step(1773136900, 50, 99, 0u, 5));
    // Another conversation's step, and one without usage.
    step(c, 6, usage_step(1773136900, 50, 5, std::nullopt, 0, 8,
                          "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
    step(c, 7, usage_step(1773136900, 0, 0, std::nullopt, 0));
  }
  auto first = run({{id, tr}}, {{id, root_ / "conversations" / (id + ".db")}});
  EXPECT_TRUE(first.errors.empty()) << first.errors[0];
  EXPECT_EQ(first.files_scanned, 1u);  // the database has a transcript
  // Steps 1, 2 and 5. Step 3 has no tokens, step 6 names another conversation as its source, and
  // step 7 has no usage.
  EXPECT_EQ(first.imported, 3u);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "agy:conv-1:1");
  EXPECT_EQ(r[0].model, "gemini-3-pro-high");  // the user's selection, normalised
  EXPECT_EQ(r[1].id, "agy:conv-1:2");
  EXPECT_EQ(r[1].model, "gemini-4-neon");  // the alias resolved through the generation
  EXPECT_EQ(r[1].request_model, "orchestrator-neon");
  // 1.5 s to the first token plus 2.25 s after it.
  EXPECT_EQ(r[1].latency, 3750);
  EXPECT_EQ(r[1].first_token, 1500);
  EXPECT_EQ(r[2].id, "agy:conv-1:5");
  // A response output of 0 plus 5 thinking tokens; the billed 99 is not used.
  EXPECT_EQ(r[2].output, 5);

  // Unchanged: nothing read or counted beyond the scan.
  auto second = run({{id, tr}}, {});
  // The counters are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(second.imported + second.skipped + second.deferred_files, 0u);
  EXPECT_EQ(second.files_scanned, 1u);

  // A change only in the database's write-ahead log counts as a change.
  std::ofstream(root_ / "conversations" / (id + ".db-wal"), std::ios::binary) << "";
  // No database is listed, so the importer finds the one beside the transcript by itself. Even an
  // empty log file is enough to have the conversation read again, and its known requests then
  // count as skipped.
  auto third = run({{id, tr}}, {});
  EXPECT_GT(third.skipped, 0u);
}

TEST_F(AgyImportTest, TranscriptOutsideBrainIsImportedButPutAside) {
  // The folders look like those of a real transcript but do not lie under root_.
  const fs::path p = tmp_.path() / "elsewhere" / "c9" / ".system_generated" / "logs" / "t.jsonl";
  fs::create_directories(p.parent_path());
  std::ofstream(p) << planner(1, 10, 1, "claude-sonnet-4-5");
  auto r = run({{"c9", p}}, {});
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.deferred_files, 1u);
  // The rows are stored but no cursor is, so nothing marks the file as read.
  EXPECT_FALSE(load_sync_cursors(*db_)->contains("agy:" + p.string()));
}

TEST_F(AgyImportTest, StackRouteNamesGiveTheMembersModelAndProvider) {
  const fs::path tr = transcript(
      "c2", planner(1, 10, 1, "tallowby-k1--gemini-4-argon@effort-high") +
                planner(2, 10, 1, "tallowby-zz--gemini-4-argon"));
  // Only "k1" is a known member. Its route name loses the prefix up to "--" and the ending from
  // "@", leaving the model, and takes the member's provider. "zz" is not in the table, so its row
  // keeps the importer's own provider.
  auto r = run({{"c2", tr}}, {}, {{"k1", "prov-x"}});
  EXPECT_EQ(r.imported, 2u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].model, "gemini-4-argon");
  EXPECT_EQ(stored[0].provider, "prov-x");
  EXPECT_EQ(stored[1].provider, "_agy_session");
}

TEST(AgyNativeModels, NamesAndGenerationRecords) {
  // Lower case, hyphens for spaces and no parentheses, while the dot in 4.1 stays. A name such as
  // "GEMINI-FLASH" below comes back unchanged.
  EXPECT_EQ(normalize_agy_model_name("Claude Opus 4.1 (Thinking)"), "claude-opus-4.1-thinking");
  EXPECT_EQ(normalize_agy_model_name("GEMINI-FLASH"), "GEMINI-FLASH");
  // The placeholder match depends on case, whereas the orchestrator tier is found in any case and
  // the flash worker despite spaces around it.
  EXPECT_FALSE(is_agy_placeholder_model("GEMINI-FLASH"));
  EXPECT_TRUE(is_agy_placeholder_model("gemini-flash"));
  EXPECT_EQ(agy_orchestrator_tier("Orchestrator-Neon"), "neon");
  EXPECT_TRUE(is_agy_flash_worker(" gemini-flash-worker-agy "));

  struct Case {
    std::string blob;
    std::optional<std::string> model;
  };
  // In order: a flash worker's internal name wins over the display name; an orchestrator name
  // without a tier gives way to the model id; "unknown" counts as no model; and an internal name
  // alone is used as it stands.
  const Case cases[] = {
      {generation("gemini-flash-worker-agy", "Gemini Flash"), "gemini-4-hydrogen"},
      {generation("gemini-pro-orchestrator", "Claude Sonnet 4.5"), "Claude Sonnet 4.5"},
      {generation("", "unknown"), std::nullopt},
      {generation("some-internal", ""), "some-internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_agy_native_model(c.blob).model, c.model);
  }
  auto timed = decode_agy_native_model(
      generation("", "m", std::pair{duration(1, 500'000'000), duration(2, -250'000'000)}));
  EXPECT_TRUE(timed.has_timing);
  EXPECT_EQ(timed.first_token_ms, 1500);
  EXPECT_EQ(timed.latency_ms, 3250);  // a negative nanos part reduces the milliseconds

  // A listed field of the wrong wire type, a truncated value, bad UTF-8: undecodable.
  EXPECT_FALSE(decode_usage_step_metadata(vfield(9, 3)).has_value());
  // The whole field is 4A 02 10 05. Cut to three bytes, it promises two bytes of payload and has
  // one.
  EXPECT_FALSE(decode_usage_step_metadata(lfield(9, vfield(2, 5)).substr(0, 3)).has_value());
  EXPECT_FALSE(
      decode_usage_step_metadata(lfield(20, vfield(3, 1) + lfield(4, "\xff\xfe"))).has_value());
  // Fixed-width unknown fields are skipped.
  auto ok = decode_usage_step_metadata(varint(7 << 3 | 5) + "abcd" + varint(8 << 3 | 1) +
                                       "abcdefgh" + usage_step(10, 1, 2, std::nullopt, 0));
  ASSERT_TRUE(ok.has_value());
  // The usage step follows the two fixed-width fields directly, so skipping any number of bytes
  // other than 4 and 8 would lose its place and this value.
  EXPECT_EQ(ok->usage->billed_output, 2u);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import::agy
