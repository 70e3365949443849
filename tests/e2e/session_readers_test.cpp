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

}  // namespace
}  // namespace tallowby::e2e
