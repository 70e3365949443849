// The mode controller over the real journal and a real proxy server on loopback: entering,
// detaching and leaving proxy mode (the mode state each leaves), a taken port, the takeover gate
// against a failing entry or an exit of another tool while an entry is paused inside its write,
// and Claude Code's real writer: nothing of the card's key in the file, the user's edits made
// during the takeover kept, and the file given back byte-identical once the blanked entries are
// swept.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/provider_health.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "eventually.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/server.hpp"
#include "services/app_context.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/batch.hpp"
#include "takeover/entry.hpp"
#include "takeover/routes.hpp"
#include "takeover/stack.hpp"
#include "takeover/takeover_fixture.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/antigravity/writers.hpp"
#include "tools/claude_code/writers.hpp"
#include "tools/claude_desktop/writers.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/gemini/writers.hpp"
#include "tools/grok/writers.hpp"
#include "json_text.hpp"

namespace tallowby::takeover {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::AppType;
using models::Provider;

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using tallowby::testing::eventually;

Provider takeover_card(const std::string& id, std::string_view settings) {
  Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.settings_config = parse_json(settings);
  return p;
}

class TakeoverTest : public testing::TakeoverFixture {
 protected:
  testing::FakeTool& fake(AppType app) {
    auto& slot = fakes_[app];
    slot = std::make_unique<testing::FakeTool>(ctx_->db, home_.path(), app);
    ctx_->tool_writers[app] = slot->switched_writers();
    return *slot;
  }
  mode::ModeState state(AppType app) { return mode::app_mode_state(live::home_app_dir(), app); }
  bool running() { return run(ctx_->proxy_service->proxy_service_is_running()); }
  std::optional<bool> journal(AppType app) {
    auto entry = mode::read_app_live_entry(live::home_app_dir(), models::app_type_id(app));
    return entry && *entry ? std::optional<bool>((*entry)->published) : std::nullopt;
  }

  std::map<AppType, std::unique_ptr<testing::FakeTool>> fakes_;
};

// ---- mode states ------------------------------------------------------------------------------

TEST_F(TakeoverTest, EnterDetachAndExitLeaveTheirModeStates) {
  auto& tool = fake(AppType::Gemini);
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));

  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  mode::ModeState s = state(AppType::Gemini);
  EXPECT_EQ(s.mode, mode::Mode::Proxy);
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.proxy_route, "g");
  ASSERT_TRUE(s.contract);
  EXPECT_TRUE(running());
  const std::string taken = testing::FakeTool::read(tool.config_file());
  EXPECT_EQ(taken.find("key-g"), std::string::npos);
  EXPECT_NE(taken.find("PROXY_MANAGED"), std::string::npos);

  // Entering again with the same card rewrites nothing and keeps the contract.
  const int writes = tool.writes();
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  EXPECT_EQ(tool.writes(), writes);
  EXPECT_EQ(state(AppType::Gemini).contract, s.contract);

  // Detach keeps the mode and the route, drops the contract.
  ASSERT_TRUE(exit_or_detach_mode(*ctx_, AppType::Gemini, true));
  s = state(AppType::Gemini);
  EXPECT_EQ(s.mode, mode::Mode::Proxy);
  EXPECT_FALSE(s.attached);
  EXPECT_EQ(s.proxy_route, "g");
  EXPECT_FALSE(s.contract);
  EXPECT_NE(testing::FakeTool::read(tool.config_file()).find("key-g"), std::string::npos);

  // Exit of a detached tool writes nothing and leaves proxy mode; the idle proxy stops.
  const int before_exit = tool.writes();
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Gemini)));
  s = state(AppType::Gemini);
  EXPECT_EQ(s.mode, mode::Mode::Direct);
  EXPECT_EQ(s.proxy_route, "g");
  EXPECT_EQ(tool.writes(), before_exit);
  EXPECT_FALSE(running());
}

// Leaving proxy mode while the client is detached: nothing of the takeover is in the files, so
// nothing is written; Claude Code still takes the direct card's official sign-in back, Codex only
// records the mode.
TEST_F(TakeoverTest, ExitOfADetachedToolTakesItsOwnRoad) {
  std::vector<std::string> steps;
  ctx_->provider_hooks->claude_signin_switch =
      [&](const Provider& p) -> Result<std::optional<services::provider::PendingClaudeLogin>> {
    steps.push_back("switch " + p.id);
    return std::optional<services::provider::PendingClaudeLogin>(
        services::provider::PendingClaudeLogin{});
  };
  ctx_->provider_hooks->claude_signin_finish =
      [&](const std::optional<services::provider::PendingClaudeLogin>& pending,
          bool ok) -> Status {
    steps.push_back(fmt::format("finish {} {}", pending ? "change" : "nothing",
                                ok ? "kept" : "undone"));
    return {};
  };
  struct Case {
    AppType app;
    std::string_view settings;
    std::vector<std::string> steps;
  } cases[] = {
      {AppType::Claude, R"({"env": {"ANTHROPIC_AUTH_TOKEN": "key-c"}})",
       {"switch c", "finish change kept"}},
      {AppType::Codex,
       R"({"auth": {"OPENAI_API_KEY": "key-x"},)"
       R"( "config": "model = \"gpt-5\"\nopenai_base_url = \"https://x.example/v1\"\n"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(models::app_type_id(c.app));
    steps.clear();
    auto& tool = fake(c.app);
    store_current(c.app, takeover_card(c.app == AppType::Claude ? "c" : "x", c.settings));
    auto entered = run(enter_mode(*ctx_, c.app, false, std::nullopt));
    ASSERT_TRUE(entered) << entered.error().display();
    ASSERT_TRUE(exit_or_detach_mode(*ctx_, c.app, true));
    const int writes = tool.writes();
    steps.clear();
    ASSERT_TRUE(run(exit_mode(*ctx_, c.app)));
    EXPECT_EQ(tool.writes(), writes);
    EXPECT_EQ(state(c.app).mode, mode::Mode::Direct);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(TakeoverTest, EntryRefusalsComeBeforeAnyWrite) {
  auto& tool = fake(AppType::Gemini);
  fake(AppType::Claude);
  struct Case {
    AppType app;
    bool stack;
    std::optional<std::string> route;
    std::string error;
  };
  const Case cases[] = {
      {AppType::Gemini, true, std::nullopt,
       "gemini 不支持聚合模式 (gemini does not support the Aggregation mode)"},
      {AppType::Gemini, false, "gone", "供应商不存在: gone"},
      {AppType::Claude, false, std::nullopt,
       "claude 没有当前供应商，无法进入代理模式 (No current provider for claude)"},
      {AppType::OpenCode, false, std::nullopt, "opencode 不支持本地路由"},
  };
  for (const auto& c : cases) {
    auto entered = run(enter_mode(*ctx_, c.app, c.stack, c.route));
    ASSERT_FALSE(entered) << models::app_type_id(c.app);
    EXPECT_EQ(entered.error().display(), c.error);
    EXPECT_FALSE(state(c.app).attached);
  }
  EXPECT_EQ(tool.writes(), 0);
  // The failed entries stopped the server they had started.
  EXPECT_FALSE(running());
}

TEST_F(TakeoverTest, ATakenPortAnswersTheStartErrorAndWritesNothing) {
  asio::io_context io;
  asio::ip::tcp::acceptor blocker(io, {asio::ip::make_address("127.0.0.1"), 0});
  set_port(blocker.local_endpoint().port());
  auto& tool = fake(AppType::Gemini);
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  auto entered = run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt));
  ASSERT_FALSE(entered);
  EXPECT_EQ(tool.writes(), 0);
  EXPECT_FALSE(journal(AppType::Gemini));
  EXPECT_FALSE(state(AppType::Gemini).mode);
  EXPECT_FALSE(running());
}

// ---- racing takeovers -------------------------------------------------------------------------

// While one tool's entry is paused between its server start and its publish, another tool's
// failing entry or exit must not stop the server under it.
TEST_F(TakeoverTest, AnIdleStopWaitsForAnEntryThatHasNotPublishedYet) {
  for (const bool failing_entry : {true, false}) {
    SCOPED_TRACE(failing_entry ? "failing entry" : "exit");
    auto& paused = fake(AppType::Claude);
    auto& other = fake(AppType::Gemini);
    store_current(AppType::Claude, takeover_card("c", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "key-c"}})"));
    store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));

    paused.pause_next();
    auto first = start(enter_mode(*ctx_, AppType::Claude, false, std::nullopt));
    paused.wait_until_paused();
    ASSERT_TRUE(running());

    std::future<Status> second;
    if (failing_entry) {
      other.fail_next(testing::FakeFailAt::BeforeStaging);
      second = start(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt));
    } else {
      second = start(exit_mode(*ctx_, AppType::Gemini));
    }
    // The second call has nothing to wait for but the idle stop.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(running());

    paused.resume();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(first.get());
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get().has_value(), !failing_entry);
    EXPECT_TRUE(running());
    EXPECT_EQ(state(AppType::Claude).mode, mode::Mode::Proxy);

    ASSERT_TRUE(run(stop_proxy_with_restore(*ctx_)));
    EXPECT_FALSE(running());
    EXPECT_EQ(state(AppType::Claude).mode, mode::Mode::Direct);
  }
}

TEST_F(TakeoverTest, StopWithRestoreListsEveryFailingToolAndStopsAnyway) {
  auto& claude = fake(AppType::Claude);
  auto& gemini = fake(AppType::Gemini);
  store_current(AppType::Claude, takeover_card("c", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "key-c"}})"));
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, false, std::nullopt)));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  claude.fail_next(testing::FakeFailAt::BeforeStaging);
  gemini.fail_next(testing::FakeFailAt::BeforeStaging);
  auto stopped = run(stop_proxy_with_restore(*ctx_));
  ASSERT_FALSE(stopped);
  const std::string text = stopped.error().display();
  EXPECT_TRUE(text.starts_with("claude: ")) << text;
  EXPECT_NE(text.find("；gemini: "), std::string::npos) << text;
  EXPECT_FALSE(running());
}

// A tool whose switch lock is refused (an unfinished write that cannot be completed) is logged
// and listed like a tool whose rewrite failed; the other tools go on.
TEST_F(TakeoverTest, RefreshLogsAToolWhoseSwitchLockIsRefused) {
  fake(AppType::Gemini);
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  const fs::path file = home_.path() / "blocked.json";
  const fs::path staged = home_.path() / "blocked.json.staged";
  std::ofstream(staged) << "A1";
  fs::create_directory(file);  // where the journal's target file should be
  mode::Pending journal{"switch",
                        {{file.string(), core::fs::sha256_hex("A0"), core::fs::sha256_hex("A1"),
                          staged.string()}},
                        mode::new_live_write_context("c"),
                        true};
  ASSERT_TRUE(mode::set_app_pending(live::home_app_dir(), "claude", journal));

  std::mutex log_mu;
  std::vector<std::string> warnings;
  log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Warn) {
      std::lock_guard lock(log_mu);
      warnings.emplace_back(msg);
    }
  });
  auto refreshed = run(refresh_takeover_configs(*ctx_));
  log::set_capture({});
  ASSERT_FALSE(refreshed);
  const std::string text = refreshed.error().display();
  EXPECT_TRUE(text.starts_with("claude: ")) << text;
  EXPECT_EQ(text.find("gemini"), std::string::npos) << text;
  const std::string logged = "按新的代理地址重写 claude 失败: " + text.substr(8);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), logged), warnings.end()) << text;
}

TEST_F(TakeoverTest, LeavingByModeTakesBackOnlyTheToolsOfThatMode) {
  fake(AppType::Claude);
  fake(AppType::Codex);
  fake(AppType::Gemini);
  store_current(AppType::Claude, takeover_card("c", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "key-c"}})"));
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, false, std::nullopt)));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));

  auto none = run(exit_proxy_apps_in_mode(*ctx_, true));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto taken = run(exit_proxy_apps_in_mode(*ctx_, false));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<std::string>{"claude"});
  EXPECT_EQ(state(AppType::Claude).mode, mode::Mode::Direct);
  // Gemini has no stack mode: never taken back here, and it keeps the proxy running.
  EXPECT_EQ(state(AppType::Gemini).mode, mode::Mode::Proxy);
  EXPECT_TRUE(running());
}

// A success counted just before a tool leaves proxy mode, whose health row still waits for its
// gather: the row must not appear after leaving cleared the tool's rows, whether the gather's
// write comes later (here called in the timer's place, the server still serving Gemini) or the
// last exit stops the server and its stop writes what is pending.
TEST_F(TakeoverTest, ASuccessPendingWhenLeavingLeavesNoHealthRowBehind) {
  fake(AppType::Gemini);
  fake(AppType::Agy);
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  store_current(AppType::Agy, takeover_card("a", R"({"env": {"GEMINI_API_KEY": "key-a"}})"));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Agy, false, std::nullopt)));
  auto server = run(ctx_->proxy_service->running_server());
  ASSERT_TRUE(server);
  const std::shared_ptr<proxy::ProviderRouter> router = server->state()->router;
  ASSERT_TRUE(router);
  auto has_row = [&](AppType app, std::string_view id) {
    auto health = database::dao::get_provider_health(ctx_->db, id, app);
    return health && health->last_success_at.has_value();
  };

  ASSERT_TRUE(router->claim_success_write(AppType::Agy, "a"));
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Agy)));
  ASSERT_TRUE(running());
  ASSERT_TRUE(router->write_pending_success_blocking(AppType::Agy, "a"));
  EXPECT_FALSE(has_row(AppType::Agy, "a"));

  ASSERT_TRUE(router->claim_success_write(AppType::Gemini, "g"));
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Gemini)));
  ASSERT_FALSE(running());
  EXPECT_FALSE(has_row(AppType::Gemini, "g"));
}

// ---- automatic failover ----------------------------------------------------------------------

TEST_F(TakeoverTest, FailoverSwitchNeedsProxyModeAndQueuesTheCurrentCard) {
  fake(AppType::Gemini);
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "key-g"}})"));
  auto direct = run(set_auto_failover_enabled(*ctx_, "gemini", true));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "需要先让该应用进入路由模式，再开启故障转移");
  auto other = run(set_auto_failover_enabled(*ctx_, "opencode", true));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "opencode 不支持故障转移");

  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  ASSERT_TRUE(run(set_auto_failover_enabled(*ctx_, " Gemini ", true)));
  auto queue = database::dao::get_failover_queue(ctx_->db, AppType::Gemini);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->front().provider_id, "g");
  EXPECT_TRUE(database::dao::get_proxy_switches(ctx_->db, AppType::Gemini).second);
  const auto sent = events();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "provider-switched"), sent.end());

  // Off changes only the switch: the queue and the route stay.
  ASSERT_TRUE(run(set_auto_failover_enabled(*ctx_, "gemini", false)));
  EXPECT_FALSE(database::dao::get_proxy_switches(ctx_->db, AppType::Gemini).second);
  EXPECT_EQ(database::dao::get_failover_queue(ctx_->db, AppType::Gemini)->size(), 1u);
  EXPECT_EQ(state(AppType::Gemini).proxy_route, "g");
}

// ---- Claude Code's real writer ----------------------------------------------------------------

// In Claude Code's own style (two-space JSON, as the tool writes it).
constexpr std::string_view kUserSettings = R"js({
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  },
  "env": {
    "ANTHROPIC_BASE_URL": "https://upstream.test",
    "ANTHROPIC_AUTH_TOKEN": "sk-unique-marker-7f3a",
    "MY_PROXY": "http://127.0.0.1:9",
    "ANTHROPIC_MODEL": "glm-4.6"
  },
  "theme": "dark"
}
)js";

class ClaudeTakeover : public TakeoverTest {
 protected:
  ClaudeTakeover() {
    fs::create_directories(home_.path() / ".claude");
    std::ofstream(settings_file()) << kUserSettings;
    ctx_->tool_writers[AppType::Claude] =
        tools::claude_code::make_writers({.db = ctx_->db,
                                          .home = home_.path(),
                                          .app_dir = live::home_app_dir(),
                                          .settings = ctx_->settings},
                                         {.sweep_delay = 100ms});
    store_current(AppType::Claude,
                  takeover_card("c", R"({"env": {"ANTHROPIC_BASE_URL": "https://upstream.test",
                                        "ANTHROPIC_AUTH_TOKEN": "sk-unique-marker-7f3a",
                                        "ANTHROPIC_MODEL": "glm-4.6"}})"));
  }
  fs::path settings_file() const { return home_.path() / ".claude" / "settings.json"; }
  fs::path tombstones() const { return live::home_app_dir() / "claude-tombstones.json"; }
};

TEST_F(ClaudeTakeover, TakenOverFileHoldsNoKeyAndComesBackByteIdentical) {
  const std::string original = read_file_text(settings_file());
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, false, std::nullopt)));
  const std::string taken = read_file_text(settings_file());
  EXPECT_EQ(taken.find("sk-unique-marker-7f3a"), std::string::npos);
  const json::Value live = parse_json(taken);
  const auto port = run(ctx_->proxy_service->proxy_status()).port;
  EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], "PROXY_MANAGED");
  EXPECT_EQ(live["env"]["ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"], "glm-4.6");
  // The card's own model variable is blanked while the tiers carry its model.
  ASSERT_TRUE(eventually([&] { return !fs::exists(tombstones()); }));
  EXPECT_FALSE(parse_json(read_file_text(settings_file()))["env"].contains("ANTHROPIC_MODEL"));
  EXPECT_EQ(live["permissions"], parse_json(R"js({"allow": ["Bash(ls)"]})js"));

  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Claude)));
  ASSERT_TRUE(eventually([&] { return !fs::exists(tombstones()); }));
  EXPECT_EQ(read_file_text(settings_file()), original);
  EXPECT_FALSE(running());
}

TEST_F(ClaudeTakeover, EditsMadeDuringTheTakeoverSurviveTheGiveBack) {
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, false, std::nullopt)));
  json::Value live = parse_json(read_file_text(settings_file()));
  live["permissions"]["allow"].push_back("Bash(git status)");
  live["env"]["MY_FLAG"] = "1";
  std::ofstream(settings_file()) << json::dump_pretty(live);

  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Claude)));
  ASSERT_TRUE(eventually([&] { return !fs::exists(tombstones()); }));
  live = parse_json(read_file_text(settings_file()));
  EXPECT_EQ(live["permissions"]["allow"], parse_json(R"js(["Bash(ls)", "Bash(git status)"])js"));
  EXPECT_EQ(live["env"]["MY_FLAG"], "1");
  EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-unique-marker-7f3a");
  EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], "https://upstream.test");
}

// ---- Gemini CLI and Grok Build: the real writers' give-back --------------------------------

class GiveBack : public TakeoverTest {
 protected:
  tools::WriterDeps deps() {
    return {.db = ctx_->db,
            .home = home_.path(),
            .app_dir = live::home_app_dir(),
            .settings = ctx_->settings};
  }
};

TEST_F(GiveBack, GeminiComesBackAndAnUnusableCardOnlyClearsTheTakeover) {
  ctx_->tool_writers[AppType::Gemini] = tools::gemini::make_writers(deps());
  const fs::path env = tools::gemini::gemini_env_path(home_.path());
  fs::create_directories(env.parent_path());
  const std::string original = "GEMINI_API_KEY=gk-marker-1\nMY_LINE=keep\n";
  std::ofstream(env) << original;
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {"GEMINI_API_KEY": "gk-marker-1"}})"));

  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  std::string taken = read_file_text(env);
  EXPECT_EQ(taken.find("gk-marker-1"), std::string::npos) << taken;
  EXPECT_NE(taken.find("GEMINI_API_KEY=PROXY_MANAGED"), std::string::npos) << taken;
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Gemini)));
  EXPECT_EQ(read_file_text(env), original);

  // A card that fails its own check (no key) no longer keeps the tool pointed at the proxy.
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  std::ofstream(env, std::ios::app) << "EXTRA=1\n";
  store_current(AppType::Gemini, takeover_card("g", R"({"env": {}})"));
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Gemini)));
  const std::string back = read_file_text(env);
  EXPECT_EQ(back.find("PROXY_MANAGED"), std::string::npos) << back;
  EXPECT_EQ(back.find("GOOGLE_GEMINI_BASE_URL"), std::string::npos) << back;
  EXPECT_NE(back.find("MY_LINE=keep"), std::string::npos) << back;
  EXPECT_NE(back.find("EXTRA=1"), std::string::npos) << back;
  EXPECT_EQ(state(AppType::Gemini).mode, mode::Mode::Direct);
}

// Once detached the files are the tool's own again: the exit that follows writes nothing of the
// card into them.
TEST_F(GiveBack, GeminiExitAfterADetachLeavesTheFilesAsTheyAre) {
  ctx_->tool_writers[AppType::Gemini] = tools::gemini::make_writers(deps());
  const fs::path env = tools::gemini::gemini_env_path(home_.path());
  fs::create_directories(env.parent_path());
  std::ofstream(env) << "GEMINI_API_KEY=gk-marker-1\n";
  store_current(AppType::Gemini,
                takeover_card("g", R"({"env": {"GEMINI_API_KEY": "gk-marker-1"}})"));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Gemini, false, std::nullopt)));
  ASSERT_TRUE(exit_or_detach_mode(*ctx_, AppType::Gemini, true));
  const std::string edited = "GEMINI_API_KEY=gk-typed-by-hand\n";
  std::ofstream(env, std::ios::trunc) << edited;
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Gemini)));
  EXPECT_EQ(read_file_text(env), edited);
  EXPECT_EQ(state(AppType::Gemini).mode, mode::Mode::Direct);
}

TEST_F(GiveBack, GrokIsRoutedThroughItsModelTableAndAFailedSignInDoesNotBlockTheExit) {
  ctx_->tool_writers[AppType::GrokBuild] = tools::grok::make_writers(deps());
  const fs::path toml = home_.path() / ".grok" / "config.toml";
  fs::create_directories(toml.parent_path());
  const std::string user_table =
      "[model.mine]\nname = \"mine\"\nmodel = \"m\"\nbase_url = \"https://mine.example\"\n"
      "api_key = \"my-own\"\napi_backend = \"chat\"\ncontext_window = 8000\n";
  std::ofstream(toml) << user_table;
  store_current(
      AppType::GrokBuild,
      takeover_card(
          "x",
          R"({"config": "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\nbase_url = \"https://x.example/v1\"\napi_key = \"xk-marker-9\"\napi_backend = \"chat\"\ncontext_window = 128000\n"})"));

  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::GrokBuild, false, std::nullopt)));
  const std::string taken = read_file_text(toml);
  const auto port = run(ctx_->proxy_service->proxy_status()).port;
  EXPECT_EQ(taken.find("xk-marker-9"), std::string::npos) << taken;
  EXPECT_EQ(taken.find("x.example"), std::string::npos) << taken;
  EXPECT_NE(taken.find(fmt::format("http://127.0.0.1:{}/grokbuild/v1", port)), std::string::npos)
      << taken;
  EXPECT_NE(taken.find("my-own"), std::string::npos) << taken;

  // The direct card is now an official one bound to an xAI account this computer lacks: the
  // sign-in cannot come back, the configuration still does.
  Provider official = takeover_card("grok-official", "{}");
  official.category = "official";
  models::ProviderMeta meta;
  meta.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount};
  meta.auth_binding->auth_provider = "xai_oauth";
  meta.auth_binding->account_id = "acct-1";
  official.meta = meta;
  store_current(AppType::GrokBuild, official);
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::GrokBuild)));
  const std::string back = read_file_text(toml);
  EXPECT_EQ(back.find("PROXY_MANAGED"), std::string::npos) << back;
  EXPECT_EQ(back.find("[model.x]"), std::string::npos) << back;
  EXPECT_NE(back.find("my-own"), std::string::npos) << back;
  EXPECT_EQ(state(AppType::GrokBuild).mode, mode::Mode::Direct);
}

TEST_F(GiveBack, AntigravityLosesTheProxyGatewayEvenWhenTheDirectCardFailsItsCheck) {
  ctx_->tool_writers[AppType::Agy] = tools::antigravity::make_writers(deps());
  store_current(AppType::Agy, takeover_card("a", R"({"env": {"GEMINI_API_KEY": "ak-marker-3",
                                                  "GOOGLE_GEMINI_BASE_URL": "https://a.example"}})"));
  const fs::path config =
      tools::antigravity::agy_config_json_path(tools::antigravity::agy_root_for(deps()));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Agy, false, std::nullopt)));
  const std::string taken = read_file_text(config);
  EXPECT_EQ(taken.find("ak-marker-3"), std::string::npos) << taken;
  EXPECT_NE(taken.find("PROXY_MANAGED"), std::string::npos) << taken;

  // An endpoint without a key: the card fails its own check.
  const Provider unreadable =
      takeover_card("a", R"({"env": {"GOOGLE_GEMINI_BASE_URL": "https://a.example"}})");
  store_current(AppType::Agy, unreadable);
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Agy)));
  const std::string back = read_file_text(config);
  EXPECT_EQ(back.find("PROXY_MANAGED"), std::string::npos) << back;
  EXPECT_EQ(state(AppType::Agy).mode, mode::Mode::Direct);
}

// ---- Claude Desktop: the local-routing profile -------------------------------------------------

// Local-routing cards: each publishes one Claude name for its own model.
Provider desktop_card(const std::string& id, const std::string& route, const std::string& model) {
  Provider p = takeover_card(id, R"({"env": {"ANTHROPIC_BASE_URL": "https://d.test",
                                    "ANTHROPIC_AUTH_TOKEN": "dk-marker-5"}})");
  p.meta.emplace();
  p.meta->claude_desktop_mode = models::ClaudeDesktopMode::Proxy;
  p.meta->claude_desktop_model_routes[route] = {model, std::nullopt, std::nullopt};
  return p;
}

TEST_F(GiveBack, ClaudeDesktopProfileCarriesTheGatewayTokenAndTheStackMembersModels) {
  ctx_->tool_writers[AppType::ClaudeDesktop] = tools::claude_desktop::make_writers(deps());
  const auto paths = tools::claude_desktop::claude_desktop_paths(deps());
  store_current(AppType::ClaudeDesktop, desktop_card("gate", "claude-sonnet-5", "glm-5"));
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::ClaudeDesktop,
                                           desktop_card("kimi", "claude-opus-5", "kimi-k2")));
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::ClaudeDesktop, true, std::nullopt)));
  ASSERT_TRUE(run(set_stack_member(*ctx_, AppType::ClaudeDesktop, "kimi", true)));

  const std::string text = read_file_text(paths.profile_path);
  EXPECT_EQ(text.find("dk-marker-5"), std::string::npos) << text;
  EXPECT_EQ(text.find("PROXY_MANAGED"), std::string::npos) << text;
  const json::Value profile = parse_json(text);
  const auto port = run(ctx_->proxy_service->proxy_status()).port;
  EXPECT_EQ(profile["inferenceGatewayBaseUrl"],
            fmt::format("http://127.0.0.1:{}/claude-desktop", port));
  auto token = database::dao::get_setting(ctx_->db, "claude_desktop_gateway_token");
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(profile["inferenceGatewayApiKey"], **token);
  EXPECT_EQ(profile["modelDiscoveryEnabled"], true);
  // The route card's own route first, then the member's model under its stack route name.
  const json::Value& listed = profile["inferenceModels"];
  ASSERT_EQ(listed.size(), 2u) << text;
  auto name_of = [](const json::Value& m) { return m.is_object() ? m["name"] : m; };
  EXPECT_EQ(name_of(listed[0]), "claude-sonnet-5") << text;
  ASSERT_TRUE(listed[1].is_object()) << text;
  EXPECT_TRUE(name_of(listed[1]).get<std::string>().starts_with(kClaudeDesktopRoutePrefix));
  EXPECT_EQ(listed[1]["labelOverride"], "Card kimi / kimi-k2");
  ASSERT_TRUE(state(AppType::ClaudeDesktop).contract);

  // Entering again with nothing changed: the recorded contract matches and nothing is written.
  json::Value edited = profile;
  edited.erase("inferenceModels");
  std::ofstream(paths.profile_path) << json::dump_pretty(edited);
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::ClaudeDesktop, true, std::nullopt)));
  EXPECT_FALSE(parse_json(read_file_text(paths.profile_path)).contains("inferenceModels"));

  // Given back: these cards only work through the proxy, so Claude Desktop is left on its own
  // sign-in with the program's gateway keys gone.
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::ClaudeDesktop)));
  const json::Value back = parse_json(read_file_text(paths.profile_path));
  EXPECT_FALSE(back.contains("inferenceGatewayApiKey")) << back;
  EXPECT_FALSE(back.contains("inferenceGatewayBaseUrl")) << back;
  EXPECT_EQ(parse_json(read_file_text(paths.one_p_config))["deploymentMode"], "1p");
  EXPECT_EQ(state(AppType::ClaudeDesktop).mode, mode::Mode::Direct);
  EXPECT_FALSE(running());
}

TEST_F(GiveBack, ClaudeDesktopOfficialCardIsNotRoutedAndNothingIsWritten) {
  ctx_->tool_writers[AppType::ClaudeDesktop] = tools::claude_desktop::make_writers(deps());
  const auto paths = tools::claude_desktop::claude_desktop_paths(deps());
  Provider official = takeover_card("claude-desktop-official", "{}");
  official.category = "official";
  store_current(AppType::ClaudeDesktop, official);
  auto entered = run(enter_mode(*ctx_, AppType::ClaudeDesktop, false, std::nullopt));
  ASSERT_FALSE(entered);
  EXPECT_NE(entered.error().display().find("Claude Desktop 官方账号不经过本地路由"),
            std::string::npos)
      << entered.error().display();
  EXPECT_FALSE(fs::exists(paths.profile_path));
  EXPECT_FALSE(fs::exists(paths.one_p_config));
  EXPECT_NE(state(AppType::ClaudeDesktop).mode, mode::Mode::Proxy);
  EXPECT_FALSE(running());
}

// ---- what a takeover writes -------------------------------------------------------------------

// Cards whose key fields carry unique markers: no byte of any marker in the routed settings,
// whatever the tool and wherever the card keeps a credential.
TEST(RoutedConfig, CarriesNoByteOfTheCardsKeys) {
  struct Case {
    AppType app;
    std::string_view settings;
  };
  const Case cases[] = {
      {AppType::Claude, R"({"env": {"ANTHROPIC_BASE_URL": "https://u.test",
                                    "ANTHROPIC_AUTH_TOKEN": "mk-1",
                                    "ANTHROPIC_CUSTOM_HEADERS": "x-key: mk-2",
                                    "AWS_SECRET_ACCESS_KEY": "mk-3",
                                    "ANTHROPIC_MODEL": "glm-4.6"},
                            "apiKeyHelper": "echo mk-4"})"},
      {AppType::Gemini, R"({"env": {"GEMINI_API_KEY": "mk-1", "GOOGLE_API_KEY": "mk-2",
                                    "GOOGLE_CLOUD_PROJECT": "proj"}})"},
      {AppType::GrokBuild,
       R"({"config": "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\nbase_url = \"https://x.test/v1\"\napi_key = \"mk-1\"\napi_backend = \"chat\"\ncontext_window = 128000\n"})"},
      {AppType::Agy, R"({"gateway": {"baseUrl": "https://a.test", "apiKey": "mk-1"},
                         "env": {"GEMINI_API_KEY": "mk-2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(models::app_type_id(c.app));
    auto routed = build_routed_config(c.app, takeover_card("p", c.settings), "http://127.0.0.1:15721",
                                      "chatgpt.com", {});
    ASSERT_TRUE(routed) << routed.error().display();
    const std::string text = json::dump_compact(routed->card.settings_config);
    EXPECT_EQ(text.find("mk-"), std::string::npos) << text;
    EXPECT_EQ(text.find(".test"), std::string::npos) << text;  // no upstream reached directly
    EXPECT_NE(text.find("PROXY_MANAGED"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:15721"), std::string::npos) << text;
    EXPECT_EQ(routed->contract.key.size(), 64u);
  }
  auto unsupported = build_routed_config(AppType::OpenCode, takeover_card("p", "{}"), "http://x", "", {});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(), "opencode 不支持本地路由");
}

// The Claude takeover: the card's models under the tiers, everything the card does not set
// recorded as exclusive (what exit removes), the card's own entries not.
TEST(RoutedConfig, ClaudeExclusiveHoldsExactlyWhatTheTakeoverAdds) {
  const Provider p = takeover_card("p", R"({"env": {"ANTHROPIC_BASE_URL": "https://u.test",
                                           "ANTHROPIC_AUTH_TOKEN": "k",
                                           "ANTHROPIC_MODEL": "glm-4.6",
                                           "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "8000"}})");
  auto routed = build_routed_config(AppType::Claude, p, "http://127.0.0.1:1", "chatgpt.com", {});
  ASSERT_TRUE(routed);
  const json::Value& env = routed->card.settings_config["env"];
  for (const char* tier : {"HAIKU", "SONNET", "OPUS"}) {
    const std::string name = fmt::format("ANTHROPIC_DEFAULT_{}_MODEL", tier);
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_TRUE(env[name].get<std::string>().starts_with("claude-")) << name;
    EXPECT_EQ(env[name + "_NAME"], "glm-4.6");
    EXPECT_EQ(env[name + "_DESCRIPTION"], "Card p · glm-4.6");
  }
  EXPECT_FALSE(env.contains("ANTHROPIC_DEFAULT_FABLE_MODEL"));
  EXPECT_FALSE(env.contains("ANTHROPIC_MODEL"));
  EXPECT_EQ(env["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "8000");
  const json::Value& exclusive = routed->contract.exclusive;
  EXPECT_TRUE(exclusive.contains("ANTHROPIC_DEFAULT_SONNET_MODEL"));
  EXPECT_FALSE(exclusive.contains("ANTHROPIC_BASE_URL"));
  EXPECT_FALSE(exclusive.contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_FALSE(exclusive.contains("CLAUDE_CODE_MAX_OUTPUT_TOKENS"));
}

}  // namespace
}  // namespace tallowby::takeover
