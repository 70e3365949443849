// A file the kernel holds (one on a dead network mount, say), made real for the program, run as a
// plain user, with strace: the thread that opens or truncates that file waits in the kernel for as
// long as the test asks. An inline command held that way keeps no other command waiting, answers
// once the file does, and SIGTERM still ends the program at once; an exit clean-up held that way is
// ended by the exit watchdog within its bound.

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
// is held. The forced clean-up gives up after its 8 s, the runtime still waits for the held
// thread, and the watchdog ends the process 9 s after the signal.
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

}  // namespace
}  // namespace tallowby::e2e
