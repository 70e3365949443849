#pragma once
// Installing and updating the tools: the command texts of the Linux road (npm, the vendors'
// shell-script installers, self-update chains), the plan that updates the copy the user runs
// (its own prefix, its own installer, or a refusal), the installation report, the POSIX
// lifecycle script, its runner and the lifecycle locks (one per tool, tried without waiting,
// and one global FIFO lock that runs actions one at a time).

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/service_endpoints.hpp"
#include "models/tool_records.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/progress.hpp"

namespace tallowby::runtime {
class AsyncMutex;
}

namespace tallowby::services::tools_install {

// ---- command texts --------------------------------------------------------------------------

// `bash -c '...'` that downloads the script over https to a temporary file, runs it with
// `runner` ("bash" or "sh"), removes it and exits with its status; none for a URL that is not
// https or holds a quote, white space or a control character.
std::optional<std::string> shell_script_runner(std::string_view url,
                                               std::string_view runner = "bash");
// "A || B"; A alone when B is blank.
std::string chain_fallback(std::string_view first, std::string_view second);
// "<command name> <self-update args>".
std::optional<std::string> self_update_command(std::string_view tool);
// "'<path>' <self-update args>".
std::optional<std::string> path_self_update_command(std::string_view tool, const std::string& path);
// Whether an npm update first tries the tool's own update command.
bool prefers_self_update(std::string_view tool);
// The command that installs (`update` false) or updates the tool, or none.
std::optional<std::string> tool_action_command(const core::ServiceEndpoints& ep,
                                               std::string_view tool, bool update);
// The install command: the vendor's script with npm as the fallback where both exist.
std::optional<std::string> install_command(const core::ServiceEndpoints& ep, std::string_view tool);

// ---- update planning ------------------------------------------------------------------------

// The first four bytes say ELF, Mach-O or a Windows executable.
bool is_native_executable(const std::filesystem::path& file);
// "<folder of path>/<base>.<ext>" (or "<folder>/<base>" for an empty extension) that is a file.
std::optional<std::string> sibling_executable(const std::string& path, std::string_view base,
                                              const std::vector<std::string_view>& exts);
// Two or more copies whose versions differ, or of which some run and some do not.
bool installations_conflict(const std::vector<InstallRecord>& records);
// The PATH default, else the only copy.
const InstallRecord* default_copy(const std::vector<InstallRecord>& records);

enum class PlanKind : std::uint8_t { Anchored, Fallback, Unmanaged, Refused };
struct UpdatePlan {
  PlanKind kind = PlanKind::Fallback;
  std::string command;  // Anchored, Fallback; the refusal text for Refused
};

// The npm-family command that updates the copy in place: pnpm and Volta by their own program,
// npm on the copy's own prefix (PREFIX/bin/<tool> whose real path lies in
// PREFIX/lib/node_modules/<package>); a prefix the user cannot write is refused.
std::optional<std::expected<std::string, std::string>> npm_family_update_command(
    std::string_view tool, const InstallRecord& copy);
UpdatePlan plan_native_update(const core::ServiceEndpoints& ep, std::string_view tool,
                              const std::vector<InstallRecord>& records);
models::ToolInstallProbe probe_tool_installation(const ToolHost& host,
                                                 const core::ServiceEndpoints& ep,
                                                 std::string_view tool);

// ---- the script and its run -----------------------------------------------------------------

struct LifecycleScript {
  std::string text;
  // Set for the script's run (npm's prefix when npm's own cannot be written).
  std::vector<std::pair<std::string, std::string>> env;
};

// Where a global npm install goes: npm's prefix when this user can write it, else
// ~/.npm-global (given to npm as npm_config_prefix).
std::optional<std::string> npm_install_prefix_override(const ToolHost& host);

// One block per tool: the header echo, the command, "|| exit $?". The first tool without a
// command, or a copy the program does not manage, fails the building.
std::expected<LifecycleScript, std::string> build_lifecycle_script(
    const ToolHost& host, const core::ServiceEndpoints& ep, const std::vector<std::string>& tools,
    bool update);

struct ScriptRunEnv {
  ToolHost host;
  // The user's outbound proxy for the children, none: none.
  std::optional<std::string> proxy_url;
};

// Writes "<name>.sh" into a fresh 0700 "tallowby_lifecycle_XXXXXX" folder under the private
// temporary folder, runs it as `/bin/sh <path>` (the path also in TALLOWBY_LIFECYCLE_SCRIPT)
// with the effective PATH and the proxy variables, streams its output, and removes the folder
// whatever happens. The error is the failure text of the run.
std::expected<void, std::string> run_lifecycle_script(
    const ScriptRunEnv& env, std::string_view text, std::string_view name,
    const ProgressReporter& reporter,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The blocking body of an install or update.
std::expected<void, std::string> run_install_or_update(const ScriptRunEnv& env,
                                                       const core::ServiceEndpoints& ep,
                                                       const std::vector<std::string>& tools,
                                                       bool update,
                                                       const ProgressReporter& reporter);

// ---- locks ----------------------------------------------------------------------------------

class LifecycleLocks {
 public:
  LifecycleLocks();
  ~LifecycleLocks();
  struct ToolGuards;
  // Every tool's lock taken without waiting: "Unsupported tool action target: {}" or
  // "TOOL_ACTION_IN_PROGRESS" (nothing held then).
  std::expected<std::shared_ptr<ToolGuards>, std::string> acquire_tool_locks(
      const std::vector<std::string>& tools);
  runtime::AsyncMutex& global();

 private:
  std::map<std::string, std::unique_ptr<runtime::AsyncMutex>> per_tool_;
  std::unique_ptr<runtime::AsyncMutex> global_;
};
// The process's registry, made on first use.
LifecycleLocks& lifecycle_locks();

// Tool locks, then the global lock ("queued" when it must wait), then `work` on a blocking
// worker; every lock released when the worker has finished.
awaitable<std::expected<void, std::string>> run_lifecycle_action(
    LifecycleLocks& locks, const std::vector<std::string>& tools, const ProgressReporter& reporter,
    std::function<std::expected<void, std::string>()> work);

}  // namespace tallowby::services::tools_install
