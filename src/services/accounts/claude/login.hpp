#pragma once
// Signing a new Claude account in with Claude Code's own `claude auth login --claudeai`, run in
// the account's private configuration folder: the child's environment, the output reader that
// catches the sign-in link, the wait loop, the supervising thread, the paste of a code or of the
// callback address the browser ended on, and the clean-up of a cancelled sign-in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "platform/spawn.hpp"

namespace tallowby::services::accounts::claude {

using Path = std::filesystem::path;

// The variables that would point Claude Code at a provider instead of the account's sign-in.
const std::vector<std::string>& claude_provider_env_names();
inline constexpr std::array<std::string_view, 2> kClaudeProviderEnvPrefixes = {"ANTHROPIC_",
                                                                              "CLAUDE_CODE_USE_"};
// The provider variables removed, CLAUDE_CONFIG_DIR set, the global proxy handed on (no socks).
void prepare_claude_command(platform::InteractiveRun& run, const Path& config_dir,
                            const std::optional<std::string>& global_proxy_url);
// The same over a run's two lists; no folder: CLAUDE_CONFIG_DIR removed.
void prepare_claude_env(std::vector<std::string>& env_remove,
                        std::vector<std::pair<std::string, std::string>>& env,
                        const std::optional<Path>& config_dir,
                        const std::optional<std::string>& global_proxy_url);

// Text holding a "#" that is neither first nor last, and no white space.
bool is_claude_login_code(std::string_view text);

struct ClaudeLoginHosts {
  std::string primary;  // with its subdomains
  std::string second;   // exactly
};
// The sign-in link of a line of output (control sequences dropped), when it is one of Claude's.
std::optional<std::string> claude_login_link(std::string_view line, const ClaudeLoginHosts& hosts);
// The loopback port of the link's `redirect_uri`, when it names one explicitly.
std::optional<std::uint16_t> claude_login_callback_port(std::string_view link);

// The last line that carried no link, the paste prompt cut off.
struct ClaudeLastLine {
  std::mutex lock;
  std::string text;
};
// Reads the stream line by line until it ends; links go to `on_link`.
void read_claude_login_output(int fd, const ClaudeLoginHosts& hosts,
                              const std::function<void(std::string)>& on_link,
                              ClaudeLastLine& last_line);

enum class ClaudeWaitOutcome : std::uint8_t { Failed = 0, Succeeded = 1, TimedOut = 2, Cancelled = 3 };
// Polls every 100 ms: exit first, then the cancel flag, then the limit; a cancelled or timed-out
// process has its whole group killed and is reaped.
ClaudeWaitOutcome wait_claude_login_process(int pid, const std::atomic<bool>& cancel,
                                            std::chrono::milliseconds limit);

// The write end of the sign-in process's standard input; empty once the process has ended.
struct ClaudeLoginInput {
  std::mutex lock;
  int fd = -1;
};

struct ClaudeLoginOutcome {
  std::string message;  // empty on success
  bool success = false;
};

struct ClaudeLoginFlow {
  std::string account_id;
  std::optional<std::uint16_t> callback_port;
  std::shared_ptr<ClaudeLoginInput> input = std::make_shared<ClaudeLoginInput>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Ready once the supervising thread has reported (the process is gone, its readers joined).
  std::shared_future<ClaudeLoginOutcome> ended;
};

// The managed state "claudeState": the pending add-account sign-ins by flow id, and the results
// of those whose outcome a poll has taken (none while that poll is still storing the account,
// then the stored account's id), so that repeated polls answer the same account.
struct ClaudeAccountState {
  std::mutex flows_lock;
  std::map<std::string, std::shared_ptr<ClaudeLoginFlow>> flows;
  Path app_dir;
  std::mutex results_lock;
  std::map<std::string, std::optional<std::string>> results;
  // Serialises the sign-in centre's reads and writes of the store (status, removal, sign-out).
  std::mutex store_lock;
};

struct ClaudeLoginRunner {
  platform::InteractiveChild child;
  std::vector<std::thread> readers;
  std::chrono::milliseconds limit{600'000};
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<ClaudeLoginInput> input;
  std::shared_ptr<ClaudeLastLine> last_line;
  std::promise<ClaudeLoginOutcome> outcome;
};

// `claude auth login --claudeai` in the folder; `claude` found on PATH.
Result<platform::InteractiveChild> start_claude_login_process(
    const Path& config_dir, const std::optional<Path>& browser,
    const std::optional<Path>& opened_url_file, const std::optional<std::string>& global_proxy_url);
// The supervising thread's body.
void run_claude_login_process(ClaudeLoginRunner runner);

Status write_claude_login_input(std::string_view text, ClaudeLoginInput& input);
// A code goes to the process; a callback address is replayed to Claude Code's listener.
Status submit_claude_login_paste(ClaudeAccountState& state, const std::string& flow_id,
                                 std::string_view pasted);
// Sets the cancel flag, removes the flow, and once its process is gone its folders.
void cancel_claude_login(ClaudeAccountState& state, const std::string& flow_id);

}  // namespace tallowby::services::accounts::claude
