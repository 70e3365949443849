/*
 * Drives the dispatcher from a command name to its answer. FakeShell builds the call, and an
 * AnswerBox records the reply, its thread and whether it came before the dispatcher returned. Most
 * tests use invoke_handler with the real table; others give hand-made entries to dispatch_entry to
 * provoke faults. Without a lane in the setup, inline commands answer on the calling thread; with
 * one they move to the lane's thread, except those that work the windows. The last test blocks a
 * command on a shared HeldFile and follows the lane until it is released.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/handler.hpp"
#include "core/log.hpp"
#include "core/supervised_lane.hpp"
#include "eventually.hpp"
#include "services/startup_records.hpp"

namespace tallowby::app {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

// Raises the in_call flag around the dispatcher, so that the box can mark an answer given before
// the return. The result says whether the name was found, not whether the command succeeded.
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
  // The names are near misses: a trailing space, another letter case, snake_case or lower-case
  // forms of the camelCase commands, a plugin name and a name cut short by one letter.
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
    // True although the answer is a failure: the name was found and its handler ran.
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

// Every command answers exactly once; without an inline lane in the setup, inline ones on the
// calling thread before the dispatcher returns, task ones from another thread afterwards.
TEST(Dispatcher, InlineCommandsAnswerBeforeReturnTaskCommandsAfter) {
  FakeShell shell;
  // These touch the home folder or restart the program.
  const std::set<std::string_view> skip = {"restart_app", "set_app_config_dir_override",
                                           "get_app_config_dir_override", "check_env_conflicts",
                                           "get_init_error"};
  // Filled from what is observed and not from the kind in the table, so that the two can be
  // checked against each other.
  std::set<std::string> answered_inline;
  for (const CommandEntry& entry : all_commands()) {
    if (skip.contains(entry.name)) {
      continue;
    }
    SCOPED_TRACE(std::string(entry.name));
    AnswerBox box;
    // The empty payload makes many commands fail for want of arguments. That is fine here, since
    // only the number, time and thread of the answers are checked.
    ASSERT_TRUE(call(shell, std::string(entry.name), json::Value::object(), box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(box.count(), 1);
    // An answer during the call must come from this thread and a later one from another, so a task
    // that ran on the caller would fail here.
    if (answer->during_call) {
      EXPECT_EQ(answer->thread, std::this_thread::get_id());
      answered_inline.insert(std::string(entry.name));
    } else {
      EXPECT_NE(answer->thread, std::this_thread::get_id());
    }
  }
  std::set<std::string> expected = kInlineNames;
  // This is the one skipped command that is in the inline list, so it cannot have been observed.
  expected.erase("check_env_conflicts");
  // Equality works both ways: an inline command that became a task is missing from the observed
  // set, and a task that answers inline is one too many.
  EXPECT_EQ(answered_inline, expected);
}

TEST(Dispatcher, OverlappingTaskCallsEachGetTheirOwnAnswer) {
  FakeShell shell;
  AnswerBox a, b;
  ASSERT_TRUE(call(shell, "is_desktop_app_installed", {{"app", "claude"}}, a));
  // Sent before the first answer is waited for, so both calls can be open together. Each body
  // names its own app, which would reveal swapped answers.
  ASSERT_TRUE(call(shell, "is_desktop_app_installed", {{"app", "copilot"}}, b));
  EXPECT_EQ(a.wait()->body, "claude 不支持桌面应用检测");
  EXPECT_EQ(b.wait()->body, "copilot 不支持桌面应用检测");
}

Result<int> throwing_inline() { throw std::runtime_error("boom"); }
commands::awaitable<Result<int>> throwing_task() {
  throw std::runtime_error("bang");
  // Not reached, but it makes the function a coroutine. The exception is then carried by the
  // awaitable; without this line it would be thrown by the call itself.
  co_return 0;
}
// An adapter that forgets to answer (a contract handler cannot, but the table holds adapters).
void silent_inline(shell::Invocation&, const commands::CommandContext&) {}

TEST(Dispatcher, FaultsInsideHandlersAreAnsweredAsFailures) {
  FakeShell shell;
  struct Case {
    // The entries are not in the table and go straight to dispatch_entry. Each fills the runner
    // that its kind needs and leaves the other null.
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
    // The silent handler returns without answering, so the dispatcher must notice this and answer
    // in its place, or the wait below would find nothing.
    dispatch_entry(c.entry, shell.invocation(std::string(c.entry.name), {}, box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body, c.text);
  }
  // The runtime goes on serving calls.
  AnswerBox after;
  ASSERT_TRUE(call(shell, "get_providers", json::Value::object(), after));
  // Only the arrival of an answer matters here, so its success is not checked.
  EXPECT_TRUE(after.wait());
}

TEST(Dispatcher, ClaudeDesktopDefaultRoutesAreTheFixedFour) {
  FakeShell shell;
  AnswerBox box;
  ASSERT_TRUE(call(shell, "get_claude_desktop_default_routes", json::Value::object(), box));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  // Compared as text, which fixes the order of the routes and of the keys within each.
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
  // The records are shared by the whole process, so the call above first empties what another test
  // may have left.
  services::record_startup_notice({services::kEmptyDatabaseNotice, "m", "/p/tallowby.db"});
  // The order of the cases matters: the first take returns the notice and removes it, so the
  // second finds an empty list.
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
    // A promise can be set only once, so a second run of the clean-up would throw here.
    cleaned.set_value();
    co_return;
  };
  AnswerBox box;
  ASSERT_TRUE(invoke_handler(shell.invocation("restart_app", json::Value::object(), box), setup));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, "true");
  // The answer may arrive before the clean-up has run, so the clean-up gets its own wait, with a
  // limit so that a missing one fails the test without hanging it.
  EXPECT_EQ(cleaned.get_future().wait_for(tallowby::testing::kWaitLimit),
            std::future_status::ready);
}

// With the program's inline lane, every inline command answers there, one after another on one
// thread, except the ones that work the windows: those answer on the calling (interface) thread
// before the dispatcher returns.
TEST(Dispatcher, InlineCommandsAnswerOnTheLaneAndWindowOnesOnTheCallingThread) {
  FakeShell shell;
  commands::CommandSetup setup;
  setup.inline_lane = make_inline_lane();
  // Names that answered on this thread are collected here, while for the rest only the thread id
  // is kept.
  std::set<std::string> on_caller;
  std::set<std::thread::id> lane_threads;
  for (const CommandEntry& entry : all_commands()) {
    // check_env_conflicts reads the shell profiles of the home folder.
    if (entry.kind != CommandKind::Inline || entry.name == "check_env_conflicts") {
      continue;
    }
    SCOPED_TRACE(std::string(entry.name));
    AnswerBox box;
    AnswerBox::in_call() = true;
    ASSERT_TRUE(invoke_handler(shell.invocation(std::string(entry.name), {}, box), setup));
    AnswerBox::in_call() = false;
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(box.count(), 1);
    if (answer->thread == std::this_thread::get_id()) {
      // Being on the calling thread is not enough; the answer must also come before the dispatcher
      // returns.
      EXPECT_TRUE(answer->during_call);
      on_caller.insert(std::string(entry.name));
    } else {
      lane_threads.insert(answer->thread);
    }
  }
  const std::set<std::string> window_commands = {"tray_panel_hide", "tray_panel_layout",
                                                 "tray_panel_placement"};
  EXPECT_EQ(on_caller, window_commands);
  // A single id proves that the lane's commands shared one thread, and with it that they did not
  // overlap.
  EXPECT_EQ(lane_threads.size(), 1u);
  EXPECT_EQ(setup.inline_lane->stop(tallowby::testing::kWaitLimit), 0u);
}

// Stands for an inline command held in the kernel by a file that does not answer.
struct HeldFile {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};
// Global because inline_runner takes the handler's address as a template argument, so the handler
// cannot capture the state it waits on.
HeldFile g_held_file;

Result<std::string> read_held_file() {
  std::unique_lock lk(g_held_file.mu);
  // The predicate covers a file that is already open as well as a spurious wake-up.
  g_held_file.cv.wait(lk, [] { return g_held_file.open; });
  return std::string("the file's text");
}

// The log lines of the dispatcher, from any thread.
class DispatcherLog {
 public:
  DispatcherLog() {
    log::set_capture([this](log::Level, std::string_view target, std::string_view msg) {
      // Other parts of the program log meanwhile, and their lines would disturb the exact counts
      // below.
      if (target == "tallowby_lib::app::dispatcher") {
        std::lock_guard lk(mu_);
        lines_.emplace_back(msg);
      }
    });
  }
  ~DispatcherLog() { log::set_capture({}); }
  // The capture callback holds the address of this object, so a copy would not receive lines and
  // its destructor would end the capture for both.
  DispatcherLog(const DispatcherLog&) = delete;
  DispatcherLog& operator=(const DispatcherLog&) = delete;
  // How many lines start with `prefix` and end with `suffix`.
  long count(std::string_view prefix, std::string_view suffix = "") const {
    std::lock_guard lk(mu_);
    // Prefix and suffix are matched separately because the running time between them varies.
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.ends_with(suffix);
    });
  }

 private:
  // Mutable so that the const count can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Dispatcher, AnInlineCommandHeldOnAFileKeepsNoOtherWaiting) {
  FakeShell shell;
  // Declared before the setup and so destroyed after it, which keeps the capture in place while
  // the setup and its lane go away.
  DispatcherLog logged;
  {
    std::lock_guard lk(g_held_file.mu);
    // The state is global and the test leaves it open at its end, so a repeated run in the same
    // process has to close it again.
    g_held_file.open = false;
  }
  commands::CommandSetup setup;
  // The short limit keeps the test quick, as the next inline command waits until the lane goes on
  // without the held one.
  setup.inline_lane = make_inline_lane(std::chrono::milliseconds(200));
  const CommandEntry held{"x_read_held", CommandKind::Inline,
                          commands::inline_runner<&read_held_file>(), nullptr};
  AnswerBox first;
  // Not waited for: this call cannot finish until the file is opened further down.
  dispatch_entry(held, shell.invocation("x_read_held", {}, first), setup);

  // The other inline commands and the tasks answer meanwhile.
  AnswerBox inline_other, task;
  // Uses the same lane as the held command, so an answer proves that the lane moved on. The task
  // below does not depend on the lane.
  ASSERT_TRUE(invoke_handler(
      shell.invocation("get_claude_desktop_default_routes", json::Value::object(), inline_other),
      setup));
  ASSERT_TRUE(invoke_handler(
      shell.invocation("is_desktop_app_installed", {{"app", "claude"}}, task), setup));
  // Waiting twice on one box works because the first wait leaves the answer in place.
  ASSERT_TRUE(inline_other.wait() && inline_other.wait()->ok);
  EXPECT_TRUE(task.wait());
  // Logged once, by the lane's supervisor (which may still be at it when the answers came).
  EXPECT_TRUE(eventually([&] {
    return logged.count("command x_read_held is still running after ",
                        " s; later commands go on without it") == 1;
  }));

  // Calling it again while it is held answers at once, saying why; no thread is spent on it.
  for (int retry = 0; retry < 3; ++retry) {
    AnswerBox again;
    dispatch_entry(held, shell.invocation("x_read_held", {}, again), setup);
    // A zero wait demands that the refusal is already there when dispatch_entry returns.
    auto refused = again.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(refused->body.starts_with(
        "command x_read_held is busy: an earlier call has been running for "))
        << refused->body;
    EXPECT_TRUE(refused->body.ends_with(
        " s without an answer (a file it reads or writes does not respond); try again once it "
        "has answered"))
        << refused->body;
  }
  // The refusals went to their own boxes, and the first call is still open.
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)));
  // Still one after three retries, so the refused calls were not started.
  EXPECT_EQ(setup.inline_lane->running(), 1u);

  // Once the file answers, so does the command, and it runs again as usual.
  {
    std::lock_guard lk(g_held_file.mu);
    // Changed under the mutex, so that the handler cannot check the flag, miss the change and then
    // sleep through the notification.
    g_held_file.open = true;
  }
  g_held_file.cv.notify_all();
  auto answered = first.wait();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ok);
  // The body is JSON, so the returned string appears with its quotes.
  EXPECT_EQ(answered->body, R"("the file's text")");
  // The late answer is logged as well, perhaps slightly after it reached the box, so the line is
  // polled for.
  ASSERT_TRUE(eventually([&] { return logged.count("command x_read_held answered after ") == 1; }));
  AnswerBox after;
  // The same name is accepted again and the file is now open, so the handler returns without
  // waiting.
  dispatch_entry(held, shell.invocation("x_read_held", {}, after), setup);
  ASSERT_TRUE(after.wait());
  EXPECT_TRUE(after.wait()->ok);
  EXPECT_EQ(setup.inline_lane->stop(tallowby::testing::kWaitLimit), 0u);
  // Checked after the lane has stopped: neither the refused calls nor the last one added a second
  // warning.
  EXPECT_EQ(logged.count("command x_read_held is still running after "), 1);
}

}  // namespace
}  // namespace tallowby::app
