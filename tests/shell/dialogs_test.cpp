/*
 * Checks the retry/exit question and the file choosers by putting a shell script named like the
 * real dialog program on PATH. The script writes its arguments to a file and exits with a chosen
 * code, so each test can check both what the code under test passed to the program and how it read
 * the exit code. Display variables and PATH are set through scoped objects in each test, since
 * they decide whether a dialog program is started at all.
 */
#include "shell/dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// A fake dialog program that records its arguments (one per line) and exits with `rc`.
void fake_dialog(const TempDir& bin, const char* name, int rc) {
  auto p = bin.path() / name;
  // Quoting "$@" keeps an argument with spaces on one line. The script needs nothing from PATH,
  // which the tests reduce to this one folder: /bin/sh is named in full and printf is built into
  // the usual shells.
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                   << (bin.path() / "args").string() << "\"\nexit " << rc << "\n";
  ::chmod(p.c_str(), 0755);
}

TEST(RetryExitDialog, WithoutADisplayWritesToStderrAndAnswersExit) {
  TempDir bin;
  // Exit code 0 is the retry answer, so starting this program by mistake would also turn the
  // result to true.
  fake_dialog(bin, "zenity", 0);
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv p("PATH", bin.path().string());
  ::testing::internal::CaptureStderr();
  bool retry = show_retry_exit_dialog("标题", "line one\nline two", "Retry", "Exit");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(retry);
  EXPECT_NE(err.find("标题"), std::string::npos);
  EXPECT_NE(err.find("line one\nline two"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "args"));  // the program was not run
}

TEST(RetryExitDialog, WithADisplayNoDialogProgramFallsBack) {
  TempDir empty;
  ScopedEnv d("DISPLAY", ":99");
  ScopedEnv p("PATH", empty.path().string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(show_retry_exit_dialog("T", "B", "Retry", "Exit"));
  // The fallback text is the title, a blank line, then the body.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("T\n\nB"), std::string::npos);
}

TEST(RetryExitDialog, DialogProgramAnswerIsMapped) {
  struct Case {
    const char* program;
    int rc;
    bool retry;
    const char* expected_arg;
  };
  // The `$(x)` in the body must arrive unexpanded, which shows that no shell interprets the text.
  // Code 5 from zenity counts as exit, just like code 1.
  const Case cases[] = {
      {"zenity", 0, true, "--ok-label=重试"},   {"zenity", 1, false, "--cancel-label=退出"},
      {"zenity", 5, false, "--text=body $(x)"}, {"kdialog", 0, true, "--warningyesno"},
      {"kdialog", 1, false, "body $(x)"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    fake_dialog(bin, c.program, c.rc);
    ScopedEnv d("DISPLAY", std::nullopt);
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv p("PATH", bin.path().string());
    EXPECT_EQ(show_retry_exit_dialog("T", "body $(x)", "重试", "退出"), c.retry) << c.program;
    std::string args = read_file(bin.path() / "args");
    // The added newline makes the match reach the end of an argument, so a longer argument that
    // merely starts with the expected text does not pass.
    EXPECT_NE(args.find(std::string(c.expected_arg) + "\n"), std::string::npos)
        << c.program << ": " << args;
  }
}

TEST(FileDialogs, FiltersReachTheDialogProgramAndCancelIsNone) {
  const FileDialogOptions zip{.filters = {{.name = "ZIP / Skill", .extensions = {"zip", "skill"}}}};
  const FileDialogOptions sql{.default_path = "all.sql", .filters = {{.name = "SQL", .extensions = {"sql"}}}};
  struct Case {
    const char* program;
    bool save;
    const FileDialogOptions* options;
    const char* expected_arg;
  };
  // The two programs want opposite orders: zenity takes the name before the patterns, kdialog the
  // patterns before the name. The extensions zip and skill become `*.zip *.skill` for both.
  const Case cases[] = {
      {"zenity", false, &zip, "--file-filter=ZIP / Skill | *.zip *.skill"},
      {"zenity", true, &sql, "--file-filter=SQL | *.sql"},
      {"kdialog", false, &zip, "*.zip *.skill|ZIP / Skill"},
      {"kdialog", true, &sql, "*.sql|SQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_arg);
    TempDir bin;
    // Exit code 1 stands for cancel, which both choosers must turn into an empty optional rather
    // than an empty path.
    fake_dialog(bin, c.program, 1);
    ScopedEnv d("DISPLAY", ":99");
    ScopedEnv p("PATH", bin.path().string());
    if (c.save) {
      EXPECT_EQ(show_save_dialog(*c.options), std::nullopt);
    } else {
      EXPECT_EQ(show_open_dialog(*c.options), std::nullopt);
    }
    const std::string args = read_file(bin.path() / "args");
    EXPECT_NE(args.find(std::string(c.expected_arg) + "\n"), std::string::npos) << args;
  }
}

}  // namespace
}  // namespace tallowby::shell
