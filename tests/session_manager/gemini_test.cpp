/*
 * Checks how a line-based chat log is replayed into one JSON document and how parts of that
 * document are then read by reference. The first two tests call the replay and the thought
 * formatter directly. The last one goes through read_block_content, which takes a path relative to
 * the .gemini/tmp folder plus a JSON pointer into the replayed document, not into the raw lines.
 * Its indexes therefore depend on the replay order the first test pins down.
 */
#include "session_manager/providers/gemini.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "session_manager/content.hpp"

namespace tallowby::session_manager {
namespace {

using providers::format_gemini_thoughts;
using providers::read_gemini_session_file;

std::filesystem::path fixture(std::string_view name) {
  return testing::fixture_dir() / "gemini" / name;
}

TEST(GeminiChatFile, RecordsReplayIntoOneDocument) {
  const auto doc = read_gemini_session_file(testing::read_text(fixture("chat.jsonl")));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["sessionId"], "g-1");
  EXPECT_EQ((*doc)["lastUpdated"], "2026-03-01T10:05:00Z");
  // The repeated "m2" keeps its first position and its last content; "m3" was rewound.
  ASSERT_EQ((*doc)["messages"].size(), 3u);
  EXPECT_EQ((*doc)["messages"][2]["content"], "final answer");

  struct Case {
    std::string text;
    std::string want;  // the document's "messages" as compact JSON; empty: no document
  };
  // An unknown rewind target clears the list, so "a" is gone after rewinding to "zz". A $set of
  // messages replaces what came before and drops entries without an id. A later line carrying a
  // messages array merges by id: "a" stays first but loses its "v", and "b" is appended.
  const Case cases[] = {
      {R"({"sessionId":"s"})", "[]"},                                 // legacy form gains messages
      {R"({"messages":[{"type":"user"}]})", R"([{"type":"user"}])"},  // legacy keeps id-less
      {"{\"sessionId\":\"s\"}\n{\"id\":\"a\"}\n{\"$rewindTo\":\"zz\"}", "[]"},
      {"{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"$set\":{\"messages\":[{\"id\":\"c\"},{\"x\":1}]}}",
       R"([{"id":"c"}])"},
      {"{\"id\":\"a\",\"v\":1}\r\n{\"sessionId\":\"s\",\"messages\":[{\"id\":\"b\"},{\"id\":\"a\"}]"
       "}",
       R"([{"id":"a"},{"id":"b"}])"},
      {"[1]\nnot json\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = read_gemini_session_file(c.text);
    // Input without a single usable object must yield no document, which differs from a document
    // whose messages are "[]".
    EXPECT_EQ(got ? json::dump_compact((*got)["messages"]) : "", c.want) << c.text;
  }
}

TEST(GeminiChatFile, ThoughtsGiveSummaryAndFullText) {
  struct Case {
    std::string thoughts;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Fields are trimmed and blank ones skipped, so four entries give two subjects for the summary
  // and three paragraphs of text. One entry that is not an object rejects the whole array.
  const Case cases[] = {
      {R"([{"subject":" A ","description":"one"},{"subject":"","description":" two "},)"
       R"({"subject":"B"},{"subject":" ","description":""}])",
       std::pair<std::string, std::string>{"A \u00b7 B", "**A**\n\none\n\ntwo\n\n**B**"}},
      {R"([{"subject":"","description":""}])", std::nullopt},
      {R"([{"subject":"A"},"text"])", std::nullopt},
      {R"({"subject":"A"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = format_gemini_thoughts(*json::parse(c.thoughts));
    EXPECT_EQ(got ? std::optional(std::pair(got->summary, got->text)) : std::nullopt, c.want)
        << c.thoughts;
  }
}

TEST(ContentReader, GeminiFileReferencesReadTheReplayedChat) {
  testing::SessionHome h;
  const auto tmp = h.home / ".gemini" / "tmp";
  const auto chat = tmp / "proj" / "chats" / "session-1.jsonl";
  testing::write_text(chat, testing::read_text(fixture("chat.jsonl")));
  // The byte 0xff is not valid UTF-8, so this file exists but cannot be parsed.
  testing::write_text(tmp / "proj" / "chats" / "bad.json", "{\"messages\":[\xff]}");
  struct Case {
    std::string rel, pointer, want;
  };
  // The replayed chat has three messages, so index 3 is one past the end and gives the same
  // "reread" error as a missing field. The climbing path gets its own error although no such file
  // was created.
  const Case cases[] = {
      {"proj/chats/session-1.jsonl", "/messages/2/thoughts",
       "**Looking**\n\ngrep first\n\nthen read"},
      {"proj/chats/session-1.jsonl", "/messages/2/toolCalls/0/resultDisplay", "fn wombat() {}"},
      {"proj/chats/session-1.jsonl", "/messages/1/content", "Find the wombat"},
      {"proj/chats/session-1.jsonl", "/messages/0/thoughts", "会话已更新，请重新读取"},
      {"proj/chats/session-1.jsonl", "/messages/3", "会话已更新，请重新读取"},
      {"proj/chats/bad.json", "", "会话已更新，请重新读取"},
      {"../../secret.json", "", "引用的路径不在会话目录内"},
  };
  for (const auto& c : cases) {
    auto r =
        read_block_content(h.registry, "gemini", chat.string(), FileRef{c.rel, c.pointer}, {}, {});
    EXPECT_EQ(r ? r->text : r.error().display(), c.want) << c.rel << c.pointer;
  }
  // A chat outside the tool's folder is not read.
  const auto outside = h.dir.path() / "elsewhere" / "chat.jsonl";
  testing::write_text(outside, testing::read_text(fixture("chat.jsonl")));
  EXPECT_FALSE(read_block_content(h.registry, "gemini", outside.string(),
                                  FileRef{"chat.jsonl", "/messages/1/content"}, {}, {}));
}

}  // namespace
}  // namespace tallowby::session_manager
