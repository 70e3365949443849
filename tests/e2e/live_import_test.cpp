// The first start of the real program in a home where Claude Code is already configured: the
// live settings become the card "default", current in the database and in the settings file.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/database.hpp"
#include "e2e_support.hpp"

namespace tallowby::e2e {
namespace {

constexpr std::string_view kImported = "✓ Imported live config for claude as default provider";
constexpr std::string_view kStarted = "正常启动模式：等待主页面加载完成后显示主窗口";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Starts the program, waits until its start-up sequence has run and the log shows `also`, and
// stops it.
void run_once(const ProgramEnv& env, const fs::path& root, const std::string& name,
              std::string_view also = kStarted) {
  const fs::path log = env.app_dir() / "logs" / "tallowby.log";
  const std::size_t starts_before = occurrences(read_file(log), kStarted);
  const std::size_t also_before = occurrences(read_file(log), also);
  Program program(env, {"--headless"}, root, name);
  ASSERT_TRUE(wait_for_bridge(env.app_dir(), kWait)) << program.stderr_text();
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = read_file(log);
        return occurrences(text, kStarted) > starts_before && occurrences(text, also) > also_before;
      },
      kWait))
      << program.stderr_text();
  program.signal(SIGTERM);
  EXPECT_TRUE(program.wait(kWait).has_value());
}

TEST(LiveImportAtStart, ClaudeSettingsBecomeTheCurrentDefaultCardOnce) {
  TempDir root;
  ProgramEnv env{root.path() / "home", root.path() / "run"};
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(env.home / ".claude");
  std::ofstream(env.home / ".claude" / "settings.json")
      << R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/api","ANTHROPIC_AUTH_TOKEN":"tok-1",)"
         R"("MY_OWN_FLAG":"1"},"permissions":{"allow":["Read"]},"theme":"dark"})";

  // The start-up's snippet task then takes the user's own keys out into Claude's common snippet.
  run_once(env, root.path(), "first", "✓ Auto-extracted common config snippet for claude");
  const fs::path log = env.app_dir() / "logs" / "tallowby.log";
  EXPECT_EQ(occurrences(read_file(log), kImported), 1u);

  auto check = [&] {
    auto db = database::Database::init(
        {.file = env.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    auto ids = database::dao::get_provider_ids(*db, models::AppType::Claude);
    ASSERT_TRUE(ids);
    // The imported card and the seeded official one.
    EXPECT_EQ(*ids, (std::unordered_set<std::string>{"default", "claude-official"}));
    auto card = database::dao::fetch_provider_by_id(*db, "default", models::AppType::Claude);
    ASSERT_TRUE(card && *card);
    EXPECT_EQ(json::dump_compact((*card)->settings_config),
              R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/api",)"
              R"("ANTHROPIC_AUTH_TOKEN":"tok-1"}})");
    EXPECT_EQ((*card)->category, "custom");
    ASSERT_TRUE((*card)->meta);
    EXPECT_EQ((*card)->meta->common_config_enabled, true);
    auto snippet = database::dao::get_common_config(*db, models::AppType::Claude);
    ASSERT_TRUE(snippet && *snippet);
    EXPECT_TRUE(
        json::equal(*json::parse(**snippet),
                    *json::parse(R"({"env":{"MY_OWN_FLAG":"1"},"permissions":{"allow":["Read"]},)"
                                 R"("theme":"dark"})")));
    EXPECT_EQ(database::dao::current_provider_id(*db, models::AppType::Claude).value(),
              std::optional<std::string>("default"));
    auto app_settings = json::parse(read_file(env.app_dir() / "settings.json"));
    ASSERT_TRUE(app_settings);
    EXPECT_EQ((*app_settings)["currentProviderClaude"], "default");
  };
  check();

  // The tool has its card now: a second start imports nothing and changes nothing.
  run_once(env, root.path(), "second");
  EXPECT_EQ(occurrences(read_file(log), kImported), 1u);
  check();
}

}  // namespace
}  // namespace tallowby::e2e
