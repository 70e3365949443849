#pragma once
// Running helper programs of the desktop (dialogs, xdg-mime): our own PATH search and
// a blocking run from an argv vector. No shell is involved, so no argument is ever
// interpreted as command text.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

// The first executable regular file called `name` in the ':'-separated folder list
// `path_list`. Empty and relative entries are skipped. A name with a '/' is not searched.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list);
// The same search over the process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts `program` with `argv` (argv[0] included) and the process's environment, waits
// for it and returns its exit status; a program ended by a signal gives 128 + signal.
// A program that cannot be started is an Io error naming it.
Result<int> run_and_wait(const std::filesystem::path& program,
                         const std::vector<std::string>& argv);

// A run whose output is kept: the program's argv, variables set over the process's environment
// (in order, a later one winning), the folder to run in, and a time limit (zero: none). Standard
// input is /dev/null.
struct CapturedRun {
  std::filesystem::path program;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  std::chrono::milliseconds timeout{0};
};

struct CapturedOutput {
  int status = 0;  // 128 + signal for a program ended by a signal
  std::string stdout_text;
  std::string stderr_text;
  // The limit passed: the program was killed; `status` and the output are what was left.
  bool timed_out = false;
};

// Starts the program and collects both output streams until it ends or the limit passes. A
// program that cannot be started (or a missing folder to run in) is an Io error naming it.
Result<CapturedOutput> run_captured(const CapturedRun& run);

}  // namespace tallowby::platform
