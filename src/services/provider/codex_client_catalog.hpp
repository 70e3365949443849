#pragma once
// Running Codex clients (above all the app-server daemon) keep the model catalogue and the login
// they started with. This works out which of them started before the latest change the program
// made, lets the user acknowledge the notice, and restarts the daemon on request. The history
// files themselves live with the Codex files (tools/codex/client_generations). Blocking: the
// status and the commands run on blocking workers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/provider/tool_cli.hpp"
#include "tools/codex/client_generations.hpp"

namespace tallowby::services::provider {

// Changes within this long before a client started count as not yet seen by it.
inline constexpr std::uint64_t kClientStartGraceMs = 2'000;

struct CodexClientProcesses {
  std::optional<std::uint64_t> daemon_start_ms;
  std::vector<std::uint64_t> others;
  bool unverified = true;
};

// The outside world of the client catalogue; every member replaceable (tests pass fakes).
struct CodexClientDeps {
  // Start times of other Codex clients; none: they cannot be listed (this program never can).
  std::function<std::optional<std::vector<std::uint64_t>>()> list_other_clients;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& codex_dir)>
      daemon_start_ms;
  std::function<std::uint64_t()> now_ms;
  ToolCliRunner run_cli;
};
CodexClientDeps default_codex_client_deps();

// The daemon named by "app-server-daemon/daemon.pid": running when /proc/<pid> exists, is not a
// zombie and started when "processStartTime" (100 ns units since 1601) says, to the clock tick.
// Its start in milliseconds since 1970; none when it is not running.
std::optional<std::uint64_t> linux_codex_daemon_start_ms(
    const std::filesystem::path& codex_dir, const std::filesystem::path& proc_root = "/proc");

struct StaleClients {
  bool daemon = false;
  bool others = false;
  bool auth = false;
  bool unverified = false;
  friend bool operator==(const StaleClients&, const StaleClients&) = default;
};
// {"daemon", "others", "auth" (only when true), "unverified" (only when true)}.
json::Value stale_clients_to_json(const StaleClients& stale);
// Hex SHA-256 of "<catalogue fingerprint>\n<None | Some(\"<account fingerprint>\")>".
std::string codex_stale_revision(std::string_view catalog_fingerprint,
                                 const std::optional<std::string>& account_fingerprint);

// Whether a client that started at `start_ms` runs with an older state than `current`.
bool client_is_stale(const std::vector<tools::codex::Generation>& history, std::string_view current,
                     std::uint64_t start_ms);

std::optional<StaleClients> codex_stale_clients(const std::filesystem::path& app_dir,
                                                const std::filesystem::path& codex_dir,
                                                bool catalog_counts, const CodexClientDeps& deps);

// The acknowledgement command: the current catalogue and account fingerprints are acknowledged.
void acknowledge_codex_stale_clients(const std::filesystem::path& app_dir,
                                     const std::filesystem::path& codex_dir);

// "shutdownGraceSeconds" G of the daemon's settings: G + 75 s below 300, else 375 s; 135 s when
// it cannot be read as a non-negative integer.
std::chrono::seconds codex_daemon_restart_timeout(const std::filesystem::path& codex_dir);

enum class DaemonRestartOutcome : std::uint8_t { Restarted, NotRunning };
std::string_view daemon_restart_outcome_name(DaemonRestartOutcome outcome);
std::expected<DaemonRestartOutcome, std::string> restart_codex_app_server_daemon(
    const std::filesystem::path& codex_dir, const CodexClientDeps& deps);

}  // namespace tallowby::services::provider
