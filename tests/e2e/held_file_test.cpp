// A file the kernel holds (one on a dead network mount, say), made real for the program, run as a
// plain user, with strace: the thread that opens, truncates or renames onto that file waits in the
// kernel for as long as the test asks. An inline command held that way keeps no other command
// waiting, answers once the file does, and SIGTERM still ends the program at once; an exit
// clean-up held that way is ended by the exit watchdog within its bound. A task held that way
// inside a tool's locks keeps the commands that need those locks waiting no longer than the lock
// limit, and the user's exit still ends the program within the watchdog's bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/lock_wait.hpp"
#include "e2e/e2e_support.hpp"
#include "platform/spawn.hpp"

namespace tallowby::e2e {
namespace {

// The system calls of the program on one file that strace holds in the kernel.
struct Hold {
  fs::path file;
  std::string syscall;  // "openat", "ftruncate"
  std::chrono::seconds delay;
};

class E2eHeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = platform::find_program("strace");
    if (!strace_) {
      GTEST_SKIP() << "strace is not installed";
    }
    // As on a user's machine, where the program is no root and strace is its parent.
    env_ = plain_user_program_env(root_.path());
    fs::create_directories(env_.home);
  }
  // The program first (a thread held in the kernel goes with strace), then strace; the calls
  // still waiting then end with their connections.
  void TearDown() override {
    if (bridge_.pid > 0 && !ended()) {
      ::kill(static_cast<pid_t>(bridge_.pid), SIGKILL);
    }
    main_.reset();
  }

  void start(const Hold& hold) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(hold.delay).count();
    std::vector<std::string> args{
        "-f",
        "--seccomp-bpf",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=" + hold.syscall,
        "-P",
        hold.file.string(),
        "-e",
        "inject=" + hold.syscall + ":delay_enter=" + std::to_string(micros),
        binary_path().string(),
        "--headless"};
    main_ = std::make_unique<Program>(env_, std::move(args), root_.path(), "main", *strace_);
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    ASSERT_GT(b->pid, 0);
    bridge_ = *b;
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(bridge_.pid)).c_str(), &process), 0);
    ASSERT_NE(process.st_uid, 0u) << "the program runs as root";
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  bool logged(std::string_view text) const {
    return program_logs(env_, *main_).find(text) != std::string::npos;
  }
  // True once the program has ended itself: its main thread is gone. A thread the kernel still
  // holds keeps the process entry until the file answers; nothing of the program runs then.
  bool ended() const {
    std::ifstream stat("/proc/" + std::to_string(bridge_.pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
      return true;
    }
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
  }
  void sigterm() { ::kill(static_cast<pid_t>(bridge_.pid), SIGTERM); }

  fs::path openclaw_config() const { return env_.home / ".openclaw" / "openclaw.json"; }
  // Starts the program over an OpenClaw file with entry "oc1", lets the start-up import make the
  // card, takes the entry out of the file, and switches to the card: the switch holds OpenClaw's
  // switch lock and the file's lock while the sync of the file's folder after its write waits in
  // the kernel (strace holds it for two minutes).
  void hold_an_openclaw_switch() {
    write_file(openclaw_config(),
               R"({"models":{"mode":"merge","providers":{"oc1":{"baseUrl":"https://oc.example/v1",)"
               R"("api":"openai-completions","models":[{"id":"m1","name":"Model One"}]}}}})");
    ASSERT_NO_FATAL_FAILURE(
        start({openclaw_config().parent_path(), "fsync", std::chrono::seconds(120)}));
    ASSERT_TRUE(eventually([&] {
      return call("get_providers", {{"app", "openclaw"}}).body.find("\"oc1\"") !=
             std::string::npos;
    }));
    write_file(openclaw_config(), kNoEntries);
    held_ = std::async(std::launch::async, [this] {
      return invoke(bridge_, "switch_provider",
                    json::dump_compact(json::Value{{"app", "openclaw"}, {"id", "oc1"}}), true);
    });
    ASSERT_TRUE(eventually([&] { return read_file(openclaw_config()).find("oc1") != std::string::npos; }));
    ASSERT_EQ(held_.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the switch was not held";
  }
  static constexpr std::string_view kNoEntries = R"({"models":{"mode":"merge","providers":{}}})";

  TempDir root_;
  ProgramEnv env_;
  std::optional<fs::path> strace_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
  // A call held with the file; it ends before the members go (see TearDown).
  std::future<HttpReply> held_;
};

const json::Value kMemory = {{"kind", "memory"}};
// The same command on a file that is not held.
const json::Value kUser = {{"kind", "user"}};
constexpr std::string_view kLeftBehind =
    "command get_hermes_memory is still running after 2 s; later commands go on without it";

TEST_F(E2eHeldFile, AnInlineCommandHeldOnItKeepsNoOtherWaitingAndAnswersWhenItDoes) {
  const fs::path memory = env_.home / ".hermes" / "memories" / "MEMORY.md";
  write_file(memory, "remember the garden\n");
  write_file(memory.parent_path() / "USER.md", "likes tomatoes\n");
  ASSERT_NO_FATAL_FAILURE(start({memory, "openat", std::chrono::seconds(15)}));
  held_ = std::async(std::launch::async, [this] { return call("get_hermes_memory", kMemory); });
  ASSERT_TRUE(eventually([&] { return logged(kLeftBehind); }, kWait));

  // Meanwhile the other inline commands and the tasks answer.
  const std::pair<const char*, json::Value> others[] = {
      {"get_claude_desktop_default_routes", json::Value::object()},
      {"peek_pending_deeplink", json::Value::object()},
      {"get_skill_backups", json::Value::object()},
      {"get_settings", json::Value::object()},
      {"get_providers", {{"app", "claude"}}},
  };
  for (const auto& [command, body] : others) {
    const HttpReply reply = call(command, body);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
  }
  // Calling it again is refused at once, saying why (whatever file the call is for: one stuck
  // call per command is the most a file that never answers can cost).
  const HttpReply retry = call("get_hermes_memory", kUser);
  EXPECT_EQ(retry.status, 400);
  EXPECT_TRUE(retry.body.starts_with(
      "\"command get_hermes_memory is busy: an earlier call has been running for "))
      << retry.body;
  EXPECT_EQ(held_.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "answered before the file did";

  // Once the file answers, so does the command, and it is called again as usual.
  ASSERT_EQ(held_.wait_for(kWait), std::future_status::ready);
  const HttpReply answered = held_.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, R"("remember the garden\n")");
  EXPECT_TRUE(eventually([&] { return logged("command get_hermes_memory answered after "); }));
  EXPECT_EQ(call("get_hermes_memory", kUser).body, R"("likes tomatoes\n")");

  sigterm();
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(5)))
      << "still running 5 s after SIGTERM";
}

TEST_F(E2eHeldFile, SigtermEndsTheProgramWhileAnInlineCommandIsHeldOnIt) {
  const fs::path memory = env_.home / ".hermes" / "memories" / "MEMORY.md";
  write_file(memory, "remember the garden\n");
  ASSERT_NO_FATAL_FAILURE(start({memory, "openat", std::chrono::seconds(120)}));
  held_ = std::async(std::launch::async, [this] {
    return invoke(bridge_, "get_hermes_memory", json::dump_compact(kMemory), true);
  });
  ASSERT_TRUE(eventually([&] { return logged(kLeftBehind); }, kWait));
  EXPECT_EQ(call("get_settings", json::Value::object()).status, 200);

  sigterm();
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(5)))
      << "still running 5 s after SIGTERM";
  EXPECT_FALSE(fs::exists(env_.app_dir() / "bridge.json"));
  EXPECT_TRUE(logged("退出时仍有 1 个命令没有结束，不再等待"));
}

// The exit's clean-up checkpoints the database, truncating its write-ahead log; that truncation
// is held. The forced clean-up gives up after its 8 s, the end then waits up to 2 s more for the
// held thread, and the watchdog ends the process 9 s after the signal.
TEST_F(E2eHeldFile, TheExitWatchdogEndsTheProgramWhenItsCleanUpIsHeldOnIt) {
  ASSERT_NO_FATAL_FAILURE(
      start({env_.app_dir() / "tallowby.db-wal", "ftruncate", std::chrono::seconds(120)}));
  EXPECT_EQ(call("get_settings", json::Value::object()).status, 200);

  sigterm();
  // The watchdog's 9 s, and some room for a loaded machine.
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(12)))
      << "still running 12 s after SIGTERM";
  EXPECT_TRUE(logged("退出清理 8 秒内没做完，直接退出"));
  EXPECT_TRUE(logged("退出清理在 9 秒内没有完成，直接结束进程"));
  EXPECT_FALSE(fs::exists(env_.app_dir() / "bridge.json"));
}

// The same held checkpoint on the user's road: the exit, not a signal, arms the watchdog. The
// user's clean-up has no limit of its own (a switch in progress may take its time), so the
// watchdog's bound there is the longer one, and a SIGTERM meanwhile brings the end forward.
TEST_F(E2eHeldFile, TheExitWatchdogEndsTheUsersExitWhenItsCleanUpIsHeldOnIt) {
  ASSERT_NO_FATAL_FAILURE(
      start({env_.app_dir() / "tallowby.db-wal", "ftruncate", std::chrono::seconds(120)}));
  (void)invoke(bridge_, "plugin:process|exit", R"({"code":0})", true);
  EXPECT_TRUE(eventually([&] { return logged("收到用户主动退出请求 (code=0)，开始清理..."); },
                         std::chrono::seconds(5)));
  EXPECT_FALSE(ended()) << "the user's clean-up was cut at once";
  sigterm();
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(12)))
      << "still running 12 s after SIGTERM during the user's exit";
  EXPECT_TRUE(logged("退出清理在 9 秒内没有完成，直接结束进程"));
  EXPECT_FALSE(fs::exists(env_.app_dir() / "bridge.json"));
}

// Another switch of the same tool waits for OpenClaw's switch lock, and an edit of the file's env
// section (an inline command) for the file's lock: each gives up after the lock limit saying what
// is still being changed, changes nothing, and the other commands answer meanwhile.
TEST_F(E2eHeldFile, CommandsWaitingForTheLocksOfAHeldTaskGiveUpSayingSo) {
  ASSERT_NO_FATAL_FAILURE(hold_an_openclaw_switch());
  const auto asked = std::chrono::steady_clock::now();
  auto switch_again = std::async(std::launch::async, [this] {
    return call("switch_provider", {{"app", "openclaw"}, {"id", "oc1"}});
  });
  auto set_env =
      std::async(std::launch::async, [this] { return call("set_openclaw_env", {{"env", {{"A", "1"}}}}); });
  for (const char* command : {"get_settings", "get_init_error"}) {
    EXPECT_EQ(call(command, json::Value::object()).status, 200) << command;
  }
  EXPECT_EQ(call("get_providers", {{"app", "claude"}}).status, 200);

  // The limit, and some room for a loaded machine.
  const auto answered_by = core::kLockWaitLimit + std::chrono::seconds(10);
  ASSERT_EQ(switch_again.wait_for(answered_by), std::future_status::ready);
  ASSERT_EQ(set_env.wait_for(answered_by), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, core::kLockWaitLimit);
  const std::string unfinished =
      " is still being changed by an earlier operation that has not finished after 15 s; nothing "
      "was changed\"";
  const HttpReply switch_lock = switch_again.get();
  EXPECT_EQ(switch_lock.status, 400);
  EXPECT_EQ(switch_lock.body, "\"锁获取失败: OpenClaw" + unfinished);
  const HttpReply file_lock = set_env.get();
  EXPECT_EQ(file_lock.status, 400);
  EXPECT_EQ(file_lock.body, "\"锁获取失败: the OpenClaw configuration" + unfinished);
  EXPECT_EQ(read_file(openclaw_config()).find("\"A\""), std::string::npos);
  EXPECT_EQ(held_.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "answered before the file did";

  sigterm();
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(5)))
      << "still running 5 s after SIGTERM";
}

// The interface's exit (the tray's quit takes the same road) while a task is held: the clean-up
// runs, the end does not wait for the held thread past its limit, and the process ends.
TEST_F(E2eHeldFile, TheUsersExitEndsTheProgramWhileATaskIsHeld) {
  ASSERT_NO_FATAL_FAILURE(hold_an_openclaw_switch());
  const HttpReply exit = invoke(bridge_, "plugin:process|exit", R"({"code":0})", true);
  EXPECT_TRUE(exit.status == 200 || exit.status == 0) << exit.status << " " << exit.body;
  EXPECT_TRUE(eventually([&] { return ended(); }, std::chrono::seconds(5)))
      << "still running 5 s after the exit";
  EXPECT_TRUE(logged("收到用户主动退出请求 (code=0)，开始清理..."));
  EXPECT_TRUE(logged("清理完成，退出应用"));
  EXPECT_TRUE(logged("退出时仍有后台任务在 2 秒内没有结束，不再等待"));
  EXPECT_FALSE(fs::exists(env_.app_dir() / "bridge.json"));
}

}  // namespace
}  // namespace tallowby::e2e
