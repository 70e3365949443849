#pragma once
// Running helper programs of the desktop (dialogs, xdg-mime): our own PATH search and
// a blocking run from an argv vector. No shell is involved, so no argument is ever
// interpreted as command text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// A child run whose output is captured: argv only (no shell), extra environment variables set
// over the inherited ones, an optional working folder, and a time limit after which the child's
// whole process group is killed. Standard input is the null device.
enum class OutputStream : std::uint8_t { Stdout, Stderr };

// One raw output line of a child (its bytes without the ending line feed or carriage return),
// handed over while the child runs. Called on the waiting thread, one line at a time.
using OutputLineSink = std::function<void(OutputStream stream, std::string_view line)>;

struct CapturedRun {
  // A path, or a bare name looked up on PATH (the PATH given in `env` when there is one).
  std::filesystem::path program = {};
  std::vector<std::string> args = {};  // after argv[0]
  // Set over the inherited environment, later entries winning. A name that is empty or holds
  // "=", or a name or value holding NUL, is refused before anything starts.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Inherited variables the child does not get (applied before `env`).
  std::vector<std::string> env_remove = {};
  std::optional<std::filesystem::path> working_dir = {};
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // Past the time limit the process group gets SIGTERM, then SIGKILL after this grace.
  std::chrono::milliseconds kill_grace{1000};
  // When set, every output line (split at LF or CR; the unfinished last one at the end) is
  // handed over as it arrives, besides being captured.
  OutputLineSink on_line = {};
};

struct CapturedOutput {
  int status = 0;  // a program ended by a signal gives 128 + signal
  std::string stdout_text;
  std::string stderr_text;
};

// A program that cannot be found is an Io error with `is_not_found()`; one that cannot be
// started otherwise is an Io error naming it; a run past its time limit is an Io error with
// std::errc::timed_out after its process group was killed; a refused environment entry is an
// Io error with std::errc::invalid_argument naming the variable.
Result<CapturedOutput> run_captured(const CapturedRun& run);

// "'" + text with every "'" written as '\'' + "'": one word for a POSIX shell.
std::string shell_single_quote(std::string_view text);

// The runner collaborators take, so tests hand them `FakeCapturedRunner`.
using CapturedRunner = std::function<Result<CapturedOutput>(const CapturedRun& run)>;

// Whether an environment entry can reach a child as written: a non-empty name without "=" or
// NUL, and a value without NUL.
bool is_valid_env_entry(std::string_view name, std::string_view value);

// A scripted runner for tests: records every run and answers with `answer` (an empty answer:
// exit status 0 and no output).
struct FakeCapturedRunner {
  std::function<Result<CapturedOutput>(const CapturedRun& run)> answer;
  std::shared_ptr<std::vector<CapturedRun>> runs = std::make_shared<std::vector<CapturedRun>>();
  Result<CapturedOutput> operator()(const CapturedRun& run) const {
    runs->push_back(run);
    return answer ? answer(run) : Result<CapturedOutput>(CapturedOutput{});
  }
};

// A child spoken to over pipes: argv only (no shell), started in a session of its own so that
// killing its process group takes its descendants along. Standard error goes to the null
// device. `env` is set over the inherited environment, later entries winning.
struct InteractiveRun {
  std::filesystem::path program = {};  // a path; no PATH search is made here
  std::vector<std::string> args = {};  // after argv[0]
  std::vector<std::pair<std::string, std::string>> env = {};
  std::optional<std::filesystem::path> working_dir = {};
  // Inherited variables the child must not see (applied before `env`).
  std::vector<std::string> env_remove = {};
};

// The running child: its id (also its process group and session id) and the parent's ends of
// its standard input and output (close-on-exec). `kill_and_reap` ends it.
struct InteractiveChild {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// A program that cannot be started is an Io error naming it (the child's exec error).
Result<InteractiveChild> start_interactive(const InteractiveRun& run);

// Closes the child's pipes, sends SIGKILL to its process group and reaps it on a detached
// thread; returns without waiting.
void kill_and_reap(InteractiveChild& child);

// How waiting for an interactive child ended: it exited (its code; 128 + signal for a signal),
// `wake_fd` became readable, the time limit passed, or waiting failed (`error`). On Exited the
// rest of its process group has been killed and the child reaped; otherwise it still runs.
struct InteractiveWait {
  enum class End : std::uint8_t { Exited, Woken, TimedOut, Failed };
  End end = End::Failed;
  std::optional<int> exit_code;
  std::string error;
};
InteractiveWait wait_interactive(InteractiveChild& child, int wake_fd,
                                 std::chrono::milliseconds limit);

// One line of `fd` (its bytes up to a line feed, or the unfinished last one at the end), read
// through `buffer` 8 KiB at a time; none at the end of the output, on a read error, or when
// `deadline` passes first.
std::optional<std::string> read_line_before(int fd, std::string& buffer,
                                            std::chrono::steady_clock::time_point deadline);

// Starts `program` (a path; no PATH search) with `argv` (argv[0] included) in a session of its
// own, never our child (no reaping), with the null device for its standard streams. Answers
// once the exec happened: a program that cannot be executed is an Io error naming it.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace tallowby::platform
