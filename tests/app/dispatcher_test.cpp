#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/handler.hpp"
#include "eventually.hpp"
#include "services/startup_records.hpp"

namespace tallowby::app {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

bool call(FakeShell& shell, const std::string& name, json::Value payload, AnswerBox& box) {
  AnswerBox::in_call() = true;
  bool handled = invoke_handler(shell.invocation(name, std::move(payload), box));
  AnswerBox::in_call() = false;
  return handled;
}

// The inline commands, as the interface contract lists them.
const std::set<std::string> kInlineNames = {"ack_pending_deeplink",
                                            "cancel_mcp_connectivity_checks",
                                            "cancel_session_content_search",
                                            "check_env_conflicts",
                                            "delete_env_vars",
                                            "delete_skill_backup",
                                            "dsh_account_login_cancel",
                                            "dsh_account_login_poll",
                                            "get_claude_desktop_default_routes",
                                            "get_database_damage",
                                            "get_hermes_live_provider_ids",
                                            "get_hermes_memory",
                                            "get_hermes_memory_limits",
                                            "get_hermes_model_config",
                                            "get_openclaw_agents_defaults",
                                            "get_openclaw_default_model",
                                            "get_openclaw_env",
                                            "get_openclaw_live_provider",
                                            "get_openclaw_live_provider_ids",
                                            "get_openclaw_model_catalog",
                                            "get_openclaw_tools",
                                            "get_opencode_default_model",
                                            "get_opencode_live_provider_ids",
                                            "get_pi_session_discovery",
                                            "get_session_usage_last_sync",
                                            "get_skill_backups",
                                            "get_zcode_live_provider_ids",
                                            "import_zcode_providers_from_live",
                                            "merge_deeplink_config",
                                            "peek_pending_deeplink",
                                            "read_live_provider_settings",
                                            "scan_openclaw_config_health",
                                            "set_hermes_memory",
                                            "set_hermes_memory_enabled",
                                            "set_openclaw_agents_defaults",
                                            "set_openclaw_default_model",
                                            "set_openclaw_env",
                                            "set_openclaw_model_catalog",
                                            "set_openclaw_tools",
                                            "set_opencode_default_model",
                                            "set_qoder_default_model",
                                            "take_startup_attach_failures",
                                            "take_tray_navigation",
                                            "tray_app_page_seen",
                                            "tray_panel_hide",
                                            "tray_panel_layout",
                                            "tray_panel_placement"};

TEST(Dispatcher, NamesOutsideTheTableAreNotHandledAndNotAnswered) {
  FakeShell shell;
  for (const char* name :
       {"get_providers ", "Get_providers", "", "query_provider_usage", "QueryProviderUsage",
        "testusagescript", "plugin:app|version", "get_provider"}) {
    SCOPED_TRACE(name);
    AnswerBox box;
    shell::Invocation inv = shell.invocation(name, json::Value::object(), box);
    EXPECT_FALSE(invoke_handler(std::move(inv)));
    // The bridge still holds the call and answers "not found" itself.
    EXPECT_EQ(box.count(), 0);
  }
}

TEST(Dispatcher, CamelCaseNamesAreFoundOnlyInTheirOwnSpelling) {
  FakeShell shell;
  for (const char* name : {"queryProviderUsage", "testUsageScript"}) {
    AnswerBox box;
    EXPECT_TRUE(call(shell, name, json::Value::object(), box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // Found and run: without an application context the handler answers that its state is
    // not managed.
    EXPECT_EQ(answer->body, std::string("state not managed for field `state` on command `") + name +
                                "`. You must call `.manage()` before using this command");
  }
}

// Every command answers exactly once; inline ones on the calling thread before
// the dispatcher returns, task ones from another thread afterwards.
TEST(Dispatcher, InlineCommandsAnswerBeforeReturnTaskCommandsAfter) {
  FakeShell shell;
  // These touch the home folder or restart the program.
  const std::set<std::string_view> skip = {"restart_app", "set_app_config_dir_override",
                                           "get_app_config_dir_override", "check_env_conflicts",
                                           "get_init_error"};
  std::set<std::string> answered_inline;
  for (const CommandEntry& entry : all_commands()) {
    if (skip.contains(entry.name)) {
      continue;
    }
    SCOPED_TRACE(std::string(entry.name));
    AnswerBox box;
    ASSERT_TRUE(call(shell, std::string(entry.name), json::Value::object(), box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(box.count(), 1);
    if (answer->during_call) {
      EXPECT_EQ(answer->thread, std::this_thread::get_id());
      answered_inline.insert(std::string(entry.name));
    } else {
      EXPECT_NE(answer->thread, std::this_thread::get_id());
    }
  }
  std::set<std::string> expected = kInlineNames;
  expected.erase("check_env_conflicts");
  EXPECT_EQ(answered_inline, expected);
}

TEST(Dispatcher, OverlappingTaskCallsEachGetTheirOwnAnswer) {
  FakeShell shell;
  AnswerBox a, b;
  ASSERT_TRUE(call(shell, "is_desktop_app_installed", {{"app", "claude"}}, a));
  ASSERT_TRUE(call(shell, "is_desktop_app_installed", {{"app", "copilot"}}, b));
  EXPECT_EQ(a.wait()->body, "claude 不支持桌面应用检测");
  EXPECT_EQ(b.wait()->body, "copilot 不支持桌面应用检测");
}

Result<int> throwing_inline() { throw std::runtime_error("boom"); }
commands::awaitable<Result<int>> throwing_task() {
  throw std::runtime_error("bang");
  co_return 0;
}
// An adapter that forgets to answer (a contract handler cannot, but the table holds adapters).
void silent_inline(shell::Invocation&, const commands::CommandContext&) {}

TEST(Dispatcher, FaultsInsideHandlersAreAnsweredAsFailures) {
  FakeShell shell;
  struct Case {
    CommandEntry entry;
    std::string text;
  } cases[] = {
      {{"x_inline", CommandKind::Inline, commands::inline_runner<&throwing_inline>(), nullptr},
       "command x_inline failed unexpectedly: boom"},
      {{"x_task", CommandKind::Task, nullptr, commands::task_runner<&throwing_task>()},
       "command x_task failed unexpectedly: bang"},
      {{"x_silent", CommandKind::Inline, &silent_inline, nullptr},
       "command x_silent failed unexpectedly: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AnswerBox box;
    dispatch_entry(c.entry, shell.invocation(std::string(c.entry.name), {}, box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body, c.text);
  }
  // The runtime goes on serving calls.
  AnswerBox after;
  ASSERT_TRUE(call(shell, "get_providers", json::Value::object(), after));
  EXPECT_TRUE(after.wait());
}

TEST(Dispatcher, ClaudeDesktopDefaultRoutesAreTheFixedFour) {
  FakeShell shell;
  AnswerBox box;
  ASSERT_TRUE(call(shell, "get_claude_desktop_default_routes", json::Value::object(), box));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(
      answer->body,
      R"([{"routeId":"claude-sonnet-5","envKey":"ANTHROPIC_DEFAULT_SONNET_MODEL","supports1m":true},)"
      R"({"routeId":"claude-opus-5","envKey":"ANTHROPIC_DEFAULT_OPUS_MODEL","supports1m":true},)"
      R"({"routeId":"claude-haiku-4-5","envKey":"ANTHROPIC_DEFAULT_HAIKU_MODEL","supports1m":true},)"
      R"({"routeId":"claude-fable-5","envKey":"ANTHROPIC_DEFAULT_FABLE_MODEL","supports1m":true}])");
}

TEST(Dispatcher, StartupRecordCommandsAnswerFromTheRecords) {
  FakeShell shell;
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"get_init_error", "null"},
      {"get_migration_result", "false"},
      {"get_skills_migration_result", "null"},
      {"take_startup_notices",
       R"([{"kind":"empty_database_initialized","message":"m","path":"/p/tallowby.db"}])"},
      {"take_startup_notices", "[]"},
  };
  (void)services::take_startup_notices();
  services::record_startup_notice({services::kEmptyDatabaseNotice, "m", "/p/tallowby.db"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerBox box;
    ASSERT_TRUE(call(shell, c.name, json::Value::object(), box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->body, c.body);
  }
}

// The restart's clean-up is the one start-up hands the dispatcher, not a process-wide slot.
TEST(Dispatcher, RestartAwaitsTheExitCleanupOfItsSetup) {
  FakeShell shell;
  std::promise<void> cleaned;
  commands::CommandSetup setup;
  setup.exit_cleanup =
      [&cleaned](std::shared_ptr<shell::Application>) -> commands::awaitable<void> {
    cleaned.set_value();
    co_return;
  };
  AnswerBox box;
  ASSERT_TRUE(invoke_handler(shell.invocation("restart_app", json::Value::object(), box), setup));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, "true");
  EXPECT_EQ(cleaned.get_future().wait_for(tallowby::testing::kWaitLimit),
            std::future_status::ready);
}

}  // namespace
}  // namespace tallowby::app
