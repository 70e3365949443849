// Backups, SQL export and import, restore, the workspace notes and the move of the application
// folder, over the real program's bridge in a temporary home: an import brings Claude Code's
// live settings back to the exported card, a restore waits for a running WebDAV upload, and a
// restart into a new application folder writes its bridge file and database there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "services/sync/fake_storage.hpp"

namespace tallowby::e2e {
namespace {

json::Value claude_card(const std::string& id, const std::string& base) {
  return {{"id", id},
          {"name", "Card " + id},
          {"settingsConfig",
           {{"env", {{"ANTHROPIC_BASE_URL", base}, {"ANTHROPIC_AUTH_TOKEN", "tok-" + id}}}}}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class BackupsBridge : public ::testing::Test {
 protected:
  BackupsBridge() {
    dav_.require_basic("me", "pw");
    dav_.add_dir("/dav/");
  }
  void start() {
    env_ = private_program_env(root_.path());
    auto b = start_headless(program_, env_, root_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << program_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body = json::Value::object()) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::string ok_text(const std::string& command, const json::Value& body) {
    const HttpReply r = call(command, body);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    return r.status == 200 ? json::Value::parse(r.body).get<std::string>() : std::string();
  }
  std::vector<std::string> backup_names() {
    std::vector<std::string> out;
    const HttpReply r = call("list_db_backups");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& e : json::Value::parse(r.body)) {
      out.push_back(e["filename"].get<std::string>());
    }
    return out;
  }
  std::string claude_base() {
    const std::string text = read_file(env_.home / ".claude" / "settings.json");
    if (text.empty()) {
      return {};
    }
    const json::Value v = json::Value::parse(text);
    return v["env"]["ANTHROPIC_BASE_URL"].get<std::string>();
  }

  TempDir root_;
  ProgramEnv env_;
  std::unique_ptr<Program> program_;
  BridgeInfo bridge_;
  runtime::Runtime rt_{1, 1};
  services::sync::testing::FakeStore dav_{rt_};
};

TEST_F(BackupsBridge, ExportImportAndRestoreBringTheExportedCardBack) {
  start();
  ASSERT_EQ(call("add_provider", {{"app", "claude"},
                                  {"provider", claude_card("a", "https://a.example")},
                                  {"addToLive", false}})
                .body,
            "true");
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "a"}}).status, 200);
  ASSERT_EQ(claude_base(), "https://a.example");

  const std::string backup = ok_text("create_db_backup", json::Value::object());
  EXPECT_TRUE(backup.starts_with("db_backup_")) << backup;
  const auto listed = backup_names();
  EXPECT_NE(std::find(listed.begin(), listed.end(), backup), listed.end());

  // The export is private, also over a file that others could read.
  const fs::path dump = root_.path() / "exports" / "all.sql";
  const HttpReply exported = call("export_config_to_file", {{"filePath", dump.string()}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(mode_of(dump), 0600u);
  const fs::path shared = root_.path() / "shared.sql";
  { std::ofstream(shared) << "old"; }
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_EQ(call("export_config_to_file", {{"filePath", shared.string()}}).status, 200);
  EXPECT_EQ(mode_of(shared), 0600u);

  ASSERT_EQ(call("add_provider", {{"app", "claude"},
                                  {"provider", claude_card("b", "https://b.example")},
                                  {"addToLive", false}})
                .body,
            "true");
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "b"}}).status, 200);
  ASSERT_EQ(claude_base(), "https://b.example");

  const HttpReply imported = call("import_config_from_file", {{"filePath", dump.string()}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json::Value result = json::Value::parse(imported.body);
  EXPECT_EQ(result["success"], true) << imported.body;
  EXPECT_EQ(result["message"], "SQL imported successfully");
  EXPECT_EQ(claude_base(), "https://a.example") << imported.body;

  const std::string safety = ok_text("restore_db_backup", {{"filename", backup}});
  EXPECT_TRUE(safety.starts_with("db_backup_")) << safety;
  const auto after = backup_names();
  EXPECT_NE(std::find(after.begin(), after.end(), safety + ".db"), after.end());
  EXPECT_EQ(call("restore_db_backup", {{"filename", "../tallowby.db"}}).body,
            "\"无效输入: Invalid backup filename\"");
}

TEST_F(BackupsBridge, RestoreWaitsForARunningUpload) {
  start();
  const std::string backup = ok_text("create_db_backup", json::Value::object());
  const json::Value settings{{"enabled", true},
                             {"autoSync", false},
                             {"baseUrl", dav_.origin() + "/dav/"},
                             {"username", "me"},
                             {"password", "pw"},
                             {"remoteRoot", "tallowby-sync"},
                             {"profile", "default"},
                             {"encryptionKey", "bridge key"}};
  ASSERT_EQ(call("webdav_sync_save_settings", {{"settings", settings}}).body,
            R"({"success":true})");

  // The upload's first PUT stays unanswered until the test lets it go.
  auto held = std::make_shared<std::atomic<bool>>(true);
  auto put_seen = std::make_shared<std::atomic<bool>>(false);
  dav_.set_override([held, put_seen](proxy::testing::tcp::socket& s, const services::sync::testing::Seen& req,
                                     int) -> awaitable<bool> {
    if (req.method != "PUT") {
      co_return false;
    }
    put_seen->store(true);
    boost::asio::steady_timer timer(s.get_executor());
    while (held->load()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return false;
  });
  auto upload = std::async(std::launch::async, [&] {
    return call("webdav_sync_upload", {{"allowPlaintextOverwrite", false}});
  });
  ASSERT_TRUE(eventually([&] { return put_seen->load(); }, kWait));

  auto restore = std::async(std::launch::async,
                            [&] { return call("restore_db_backup", {{"filename", backup}}); });
  // The restore cannot finish while the upload holds the sync lock.
  EXPECT_EQ(restore.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  held->store(false);
  const HttpReply up = upload.get();
  EXPECT_EQ(up.body, R"({"status":"uploaded"})");
  const HttpReply restored = restore.get();
  EXPECT_EQ(restored.status, 200) << restored.body;
}

TEST_F(BackupsBridge, StartUpTakesAnAutomaticBackupWhenTheNewestIsStale) {
  // A backup two days old, older than the default interval of 24 hours.
  env_ = private_program_env(root_.path());
  const fs::path old = env_.app_dir() / "backups" / "old.db";
  fs::create_directories(old.parent_path());
  { std::ofstream(old) << "old"; }
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(48));
  start();
  // No command asks for it: the start-up maintenance pass makes it.
  EXPECT_TRUE(eventually(
      [&] {
        const auto names = backup_names();
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.starts_with("db_backup_"); });
      },
      kWait))
      << program_->stderr_text();
}

TEST_F(BackupsBridge, WorkspaceNotesAreWrittenAndSearched) {
  start();
  EXPECT_EQ(call("write_workspace_file", {{"filename", "AGENTS.md"}, {"content", "be kind"}}).body,
            "null");
  EXPECT_EQ(read_file(env_.home / ".openclaw" / "workspace" / "AGENTS.md"), "be kind");
  EXPECT_EQ(call("read_workspace_file", {{"filename", "AGENTS.md"}}).body, "\"be kind\"");
  EXPECT_EQ(call("write_workspace_file", {{"filename", "agents.md"}, {"content", "x"}}).status,
            400);
  EXPECT_EQ(call("write_daily_memory_file",
                 {{"filename", "2024-01-02.md"}, {"content", "Planning meeting at noon"}})
                .body,
            "null");
  const HttpReply found = call("search_daily_memory_files", {{"query", "MEETING"}});
  ASSERT_EQ(found.status, 200) << found.body;
  const json::Value hits = json::Value::parse(found.body);
  ASSERT_EQ(hits.size(), 1u) << found.body;
  EXPECT_EQ(hits[0]["filename"], "2024-01-02.md");
  EXPECT_EQ(hits[0]["matchCount"], 1);
  EXPECT_EQ(hits[0]["snippet"], "Planning meeting at noon");
}

TEST_F(BackupsBridge, RestartMovesIntoTheNewApplicationFolder) {
  start();
  const fs::path moved = root_.path() / "moved-app";
  fs::create_directories(moved);
  EXPECT_EQ(call("set_app_config_dir_override", {{"path", moved.string()}}).body, "true");
  EXPECT_EQ(call("get_app_config_dir_override").body, json::dump_compact(json::Value(moved.string())));
  EXPECT_EQ(call("restart_app").body, "true");

  // The same process, started again with the same arguments, opens everything in the new folder.
  auto again = wait_for_bridge(moved, kWait);
  ASSERT_TRUE(again.has_value()) << program_->stderr_text();
  EXPECT_EQ(again->pid, program_->pid());
  // The bridge answers before start-up has opened the database: wait for the file.
  EXPECT_TRUE(eventually([&] { return fs::exists(moved / "tallowby.db"); }, kWait));
  bridge_ = *again;
  EXPECT_EQ(call("get_app_config_dir_override").body, json::dump_compact(json::Value(moved.string())));
}

}  // namespace
}  // namespace tallowby::e2e
