// The settings page's switches against the real program in a temporary home, over the bridge:
// the log level takes effect at once, the session compression flag is written into Codex's
// config.toml, a language change that moves the managed Qoder edition writes the MCP servers
// into that edition's folder, and every tool's configuration folder lies under the home.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "models/mcp_records.hpp"

namespace tallowby::e2e {
namespace {

constexpr auto kFollowUpsStartWait = 20s;

// Each test gets its own home, with one MCP server already stored in the database before the
// program starts, and talks to the program over the bridge alone or checks the files it writes.
class SettingsFollowUps : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(root_.path());
    fs::create_directories(env_.app_dir());
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    models::McpServer server;
    server.id = "files";
    server.name = "files";
    server.server = {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "files-mcp"}}};
    // Only the Qoder flag is switched on here; the language test later looks for this server in
    // that tool's settings.
    server.apps.qoder = true;
    ASSERT_TRUE(database::dao::insert_mcp_server(*db, server));
    // Comes last in SetUp, so the program finds the server in its database from the start.
    auto b = start_headless(main_, env_, root_.path(), "settings-follow-ups", kFollowUpsStartWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body = json::Value::object()) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Reads the current settings, replaces the patched keys and sends the whole object back, so the
  // other settings keep their values. Only top-level keys are merged: a nested object in the patch
  // replaces the old one entirely.
  HttpReply save(const json::Value& patch) {
    auto current = json::parse(call("get_settings").body);
    EXPECT_TRUE(current && current->is_object());
    json::Value next = current ? *current : json::Value::object();
    for (const auto& [key, value] : patch.items()) {
      next[key] = value;
    }
    return call("save_settings", {{"settings", next}});
  }
  // Reads the file afresh on each call, which is what lets the tests poll it for a line still to
  // come.
  std::string log_text() const { return read_file(env_.app_dir() / "logs" / "tallowby.log"); }

  TempDir root_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(SettingsFollowUps, DebugLevelTakesEffectWithoutARestart) {
  // The restore with nothing to restore logs its skip at debug level: not yet seen at info.
  const std::string skip_line = "○ Codex official history restore skipped";
  // Runs the restore once before the level changes, so that its skip line has had a chance to
  // appear wrongly.
  ASSERT_EQ(call("restore_codex_unified_history").status, 200);

  auto set = call("set_log_config", {{"config", {{"enabled", true}, {"level", "DEBUG"}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "true");
  EXPECT_EQ(call("get_log_config").body, R"({"enabled":true,"level":"DEBUG"})");
  // The confirmation comes after the first restore's (absent) line.
  EXPECT_TRUE(eventually([&] { return log_text().find("日志配置已更新") != std::string::npos; }))
      << log_text();
  // Means something only after the wait above: before the confirmation is in the file, the line
  // could be missing merely because it wasn't written yet.
  EXPECT_EQ(log_text().find(skip_line), std::string::npos);

  // The same command in the same process now leaves the line, so the level alone made the
  // difference.
  auto restored = call("restore_codex_unified_history");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body).value()["restoredJsonlFiles"], 0);
  EXPECT_TRUE(eventually([&] { return log_text().find(skip_line) != std::string::npos; }))
      << log_text();
}

TEST_F(SettingsFollowUps, SessionCompressionIsWrittenUnderFeatures) {
  const fs::path config = env_.home / ".codex" / "config.toml";
  // A file with a comment and a root key but no [features] table, so switching the flag on has to
  // add the table and keep the rest.
  write_file(config, "# mine\nmodel = \"gpt-5\"\n");
  EXPECT_EQ(call("get_codex_session_compression").body, "false");

  auto on = call("set_codex_session_compression", {{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "true");
  const std::string text = read_file(config);
  // The old text must stay on top: in TOML a key below a table header belongs to that table, so a
  // model line after [features] would no longer be a root key.
  EXPECT_TRUE(text.starts_with("# mine\nmodel = \"gpt-5\"\n")) << text;
  EXPECT_NE(text.find("[features]\nlocal_thread_store_compression = true"), std::string::npos)
      << text;
  EXPECT_EQ(call("get_codex_session_compression").body, "true");

  auto off = call("set_codex_session_compression", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "false");
  // Switching off takes the key out of the file rather than setting it to false.
  EXPECT_EQ(read_file(config).find("local_thread_store_compression"), std::string::npos);
}

TEST_F(SettingsFollowUps, ChineseLanguageWritesQoderServersIntoTheCnEdition) {
  // Fixes the starting language, so the later save is a real change from English to Chinese.
  ASSERT_EQ(save({{"language", "en"}}).status, 200);
  const fs::path cn_settings = env_.home / ".qoder-cn" / "settings.json";
  const fs::path global_settings = env_.home / ".qoder" / "settings.json";
  EXPECT_FALSE(fs::exists(cn_settings));
  // The global file may or may not exist at this point, so its state and text are recorded and
  // later compared, rather than one case being assumed.
  const bool global_before = fs::exists(global_settings);
  const std::string global_text = global_before ? read_file(global_settings) : std::string();

  auto saved = save({{"language", "zh"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "true");
  auto written = json::parse(read_file(cn_settings));
  ASSERT_TRUE(written) << read_file(cn_settings);
  // This is the server stored in SetUp, so it came from the database and not from a settings file.
  EXPECT_EQ((*written)["mcpServers"]["files"]["command"], "npx");
  // The edition used before is left alone.
  EXPECT_EQ(fs::exists(global_settings), global_before);
  if (global_before) {
    EXPECT_EQ(read_file(global_settings), global_text);
  }
}

TEST_F(SettingsFollowUps, EveryToolsFolderLiesUnderTheHome) {
  const char* tools[] = {"claude", "claude-desktop", "codex",   "gemini",    "grokbuild",
                         "opencode", "openclaw",     "hermes",  "pi",        "mcode",
                         "kimi",     "dsh",          "agy",     "omp",       "copilot",
                         "workbuddy", "codebuddy",   "zcode",   "qoder"};
  const std::string home = env_.home.string();
  for (const char* tool : tools) {
    auto reply = call("get_config_dir", {{"app", tool}});
    ASSERT_EQ(reply.status, 200) << tool << ": " << reply.body;
    auto dir = json::parse(reply.body);
    ASSERT_TRUE(dir && dir->is_string()) << tool << ": " << reply.body;
    // A plain comparison of the leading text, so the program must report its paths with the home
    // spelled just as env_ has it.
    EXPECT_TRUE(dir->get<std::string>().starts_with(home)) << tool << ": " << *dir;
  }
  auto cn = call("get_config_dir", {{"app", "qoder"}, {"qoderEdition", "cn"}});
  // The expected path is dumped as a JSON string, so quotes and escapes match the raw body.
  EXPECT_EQ(cn.body, json::dump_compact(json::Value((env_.home / ".qoder-cn").string())));
  // An unknown edition is refused instead of falling back to one of the known folders.
  EXPECT_EQ(call("get_config_dir", {{"app", "qoder"}, {"qoderEdition", "both"}}).status, 400);
}

}  // namespace
}  // namespace tallowby::e2e
