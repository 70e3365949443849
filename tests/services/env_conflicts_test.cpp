#include "services/env_conflicts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::services {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

TEST(EnvVarMatchesApp, PatternsPerTool) {
  struct Case {
    const char* app;
    const char* var;
    bool match;
  };
  const Case cases[] = {
      {"codex", "OPENAI_API_KEY", true},
      {"Codex", "openai_base_url", true},
      {"codex", "OPENAI", true},
      {"codex", "MY_OPENAI_KEY", false},
      {"claude", "ANTHROPIC_AUTH_TOKEN", true},
      {"claude", "OPENAI_API_KEY", false},
      {"gemini", "GEMINI_API_KEY", true},
      {"gemini", "GOOGLE_GEMINI_BASE_URL", true},
      {"gemini", "GOOGLE_API_KEY", false},
      {"grok", "XAI_API_KEY", true},
      {"grokbuild", "grok_default_model", true},
      {"grok", "XAI_API_KEY_2", false},
      {"claude-desktop", "ANTHROPIC_API_KEY", false},
      {"opencode", "OPENAI_API_KEY", false},
      {" codex", "OPENAI_API_KEY", false},  // the id is not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_var_matches_app(c.app, c.var), c.match) << c.app << " " << c.var;
  }
}

TEST(CheckEnvConflicts, UserEntriesFirstThenSystemEachInOrder) {
  platform::FakeEnvSource src;
  src.system = {{"OPENAI_API_KEY", "sys", "/etc/environment"}};
  src.user = {{"openai_base_url", "https://u", "/h/.profile"},
              {"PATH", "/bin", "/h/.profile"},
              {"OPENAI_API_KEY", "user", "/h/.bashrc"}};
  auto found = check_env_conflicts("codex", src);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].var_name, "openai_base_url");
  EXPECT_EQ(found[1].source_path, "/h/.bashrc");
  EXPECT_EQ(found[2].var_value, "sys");
  EXPECT_EQ(
      json::dump_compact(to_json(found[2])),
      R"({"varName":"OPENAI_API_KEY","varValue":"sys","sourceType":"file","sourcePath":"/etc/environment"})");
  EXPECT_TRUE(check_env_conflicts("opencode", src).empty());
}

TEST(CheckEnvConflicts, DefaultSourceReadsTheHomesFiles) {
  TempDir home;
  ScopedEnv h("TALLOWBY_TEST_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / ".config" / "environment.d");
  std::ofstream(home.path() / ".config" / "environment.d" / "50-ai.conf")
      << "ANTHROPIC_BASE_URL=\"https://proxy\"\n";
  std::ofstream(home.path() / ".zshrc") << "export ANTHROPIC_API_KEY='sk-ant'\n";
  auto found = check_env_conflicts("claude");
  // /etc/environment of the machine may add entries after the user's own.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0].var_value, "https://proxy");
  EXPECT_EQ(found[0].source_path,
            (home.path() / ".config" / "environment.d" / "50-ai.conf").string());
  EXPECT_EQ(found[1].var_name, "ANTHROPIC_API_KEY");
  EXPECT_EQ(found[1].var_value, "sk-ant");
  EXPECT_EQ(found[1].source_type, "file");
}

}  // namespace
}  // namespace tallowby::services
