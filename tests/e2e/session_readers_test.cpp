// The Codex, Claude Code and Qoder CLI readers end to end: the headless program in a temp home
// holding their sessions syncs the search index over the bridge and finds a phrase that only
// each reader yields, with that reader's provider id.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "test_source_dir.hpp"

namespace tallowby::e2e {
namespace {

TEST(SessionReaders, IndexSyncFindsEachReadersPhraseWithItsProvider) {
  tallowby::testing::ScopedEnv no_qoder("QODER_CONFIG_DIR", std::nullopt);
  tallowby::testing::ScopedEnv no_qoder_cn("QODERCN_CONFIG_DIR", std::nullopt);
  TempDir root;
  ProgramEnv env;
  env.home = root.path() / "home";
  env.runtime_dir = root.path() / "run";
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto fixtures =
      fs::path(tallowby::testing::source_dir()) / "tests/session_manager/fixtures";
  fs::create_directories(env.home / ".codex");
  fs::create_directories(env.home / ".claude/projects");
  fs::copy(fixtures / "codex", env.home / ".codex", fs::copy_options::recursive);
  fs::copy(fixtures / "claude/projects", env.home / ".claude/projects",
           fs::copy_options::recursive);
  fs::create_directories(env.home / ".qoder-cn/projects/-work-hedge");
  std::ofstream(env.home / ".qoder-cn/projects/-work-hedge/q1.jsonl")
      << R"({"type":"user","sessionId":"q1","timestamp":"2025-05-01T00:00:00Z","message":{"role":"user","content":"Trim the juniper thicket by the gate"}})"
      << "\n";
  fs::create_directories(env.app_dir());
  std::ofstream(env.app_dir() / "settings.json") << R"({"sessionContentSearchEnabled":true})";

  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");
  EventStream events(*bridge);
  ASSERT_TRUE(events.wait_open(kWait));
  auto sync = invoke(*bridge, "sync_session_index", "{}");
  ASSERT_EQ(sync.status, 200) << sync.body;
  ASSERT_TRUE(events.wait_text("\"running\":false", kWait));

  struct Case {
    std::string phrase;
    std::string provider;
  };
  // Each phrase stands only where that reader finds it: an assistant answer of the rollout, an
  // assistant record of the transcript, a prompt of the Qoder transcript.
  const std::vector<Case> cases = {
      {"marmalade quince", "codex"},
      {"saffron crocus", "claude"},
      {"juniper thicket", "qoder"},
  };
  for (const auto& c : cases) {
    json::Value hits;
    ASSERT_TRUE(eventually(
        [&] {
          auto r = invoke(*bridge, "search_session_content",
                          fmt::format(R"({{"query":"{}"}})", c.phrase));
          auto v = json::parse(r.body);
          if (r.status != 200 || !v || !v->contains("hits") || (*v)["hits"].empty()) {
            return false;
          }
          hits = (*v)["hits"];
          return true;
        },
        kWait))
        << c.phrase;
    ASSERT_EQ(hits.size(), 1u) << c.phrase;
    EXPECT_EQ(hits[0]["providerId"], c.provider) << c.phrase;
  }
}

// A Claude Code transcript and a Codex rollout each holding one line with the bytes FF FE inside
// a string: both are listed, their text shows the bad bytes as U+FFFD, and both open.
TEST(SessionReaders, LineWithInvalidUtf8IsListedAndOpens) {
  TempDir root;
  ProgramEnv env = private_program_env(root.path());
  const std::string bad = "\xFF\xFE";
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD";  // U+FFFD twice
  const fs::path claude = env.home / ".claude/projects/-work-hedge/3c1d2e3f-0000-4000-8000-00000000a001.jsonl";
  write_file(claude,
             R"({"type":"user","sessionId":"3c1d2e3f-0000-4000-8000-00000000a001","cwd":"/work/hedge","timestamp":"2025-05-01T00:00:00Z","uuid":"u1","message":{"role":"user","content":"Prune the )" +
                 bad + R"( hedge"}})" + "\n" +
                 R"({"type":"assistant","sessionId":"3c1d2e3f-0000-4000-8000-00000000a001","timestamp":"2025-05-01T00:00:01Z","uuid":"a1","parentUuid":"u1","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"Pruned"}]}})" +
                 "\n");
  const fs::path codex =
      env.home / ".codex/sessions/2025/05/01/rollout-2025-05-01T00-00-00-3c1d2e3f-0000-4000-8000-00000000b001.jsonl";
  write_file(codex,
             R"({"timestamp":"2025-05-01T00:00:00Z","type":"session_meta","payload":{"id":"3c1d2e3f-0000-4000-8000-00000000b001","cwd":"/work/hedge","source":"cli"}})"
             "\n"
             R"({"timestamp":"2025-05-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Water the )" +
                 bad + R"( roses"}]}})" + "\n" +
                 R"({"timestamp":"2025-05-01T00:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Watered"}]}})" +
                 "\n");

  // The other tools whose lists read a log line by line or a chat or summary file whole; each
  // holds the user's words with the same two bytes.
  auto words = [&](std::string_view verb, std::string_view noun) {
    return std::string(verb) + " the " + bad + " " + std::string(noun);
  };
  const fs::path pi = env.home / ".pi/agent/sessions/--w-hedge--/2026-01-02_p9.jsonl";
  write_file(pi, R"({"type":"session","version":3,"id":"p9","cwd":"/w/hedge"})"
                 "\n"
                 R"({"type":"message","id":"a","message":{"role":"user","content":")" +
                     words("Rake", "leaves") + R"("}})" + "\n" +
                     R"({"type":"message","id":"c","parentId":"a","message":{"role":"assistant","content":"Raked"}})"
                     "\n");
  const fs::path dsh = env.home / ".dsh/sessions/a/d9/session.v1.jsonl";
  write_file(dsh, R"({"type":"header","id":"d9"})"
                  "\n"
                  R"({"type":"user/message","data":{"id":"u1","content":[{"type":"text","text":")" +
                      words("Mulch", "beds") + R"("}]}})" + "\n");
  const fs::path gemini_lines = env.home / ".gemini/tmp/h9/chats/g9.jsonl";
  write_file(gemini_lines, R"({"sessionId":"g9","messages":[]})"
                           "\n"
                           R"({"id":"m0","type":"user","content":")" +
                               words("Sow", "seeds") + R"("})" + "\n" +
                               R"({"id":"m1","type":"gemini","content":"Sown"})" + "\n");
  const fs::path gemini_whole = env.home / ".gemini/tmp/h8/chats/session-g8.json";
  write_file(gemini_whole,
             R"({"sessionId":"g8","messages":[{"id":"m0","type":"user","content":")" +
                 words("Hoe", "rows") + R"("},{"id":"m1","type":"gemini","content":"Hoed"}]})");
  const fs::path kimi = env.home / ".kimi-code/sessions/g/k9/agents/main/wire.jsonl";
  write_file(env.home / ".kimi-code/sessions/g/k9/state.json",
             R"({"title":")" + words("Weed", "path") + R"("})");
  write_file(kimi,
             R"({"type":"context.append_message","message":{"role":"user","content":[{"type":"text","text":")" +
                 words("Weed", "path") + R"("}]}})" + "\n");
  const fs::path grok = env.home / ".grok/sessions/proj/gk9/summary.json";
  write_file(grok, R"({"info":{"id":"gk9","cwd":"/w/hedge"},"session_summary":")" +
                       words("Edge", "lawn") +
                       R"(","created_at":"2025-05-01T00:00:00Z","updated_at":1746057600})");
  write_file(grok.parent_path() / "chat_history.jsonl",
             R"({"type":"user","content":")" + words("Edge", "lawn") + R"(","ts":1746057601})" +
                 "\n");

  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");
  auto listed = invoke(*bridge, "list_sessions", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto sessions = json::parse(listed.body);
  ASSERT_TRUE(sessions && sessions->is_array()) << listed.body;

  struct Case {
    std::string provider;
    fs::path source;
    std::string text;  // the user's words as the list and the messages show them
  };
  const std::vector<Case> cases = {
      {"claude", claude, "Prune the " + shown + " hedge"},
      {"codex", codex, "Water the " + shown + " roses"},
      {"pi", pi, "Rake the " + shown + " leaves"},
      {"dsh", dsh, "Mulch the " + shown + " beds"},
      {"gemini", gemini_lines, "Sow the " + shown + " seeds"},
      {"gemini", gemini_whole, "Hoe the " + shown + " rows"},
      {"kimi", kimi, "Weed the " + shown + " path"},
      {"grokbuild", grok, "Edge the " + shown + " lawn"},
  };
  for (const auto& c : cases) {
    const json::Value* found = nullptr;
    for (const auto& s : *sessions) {
      if (s.value("sourcePath", "") == c.source.string()) {
        found = &s;
      }
    }
    ASSERT_NE(found, nullptr) << c.provider << ": " << listed.body;
    EXPECT_EQ((*found)["providerId"], c.provider);
    EXPECT_EQ(found->value("title", ""), c.text) << c.provider;

    auto opened = invoke(*bridge, "get_session_messages",
                         json::Value{{"providerId", c.provider}, {"sourcePath", c.source.string()}}.dump());
    ASSERT_EQ(opened.status, 200) << c.provider << ": " << opened.body;
    auto messages = json::parse(opened.body);
    ASSERT_TRUE(messages && messages->is_array() && !messages->empty()) << opened.body;
    EXPECT_NE(opened.body.find(c.text), std::string::npos) << c.provider << ": " << opened.body;
  }
}

}  // namespace
}  // namespace tallowby::e2e
