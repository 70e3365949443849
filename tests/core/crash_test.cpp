/*
 * Checks the crash reporter from its text layout up to a process that really dies. The simpler
 * tests call write_crash_log directly, capture standard error and compare it with the log under a
 * temporary home, which an environment variable selects. The rotation tests prepare log files of
 * chosen sizes and look at which file ends up where. The death tests install the handlers and set
 * the log folder only in a forked child, because both last for the life of a process, and then
 * read the report from the parent.
 */
#include "core/crash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_home.hpp"

namespace tallowby::core {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A final line break adds no empty element here, so for a report that ends in one, back() is the
// last visible line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// The inner block closes the stream before the resize, so the head is on disk by then. The rest of
// the file is filled with zero bytes, which makes a large log cheap to create; a size below the
// head's length would cut the head off.
void write_sized(const fs::path& p, const std::string& head, std::uintmax_t size) {
  { std::ofstream(p, std::ios::binary) << head; }
  fs::resize_file(p, size);
}

// The test process never records a crash-log directory, so reports go to the
// default folder under the temporary home.
class CrashLogTest : public ::testing::Test {
 protected:
  // The order of these members matters: env_ and dir_ are built from home_, and log_ from dir_.
  // Destruction runs the other way, so env_ goes before the folder it points to.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  fs::path dir_ = home_.path() / ".quillmark-tallowby";
  fs::path log_ = dir_ / "crash.log";

  std::string write_quietly(const std::string& message) {
    ::testing::internal::CaptureStderr();
    write_crash_log(message, "src/core/widget.cpp", 42, 7);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(CrashLogTest, ReportLayout) {
  ASSERT_EQ(crash_log_dir(), dir_);
  const std::string err = write_quietly("boom");
  const std::string text = read_file(log_);
  const auto lines = lines_of(text);
  const std::string heavy(80, '=');
  const std::string light(40, '-');
  // The fixed indexes below reach 26, so a short report has to stop the test here instead of being
  // read past its end.
  ASSERT_GE(lines.size(), 30u) << text;

  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], heavy);
  EXPECT_THAT(lines[2], MatchesRegex("\\[CRASH REPORT\\] [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_EQ(lines[3], heavy);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], light);
  EXPECT_EQ(lines[6], "System Information");
  EXPECT_EQ(lines[7], light);
  EXPECT_EQ(lines[8], "OS: linux (unix)");
  EXPECT_THAT(lines[9], MatchesRegex("Arch: [a-z0-9_]+"));
  EXPECT_EQ(lines[10], "App Version: 4.0.50");
  EXPECT_EQ(lines[11], "Working Dir: " + fs::current_path().string());
  // On Linux the main thread's ID equals the process ID, which is why getpid() gives the expected
  // number.
  EXPECT_EQ(lines[12], "Thread: main (ID: " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], light);
  EXPECT_EQ(lines[15], "Error Details");
  EXPECT_EQ(lines[16], light);
  EXPECT_EQ(lines[17], "Message: boom");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], "Location: File: src/core/widget.cpp");
  EXPECT_EQ(lines[20], "         Line: 42");
  EXPECT_EQ(lines[21], "         Column: 7");
  EXPECT_EQ(lines[22], "");
  EXPECT_EQ(lines[23], light);
  EXPECT_EQ(lines[24], "Stack Trace (Backtrace)");
  EXPECT_EQ(lines[25], light);
  // The depth of the backtrace varies between builds, so only its first frame is matched; the
  // closing lines are then checked from the end.
  EXPECT_THAT(lines[26], MatchesRegex(" +0: .+"));
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), heavy);
  EXPECT_EQ(text.back(), '\n');

  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Standard error gets the path notice, then the report and a line break.
  EXPECT_EQ(err, "\n[Tallowby] Crash log saved to: " + log_.string() + "\n" + text + "\n");

  write_quietly("again");
  const std::string both = read_file(log_);
  EXPECT_EQ(count_of(both, "[CRASH REPORT]"), 2u);
  // A second report is appended: the first one must remain, byte for byte, as the start of the
  // file.
  EXPECT_EQ(both.substr(0, text.size()), text);
}

TEST_F(CrashLogTest, ThreadNameOfOtherThreads) {
  struct Case {
    const char* name;  // nullptr: never named
    const char* shown;
  };
  const Case cases[] = {{nullptr, "unnamed"}, {"proxy-worker", "proxy-worker"}};
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case needs a log of its own, or the thread line of an earlier report could satisfy the
    // search. The error-code form keeps a file that is not there from throwing.
    fs::remove(log_, ec);
    std::thread t([&] {
      if (c.name != nullptr) {
        // Linux allows 15 characters for a thread name, and "proxy-worker" has 12. A thread that
        // is never named inherits its creator's name, yet the report is expected to say "unnamed".
        pthread_setname_np(pthread_self(), c.name);
      }
      write_quietly("from a thread");
    });
    t.join();
    EXPECT_THAT(read_file(log_), HasSubstr(std::string("\nThread: ") + c.shown + " (ID: "));
  }
}

TEST_F(CrashLogTest, RotatesFromFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The limit is inclusive: a log of exactly kCrashLogRotateBytes is moved aside before the new
  // report, while one that is a byte shorter is appended to.
  const Case cases[] = {{kCrashLogRotateBytes, true}, {kCrashLogRotateBytes - 1, false}};
  for (const auto& c : cases) {
    // Clearing the folder removes the ".1" file of the first case, which would make the second
    // look rotated.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_sized(log_, "OLD", c.size);
    write_quietly("after");
    const fs::path first = log_.string() + ".1";
    EXPECT_EQ(fs::exists(first), c.rotated) << c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(first), c.size);
      // A fresh log begins with the blank line that opens a report, and no longer with "OLD".
      EXPECT_EQ(read_file(log_).substr(0, 1), "\n");
      EXPECT_EQ(count_of(read_file(log_), "[CRASH REPORT]"), 1u);
    } else {
      EXPECT_GT(fs::file_size(log_), c.size);
      EXPECT_EQ(read_file(log_).substr(0, 3), "OLD");
    }
  }
}

TEST_F(CrashLogTest, KeepsTwoOlderGenerations) {
  fs::create_directories(dir_);
  // Each file starts with its own word, so the shift can be followed: CURRENT moves to ".1", FIRST
  // to ".2", and SECOND is dropped.
  write_sized(log_, "CURRENT", kCrashLogRotateBytes + 10);
  write_sized(log_.string() + ".1", "FIRST", 100);
  write_sized(log_.string() + ".2", "SECOND", 100);
  write_quietly("newest");

  EXPECT_EQ(read_file(log_.string() + ".2").substr(0, 5), "FIRST");
  EXPECT_EQ(read_file(log_.string() + ".1").substr(0, 7), "CURRENT");
  EXPECT_EQ(fs::file_size(log_.string() + ".1"), kCrashLogRotateBytes + 10);
  const std::string current = read_file(log_);
  EXPECT_EQ(count_of(current, "[CRASH REPORT]"), 1u);
  EXPECT_THAT(current, HasSubstr("Message: newest"));
  EXPECT_FALSE(fs::exists(log_.string() + ".3"));
}

TEST_F(CrashLogTest, UnwritableFolderStillReachesStandardError) {
  // The home is a file, so the folder cannot be created.
  const fs::path file_home = home_.path() / "not-a-dir";
  { std::ofstream(file_home) << "x"; }
  tallowby::testing::ScopedEnv env("TALLOWBY_TEST_HOME", file_home.string());
  const std::string err = write_quietly("no file");
  EXPECT_THAT(err, HasSubstr("Message: no file"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Crash log saved to")));
}

// The handlers themselves, in a forked child that dies; the report file is
// checked afterwards from the parent.
class CrashHandlerDeathTest : public CrashLogTest {
 protected:
  // The fast style forks at the death statement, so the child shares this fixture's paths. The
  // threadsafe style would run the test again from the start with a home of its own, and the
  // parent would look in the wrong folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(CrashHandlerDeathTest, UncaughtExceptionWritesOneReport) {
  const fs::path dir = home_.path() / "app";
  EXPECT_DEATH(
      {
        install_crash_handler();
        set_crash_log_dir(dir);
        set_crash_log_dir(home_.path() / "ignored");
        std::thread([] { throw std::runtime_error("kaput in worker"); }).join();
      },
      "Message: kaput in worker");
  const std::string text = read_file(dir / "crash.log");
  // An exception leaving a thread ends in std::terminate, which normally aborts, so one death
  // could pass through two hooks; it must still leave a single report.
  EXPECT_EQ(count_of(text, "[CRASH REPORT]"), 1u) << text;
  // The first folder set is the one that counts: the second call must neither redirect the report
  // nor create its folder.
  EXPECT_FALSE(fs::exists(home_.path() / "ignored"));
}

TEST_F(CrashHandlerDeathTest, FatalSignalWritesReportAndStillDies) {
  const fs::path dir = home_.path() / "app";
  // The report alone is not enough to pass: if the handler swallowed the signal, the statement
  // would finish and the death test would fail.
  EXPECT_DEATH(
      {
        install_crash_handler();
        set_crash_log_dir(dir);
        ::raise(SIGSEGV);
      },
      "Message: Fatal signal SIGSEGV");
  EXPECT_THAT(read_file(dir / "crash.log"), HasSubstr("Message: Fatal signal SIGSEGV"));
}

}  // namespace
}  // namespace tallowby::core
