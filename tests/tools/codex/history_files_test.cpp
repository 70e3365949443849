// The Codex history's file-level pieces: rollout names, de-duplication, the reader and writer,
// the folder walk, the state database candidates and counts, and the session_meta rewrite.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/codex/history/buckets.hpp"
#include "tools/codex/history/rewrite.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/codex/history/state_db.hpp"
#include "tools/codex/history_fixture.hpp"

namespace tallowby::tools::codex::history {
namespace {

using testing::CodexHistoryTest;
using testing::meta_line;
using testing::rollout_text;
namespace fs = std::filesystem;

// Only the ending decides, not the "rollout-" prefix: ".jsonl.zst" alone counts. A bare ".zst"
// does not, and the twin of a path that is not a compressed rollout is the path itself.
TEST(RolloutNames, RecognisesPlainAndCompressedRolloutsCaseSensitively) {
  struct Case {
    const char* name;
    bool rollout;
    bool zst;
    const char* twin;
  };
  const Case cases[] = {
      {"rollout-1.jsonl", true, false, "rollout-1.jsonl"},
      {"rollout-1.jsonl.zst", true, true, "rollout-1.jsonl"},
      {"rollout-1.JSONL", false, false, "rollout-1.JSONL"},
      {"rollout-1.zst", false, false, "rollout-1.zst"},
      {".jsonl.zst", true, true, ".jsonl"},
  };
  for (const Case& c : cases) {
    fs::path p = fs::path("/s") / c.name;
    EXPECT_EQ(is_rollout_file_path(p), c.rollout) << c.name;
    EXPECT_EQ(is_jsonl_zst_path(p), c.zst) << c.name;
    EXPECT_EQ(plain_twin(p), fs::path("/s") / c.twin) << c.name;
  }
}

// The plain file wins even when it is listed after its compressed twin, so the whole list has to
// be known before anything is dropped. The survivors keep their order, and b stays because it has
// no plain twin.
TEST(RolloutNames, DropsCompressedTwinsOfListedPlainFiles) {
  std::vector<fs::path> in{"/s/a.jsonl.zst", "/s/b.jsonl.zst", "/s/a.jsonl"};
  EXPECT_EQ(dedupe_compressed_rollouts(in),
            (std::vector<fs::path>{"/s/b.jsonl.zst", "/s/a.jsonl"}));
}

TEST_F(CodexHistoryTest, CompressedRolloutRoundTripsAndKeepsItsModificationTime) {
  fs::path p = add_rollout("c1", "openai", /*zst=*/true);
  // Set by hand, so that a writer which replaces the file and gives it default permissions would
  // be caught below.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // The fixture dates the file an hour back, so a write that did not restore the time would show a
  // clearly different one.
  auto before = fs::last_write_time(p);
  std::string text = read_rollout(p);
  EXPECT_EQ(text, rollout_text("c1", "openai"));
  ASSERT_TRUE(write_rollout_text(p, text + meta_line("c1", "custom") + "\n"));
  EXPECT_EQ(fs::last_write_time(p), before);
  // A private conversation stays private.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The streaming reader sees the same lines, the resumed second session_meta included.
  auto reader = RolloutReader::open(p);
  ASSERT_TRUE(reader);
  std::vector<std::string> lines;
  while (auto line = (*reader)->next_line()) {
    lines.push_back(*line);
  }
  EXPECT_FALSE((*reader)->error());
  // rollout_text gives four lines (meta, message, turn context, event) and the appended meta line
  // makes five.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), meta_line("c1", "custom"));
}

TEST_F(CodexHistoryTest, LinesBeyondTheReadersLimitAreCountedButNotRead) {
  // Both forms must cut the text into the same chunks, so the limit applies to the decompressed
  // line and not to the size on disk.
  for (bool zst : {false, true}) {
    fs::path p = codex() / "sessions" / (zst ? "rollout-l.jsonl.zst" : "rollout-l.jsonl");
    const std::string big(5000, 'x');
    // Four pieces: a short line, one of 5000 characters against the limit of 4096, a line after it
    // to show that the reader finds its place again, and a tail without a line break.
    const std::string text = "short\n" + big + "\n" + "after\n" + "unfinished";
    ASSERT_TRUE(write_rollout_text(p, text));
    auto reader = RolloutReader::open(p, 4096);
    ASSERT_TRUE(reader);
    std::vector<RolloutChunk> seen;
    std::vector<std::string> texts;
    while (auto c = (*reader)->next_chunk()) {
      seen.push_back(*c);
      texts.emplace_back(c->text);
    }
    EXPECT_FALSE((*reader)->error());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(texts[0], "short");
    EXPECT_TRUE(seen[1].oversized);
    EXPECT_TRUE(seen[1].terminated);
    // The 5000 characters plus the line break. The size stays exact though the text is withheld,
    // so a caller can still keep count of its position in the file.
    EXPECT_EQ(seen[1].bytes, 5001u);
    EXPECT_TRUE(texts[1].empty());
    EXPECT_EQ(texts[2], "after");
    // The last piece is still delivered, but marked as unterminated, which tells a line still
    // being written from a finished one.
    EXPECT_FALSE(seen[3].terminated);
    EXPECT_EQ(texts[3], "unfinished");
    // Without a limit the same line comes whole.
    auto whole = RolloutReader::open(p);
    (void)(*whole)->next_line();
    EXPECT_EQ((*whole)->next_line(), big);
  }
}

// The name promises zstd, so content that is not zstd fails instead of being passed on as plain
// text.
TEST_F(CodexHistoryTest, BrokenCompressedRolloutIsAnError) {
  fs::path p = codex() / "sessions" / "rollout-x.jsonl.zst";
  write(p, "not zstd at all");
  EXPECT_FALSE(read_rollout_text(p));
}

// Eight folders below sessions is the deepest level still searched: rollout-8 is found there and
// rollout-9, one level further down, is not. notes.txt is passed over for its ending.
TEST_F(CodexHistoryTest, WalkStopsBelowTheMaximumDepth) {
  fs::path deep8 = codex() / "sessions";
  for (int i = 0; i < 8; ++i) deep8 /= "d";
  write(deep8 / "rollout-8.jsonl", "{}\n");
  write(deep8 / "d" / "rollout-9.jsonl", "{}\n");
  write(codex() / "sessions" / "notes.txt", "x");
  std::vector<fs::path> found = collect_codex_rollouts(codex());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "rollout-8.jsonl");
}

TEST_F(CodexHistoryTest, StateDbCandidatesPutTheOverrideLast) {
  struct Case {
    std::string config;
    const char* env;  // CODEX_SQLITE_HOME, nullptr when unset
    std::vector<fs::path> expected;
  };
  const fs::path c = codex();
  const fs::path dflt0 = c / "state_5.sqlite";
  const fs::path dflt1 = c / "sqlite" / "state_5.sqlite";
  // A usable sqlite_home in the config beats the environment. A blank one, a number or a config
  // that does not parse falls back to CODEX_SQLITE_HOME, which is trimmed. In the last row the
  // override is the Codex folder itself, so its database moves to the end instead of being listed
  // twice.
  const Case cases[] = {
      {"", nullptr, {dflt0, dflt1}},
      {"sqlite_home = \"~/data\"\n", "/env", {dflt0, dflt1, home() / "data" / "state_5.sqlite"}},
      {"sqlite_home = \"  \"\n", "/env", {dflt0, dflt1, "/env/state_5.sqlite"}},
      {"sqlite_home = 5\n", " /env ", {dflt0, dflt1, "/env/state_5.sqlite"}},
      {"not toml [", "/env", {dflt0, dflt1, "/env/state_5.sqlite"}},
      {"sqlite_home = \"" + c.string() + "\"\n", nullptr, {dflt1, dflt0}},
  };
  for (const Case& k : cases) {
    // Made anew in each round, so no case sees the variable of the one before it. An unset
    // variable also keeps the developer's own setting out of the test.
    tallowby::testing::ScopedEnv env("CODEX_SQLITE_HOME",
                                     k.env ? std::optional<std::string>(k.env) : std::nullopt);
    EXPECT_EQ(codex_state_db_candidates(c, k.config, home()), k.expected) << k.config;
  }
}

// nullopt means that no database could answer, while 0 means that one did and holds no such row. A
// caller that treats them alike loses that difference.
TEST_F(CodexHistoryTest, CountTellsNoDatabaseFromAnEmptyBucketAndAddsDatabases) {
  tallowby::testing::ScopedEnv no_override("CODEX_SQLITE_HOME", std::nullopt);
  EXPECT_EQ(count_codex_threads_for_provider(codex(), "", "openai", home()), std::nullopt);
  // A file without a threads table does not answer.
  fs::create_directories(codex() / "sqlite");
  auto other = database::Connection::open(codex() / "sqlite" / "state_5.sqlite", {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("CREATE TABLE t (x)"));
  EXPECT_EQ(count_codex_threads_for_provider(codex(), "", "openai", home()), std::nullopt);
  auto live = make_state_db(codex() / "state_5.sqlite", {{"a", "custom"}});
  EXPECT_EQ(count_codex_threads_for_provider(codex(), "", "openai", home()), 0u);
  auto extra =
      make_state_db(home() / "data" / "state_5.sqlite", {{"b", "openai"}, {"c", "openai"}});
  // The row goes in through a connection that stays open in WAL mode, so it may still be only in
  // the -wal file when it is counted.
  ASSERT_TRUE(
      live.execute("INSERT INTO threads (id, rollout_path, created_at, updated_at, source, "
                   "model_provider, cwd) VALUES ('d', '', 1, 1, 'cli', 'openai', '/')"));
  // One openai row in the default database and two in the one under ~/data make 3; the custom row
  // "a" is left out.
  EXPECT_EQ(count_codex_threads_for_provider(codex(), "sqlite_home = \"~/data\"", "openai", home()),
            3u);
}

TEST(SessionMetaRewrite, ChangesOnlyMatchingSessionMetaLines) {
  // The predicate sees the payload of a session_meta line, so each caller can decide which
  // providers to move.
  PayloadMatch openai = [](const json::Value& p) { return p.at("model_provider") == "openai"; };
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // It carries the matching provider but another type. A plain search and replace would change it;
  // the rewrite must not.
  const std::string other =
      R"({"type":"response_item","payload":{"type":"message","model_provider":"openai"}})";
  // nullopt means that nothing matched and the file need not be written. A provider that is a
  // number, a payload that is an array and a broken line that merely contains the searched words
  // all end there.
  const Case cases[] = {
      // Keys keep their order; the other lines their bytes.
      {meta_line("a", "openai") + "\n" + other + "\n",
       meta_line("a", "custom") + "\n" + other + "\n"},
      // A resumed file: both meta lines move; the last line has no line break.
      {meta_line("a", "openai") + "\n" + meta_line("a", "openai"),
       meta_line("a", "custom") + "\n" + meta_line("a", "custom")},
      // A CRLF meta line loses its "\r" when rewritten.
      {meta_line("a", "openai") + "\r\n", meta_line("a", "custom") + "\n"},
      {R"({"type":"session_meta","payload":{"id":"a","model_provider":5}})"
       "\n",
       std::nullopt},
      {R"({"type":"session_meta","payload":["model_provider","openai"]})"
       "\n",
       std::nullopt},
      {meta_line("a", "custom") + "\n", std::nullopt},
      {R"({"type":"session_meta", broken "model_provider")"
       "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_session_meta_lines(c.in, openai, "custom"), c.out) << c.in;
  }
}

TEST(IdChunks, BindAtMostFiveHundredIdsPerStatement) {
  IdSet ids;
  // Padding to four digits makes text order the same as number order, so the last id of the last
  // chunk is id-1199. The 1200 ids split into 500, 500 and 200.
  for (int i = 0; i < 1200; ++i) ids.insert(fmt::format("id-{:04}", i));
  auto chunks = chunk_ids(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 500u);
  EXPECT_EQ(chunks[1].size(), 500u);
  EXPECT_EQ(chunks[2].size(), 200u);
  EXPECT_EQ(chunks[2].back(), "id-1199");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
}

// A missing or empty model_provider means Codex's default, "openai". Text that does not parse has
// no known bucket, and guessing "openai" for it could file conversations wrongly.
TEST(Buckets, ConfigTextBucket) {
  EXPECT_EQ(config_text_bucket(""), "openai");
  EXPECT_EQ(config_text_bucket("model_provider = \" custom \"\n"), "custom");
  EXPECT_EQ(config_text_bucket("model_provider = \"\"\n"), "openai");
  EXPECT_EQ(config_text_bucket("model_provider = ["), std::nullopt);
}

// The bucket passed in is the one being left, and config.toml already names the new one.
TEST_F(CodexHistoryTest, SwitchBetweenOfficialAndCustomReportsTheConversationsLeftBehind) {
  auto db = make_state_db(codex() / "state_5.sqlite",
                          {{"a", "openai"}, {"b", "openai"}, {"c", "openai"}, {"d", "custom"}});
  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  // The 3 counts the openai rows, which stay behind when the live config is custom; the custom row
  // "d" is not part of it.
  EXPECT_EQ(codex_history_split_for_switch(codex(), home(), "openai", false),
            (HistorySplit{"openai", "custom", 3}));
  // No report when the flag is set, when both sides are the same bucket, when the old bucket is
  // neither openai nor custom, or when it is not known.
  EXPECT_EQ(codex_history_split_for_switch(codex(), home(), "openai", true), std::nullopt);
  EXPECT_EQ(codex_history_split_for_switch(codex(), home(), "custom", false), std::nullopt);
  EXPECT_EQ(codex_history_split_for_switch(codex(), home(), "openrouter", false), std::nullopt);
  EXPECT_EQ(codex_history_split_for_switch(codex(), home(), std::nullopt, false), std::nullopt);
  EXPECT_EQ(current_codex_history_bucket(codex()), "custom");
}

}  // namespace
}  // namespace tallowby::tools::codex::history
