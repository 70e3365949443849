// The VS Code mirror of the Copilot CLI providers through the real program: a home whose
// settings turn the mirror on for the default VS Code profile, driven over the bridge.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

TEST(CopilotVsCode, SyncWritesTheGroupAndKeepsTheUsersComment) {
  TempDir root;
  ProgramEnv env{.home = root.path() / "home", .runtime_dir = root.path() / "run"};
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path models = env.home / ".config/Code/User/chatLanguageModels.json";
  write_file(models, "[\n  // my own models\n]\n");
  write_file(env.home / ".copilot/providers.json", R"({
  "providers": [{"name": "acme", "type": "openai", "baseUrl": "https://api.acme.test/v1",
                 "apiKey": "sk-1"}],
  "models": [{"id": "m1", "provider": "acme"}]
})");
  write_file(env.app_dir() / "settings.json",
             R"({"copilotVscode": {"enabled": true, "targets": [")" + models.string() + R"("]}})");

  Program program(env, {"--headless"}, root.path(), "main");
  auto bridge = wait_for_bridge(env.app_dir(), 20s);
  ASSERT_TRUE(bridge) << program.stderr_text();

  const auto targets = invoke(*bridge, "get_copilot_vscode_targets", "{}");
  EXPECT_EQ(targets.status, 200);
  EXPECT_EQ(json::parse(targets.body).value(), json::Value::array({models.string()}));

  const auto pending = invoke(*bridge, "get_copilot_vscode_sync_status", "{}");
  EXPECT_EQ(pending.body, R"({"pending":true,"error":null})");

  const auto synced = invoke(*bridge, "sync_copilot_vscode", "{}");
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, "null");
  const std::string text = read_file(models);
  EXPECT_NE(text.find("// my own models"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tallowbyCopilotCli\": \"acme\""), std::string::npos) << text;

  EXPECT_EQ(invoke(*bridge, "get_copilot_vscode_sync_status", "{}").body,
            R"({"pending":false,"error":null})");
}

}  // namespace
}  // namespace tallowby::e2e
