#pragma once
// The setup program's install engine: the payload manifest it carries beside the package, its
// private work folder, the verdict on an installed copy, the running-program check and its
// ending, and one install attempt on a worker thread through the installer library, reported
// as "install" events.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "setup/installer/installer.hpp"
#include "setup/progress.hpp"

namespace tallowby::setup {

using Path = std::filesystem::path;

struct Payload {
  std::string sha256;
  std::string product_name;
  std::string product_code;
  std::string upgrade_code;
  std::string msi_version;
  std::string display_version;
  std::string install_folder;
  std::string registry_key;
  std::string exe_name;
  bool test = false;
};

Result<Payload> parse_payload(std::string_view json_text);

// The one managed state of the setup program.
struct State {
  std::mutex dir_mu;
  std::optional<std::string> install_dir;  // guarded by dir_mu
  std::mutex log_mu;
  std::optional<Path> log_path;  // guarded by log_mu
  std::atomic<bool> installing{false};
};

// What the engine reaches outside itself; tests point it at temp folders and fakes.
struct EngineEnv {
  installer::InstallerEnv installer = installer::default_env();
  Path cache_home;  // $XDG_CACHE_HOME
  Path proc_root = "/proc";
  // Sends one "install" event to the page; failures are ignored.
  std::function<void(const InstallEvent&)> emit;
  std::function<std::int64_t()> now_seconds;
  // Sends a signal to a process (kill(2)); tests observe it.
  std::function<int(int pid, int sig)> signal;
  // Waits between the polite and the forced end of the running program.
  std::function<void(std::chrono::milliseconds)> pause;
};
EngineEnv default_engine_env();

// "<cache_home>/QuillmarkTallowbySetup", created 0700 and refused unless it is a folder of this
// user that nobody else can write.
Result<Path> setup_work_dir(const EngineEnv& env);

// "<data_home>/<install_folder>/".
std::string default_install_dir(const EngineEnv& env, const Payload& p);

enum class Verdict { None, Older, Same, Newer };
std::string_view verdict_name(Verdict v);
Verdict compare_msi_versions(std::string_view installed_code, std::string_view installed_version,
                             const Payload& p);
struct ExistingInstall {
  Verdict verdict = Verdict::None;
  std::optional<std::string> dir;
};
ExistingInstall detect_existing_install(const EngineEnv& env, const Payload& p);

// Processes of this user whose executable is the installed program (test builds: none).
std::vector<int> running_app_pids(const EngineEnv& env, const Payload& p);
bool is_app_running(const EngineEnv& env, const Payload& p);
// SIGTERM to those processes, SIGKILL to the ones left after 900 ms; true when none is left.
bool close_running_app(const EngineEnv& env, const Payload& p);

// The package in the work folder, ready to install: a file whose SHA-256 is the manifest's is
// reused; anything else is replaced (temp file and rename). The path, or the refusal text.
Result<Path> prepare_package(const EngineEnv& env, const Payload& p, std::string_view package);

// The message of a failed install's result code.
std::string_view failure_message(int code);

// start_install: refuses or starts the worker (detached) and returns.
Status begin_install(const EngineEnv& env, State& state, const Payload& p, std::string_view package,
                     std::optional<std::string> dir, bool desktop);
// The worker's body (begin_install runs it on its thread; tests may call it directly).
void run_install(const EngineEnv& env, State& state, const Payload& p, Path package_path,
                 installer::InstallRequest request, std::optional<std::string> dir);

}  // namespace tallowby::setup
