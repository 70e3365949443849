// The Codex history migration as a user meets it: the real program started headless in a
// home whose Codex folder holds conversations of a vendor bucket.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "e2e_support.hpp"

namespace tallowby::e2e {
namespace {

const std::string kRollout =
    R"({"timestamp":"2025-03-02T09:15:01.120Z","type":"session_meta","payload":{"id":"t1",)"
    R"("cwd":"/home/ann/proj","originator":"codex_cli_rs","cli_version":"0.46.0",)"
    R"("model_provider":"openrouter"}})"
    "\n"
    R"({"timestamp":"2025-03-02T09:15:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})"
    "\n";

// The thread's bucket; "" while the database cannot be read.
std::string bucket_of(const fs::path& db) {
  auto conn = database::Connection::open(db, {.read_only = true});
  if (!conn) return "";
  auto bucket = conn->query_opt_text("SELECT model_provider FROM threads WHERE id = 't1'");
  return bucket && *bucket ? **bucket : "";
}

std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  if (fs::exists(dir)) {
    for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  }
  return n;
}

TEST(CodexHistoryAtStart, VendorHistoryMovesIntoCustomOnceAndIsBackedUp) {
  TempDir root;
  ProgramEnv env{root.path() / "home", root.path() / "run"};
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path codex = env.home / ".codex";
  const fs::path rollout = codex / "sessions/2025/03/02/rollout-2025-03-02T09-15-01-t1.jsonl";
  fs::create_directories(rollout.parent_path());
  std::ofstream(rollout, std::ios::binary) << kRollout;
  fs::last_write_time(rollout, fs::file_time_type::clock::now() - std::chrono::hours(1));
  {
    auto state = database::Connection::open(codex / "state_5.sqlite", {});
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->execute_batch(
        "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT PRIMARY KEY, model_provider TEXT "
        "NOT NULL, cwd TEXT NOT NULL DEFAULT ''); INSERT INTO threads (id, model_provider) VALUES "
        "('t1', 'openrouter');"));
  }
  {
    fs::create_directories(env.app_dir());
    auto db = database::Database::init(
        {.file = env.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    models::Provider p;
    p.id = "openrouter";
    p.name = "OpenRouter";
    p.settings_config = *json::parse(
        R"({"auth":{},"config":"model_provider = \"openrouter\"\n[model_providers.openrouter]\nname = \"OpenRouter\"\n"})");
    ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::Codex, p));
  }

  const fs::path backups = env.app_dir() / "backups" / "codex-history-provider-migration-v1";
  {
    Program first(env, {"--headless"}, root.path(), "first");
    ASSERT_TRUE(wait_for_bridge(env.app_dir(), kWait)) << first.stderr_text();
    EXPECT_TRUE(eventually([&] { return bucket_of(codex / "state_5.sqlite") == "custom"; }, kWait));
    EXPECT_TRUE(eventually(
        [&] {
          auto s = json::parse(read_file(env.app_dir() / "settings.json"));
          return s && s->contains("localMigrations") &&
                 (*s)["localMigrations"].contains("codexProviderTemplateV1");
        },
        kWait));
    first.signal(SIGTERM);
    first.wait(kWait);
  }
  EXPECT_NE(read_file(rollout).find(R"("model_provider":"custom")"), std::string::npos);
  auto settings = *json::parse(read_file(env.app_dir() / "settings.json"));
  EXPECT_TRUE(settings["localMigrations"].contains("codexThirdPartyHistoryProviderBucketV1"));
  const std::size_t copies = entries_below(backups);
  EXPECT_GE(copies, 3u);  // the rollout, the state database and the provider's settings

  const std::string after_first = read_file(rollout);
  const auto mtime = fs::last_write_time(rollout);
  {
    Program second(env, {"--headless"}, root.path(), "second");
    ASSERT_TRUE(wait_for_bridge(env.app_dir(), kWait)) << second.stderr_text();
    std::this_thread::sleep_for(1500ms);
    second.signal(SIGTERM);
    second.wait(kWait);
  }
  EXPECT_EQ(read_file(rollout), after_first);
  EXPECT_EQ(fs::last_write_time(rollout), mtime);
  EXPECT_EQ(entries_below(backups), copies);
}

}  // namespace
}  // namespace tallowby::e2e
