// OpenClaw, Kimi Code, DeepSeek harness, Gemini CLI, CodeBuddy and WorkBuddy sessions, each in
// its tool's own layout inside a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "session_manager/deletion.hpp"
#include "session_manager/providers/codebuddy.hpp"
#include "session_manager/providers/dsh.hpp"
#include "session_manager/providers/gemini.hpp"
#include "session_manager/providers/kimi/sessions.hpp"
#include "session_manager/providers/openclaw.hpp"
#include "session_manager/providers/workbuddy.hpp"
#include "session_manager/registry.hpp"
#include "tools/kimi/wire_timing.hpp"
#include "tools/tool_home.hpp"
#include "tools/workbuddy/usage.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;

// Both steps are checked: at() throws when the block is missing and std::get throws when it has
// another type, so a wrong shape fails the test instead of reading bad memory. The reference
// points into the message, which must outlive it.
template <class B>
const B& block(const SessionMessage& m, std::size_t i = 0) {
  return std::get<B>(m.blocks.at(i));
}

// The last line gets its newline too, so the text is a complete JSONL file.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += '\n';
  }
  return out;
}

// Gives one complete zstd frame. Frames may stand one after another in a file, so joining two
// results makes a valid log of two frames, which the DeepSeek harness test relies on.
std::string zstd_frame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

class FileSessionsTest : public tools::testing::ToolHomeTest {
 protected:
  // Only the home is filled in, so the providers have to find their tools' folders below the
  // temporary home.
  SessionRegistry registry{default_provider_table([this] {
    SessionDirs d;
    d.home = home();
    return d;
  })};
  // Goes through the registry's scan of all providers and then filters, so a provider that is not
  // registered shows up as an empty list. The order is the scan's own; tests that expect several
  // sessions sort them or map them by id.
  std::vector<SessionMeta> listed(std::string_view provider) {
    std::vector<SessionMeta> out;
    for (auto& m : registry.scan_all_sessions().sessions) {
      if (m.provider_id == provider) {
        out.push_back(m);
      }
    }
    return out;
  }
  // These variables can move a tool's folder. They are held without a value during each test, so
  // that the settings of the machine running the tests do not lead the scan out of the temporary
  // home.
  tallowby::testing::ScopedEnv dsh_home_{"DSH_HOME", std::nullopt};
  tallowby::testing::ScopedEnv kimi_home_{"KIMI_CODE_HOME", std::nullopt};
  tallowby::testing::ScopedEnv codebuddy_env_{"CODEBUDDY_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv workbuddy_env_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
};

// --- OpenClaw

TEST_F(FileSessionsTest, OpenClawListsAgentsWithIndexNamesAndReadsPiEntries) {
  const auto main = home() / ".openclaw" / "agents" / "main" / "sessions";
  const auto helper = home() / ".openclaw" / "agents" / "helper" / "sessions";
  write(main / "a1.jsonl",
        lines({R"({"type":"session","id":"a1","cwd":"/w/garden","timestamp":"2026-01-02T10:00:00Z"})",
               R"({"type":"message","id":"m1","message":{"role":"assistant","content":"Hello first"}})",
               R"({"type":"message","id":"m2","timestamp":"2026-01-02T10:05:00Z","message":{"role":"user","content":"Plant it\n[message_id: 77]"}})"}));
  // The entry is matched by its sessionId, "a1". Neither the key "k1" nor the sessionFile "x" fits
  // the transcript, and the display name still becomes the title.
  write(main / "sessions.json",
        R"({"k1":{"sessionId":"a1","displayName":"Garden chat","sessionFile":"x"}})");
  // Without a session header there is neither an id nor a cwd to read, so the id comes from the
  // file name and the title from the first user message.
  write(helper / "b2.jsonl",
        lines({R"({"type":"message","message":{"role":"user","content":"no header here"}})"}));
  auto metas = listed("openclaw");
  ASSERT_EQ(metas.size(), 2u);
  std::sort(metas.begin(), metas.end(),
            [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  EXPECT_EQ(metas[0].title, "Garden chat");
  // The summary here is the first message, though the assistant wrote it.
  EXPECT_EQ(metas[0].summary, "Hello first");
  EXPECT_EQ(metas[0].project_dir, "/w/garden");
  // This is 10:05:00Z, the time of the last message and 300 seconds after the header's.
  EXPECT_EQ(metas[0].last_active_at, 1767348300000);
  EXPECT_EQ(metas[1].session_id, "b2");  // listed under its file name
  EXPECT_EQ(metas[1].title, "no header here");

  auto loaded = registry.load_session_messages("openclaw", *metas[0].source_path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The session header is not a message, so three lines load as two.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "m1");
}

TEST_F(FileSessionsTest, OpenClawDeletionKeepsEntriesAddedMeanwhile) {
  const auto dir = home() / ".openclaw" / "agents" / "main" / "sessions";
  write(dir / "a1.jsonl", lines({R"({"type":"session","id":"a1"})"}));
  write(dir / "sessions.json",
        R"({"k1":{"sessionId":"a1"},"k2":{"sessionId":"other","displayName":"Other"}})");
  int rounds = 0;
  // OpenClaw adds a session between our read and our replace.
  auto hook = [&] {
    // The index changes in the first round only, so a second attempt finds it stable and can
    // finish.
    if (rounds++ == 0) {
      write(dir / "sessions.json",
            R"({"k1":{"sessionId":"a1"},"k2":{"sessionId":"other","displayName":"Other"},"k3":{"sessionId":"new"}})");
    }
  };
  auto deleted = delete_openclaw_session(dir / "a1.jsonl", "a1", hook);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(fs::exists(dir / "a1.jsonl"));
  const auto index = *json::parse(read(dir / "sessions.json"));
  EXPECT_FALSE(index.contains("k1"));
  EXPECT_TRUE(index.contains("k2"));
  // Writing back the index as it was first read would have lost k3; its presence shows that the
  // file was read again.
  EXPECT_TRUE(index.contains("k3"));
  // The first line break must be followed by two spaces and a quote, which means that the index is
  // written indented and not on one line. For a text that starts with "{", a line break and an
  // indented key, both searches give 1.
  EXPECT_EQ(read(dir / "sessions.json").find("\n  \""), read(dir / "sessions.json").find('\n'));

  // An index that keeps changing is given up on, and the transcript stays.
  write(dir / "b.jsonl", lines({R"({"type":"session","id":"b"})"}));
  int n = 0;
  // Each round writes a new number, so the index never matches what was just read and no attempt
  // can succeed.
  auto always = [&] { write(dir / "sessions.json", "{\"n\":" + std::to_string(++n) + "}"); };
  auto refused = delete_openclaw_session(dir / "b.jsonl", "b", always);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Failed to update OpenClaw sessions index"));
  EXPECT_TRUE(fs::exists(dir / "b.jsonl"));

  // An index that cannot be parsed stops the deletion with an error instead of being replaced by a
  // fresh one.
  write(dir / "sessions.json", "not json");
  EXPECT_TRUE(delete_openclaw_session(dir / "b.jsonl", "b")
                  .error()
                  .display()
                  .starts_with("Failed to parse OpenClaw sessions index"));
  // The index is still unreadable here, yet the mismatch is what gets reported: the id in the
  // transcript is checked before the index is parsed.
  EXPECT_EQ(delete_openclaw_session(dir / "b.jsonl", "zz").error().display(),
            "OpenClaw session ID mismatch: expected zz, found b");
}

// --- Kimi Code


TEST_F(FileSessionsTest, KimiListingFollowsTheStateFiles) {
  const auto sessions = home() / ".kimi-code" / "sessions";
  // Makes a session with an empty wire log. A state left at nullopt is not written at all, which
  // differs from a file with unusable text.
  auto session = [&](const std::string& id, std::optional<std::string> state,
                     std::optional<std::string> meta_state = std::nullopt) {
    const auto dir = sessions / "g1" / id;
    write(dir / "agents" / "main" / "wire.jsonl", "");
    if (state) write(dir / "state.json", *state);
    if (meta_state) write(dir / "session-meta" / "state.json", *meta_state);
  };
  // The prompt has 250 characters and is cut to 200 for the summary. The two times come in
  // different forms: 1767348000 is in seconds and becomes 1767348000000, while the other is an ISO
  // text.
  session("s-plain", R"({"title":"Garden","lastPrompt":")" + std::string(250, 'p') +
                         R"(","cwd":"/w","createdAt":1767348000,"updatedAt":"2026-01-02T10:00:00Z"})");
  // When state.json cannot be parsed, the state in session-meta supplies the title.
  session("s-meta", "not json", R"({"title":"From meta"})");
  session("s-archived", R"({"archived":true})");
  session("s-child", R"({"custom":{"session_kind":"child"}})");
  session("s-array", "[1]");
  // The text "true" is not the boolean true, so this session does not count as archived.
  session("a.b", R"({"archived":"true"})");
  session("s-none", std::nullopt);
  auto metas = listed("kimi");
  std::map<std::string, SessionMeta> by_id;
  for (auto& m : metas) by_id[m.session_id] = m;
  // Seven sessions are written and four are expected. The archived one, the child and the one
  // without a state file drop out; a state that is an array still lists its session, without a
  // title.
  EXPECT_EQ(by_id.size(), 4u);
  ASSERT_TRUE(by_id.contains("s-plain"));
  EXPECT_EQ(by_id["s-plain"].summary->size(), 200u);
  EXPECT_EQ(by_id["s-plain"].project_dir, "/w");
  EXPECT_EQ(by_id["s-plain"].created_at, 1767348000000);
  // The command names the data folder itself, so it resumes the right session even when the user's
  // shell has another setting.
  EXPECT_EQ(by_id["s-plain"].resume_command,
            "KIMI_CODE_HOME='" + (home() / ".kimi-code").string() + "' kimi --session s-plain");
  EXPECT_EQ(by_id["s-meta"].title, "From meta");
  EXPECT_EQ(by_id["s-array"].title, std::nullopt);
  // An id with a dot is not a valid Kimi session id, as the deletion test shows too, so there is
  // no command for it.
  EXPECT_EQ(by_id["a.b"].resume_command, std::nullopt);
}

TEST(KimiWireTiming, StepsGiveModelsAndDurations) {
  using tools::kimi::KimiWireState;
  KimiWireState state;
  // The records are fed in order into one state. The step u1 of turn t is number 1, which the
  // request's "t.1" refers to, so that request gives the step its model and its start, 9.0. The
  // compaction request must not take that place, and neither the sub-agent's record nor the
  // step.end of another uuid may disturb the open step. The last record has no uuid and brings its
  // own timings.
  const char* records[] = {
      R"({"type":"context.append_loop_event","event":{"type":"step.begin","uuid":"u1","turnId":"t","step":1}})",
      R"({"type":"llm.request","kind":"compaction","model":"ignored","time":1})",
      R"({"type":"llm.request","model":"kimi-k2","turnStep":"t.1","time":9.0})",
      R"({"type":"context.append_loop_event","time":10.0,"event":{"type":"content.part","stepUuid":"u1"}})",
      R"({"type":"context.append_loop_event","time":12.5,"event":{"type":"content.part","stepUuid":"u1"}})",
      R"({"type":"context.append_loop_event","time":11.0,"event":{"type":"content.part","stepUuid":"u1"}})",
      R"({"agentId":"sub","type":"agent.turn.started"})",
      R"({"type":"context.append_loop_event","event":{"type":"step.end","uuid":"other","messageId":"m1"}})",
      R"({"type":"context.append_loop_event","event":{"type":"step.end","uuid":"u1","messageId":"m1"}})",
      R"({"type":"context.append_loop_event","event":{"type":"step.end","messageId":"m2","llmFirstTokenLatencyMs":1200,"llmStreamDurationMs":3000}})",
  };
  for (const char* r : records) {
    tools::kimi::parse_kimi_wire_event(state, *json::parse(r));
  }
  auto m1 = tools::kimi::find_kimi_message_timing(state, *json::parse(R"({"messageId":"m1"})"));
  ASSERT_TRUE(m1.has_value());
  // The duration runs from the request at 9.0 to the latest content part at 12.5, which is 3.5
  // seconds. The part at 11.0 arrives after that one and does not shorten it.
  EXPECT_EQ(m1->duration, 3500);
  EXPECT_EQ(m1->model, "kimi-k2");
  auto m2 = tools::kimi::find_kimi_message_timing(state, *json::parse(R"({"messageId":"m2"})"));
  ASSERT_TRUE(m2.has_value());
  // Without a step to measure, the two reported spans are added: 1200 + 3000 = 4200.
  EXPECT_EQ(m2->duration, 4200);
  EXPECT_EQ(m2->first_token_latency, 1200);
  // The name "unknown" counts as no model at all.
  EXPECT_EQ(tools::kimi::kimi_message_model(state, *json::parse(R"({"model":{"model":"unknown"}})")),
            std::nullopt);
}

TEST_F(FileSessionsTest, KimiReaderKeepsTheActiveBranchOfEitherGeneration) {
  const auto wire = home() / "wire.jsonl";
  // The switch to branch b keeps the first three lines of main, so the fourth, "main 3, dropped",
  // is cut off and the tool result continues from the assistant's message. The older-style first
  // line lies inside the kept part but gives no message beside the newer records, which leaves
  // three.
  write(wire, lines({
                  R"({"type":"context.append_message","message":{"role":"user","content":[{"type":"text","text":"old gen"}]}})",
                  R"({"type":"agent.message.appended","time":1767348000,"message":{"message":{"role":"user","content":[{"type":"text","text":"main 1"}]}}})",
                  R"({"type":"agent.message.appended","message":{"message":{"role":"assistant","content":[{"type":"think"}],"toolCalls":[{"id":"c1","name":"shell","arguments":"{\"command\":\"ls\"}"}]},"meta":{"messageId":"m1","usage":{"inputOther":3,"output":-5},"origin":{"kind":"retry"}}}})",
                  R"({"type":"agent.message.appended","message":{"message":{"role":"user","content":[{"type":"text","text":"main 3, dropped"}]}}})",
                  R"({"type":"agent.switched","branch":"b","base":{"branch":"main","line":3}})",
                  R"({"type":"agent.message.appended","message":{"message":{"role":"tool","toolCallId":"c1","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}}})",
              }));
  auto loaded = load_kimi_messages(wire);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& ms = *loaded;
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].content, "main 1");
  EXPECT_EQ(ms[0].ts, 1767348000000);
  // A think part without text is shown as redacted thinking, not left out.
  EXPECT_TRUE(block<ThinkingBlock>(ms[1], 0).redacted);
  EXPECT_EQ(block<ToolCallBlock>(ms[1], 1).kind, ToolKind::Shell);
  // The origin kind "retry" marks the message as injected.
  EXPECT_TRUE(ms[1].injected);
  ASSERT_TRUE(ms[1].meta.has_value());
  EXPECT_EQ(ms[1].meta->input_tokens, 3u);
  // The log has -5 here; a negative count is treated as missing.
  EXPECT_EQ(ms[1].meta->output_tokens, std::nullopt);
  EXPECT_EQ(block<ToolResultBlock>(ms[2]).preview, "x\ny");

  // In the last row, branch a names b before b has been declared, and the error is still the cycle
  // and not an unknown branch. Base names are therefore looked up after the whole log has been
  // read.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"({"type":"agent.switched","base":{"branch":"main","line":0}})", "Invalid Kimi branch"},
      {R"({"type":"agent.switched","branch":"b","base":{"line":0}})", "Invalid Kimi branch base"},
      {R"({"type":"agent.switched","branch":"b","base":{"branch":"main","line":1.5}})",
       "Invalid Kimi branch line"},
      {R"({"type":"agent.switched","branch":"b","base":{"branch":"nowhere","line":0}})",
       "Unknown Kimi branch"},
      {R"({"type":"agent.switched","branch":"a","base":{"branch":"b","line":0}})" "\n"
       R"({"type":"agent.switched","branch":"b","base":{"branch":"a","line":0}})",
       "Kimi branch chain contains a cycle"},
  };
  for (const auto& [text, want] : broken) {
    write(wire, text + "\n");
    EXPECT_EQ(load_kimi_messages(wire).error().display(), want) << text;
  }
}

TEST_F(FileSessionsTest, KimiDeletionAppendsToTheIndexAndMarksItDirty) {
  const auto root = home() / ".kimi-code" / "sessions";
  const auto wire = root / "g1" / "s1" / "agents" / "main" / "wire.jsonl";
  write(wire, "");
  write(root / "g1" / "s1" / "state.json", "{}");
  const auto index = home() / ".kimi-code" / "session_index.jsonl";
  // The existing entry has to survive: a deletion adds a line to this log of sessions and does not
  // rewrite it.
  write(index, "{\"sessionId\":\"kept\"}\n");
  auto deleted = delete_session_by_provider(registry, nullptr, "kimi", "s1", wire.string());
  ASSERT_TRUE(deleted) << deleted.error().display();
  // The whole session folder goes, although the source names only the wire log deep inside it.
  EXPECT_FALSE(fs::exists(root / "g1" / "s1"));
  EXPECT_EQ(read(index), "{\"sessionId\":\"kept\"}\n{\"sessionId\":\"s1\",\"deleted\":true}\n");
  ASSERT_TRUE(fs::is_directory(root / ".index-dirty"));
  EXPECT_FALSE(fs::is_empty(root / ".index-dirty"));

  // A read-only index only costs a warning.
  write(root / "g1" / "s2" / "agents" / "main" / "wire.jsonl", "");
  ::chmod(index.c_str(), 0444);
  // The index cannot be opened for writing by an ordinary user at this point, and the session must
  // be removed all the same.
  auto second = delete_kimi_session(fs::canonical(root), fs::canonical(root / "g1" / "s2" / "agents" / "main" / "wire.jsonl"), "s2");
  ::chmod(index.c_str(), 0644);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(fs::exists(root / "g1" / "s2"));

  // Only the main agent's wire log stands for a session, so the log of a sub-agent is refused as a
  // source.
  const auto sub = root / "g1" / "s3" / "agents" / "sub" / "wire.jsonl";
  write(sub, "");
  EXPECT_EQ(delete_kimi_session(root, sub, "s3").error().display(),
            "Unexpected Kimi session source: " + sub.string());
  // The folder of s1 was deleted above, yet the error is about the id: its form is checked before
  // the file is needed.
  EXPECT_EQ(delete_kimi_session(root, wire, "a.b").error().display(), "Invalid Kimi session ID");
}

// --- DeepSeek harness

TEST_F(FileSessionsTest, DshPicksTheHighestVersionAndDecodesFrames) {
  const auto dir = home() / ".deepseek" / "sessions" / "a" / "b";
  const std::string header =
      R"({"type":"header","id":"ds1","cwd":"/w","createdAt":1767348000000})" "\n";
  const std::string user =
      R"({"type":"user/message","time":1767348001000,"data":{"id":"u1","content":[{"type":"text","text":"Grow wombats"}]}})" "\n";
  write(dir / "session.v2.jsonl", header);
  write(dir / "session.v9.jsonl", header);
  // Versions are compared as numbers: 10 beats 9, while a comparison as text would choose v9. The
  // header and the message sit in separate frames, so the title and the last activity are found
  // only if reading goes on past the first frame.
  write(dir / "session.v10.jsonl.zstd", zstd_frame(header) + zstd_frame(user));
  // Puts a value in place of the fixture's cleared one until the end of this test.
  tallowby::testing::ScopedEnv dsh("DSH_HOME", (home() / ".deepseek").string());
  auto metas = listed("dsh");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].source_path, (dir / "session.v10.jsonl.zstd").string());
  EXPECT_EQ(metas[0].title, "Grow wombats");
  EXPECT_EQ(metas[0].created_at, 1767348000000);
  EXPECT_EQ(metas[0].last_active_at, 1767348001000);

  // A cut last frame is dropped; plain text named .zstd is refused.
  const auto both = zstd_frame(header) + zstd_frame(user);
  // Three bytes are missing from the second frame, so the result is exactly the text of the first
  // one and not an error.
  EXPECT_EQ(*decode_dsh_zstd_frames(both.substr(0, both.size() - 3)), header);
  EXPECT_EQ(decode_dsh_zstd_frames(header).error().display(),
            "Invalid DeepSeek Harness zstd session");
  // A small frame that expands past 128 MiB.
  const std::string zeros(kMaxDshSessionBytes + 1, '\0');
  EXPECT_EQ(decode_dsh_zstd_frames(zstd_frame(zeros)).error().display(),
            "DeepSeek Harness session is too large");
}

// --- Gemini CLI

TEST_F(FileSessionsTest, GeminiListsJsonlTwinsOnceReplaysAndDeletesBoth) {
  const auto project = home() / ".gemini" / "tmp" / "hash1";
  write(project / ".project_root", "/w/garden\n");
  // This twin has the same file name but another id, "old". Only the .jsonl is listed, so no
  // session with that id appears.
  write(project / "chats" / "c1.json", R"({"sessionId":"old","messages":[]})");
  // The lines are replayed as edits. The first opens the session with one message, three more are
  // added, the rewind takes "d" away again, and "$set" changes the session's own data. Three
  // messages remain.
  write(project / "chats" / "c1.jsonl",
        lines({R"({"sessionId":"g-1","startTime":"2026-01-02T10:00:00Z","messages":[{"id":"a","type":"user","content":"/help"}]})",
               R"({"id":"b","type":"user","content":[{"text":"Plant"},{"text":"wombats"}]})",
               R"({"id":"c","type":"gemini","content":"ok","thoughts":[{"subject":"Soil","description":"dig"}],"toolCalls":[{"name":"replace","args":{"file_path":"g.txt"},"status":"awaiting_approval","resultDisplay":{"fileDiff":"+a\n+b\n+c\n-d\n","fileName":"g.txt"}}],"tokens":{"input":10,"output":0},"model":""})",
               R"({"id":"d","type":"user","content":"rewound"})",
               R"({"$rewindTo":"d"})",
               R"({"$set":{"lastUpdated":"2026-01-02T11:00:00Z"}})"}));
  write(project / "chats" / "solo.json", R"({"sessionId":"it's","messages":[]})");
  // The extension is matched by case, so this file is not listed.
  write(project / "chats" / "UP.JSONL", R"({"sessionId":"x"})");
  auto metas = listed("gemini");
  std::map<std::string, SessionMeta> by_id;
  for (auto& m : metas) by_id[m.session_id] = m;
  ASSERT_EQ(by_id.size(), 2u);
  // The command "/help" is passed over as a title, and the text parts of the next prompt are
  // joined with a line break.
  EXPECT_EQ(by_id["g-1"].title, "Plant\nwombats");
  EXPECT_EQ(by_id["g-1"].project_dir, "/w/garden\n");
  // This is 11:00:00Z, the time set by the "$set" line.
  EXPECT_EQ(by_id["g-1"].last_active_at, 1767351600000);
  EXPECT_EQ(by_id["g-1"].resume_command, "gemini --resume g-1");
  // An id read from the file never runs as shell code.
  EXPECT_EQ(by_id["it's"].resume_command, "gemini --resume 'it'\\''s'");

  auto loaded = registry.load_session_messages("gemini", *by_id["g-1"].source_path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& ms = *loaded;
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].content, "/help");
  const auto& thinking = block<ThinkingBlock>(ms[2], 0);
  EXPECT_EQ(thinking.summary, "Soil");
  const auto& call = block<ToolCallBlock>(ms[2], 2);
  // The log gives this call no id, so one is built from the tool's name and the call's position,
  // counted from 0.
  EXPECT_EQ(call.id, "replace-0");
  ASSERT_TRUE(call.diff().has_value());
  // The counts come from the lines of fileDiff: three start with "+" and one with "-".
  EXPECT_EQ(call.diff()->added, 3u);
  EXPECT_EQ(call.diff()->removed, 1u);
  EXPECT_EQ(call.diff()->files.at(0).path, "g.txt");
  // The reference to the full diff is relative to the .gemini/tmp folder and not to the home.
  EXPECT_EQ(std::get<Boxed<FileRef>>(*call.diff()->full)->rel_path, "hash1/chats/c1.jsonl");
  EXPECT_EQ(block<ToolResultBlock>(ms[2], 3).status, ToolResultStatus::Pending);
  ASSERT_TRUE(ms[2].meta.has_value());
  EXPECT_EQ(ms[2].meta->input_tokens, 10u);
  // An output of 0 and an empty model name both count as not given.
  EXPECT_EQ(ms[2].meta->output_tokens, std::nullopt);
  EXPECT_EQ(ms[2].meta->model, std::nullopt);

  EXPECT_EQ(delete_gemini_session("nope", project / "chats" / "c1.jsonl").error().display(),
            "Gemini session ID mismatch: expected nope, found g-1");
  auto deleted =
      delete_session_by_provider(registry, nullptr, "gemini", "g-1", *by_id["g-1"].source_path);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(fs::exists(project / "chats" / "c1.jsonl"));
  // The .json twin goes as well, although the id inside it is a different one; the pair is tied by
  // file name.
  EXPECT_FALSE(fs::exists(project / "chats" / "c1.json"));
  EXPECT_TRUE(fs::exists(project / ".project_root"));
}

// --- CodeBuddy and WorkBuddy

TEST_F(FileSessionsTest, CodeBuddyTitlesPromptsUsageAndResume) {
  const auto file = home() / ".codebuddy" / "projects" / "p1" / "cb-1.jsonl";
  write(file,
        lines({R"({"type":"message","role":"user","sessionId":"cb-1","cwd":"/w","timestamp":"2026-01-02T10:00:00Z","providerData":{"isMeta":true},"content":[{"text":"injected"}]})",
               R"({"type":"message","role":"user","content":[{"text":"Plant wombats\nplease"}]})",
               R"({"type":"ai-title","aiTitle":"Head title"})",
               R"({"type":"function_call","name":"Bash","callId":"c1","arguments":"\"ls\""})",
               R"({"type":"function_call_result","callId":"c1","output":{"text":"a"},"status":"incomplete"})",
               R"({"type":"message","role":"assistant","content":[],"providerData":{"rawUsage":{"prompt_tokens":100,"cached_tokens":30,"prompt_cache_write_tokens":80,"completion_tokens":7}}})",
               R"({"type":"ai-title","aiTitle":"Tail title","timestamp":"2026-01-02T10:09:00Z"})"}));
  auto metas = listed("codebuddy");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].title, "Tail title");
  EXPECT_EQ(metas[0].summary, "Plant wombats\nplease");
  EXPECT_EQ(metas[0].resume_command, "codebuddy --resume cb-1");
  EXPECT_EQ(codebuddy_resume_command("cb-1", "/it's"),
            "CODEBUDDY_CONFIG_DIR='/it'\\''s' codebuddy --resume cb-1");
  // An id with a space gets no command at all, whereas the quote in the folder name above is
  // escaped.
  EXPECT_EQ(codebuddy_resume_command("has space", std::nullopt), std::nullopt);

  auto loaded = registry.load_session_messages("codebuddy", *metas[0].source_path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& ms = *loaded;
  // Both title lines give no message, and the two user lines leave one ahead of the call, so the
  // call is at 1, its result at 2 and the assistant's at 3.
  ASSERT_EQ(ms.size(), 4u);
  // The arguments are JSON text that itself holds a quoted string, so two decodings lead to ls.
  EXPECT_EQ(block<ToolCallBlock>(ms[1]).input_preview, "ls");
  EXPECT_EQ(block<ToolResultBlock>(ms[2]).status, ToolResultStatus::Interrupted);
  // An assistant message without content is kept, as it carries the usage.
  EXPECT_TRUE(ms[3].blocks.empty());
  ASSERT_TRUE(ms[3].meta.has_value());
  EXPECT_EQ(ms[3].meta->input_tokens, std::nullopt);  // 100 - 30 - 80 floors at 0
  EXPECT_EQ(ms[3].meta->cache_write_tokens, 80u);
  EXPECT_EQ(ms[3].meta->output_tokens, 7u);
}

TEST_F(FileSessionsTest, WorkBuddyUserQueriesTitlesAndSubagents) {
  const auto project = home() / ".workbuddy" / "projects" / "p1";
  // Only the text inside user_query is used, without its outer spaces; " ctx" and the text of the
  // image part are left out. The blank title at the end does not replace "Second title".
  write(project / "wb-1.jsonl",
        lines({R"({"type":"message","role":"user","sessionId":"wb-1","timestamp":"2026-01-02T10:05:00Z","content":[{"type":"input_text","text":"<user_query> Grow wombats </user_query> ctx"},{"type":"image","text":"no"}]})",
               R"({"type":"message","role":"assistant","timestamp":"2026-01-02T10:00:00Z","content":[{"text":"Sure"}]})",
               R"({"type":"ai-title","aiTitle":"first"})",
               R"({"type":"ai-title","aiTitle":"Second title"})",
               R"({"type":"ai-title","aiTitle":"   "})"}));
  // This file must not be listed as a session of its own, and neither must the next one, whose
  // sole message is blank.
  write(project / "wb-1" / "subagents" / "agent-1.jsonl",
        lines({R"({"type":"message","role":"user","content":[{"text":"sub prompt"}]})"}));
  write(project / "empty.jsonl", lines({R"({"type":"message","role":"user","content":[{"text":"  "}]})"}));
  auto metas = listed("workbuddy");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].session_id, "wb-1");
  EXPECT_EQ(metas[0].title, "Second title");
  EXPECT_EQ(metas[0].summary, "Grow wombats");
  // The earliest time in the file counts as the start, even though it stands on the second line;
  // the latest, on the first line, is the last activity.
  EXPECT_EQ(metas[0].created_at, 1767348000000);
  EXPECT_EQ(metas[0].last_active_at, 1767348300000);
  auto loaded = registry.load_session_messages("workbuddy", *metas[0].source_path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->at(0).content, "Grow wombats");
  EXPECT_EQ(delete_session_by_provider(registry, nullptr, "workbuddy", "wb-1",
                                       *metas[0].source_path)
                .error()
                .display(),
            "Delete this session in WorkBuddy to keep its session list and history consistent");
}

TEST(WorkBuddyUsage, EntryCountsAndModels) {
  using tools::workbuddy::workbuddy_entry_usage;
  struct Case {
    const char* entry;
    std::optional<std::string> model;  // "-" for no usage at all
    tools::CodeBuddyUsage counts;
  };
  // Input is what remains after the cache counts: 100 - 30 - 80 is below zero and becomes 0, and
  // 50 - (5 + 5) gives 40. The model is trimmed and loses its "custom-acme:" prefix, but
  // "custom-x:" has nothing behind the colon and stays whole. The last three rows give no usage: a
  // call, a user message, and an assistant message without counts.
  const std::vector<Case> cases = {
      {R"({"type":"message","role":"assistant","providerData":{"model":" custom-acme:glm-5 ","requestModelId":"r","rawUsage":{"prompt_tokens":100,"cached_tokens":30,"prompt_cache_write_tokens":80,"completion_tokens":4}}})",
       "glm-5", {0, 4, 30, 80, 0}},
      {R"({"type":"message","role":"assistant","providerData":{"requestModelId":"custom-x:  ","usage":{"inputTokens":50,"outputTokens":9,"inputTokensDetails":[{"cached_tokens":5},{"cached_tokens":5}],"outputTokensDetails":[{"reasoning_tokens":2}]}}})",
       "custom-x:", {40, 9, 10, 0, 2}},
      {R"({"type":"function_call","providerData":{"usage":{"inputTokens":5}}})", "-", {}},
      {R"({"type":"message","role":"user","providerData":{"rawUsage":{"prompt_tokens":1}}})", "-", {}},
      {R"({"type":"message","role":"assistant","providerData":{"model":"m"}})", "-", {}},
  };
  for (const auto& c : cases) {
    const auto got = workbuddy_entry_usage(*json::parse(c.entry));
    // The mark "-" keeps "no usage" apart from an entry that has usage but no model.
    if (c.model == "-") {
      EXPECT_EQ(got, std::nullopt) << c.entry;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.entry;
    EXPECT_EQ(got->model, c.model) << c.entry;
    EXPECT_EQ(got->counts, c.counts) << c.entry;
  }
}

TEST(WorkBuddyUsage, SubagentFilesCarryTheirSessionAsOwner) {
  tallowby::testing::TempDir dir;
  const auto projects = dir.path() / "projects";
  tallowby::testing::write_text(projects / "p" / "s1.jsonl", "{}\n");
  tallowby::testing::write_text(projects / "p" / "s1" / "subagents" / "a.jsonl", "{}\n");
  tallowby::testing::write_text(projects / "p" / "s1" / "subagents" / "notes.txt", "x");
  // The session's own file has no owner. The sub-agent's file gets "s1", the name of the folder
  // that holds subagents, and notes.txt is passed over for its extension.
  const auto files = tools::workbuddy::workbuddy_usage_files(projects);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, projects / "p" / "s1.jsonl");
  EXPECT_EQ(files[0].second, std::nullopt);
  EXPECT_EQ(files[1].first, projects / "p" / "s1" / "subagents" / "a.jsonl");
  EXPECT_EQ(files[1].second, "s1");
}

}  // namespace
}  // namespace tallowby::session_manager::providers
