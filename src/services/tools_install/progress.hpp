#pragma once
// Live progress of a lifecycle action: the "tool-lifecycle-progress" event ({tools, stage,
// line}), the reporter the action hands around, and the child run that cleans each output line
// (escape sequences, redrawn progress bars, spinners) and reports at most one line per 150 ms,
// flushing the newest held-back line at the end.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/spawn.hpp"

namespace tallowby::services::tools_install {

inline constexpr std::string_view kProgressEvent = "tool-lifecycle-progress";

enum class LifecycleStage : std::uint8_t { Queued, Running, Output };

// {"tools": [...], "stage": "queued"|"running"|"output", "line" (only with a line)}.
json::Value progress_payload(const std::vector<std::string>& tools, LifecycleStage stage,
                             const std::optional<std::string>& line);

// Sends one payload to every window; never fails towards the caller.
using ProgressEmitter = std::function<void(const json::Value& payload)>;

class ProgressReporter {
 public:
  ProgressReporter(std::vector<std::string> tools, ProgressEmitter emit);
  // Logs "queued" and "running" ("[tool-lifecycle] [...] ..."), then emits.
  void report(LifecycleStage stage, std::optional<std::string> line = std::nullopt) const;
  const std::vector<std::string>& tools() const { return tools_; }

 private:
  std::vector<std::string> tools_;
  std::shared_ptr<const ProgressEmitter> emit_;
};

// Escape sequences removed, tabs as blanks, control characters dropped, trimmed; none without a
// letter or digit; more than 200 characters cut to 200 and "…".
std::optional<std::string> clean_progress_line(std::string_view segment);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The output lines of one run on their way to the reporter: the newest segment of a redrawn
// line is cleaned and reported at once unless the last report is under 150 ms old; then it
// waits as the pending line (a newer one replaces it) until `flush`.
class OutputThrottle {
 public:
  OutputThrottle(const ProgressReporter& reporter, Clock clock = {});
  void handle_line(std::string_view raw);
  void flush();

 private:
  const ProgressReporter& reporter_;
  Clock clock_;
  std::mutex mu_;  // guards the two members below
  std::optional<std::string> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

// Runs `command` with standard input closed, its output captured and each line streamed
// through an `OutputThrottle` into `reporter`.
Result<platform::CapturedOutput> run_with_progress(const platform::CapturedRunner& run,
                                                   platform::CapturedRun command,
                                                   const ProgressReporter& reporter,
                                                   Clock clock = {});

}  // namespace tallowby::services::tools_install
