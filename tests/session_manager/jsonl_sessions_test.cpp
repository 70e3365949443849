/*
 * Checks the parsers that turn the session logs of several tools into messages, along with the
 * helpers that later find content again by byte offset. Some tests read fixture files, others
 * write a log to a temporary directory or pass JSON straight in. Parsers either fill a caller's
 * list, return one, or call back per record with its offset and identity. Those offsets matter
 * beyond parsing: a JsonlRef built from one must land on the start of a record, and for a
 * compressed log it counts bytes of the decompressed text.
 */
#include "session_manager/providers/jsonl_sessions.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "session_fixture.hpp"
#include "session_manager/content.hpp"
#include "session_manager/providers/dsh.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {
namespace {

using testing::fixture_dir;
using testing::read_text;
using testing::write_text;

// Byte offset of the line of `path` that contains `needle`.
std::uint64_t line_offset(const std::filesystem::path& path, std::string_view needle) {
  // The needle must occur in the file. If it does not, find() gives npos, rfind() searches from
  // the end, and the result is the position after the last line break instead of an error.
  const auto text = read_text(path);
  const auto at = text.find(needle);
  const auto nl = text.rfind('\n', at);
  return nl == std::string::npos ? 0 : nl + 1;
}

template <class B>
const B& block(const SessionMessage& m, std::size_t i = 0) {
  // Both at() and std::get throw, so a missing block or one of another kind ends the test with an
  // error instead of reading a wrong object.
  return std::get<B>(m.blocks.at(i));
}

TEST(JsonlSessions, HermesRecordsAndEnvelopes) {
  const auto path = fixture_dir() / "hermes/session.jsonl";
  std::vector<SessionMessage> out;
  ASSERT_TRUE(parse_hermes_jsonl_session(path, out).has_value());
  // The envelope without a message and the line without a role are skipped.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].role, "user");
  EXPECT_EQ(out[0].ts, 1772359200000);
  EXPECT_EQ(out[0].content, "Hello Hermes");

  // An assistant message with tool calls only.
  ASSERT_EQ(out[1].blocks.size(), 1u);
  // The message has no text block, so the call is at index 0. Its title is the file name and not
  // the tool's name.
  const auto& call = block<ToolCallBlock>(out[1]);
  EXPECT_EQ(call.kind, ToolKind::Read);
  EXPECT_EQ(call.title, "a.txt");
  EXPECT_EQ(out[1].ts, 1772359201000);

  // The envelope's message time and the "/message" prefix of its references.
  const auto& result = block<ToolResultBlock>(out[2]);
  EXPECT_EQ(out[2].ts, 1772359203000);
  EXPECT_EQ(result.call_id, "c1");
  EXPECT_TRUE(result.truncated);
  // The expected offset is searched for in the fixture, so editing earlier lines there does not
  // break the test. The reference has to name the start of the whole record, with the pointer
  // leading to the field inside it.
  const auto off = line_offset(path, "\"role\":\"tool\"");
  ASSERT_TRUE(result.full.has_value());
  const auto& ref = std::get<JsonlRef>(*result.full);
  EXPECT_EQ(ref.offset, off);
  EXPECT_EQ(ref.pointer, "/message/content");
  EXPECT_EQ(out[3].content, "Done");
  EXPECT_FALSE(out[3].injected);
}

TEST(JsonlSessions, WorkBuddyTranscript) {
  const auto path = fixture_dir() / "workbuddy/transcript.jsonl";
  std::vector<SessionMessage> out;
  ASSERT_TRUE(parse_workbuddy_session(path, out).has_value());
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].role, "user");
  EXPECT_EQ(out[0].content, "Fix the bug");
  EXPECT_EQ(out[0].id, "u1");

  const auto& thinking = block<ThinkingBlock>(out[1]);
  EXPECT_EQ(thinking.text, "Thinking hard");
  EXPECT_EQ(out[1].role, "assistant");

  const auto& call = block<ToolCallBlock>(out[2]);
  // The id is the tool name, a hyphen and the byte offset of the call's line, so it changes when
  // anything before that line changes length.
  EXPECT_EQ(call.id, fmt::format("Read-{}", line_offset(path, "\"function_call\"")));
  EXPECT_EQ(call.kind, ToolKind::Read);
  EXPECT_EQ(call.title, "main.rs");

  EXPECT_EQ(out[3].role, "tool");
  EXPECT_EQ(block<ToolResultBlock>(out[3]).preview, "fn main");
  EXPECT_EQ(block<ToolResultBlock>(out[3]).status, ToolResultStatus::Success);
  EXPECT_EQ(block<ToolResultBlock>(out[4]).status, ToolResultStatus::Error);

  ASSERT_TRUE(out[5].meta.has_value());
  EXPECT_EQ(out[5].meta->model, "glm-5");
  EXPECT_EQ(out[5].meta->input_tokens, 70u);
  EXPECT_EQ(out[5].meta->cache_read_tokens, 30u);
  EXPECT_EQ(out[5].meta->output_tokens, 20u);

  // The scan reads the same file on its own and gives a summary instead of messages. Its first
  // prompt equals the first user message above, and the two times lie 5000 ms apart.
  WorkBuddyDescription d;
  ASSERT_TRUE(scan_workbuddy_session_file(path, d).has_value());
  EXPECT_EQ(d.session_id, "wb-1");
  EXPECT_EQ(d.cwd, "/proj");
  EXPECT_EQ(d.first_active, 1772359200000);
  EXPECT_EQ(d.last_active, 1772359205000);
  EXPECT_EQ(d.first_prompt, "Fix the bug");
  EXPECT_EQ(d.ai_title, "Final title");
}

TEST(JsonlSessions, WorkBuddyResultStatusAndQuery) {
  // A status word alone maps to a result, and an unlisted one such as queued gives Unknown. An
  // error inside providerData.toolResult overrides a success status, but only when it is not null.
  const std::vector<std::pair<std::string, ToolResultStatus>> cases = {
      {R"({"status":"completed"})", ToolResultStatus::Success},
      {R"({"status":"incomplete"})", ToolResultStatus::Error},
      {R"({"status":"canceled"})", ToolResultStatus::Interrupted},
      {R"({"status":"queued"})", ToolResultStatus::Unknown},
      {R"({"status":"success","providerData":{"toolResult":{"error":"x"}}})",
       ToolResultStatus::Error},
      {R"({"status":"success","providerData":{"toolResult":{"error":null}}})",
       ToolResultStatus::Success},
  };
  for (const auto& [rec, want] : cases) {
    EXPECT_EQ(workbuddy_result_status(*json::parse(rec)), want) << rec;
  }
  // The tag is never closed here, so the query runs to the end of the text and is trimmed. Without
  // a tag the whole text is trimmed and used.
  EXPECT_EQ(workbuddy_user_query("a <user_query> q "), "q");
  EXPECT_EQ(workbuddy_user_query("  plain  "), "plain");
}

// Copies of what a record callback receives, so the records can be compared after the pass has
// ended.
struct SeenEntry {
  std::string type;
  std::uint64_t offset;
  std::optional<std::string> id;
};

TEST(JsonlSessions, OpenClawRecordPass) {
  const auto path = fixture_dir() / "openclaw/session.jsonl";
  std::vector<SeenEntry> seen;
  ASSERT_TRUE(read_openclaw_entries(path, [&](const json::Value& e, std::uint64_t off,
                                              std::uint32_t, const std::optional<std::string>& id) {
                // Dereferencing the result relies on every record handed to the callback having a
                // string type.
                seen.push_back({*json::find_string(e, "type"), off, id});
              }).has_value());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, "oc-1");
  EXPECT_EQ(seen[1].offset, line_offset(path, "\"m1\""));
  EXPECT_EQ(seen[2].id, std::nullopt);  // a numeric id is no id
}

TEST(JsonlSessions, PiFamilyPassVersionOneChainsLegacyIds) {
  // Holds entry numbers counted from one, the same kind of number as the 2 given to
  // pi_entry_identity() below. The options keep a pointer to this set, so it has to outlive the
  // pass.
  const std::unordered_set<std::uint64_t> shown = {1, 2};
  PiFamilyPassOptions opts{"Pi", 1, &shown, {}};
  // Passed by reference and left at the identity of the last entry, which is how the chain of
  // parents continues.
  std::optional<std::string> last;
  std::vector<SeenEntry> seen;
  ASSERT_TRUE(read_pi_family_entries(fixture_dir() / "pi/v1.jsonl", opts, last,
                                     [&](const json::Value& e, std::uint64_t off, std::uint32_t,
                                         const std::optional<std::string>& id) {
                                       seen.push_back({*json::find_string(e, "type"), off, id});
                                     })
                  .has_value());
  ASSERT_EQ(seen.size(), 2u);  // the record before the header is ignored
  EXPECT_EQ(seen[0].id, "legacy-1");
  EXPECT_EQ(seen[1].id, "legacy-2");
  EXPECT_EQ(last, "legacy-2");
  // A version 1 entry needs no id of its own: entry number 2 becomes legacy-2, and the identity
  // passed in, legacy-1, becomes its parent.
  EXPECT_EQ(pi_entry_identity(json::Value(), 1, 2, std::string("legacy-1")),
            (PiEntryIdentity{"legacy-2", "legacy-1"}));
}

TEST(JsonlSessions, PiFamilyPassVersionTwoKeepsValidIdentities) {
  const std::unordered_set<std::uint64_t> shown = {1, 2, 5};
  std::vector<std::string> tracked;
  // The hook receives the entry itself, while the callback below receives the resolved identity.
  // Comparing the two lists shows that both see the same entries in the same order.
  PiFamilyPassOptions opts{"Pi", 2, &shown, [&](const json::Value& e) {
                             tracked.push_back(*json::find_string(e, "id"));
                           }};
  std::optional<std::string> last;
  std::vector<std::string> ids;
  ASSERT_TRUE(
      read_pi_family_entries(fixture_dir() / "pi/v2.jsonl", opts, last,
                             [&](const json::Value&, std::uint64_t, std::uint32_t,
                                 const std::optional<std::string>& id) { ids.push_back(*id); })
          .has_value());
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(tracked, ids);
  EXPECT_EQ(last, "D");  // "-bad" has no identity
}

TEST(JsonlSessions, PiFamilyPassEntryLimit) {
  tallowby::testing::TempDir dir;
  std::string text = "{\"type\":\"session\",\"version\":1}\n";
  // The inclusive bound writes 500,001 entries after the header, one more than allowed. Empty
  // objects count towards the limit although they have no type.
  for (std::uint64_t i = 0; i <= kMaxPiEntries; ++i) {
    text += "{}\n";
  }
  write_text(dir.path() / "big.jsonl", text);
  // The label is used in the error text, and the null pointer means that no set of shown entries
  // is given.
  PiFamilyPassOptions opts{"Oh My Pi", 1, nullptr, {}};
  std::optional<std::string> last;
  auto r = read_pi_family_entries(
      dir.path() / "big.jsonl", opts, last,
      [](const json::Value&, std::uint64_t, std::uint32_t, const std::optional<std::string>&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Oh My Pi session exceeds the 500000-entry safety limit");
}

TEST(JsonlSessions, CodeBuddyUsageAndModel) {
  struct Case {
    std::string rec;
    std::optional<CodeBuddyUsage> want;
  };
  // Cached tokens are taken out of the input count, which never goes below zero. In the first case
  // 100 - 30 - 80 would be negative, so input is 0, and the cache read is 30, not the sum of 30
  // and 10. In the second the list adds up to 5 + 6 = 11, leaving 50 - 11 = 39, and the output of
  // -4 becomes 0. Usage that is no object gives no value.
  const std::vector<Case> cases = {
      {R"({"rawUsage":{"prompt_tokens":100,"cache_read_input_tokens":30,)"
       R"("prompt_cache_hit_tokens":10,"prompt_cache_write_tokens":80,"completion_tokens":7,)"
       R"("completion_tokens_details":{"reasoning_tokens":3}}})",
       CodeBuddyUsage{0, 7, 30, 80, 3}},
      {R"({"usage":{"inputTokens":50,"outputTokens":-4,)"
       R"("inputTokensDetails":[{"cached_tokens":5},{"cached_tokens":6},{}],)"
       R"("outputTokensDetails":[{"reasoning_tokens":2}]}})",
       CodeBuddyUsage{39, 0, 11, 0, 2}},
      {R"({"usage":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codebuddy_usage_from_json(*json::parse(c.rec)), c.want) << c.rec;
  }
  // The numeric requestModelId is passed over in favour of model, which is trimmed and loses its
  // prefix up to the colon. A blank name counts as none.
  EXPECT_EQ(codebuddy_model_id(*json::parse(R"({"requestModelId":7,"model":" custom-x:m "})")),
            "m");
  EXPECT_EQ(codebuddy_model_id(*json::parse(R"({"model":"  "})")), std::nullopt);
}

std::string zstd_compress(std::string_view text) {
  // ZSTD_compressBound() gives the worst-case size, so the buffer is large enough for any result.
  // It is then cut to the bytes written, or zero bytes would trail the frame.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const auto n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(n);
  return out;
}

TEST(DshSessions, CompressedLogBecomesMessages) {
  // Eight records of which four become messages. The second a1 is a duplicate id, a2 carries a
  // replace operation, the type other is unknown, and u3 is left out because its line has no
  // closing line break, although its JSON is complete.
  const std::string log =
      R"({"type":"user/message","time":1000,"data":{"id":"u1","content":[{"type":"text","text":"Run tests"}],"source":{"kind":"user"}}})"
      "\n"
      R"({"type":"user/message","time":1001,"data":{"id":"u2","content":[{"type":"text","text":"auto note"}],"source":{"kind":"system"}}})"
      "\n"
      R"({"type":"assistant/message","time":1002,"data":{"message":{"id":"a1","content":[{"type":"thinking","text":"plan","thinking":"other"},{"type":"text","text":"ok"},{"type":"tool-call","id":"t1","name":"bash","arguments":"{\"command\":\"make test\"}"}],"source":{"model":"ds-v4"}},"usage":{"inputTokens":10,"outputTokens":5,"cacheReadTokens":-1}}})"
      "\n"
      R"({"type":"assistant/message","time":1003,"data":{"message":{"id":"a1","content":[{"type":"text","text":"dup"}]}}})"
      "\n"
      R"({"type":"assistant/message","surfaceOp":{"op":"replace"},"data":{"message":{"id":"a2","content":[{"type":"text","text":"replaced"}]}}})"
      "\n"
      R"({"type":"tool/result","time":1004,"data":{"message":{"id":"r1","toolCallId":"t1","content":"passed"}}})"
      "\n"
      R"({"type":"other"})"
      "\n"
      R"({"type":"user/message","data":{"id":"u3","content":[{"type":"text","text":"unfinished"}]}})";
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "session.v3.jsonl.zstd";
  write_text(file, zstd_compress(log));
  auto text = read_dsh_session_text(file);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Decompression returns the text unchanged, with the unfinished last line; dropping that line is
  // left to the parser.
  EXPECT_EQ(*text, log);

  auto msgs = parse_dsh_session(*text);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().display();
  ASSERT_EQ(msgs->size(), 4u);
  const auto& ms = *msgs;
  EXPECT_FALSE(ms[0].injected);
  // Only the source kind differs from the first message: system marks the text as injected, user
  // does not.
  EXPECT_TRUE(ms[1].injected);
  EXPECT_EQ(ms[2].ts, 1002);
  // The block has both a text and a thinking field, and text wins.
  EXPECT_EQ(block<ThinkingBlock>(ms[2], 0).text, "plan");
  EXPECT_EQ(block<TextBlock>(ms[2], 1).text, "ok");
  const auto& call = block<ToolCallBlock>(ms[2], 2);
  EXPECT_EQ(call.kind, ToolKind::Shell);
  // The arguments are a JSON string inside the JSON record, so they are parsed a second time to
  // reach the command.
  EXPECT_EQ(call.title, "make test");
  ASSERT_TRUE(ms[2].meta.has_value());
  EXPECT_EQ(ms[2].meta->model, "ds-v4");
  EXPECT_EQ(ms[2].meta->input_tokens, 10u);
  // A negative count is treated as absent, not as zero.
  EXPECT_EQ(ms[2].meta->cache_read_tokens, std::nullopt);
  EXPECT_EQ(block<ToolResultBlock>(ms[3]).status, ToolResultStatus::Success);
  EXPECT_EQ(block<ToolResultBlock>(ms[3]).preview, "passed");
  // The injected u2 does not open a second turn, so all four messages share the turn that u1
  // began.
  for (const auto& m : ms) {
    EXPECT_EQ(m.turn_id, "t1");
  }

  // A record of type other was merely skipped above. This text holds no message at all, and the
  // parse fails instead of giving an empty list.
  EXPECT_EQ(parse_dsh_session("{\"type\":\"other\"}\n\n").error().display(),
            "Invalid DeepSeek Harness session JSONL");
}

TEST(DshSessions, SessionFileNames) {
  // The v and a plus sign before the digits are optional, a minus sign is refused, and at least
  // one digit is needed. The twenty nines exceed a 64-bit integer and give no value instead of
  // wrapping. The ending must be .jsonl or .jsonl.zstd exactly.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"session.v3.jsonl", 3},  {"session.v+12.jsonl.zstd", 12},
      {"session.v.jsonl", {}},  {"session.v1.jsonl.zst", {}},
      {"session.vx.jsonl", {}}, {"session.v99999999999999999999.jsonl", {}},
      {"session.3.jsonl", 3},   {"session.7.jsonl.zstd", 7},
      {"session..jsonl", {}},   {"session.v-1.jsonl", {}},
      {"session.-1.jsonl", {}}, {"session.vv1.jsonl", {}},
      {"session.v+.jsonl", {}}, {"session.v7.json", {}},
  };
  for (const auto& [name, want] : cases) {
    auto got = is_dsh_session_file(std::filesystem::path("/d") / name);
    EXPECT_EQ(got ? std::optional<std::uint64_t>(got->first) : std::nullopt, want) << name;
  }
}

TEST(DshSessions, BrowserListsBothFileNamings) {
  tallowby::testing::TempDir home;
  auto session = [](std::string id) {
    return R"({"type":"header","id":")" + id +
           R"(","cwd":"/p","createdAt":5})"
           "\n" +
           R"({"type":"user/message","data":{"id":"u1","content":[{"type":"text","text":"hi"}]}})"
           "\n";
  };
  const auto root = home.path() / ".dsh" / "sessions";
  write_text(root / "a" / "old" / "session.2.jsonl", session("old-plain"));
  // Lies beside version 2 in the same folder. Only the higher version is listed, so the id older
  // must not appear below.
  write_text(root / "a" / "old" / "session.1.jsonl", session("older"));
  write_text(root / "a" / "zst" / "session.4.jsonl.zstd", zstd_compress(session("old-zstd")));
  write_text(root / "a" / "new" / "session.v3.jsonl", session("new-plain"));
  std::vector<std::string> ids;
  for (const auto& meta : scan_dsh_sessions(home.path() / ".dsh")) {
    ids.push_back(meta.session_id);
  }
  // Sorting keeps the check independent of the order in which the scan returns the sessions.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"new-plain", "old-plain", "old-zstd"}));
}

TEST(DshSessions, ContentReferencesIntoACompressedLog) {
  const std::string first = R"({"type":"user/message","data":{"id":"u1","content":[]}})";
  const std::string second =
      R"({"type":"tool/result","data":{"message":{"id":"r1","content":"full output"}}})";
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "session.1.jsonl.zstd";
  write_text(file, zstd_compress(first + "\n" + second + "\n"));
  const ContentSource source{"dsh", file.string(), FileSource{file, dir.path()}};
  // The position of the second line in the decompressed text, one past the first line's break; it
  // has nothing to do with positions in the compressed file.
  const auto off = first.size() + 1;
  auto text = read_referenced_content(
      source,
      JsonlRef{off, static_cast<std::uint32_t>(second.size() + 1), "/data/message/content"});
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "full output");
  // Three bytes into the record is no line start, and the length 9999 below runs past the end.
  // Both are reported as a session that has changed since the reference was made.
  auto inside = read_referenced_content(source, JsonlRef{off + 3, 10, ""});
  EXPECT_EQ(inside.error().display(), "会话已更新，请重新读取");
  auto past = read_referenced_content(source, JsonlRef{off, 9999, ""});
  EXPECT_EQ(past.error().display(), "会话已更新，请重新读取");
}

TEST(ContentReader, RevealPaths) {
  tallowby::testing::TempDir dir;
  write_text(dir.path() / "a b.txt", "x");
  // The expected path is canonical because the temporary directory may itself be reached through a
  // symbolic link.
  const auto want = std::filesystem::canonical(dir.path() / "a b.txt");
  EXPECT_EQ(*resolve_reveal_path((dir.path() / "a b.txt").string()), want);
  // Percent escapes are decoded only for the URL form, where %20 becomes the space in the file
  // name.
  EXPECT_EQ(*resolve_reveal_path("file://" + dir.path().string() + "/a%20b.txt"), want);
  // A relative path, a URL that names a host and a broken escape are invalid as written, while a
  // well-formed path to nothing gets its own message.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"relative/x", "路径无效"},
      {"file://host/x", "路径无效"},
      {"file:///bad%zz", "路径无效"},
      {(dir.path() / "missing").string(), "路径不存在"},
  };
  for (const auto& [in, error] : failing) {
    EXPECT_EQ(resolve_reveal_path(in).error().display(), error) << in;
  }
}

}  // namespace
}  // namespace tallowby::session_manager::providers
