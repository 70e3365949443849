// The journaled write of Claude Code's settings: the legacy clean-up every key filter carries,
// and the tombstones of the entries a switch blanks (recorded, swept after the delay, taken over
// by a newer write, kept when the user changed them, swept at start-up and before exit).

#include "tools/claude_code/settings_write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"
#include "settings/app_paths.hpp"
#include "tools/claude_code/paths.hpp"
#include "json_text.hpp"

namespace tallowby::tools::claude_code {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Same members and values; the order is the road test's concern.
#define EXPECT_SAME_JSON(actual, expected_text) \
  EXPECT_TRUE(json::equal((actual), parse_json(expected_text))) << json::dump_compact(actual)

// ---- key filter -------------------------------------------------------------------------------

TEST(ClaudeKeyFilter, LegacyKeysGoAndOnlyAManagedAccountFolderIsDropped) {
  const Path app = "/home/u/.quillmark-tallowby";
  const std::string managed = (app / "claude-accounts" / std::string(32, 'a') / "config").string();
  struct Case {
    std::string config_dir;
    bool removed;
  };
  const Case cases[] = {
      {managed, true},
      {managed + "/", true},
      {(app / "claude-accounts" / std::string(32, 'A') / "config").string(), false},
      {(app / "claude-accounts" / std::string(31, 'a') / "config").string(), false},
      {(app / "claude-accounts" / std::string(32, 'a')).string(), false},
      {"/home/u/.claude-work", false},
  };
  for (const auto& c : cases) {
    json::Value doc = parse_json(R"({"apiFormat": "x", "api_format": 1, "openrouter_compat_mode": true,
                           "openrouterCompatMode": false, "theme": "dark",
                           "env": {"MINE": "1"}})");
    doc["env"]["CLAUDE_CONFIG_DIR"] = c.config_dir;
    // Neither card carries the legacy keys: they go anyway.
    const auto filter = claude_switch_key_filter(nullptr, parse_json(R"({"env": {}})"), app);
    ASSERT_TRUE(live::apply_json_patches(filter, "settings.json", doc));
    json::Value expected = parse_json(R"({"theme": "dark", "env": {"MINE": "1"}})");
    if (!c.removed) {
      expected["env"]["CLAUDE_CONFIG_DIR"] = c.config_dir;
    }
    EXPECT_TRUE(json::equal(doc, expected)) << c.config_dir << " " << json::dump_compact(doc);
  }
}

// ---- tombstones -------------------------------------------------------------------------------

class ClaudeTombstones : public ::testing::Test {
 protected:
  ClaudeTombstones() { fs::create_directories(settings_path().parent_path()); }

  Path settings_path() const { return home_.path() / ".claude" / "settings.json"; }
  Path marker_dir() const { return deps_.app_dir; }
  void put_settings(std::string_view text) { std::ofstream(settings_path()) << text; }
  json::Value settings() const {
    std::ifstream in(settings_path());
    return parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::optional<json::Value> env(std::string_view name) const {
    const json::Value doc = settings();
    const json::Value* v = json::find_member(doc["env"], name);
    return v != nullptr ? std::optional(*v) : std::nullopt;
  }

  // A switch to a card whose `env` is `card_env`.
  void switch_to(TombstoneSweeper& sweeper, std::string_view card_env) {
    json::Value card = json::Value::object();
    card["env"] = parse_json(card_env);
    auto written = write_claude_settings(
        deps_, sweeper,
        {.label = "switch",
         .key_filter = claude_switch_key_filter(nullptr, card, settings::app_config_dir()),
         .edits = {},
         .on_conflict = live::ConflictPolicy::Refuse,
         .target = {}});
    ASSERT_TRUE(written) << written.error().display();
  }

  static bool eventually(const std::function<bool()>& pred) {
    return tallowby::testing::eventually(pred);
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  WriterDeps deps_{.db = *database::Database::open_in_memory(),
                   .home = home_.path(),
                   .app_dir = live::home_app_dir(),
                   .settings = nullptr};
};

TEST_F(ClaudeTombstones, ASecondSwitchTakesOverAndItsSweepRemovesBothKeys) {
  put_settings(R"({"env": {"ANTHROPIC_BASE_URL": "https://a", "ANTHROPIC_AUTH_TOKEN": "t",
                           "ANTHROPIC_MODEL": "m", "MINE": "1"}})");
  TombstoneSweeper sweeper(deps_.home, deps_.app_dir, {.sweep_delay = 300ms});
  switch_to(sweeper, R"({"ANTHROPIC_BASE_URL": "https://b", "ANTHROPIC_AUTH_TOKEN": "u"})");
  EXPECT_EQ(env("ANTHROPIC_MODEL"), json::Value(""));
  EXPECT_EQ(read_claude_tombstones(marker_dir())->keys,
            std::vector<std::string>{"ANTHROPIC_MODEL"});

  switch_to(sweeper, R"({"ANTHROPIC_BASE_URL": "https://c"})");
  EXPECT_EQ(sweeper.generation(), 2u);
  EXPECT_EQ(read_claude_tombstones(marker_dir())->keys,
            (std::vector<std::string>{"ANTHROPIC_MODEL", "ANTHROPIC_AUTH_TOKEN"}));

  // A card that sets a tombstoned key again takes it off the list.
  switch_to(sweeper, R"({"ANTHROPIC_BASE_URL": "https://c", "ANTHROPIC_MODEL": "n"})");
  EXPECT_EQ(read_claude_tombstones(marker_dir())->keys,
            std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN"});

  ASSERT_TRUE(eventually([&] { return !read_claude_tombstones(marker_dir()); }));
  EXPECT_SAME_JSON(
      settings(),
      R"({"env": {"ANTHROPIC_BASE_URL": "https://c", "ANTHROPIC_MODEL": "n", "MINE": "1"}})");
  // The sweep takes its job off the list after it removed the marker.
  EXPECT_TRUE(eventually([&] { return sweeper.pending_jobs() == 0u; }));
}

TEST_F(ClaudeTombstones, AValueTheUserChangedBeforeTheSweepIsKept) {
  put_settings(R"({"env": {"ANTHROPIC_BASE_URL": "https://a", "ANTHROPIC_MODEL": "m",
                           "ANTHROPIC_SMALL_FAST_MODEL": "s"}})");
  TombstoneSweeper sweeper(deps_.home, deps_.app_dir, {.sweep_delay = 300ms});
  switch_to(sweeper, R"({"ANTHROPIC_BASE_URL": "https://b"})");
  put_settings(R"({"env": {"ANTHROPIC_BASE_URL": "https://b", "ANTHROPIC_MODEL": "mine",
                           "ANTHROPIC_SMALL_FAST_MODEL": ""}})");
  ASSERT_TRUE(eventually([&] { return !read_claude_tombstones(marker_dir()); }));
  EXPECT_SAME_JSON(settings(),
                   R"({"env": {"ANTHROPIC_BASE_URL": "https://b", "ANTHROPIC_MODEL": "mine"}})");
}

TEST_F(ClaudeTombstones, AFailedWriteBumpsTheGenerationAndSchedulesNothing) {
  put_settings(R"({"env": {"ANTHROPIC_MODEL": "m"}})");
  TombstoneSweeper sweeper(deps_.home, deps_.app_dir, {.sweep_delay = 300ms});
  put_settings("{broken");
  auto written = write_claude_settings(
      deps_, sweeper,
      {.label = "switch",
       .key_filter = claude_switch_key_filter(nullptr, parse_json(R"({"env": {}})"), "/nowhere"),
       .edits = {},
       .on_conflict = live::ConflictPolicy::Refuse,
       .target = {}});
  EXPECT_FALSE(written);
  EXPECT_EQ(sweeper.generation(), 1u);
  EXPECT_EQ(sweeper.pending_jobs(), 0u);
}

TEST(ClaudeTombstoneDelay, RestOfTheDelayAfterTheMarkerWasWritten) {
  struct Case {
    std::uint64_t written, now;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {100'000, 104'000, 6000ms},   // 4 s old: the rest of the 10 s
      {100'000, 110'000, 0ms},      // exactly due
      {100'000, 125'000, 0ms},      // older: at once
      {130'000, 100'000, 10000ms},  // written in the future: counts as written now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rest_of_delay(c.written, c.now, 10s), c.expected) << c.written << " " << c.now;
  }
}

TEST_F(ClaudeTombstones, StartUpSweepsAnOldMarkerAtOnceAndWaitsForAFreshOne) {
  put_settings(R"({"env": {"ANTHROPIC_MODEL": "", "MINE": "1"}})");
  std::uint64_t now = 50'000;
  {
    // Written 4 s before a start whose delay is 10 s: waits about 6 s, so still pending here.
    ASSERT_TRUE(write_claude_tombstones(marker_dir(), {{"ANTHROPIC_MODEL"}, now - 4000}));
    TombstoneSweeper sweeper(deps_.home, deps_.app_dir,
                             {.sweep_delay = 10s, .now_ms = [&] { return now; }});
    sweeper.cleanup_at_startup();
    EXPECT_EQ(sweeper.pending_jobs(), 1u);
    EXPECT_EQ(env("ANTHROPIC_MODEL"), json::Value(""));
  }  // the sweeper goes away: the marker waits for the next start
  ASSERT_TRUE(read_claude_tombstones(marker_dir()));

  now += 20'000;
  TombstoneSweeper sweeper(deps_.home, deps_.app_dir,
                           {.sweep_delay = 10s, .now_ms = [&] { return now; }});
  sweeper.cleanup_at_startup();
  ASSERT_TRUE(eventually([&] { return !read_claude_tombstones(marker_dir()); }));
  EXPECT_SAME_JSON(settings(), R"({"env": {"MINE": "1"}})");
}

TEST_F(ClaudeTombstones, ExitSweepWaitsForTheMinimumAgeAndLeavesAJournalAlone) {
  put_settings(R"({"env": {"ANTHROPIC_MODEL": ""}})");
  std::uint64_t now = 50'000;
  TombstoneSweeper sweeper(deps_.home, deps_.app_dir,
                           {.exit_min_age = 3000ms, .now_ms = [&] { return now; }});

  // A journal of Claude Code waits: nothing is touched.
  ASSERT_TRUE(write_claude_tombstones(marker_dir(), {{"ANTHROPIC_MODEL"}, now - 5000}));
  mode::Pending journal;
  journal.op = "switch";
  ASSERT_TRUE(mode::set_app_pending(deps_.app_dir, "claude", journal));
  sweeper.sweep_before_exit();
  EXPECT_EQ(env("ANTHROPIC_MODEL"), json::Value(""));
  ASSERT_TRUE(read_claude_tombstones(marker_dir()));
  ASSERT_TRUE(mode::set_app_pending(deps_.app_dir, "claude", std::nullopt));

  // 2.9 s old: the exit waits the last 100 ms, then sweeps.
  ASSERT_TRUE(write_claude_tombstones(marker_dir(), {{"ANTHROPIC_MODEL"}, now - 2900}));
  const auto started = std::chrono::steady_clock::now();
  sweeper.sweep_before_exit();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(read_claude_tombstones(marker_dir()));
  EXPECT_SAME_JSON(settings(), R"({"env": {}})");
}

// A marker that does not read counts as none; the warning says which record failed and why.
TEST_F(ClaudeTombstones, UnreadableMarkerCountsAsNone) {
  struct Named {
    const char* text;
    const char* reason;
  };
  const Named cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"keys": ["A"]})", "missing field `writtenAtMs` at line 1 column 15"},
      {R"({"keys":"A","writtenAtMs":1})",
       "invalid type: string \"A\", expected a sequence at line 1 column 11"},
      {R"({"keys": [1], "writtenAtMs": 5})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"keys": [], "writtenAtMs": -5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 30"},
      {"[[]]",
       "invalid length 1, expected struct TombstoneMarker with 2 elements at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct TombstoneMarker at line 1 column 4"},
  };
  fs::create_directories(marker_dir());
  std::mutex mu;
  std::vector<std::string> warnings;
  log::set_capture([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard lock(mu);
    warnings.emplace_back(msg);
  });
  for (const Named& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(marker_dir() / std::string(kTombstonesFile)) << c.text;
    EXPECT_FALSE(read_claude_tombstones(marker_dir()));
    std::lock_guard lock(mu);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), std::string("[Claude] 墓碑记录读不了，按没有处理: ") + c.reason);
  }
  log::set_capture({});
}

}  // namespace
}  // namespace tallowby::tools::claude_code
