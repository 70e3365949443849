// Opening a session in the browser: the turn outline and its previews, the cut into stream
// chunks, the cache of the last sessions opened (fingerprints, evictions, the byte budget,
// lightweight mode) and the streamed sequence over a real session file.

#include "session_manager/session_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "session_manager/registry.hpp"

namespace tallowby::session_manager {
namespace {

namespace fs = std::filesystem;

// Leaves turn_id, ts and injected at their defaults; tests that need them set them afterwards or
// through the two wrappers below.
SessionMessage msg(std::string role, std::string content, std::vector<MessageBlock> blocks = {}) {
  SessionMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.blocks = std::move(blocks);
  return m;
}

SessionMessage with_turn(SessionMessage m, std::string id) {
  m.turn_id = std::move(id);
  return m;
}

SessionMessage injected(SessionMessage m) {
  m.injected = true;
  return m;
}

// Without an explicit id, a message belongs to the turn of the latest question, and the key is the
// number of questions so far. An explicit id takes precedence over that count. The injected
// reminder opens no turn although its role is user, so it extends abc to index 6.
TEST(SessionTurns, KeysFollowQuestionsAndExplicitIds) {
  auto ask = msg("user", "first question");
  ask.ts = 42;
  const std::vector<SessionMessage> messages = {
      msg("system", "setup"),                                // t0: before any question
      ask,                                                   // t1
      msg("assistant", "", {TextBlock{"answer", {}}}),       // t1
      msg("user", "second"),                                 // t2
      with_turn(msg("user", "x"), "abc"),                    // abc
      with_turn(msg("assistant", "same turn"), "abc"),       // abc
      injected(msg("user", "reminder")),                     // abc: not a question
  };
  const auto turns = build_turn_summaries(messages);
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].turn_id, "t0");
  EXPECT_EQ(turns[1].turn_id, "t1");
  EXPECT_EQ(turns[1].first_message_index, 1u);
  EXPECT_EQ(turns[1].last_message_index, 2u);
  EXPECT_EQ(turns[1].question_preview, "first question");
  EXPECT_EQ(turns[1].ts, 42);
  EXPECT_TRUE(turns[1].has_final_reply);
  EXPECT_EQ(turns[2].turn_id, "t2");
  EXPECT_EQ(turns[3].turn_id, "abc");
  EXPECT_EQ(turns[3].last_message_index, 6u);
}

// Messages 0 and 1 form turn h, which holds nothing but injected text and is left out. They do not
// advance the question count either, so the visible question is still t1. Its index stays 2
// because indexes refer to the full message list, not to the visible part.
TEST(SessionTurns, TurnsOfInjectedMessagesOnlyAreDropped) {
  const std::vector<SessionMessage> messages = {
      with_turn(injected(msg("user", "hidden")), "h"),
      with_turn(injected(msg("assistant", "hidden too")), "h"),
      msg("user", "visible"),
  };
  const auto turns = build_turn_summaries(messages);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].turn_id, "t1");
  EXPECT_EQ(turns[0].first_message_index, 2u);
}

// A reply is final only if no tool call follows it: the same text "done" counts alone but not
// before a ToolCallBlock. Steps count tool call blocks, so the plain "[Tool: Bash] ls" marker is
// neither a reply nor a step. Errors come from the status of tool results.
TEST(SessionTurns, FinalReplyStepsErrorsAndAborts) {
  ToolResultBlock failed;
  failed.status = ToolResultStatus::Error;
  EventBlock aborted;
  aborted.kind = SessionEventKind::Aborted;
  struct Case {
    const char* name;
    std::vector<SessionMessage> after_question;
    bool final_reply;
    std::uint32_t steps, errors;
    bool aborted;
  };
  const Case cases[] = {
      {"text reply", {msg("assistant", "", {TextBlock{"done", {}}})}, true, 0, 0, false},
      {"tool call after the text",
       {msg("assistant", "", {TextBlock{"done", {}}, ToolCallBlock{}})},
       false, 1, 0, false},
      {"plain tool marker", {msg("assistant", "[Tool: Bash] ls")}, false, 0, 0, false},
      {"plain long reply", {msg("assistant", "all finished")}, true, 0, 0, false},
      {"plain short reply", {msg("assistant", "ok")}, true, 0, 0, false},
      {"error and abort",
       {msg("assistant", "", {ToolCallBlock{}}), msg("user", "", {failed}),
        msg("assistant", "", {aborted})},
       false, 1, 1, true},
  };
  for (const auto& c : cases) {
    std::vector<SessionMessage> messages = {msg("user", "go")};
    // A tool result arrives in a user message with blocks: it must not open a new turn here.
    for (auto m : c.after_question) {
      if (m.role == "user") {
        // t1 is the key that the single question "go" gets from the count, so the result joins its
        // turn.
        m.turn_id = "t1";
      }
      messages.push_back(std::move(m));
    }
    const auto turns = build_turn_summaries(messages);
    // Stops here if the messages split into several turns or none, since the checks below read
    // turns[0].
    ASSERT_EQ(turns.size(), 1u) << c.name;
    EXPECT_EQ(turns[0].has_final_reply, c.final_reply) << c.name;
    EXPECT_EQ(turns[0].step_count, c.steps) << c.name;
    EXPECT_EQ(turns[0].error_count, c.errors) << c.name;
    EXPECT_EQ(turns[0].aborted, c.aborted) << c.name;
  }
}

TEST(SessionTurns, PreviewFoldsWhiteSpaceAndCutsAtEighty) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string content;
    std::string preview;
  };
  // The limit of 80 includes the ellipsis: 81 letters keep 79 plus the mark, while 80 letters stay
  // whole. In the row with é the text is 81 characters long, and the cut falls before the é, not
  // between its two bytes.
  const Case cases[] = {
      {std::string(81, 'a'), std::string(79, 'a') + ellipsis},
      {std::string(80, 'a'), std::string(80, 'a')},
      {"  hello \n\t world  ", "hello world"},
      {std::string(79, 'a') + " b", std::string(79, 'a') + ellipsis},
      {std::string(79, 'a') + "\u00e9x", std::string(79, 'a') + ellipsis},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(question_preview(msg("user", c.content)), c.preview) << c.content;
  }
  // Text blocks win over the content, each preceded by a blank.
  EXPECT_EQ(question_preview(msg("user", "ignored", {TextBlock{"one", {}}, TextBlock{"two", {}}})),
            "one two");
}

// Ranges are half open, first index included and last excluded. A chunk closes at 150 messages or
// when the next message would take it past 262,144 bytes: two of 131,072 fit exactly, 200,000 and
// 100,000 do not. Messages are not split, so one of 1,000,000 bytes gets a chunk to itself. An
// empty list gives no range.
TEST(SessionChunks, RangesKeepBothBounds) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    Ranges ranges;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"151 small", std::vector<std::uint64_t>(151, 10), {{0, 150}, {150, 151}}},
      {"200,000 + 100,000 bytes", {200'000, 100'000}, {{0, 1}, {1, 2}}},
      {"one of 1,000,000 alone", {10, 1'000'000, 10}, {{0, 1}, {1, 2}, {2, 3}}},
      {"exactly the byte bound", {131'072, 131'072}, {{0, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_chunk_ranges(c.sizes), c.ranges) << c.name;
  }
}

// ---- cache ------------------------------------------------------------------------------------

struct CountingLoader {
  // Goes up once per call of the loader, so a test can tell a real read from a cache hit.
  int loads = 0;
  std::size_t count = 3;
  std::size_t text_bytes = 10;
  // The returned function keeps a pointer to this object, so the object must outlive it. count and
  // text_bytes are read when the function runs, not when it is made.
  SessionDetailCache::Loader loader() {
    return [this]() -> Result<std::vector<SessionMessage>> {
      ++loads;
      return std::vector<SessionMessage>(count, msg("user", std::string(text_bytes, 'x')));
    };
  }
};

// The steps run in order against one cache, each compared with the fingerprint stored by the step
// before. A change in either part forces a new load, and two missing times count as equal.
TEST(SessionDetailCache, HitsOnlyWhileTheFingerprintHolds) {
  SessionDetailCache cache;
  CountingLoader source;
  const SourceFingerprint fp{100, 5};
  struct Step {
    const char* name;
    SourceFingerprint fp;
    bool cached;
  };
  const Step steps[] = {
      {"first open", fp, false},
      {"unchanged", fp, true},
      {"touched", {100, 6}, false},
      {"touched, again", {100, 6}, true},
      {"size changed", {101, 6}, false},
      {"time lost", {101, std::nullopt}, false},
      {"both without time", {101, std::nullopt}, true},
  };
  int expected_loads = 0;
  for (const auto& s : steps) {
    auto r = cache.load("claude", "/s.jsonl", s.fp, source.loader());
    ASSERT_TRUE(r.has_value()) << s.name;
    // The second part of the result tells whether the detail came from the cache; the first points
    // to the detail itself.
    EXPECT_EQ(r->second, s.cached) << s.name;
    expected_loads += s.cached ? 0 : 1;
    EXPECT_EQ(source.loads, expected_loads) << s.name;
    EXPECT_EQ(r->first->message_count, 3u);
  }
  // All steps use the same provider and path, so a reload replaces the entry instead of adding
  // another.
  EXPECT_EQ(cache.size(), 1u);
}

// Nine sessions go into a cache that keeps eight, so /s0, the oldest, has to go. Asking for it
// again loads and stores it, which costs another entry its place; /s8 was used most recently
// before that and must survive.
TEST(SessionDetailCache, NinthSessionEvictsTheLeastRecentlyUsed) {
  SessionDetailCache cache;
  CountingLoader source;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(cache.load("claude", "/s" + std::to_string(i), {1, 1}, source.loader()));
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(cache.load("claude", "/s0", {1, 1}, source.loader())->second);
  EXPECT_TRUE(cache.load("claude", "/s8", {1, 1}, source.loader())->second);
}

TEST(SessionDetailCache, SessionsPastTheByteBudgetAreServedUncached) {
  SessionDetailCache cache;
  CountingLoader big;
  big.count = 100;
  big.text_bytes = 1'010'000;  // about 101 MB of message JSON
  auto r = cache.load("claude", "/big", {1, 1}, big.loader());
  ASSERT_TRUE(r.has_value());
  // Checks the test's own premise: if the budget were raised above this payload, the session would
  // be cached and the checks below would fail for the wrong reason.
  EXPECT_GT(r->first->payload_bytes, kDetailCacheMaxBytes);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.load("claude", "/big", {1, 1}, big.loader())->second);

  // Two halves that together pass the budget: the older one goes.
  CountingLoader half;
  half.count = 60;
  // 60 messages of 1,000,000 bytes make about 60 MB. One such session fits the budget, but two
  // come to about 120 MB, so storing /b pushes /a out.
  half.text_bytes = 1'000'000;
  ASSERT_TRUE(cache.load("claude", "/a", {1, 1}, half.loader()));
  ASSERT_TRUE(cache.load("claude", "/b", {1, 1}, half.loader()));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.cached_bytes(), kDetailCacheMaxBytes);
  EXPECT_TRUE(cache.load("claude", "/b", {1, 1}, half.loader())->second);
}

// A load in lightweight mode still returns the messages but stores nothing. That is why the first
// load after switching back is a miss and only the second is a hit.
TEST(SessionDetailCache, LightweightModeEmptiesAndBypassesIt) {
  SessionDetailCache cache;
  CountingLoader source;
  ASSERT_TRUE(cache.load("claude", "/s", {1, 1}, source.loader()));
  cache.set_enabled(false);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.load("claude", "/s", {1, 1}, source.loader())->second);
  EXPECT_EQ(cache.size(), 0u);
  cache.set_enabled(true);
  EXPECT_FALSE(cache.load("claude", "/s", {1, 1}, source.loader())->second);
  EXPECT_TRUE(cache.load("claude", "/s", {1, 1}, source.loader())->second);
}

// The loader's own error reaches the caller unchanged, and nothing is stored that a later open
// could mistake for a session.
TEST(SessionDetailCache, FailedLoadLeavesNoEntry) {
  SessionDetailCache cache;
  auto r = cache.load("claude", "/s", {1, 1}, []() -> Result<std::vector<SessionMessage>> {
    return fail(AppError::message("reader broke"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "reader broke");
  EXPECT_EQ(cache.size(), 0u);
}

// ---- streaming a real file ------------------------------------------------------------------

class SessionStreamTest : public ::testing::Test {
 protected:
  tallowby::testing::TempDir dir;
  fs::path root = dir.path() / "sessions";
  // table() runs while the fixture is still being built. Its roots lambda keeps only this and
  // reads root when called, so the fixture must stay in place as long as the registry is used.
  SessionRegistry registry{table()};
  SessionDetailCache cache;

  std::vector<ProviderEntry> table() {
    ProviderEntry e;
    e.id = "claude";
    e.roots = [this] { return std::vector<fs::path>{root}; };
    // One message per line of the file.
    e.load = [](const std::string& source) -> Result<MessageList> {
      std::ifstream in(source);
      MessageList out;
      for (std::string line; std::getline(in, line);) {
        // Roles alternate starting with user, so even line numbers are questions and odd ones are
        // answers.
        out.push_back(msg(out.size() % 2 == 0 ? "user" : "assistant", line));
      }
      return out;
    };
    return {e};
  }

  std::string write_session(std::size_t lines) {
    fs::create_directories(root);
    const fs::path p = root / "s.jsonl";
    // Opening truncates an earlier file. The stream is flushed and closed when the function
    // returns, so the caller gets the path of a complete file.
    std::ofstream out(p);
    for (std::size_t i = 0; i < lines; ++i) {
      out << "line " << i << "\n";
    }
    return p.string();
  }

  // The chunks as the interface receives them.
  std::vector<json::Value> stream(const std::string& source, Status* status = nullptr) {
    std::vector<json::Value> chunks;
    // Each chunk has to be a JSON document by itself. The callback's result tells the streamer
    // whether to go on.
    Status st = stream_session_chunks(cache, registry, "claude", source, [&](std::string_view c) {
      auto value = json::parse(c);
      EXPECT_TRUE(value.has_value()) << c;
      // A chunk that fails to parse is kept as null, so the later ones stay at their expected
      // indexes.
      chunks.push_back(value ? std::move(*value) : json::Value());
      return true;
    });
    if (status) {
      *status = st;
    }
    return chunks;
  }
};

// 151 messages pass the limit of 150 per chunk, which gives a header, messages 0 to 149, message
// 150 and the closing chunk. Questions sit at indexes 0, 2 and so on up to 150, hence 76 turns.
TEST_F(SessionStreamTest, HeaderChunksAndDoneInOrder) {
  const std::string source = write_session(151);
  auto chunks = stream(source);
  ASSERT_EQ(chunks.size(), 4u);
  const auto& header = chunks[0];
  EXPECT_EQ(header["type"], "header");
  EXPECT_EQ(header["total"], 151u);
  EXPECT_EQ(header["turns"].size(), 76u);
  EXPECT_EQ(header["cached"], false);
  EXPECT_EQ(chunks[1]["type"], "messages");
  EXPECT_EQ(chunks[1]["start"], 0u);
  EXPECT_EQ(chunks[1]["messages"].size(), 150u);
  EXPECT_EQ(chunks[2]["start"], 150u);
  ASSERT_EQ(chunks[2]["messages"].size(), 1u);
  EXPECT_EQ(chunks[2]["messages"][0], (json::Value{{"role", "user"}, {"content", "line 150"}}));
  // payloadBytes is the sum of the messages' compact JSON. The commas between them and the
  // wrapping chunk objects are not counted.
  std::uint64_t bytes = 0;
  for (std::size_t i = 1; i <= 2; ++i) {
    for (const auto& m : chunks[i]["messages"]) {
      bytes += json::dump_compact(m).size();
    }
  }
  EXPECT_EQ(chunks[3]["type"], "done");
  EXPECT_EQ(chunks[3]["payloadBytes"], bytes);

  // Reopened unchanged: from the cache, the same messages; touched: read again.
  const auto again = stream(source);
  EXPECT_EQ(again[0]["cached"], true);
  EXPECT_EQ(again[1], chunks[1]);
  EXPECT_EQ(again[2], chunks[2]);
  // Moves only the time and leaves the size alone. Setting it 5 seconds ahead avoids depending on
  // how finely the file system records times.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  EXPECT_EQ(stream(source)[0]["cached"], false);
}

TEST_F(SessionStreamTest, EmptySessionAndFailures) {
  const std::string source = write_session(0);
  auto chunks = stream(source);
  // With no messages there is no messages chunk at all, only the header and the closing chunk.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["total"], 0u);
  EXPECT_TRUE(chunks[0]["turns"].empty());
  EXPECT_EQ(chunks[1]["payloadBytes"], 0u);

  // A source outside the tool's folders: an error chunk with the command's own failure text.
  Status st;
  chunks = stream((dir.path() / "elsewhere.jsonl").string(), &st);
  ASSERT_FALSE(st.has_value());
  // The failure is found before anything is sent, so the error is the only chunk and no header
  // comes before it.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["type"], "error");
  EXPECT_EQ(chunks[0]["message"], st.error().display());

  // A receiver that went away stops the stream at the first refused chunk.
  int sent = 0;
  st = stream_session_chunks(cache, registry, "claude", source, [&](std::string_view) {
    ++sent;
    return false;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().display().starts_with("Failed to send session chunk: "));
  // The refused chunk is also the last one: no error chunk is tried on a receiver that no longer
  // listens.
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace tallowby::session_manager
