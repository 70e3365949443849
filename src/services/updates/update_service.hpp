#pragma once
// The program's self-update state and its check and download: which release is newer (the
// signed manifest from the main site, then the backup site), the package of this copy's install
// kind from three mirrors with its size and SHA-256 checked, and the ready update kept in memory
// for the install. One service per process, managed on the application by start-up; the update
// commands, the settings save, the tray and the background check reach it there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "services/updates/manifest.hpp"
#include "services/updates/update_http.hpp"

namespace tallowby::services::updates {

inline constexpr std::string_view kLogTarget = "tallowby_lib::app_update";
inline constexpr std::string_view kReadyEvent = "app-update-ready";
inline constexpr std::string_view kManifestPath =
    "/docs/assets/quillmark-tallowby-linux-stable.json";
inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

enum class InstallKind { Msi, Portable };

// The maker's three HTTPS origins (no trailing slash) and the update public key text.
struct UpdateSites {
  std::string main = "https://tallowby.quillmark.com";
  std::string backup = "https://tallowby.quillmark.ai";
  std::string download = "https://dl.quillmark.com";
};

// {"version": text, "notes": null}: the "app-update-ready" payload and the commands' answer.
struct ReadyUpdateInfo {
  std::string version;
  friend bool operator==(const ReadyUpdateInfo&, const ReadyUpdateInfo&) = default;
};

using SharedBytes = std::shared_ptr<const std::string>;

struct UpdateDeps {
  UpdateSites sites;
  std::string public_key = std::string(builtin_update_public_key());
  // The running build's version text (normally current_release().version).
  std::string current_version = current_release().version;
  UpdateHttpClient client;
  // The `autoUpdateEnabled` setting, read anew each time.
  std::function<bool()> auto_update_enabled;
  // The copy's install kind (portable.ini beside the executable).
  std::function<InstallKind()> install_kind;
  // Sends "app-update-ready" with the payload to every window and rebuilds the tray menu.
  std::function<void(const std::optional<ReadyUpdateInfo>&)> announce;
};

// "Quillmark-Tallowby-v{version}-{asset}".
std::string package_file_name(std::string_view version, std::string_view asset);
std::string_view asset_name(InstallKind kind);

class UpdateService {
 public:
  explicit UpdateService(UpdateDeps deps);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // The blocking operations below run on a blocking worker.

  // The release of the first verified manifest when it is newer than the running build.
  Result<std::optional<Release>> fetch_verified_release();
  // The three mirror URLs, in the order they are tried.
  std::vector<std::string> package_urls(std::string_view version, std::string_view asset) const;
  // The verified package of `release` for `kind`; one download at a time, and a ready update of
  // the same release and package is answered without a new fetch.
  Result<SharedBytes> download_package(const Release& release, InstallKind kind);
  // The whole check and download: the ready update's view afterwards.
  Result<std::optional<ReadyUpdateInfo>> start_update_download();
  // Drops the ready update (announcing null) when there is one.
  void discard_ready_update();
  // The ready update's version while automatic updates are on; none otherwise.
  std::optional<ReadyUpdateInfo> ready_update_version() const;
  bool downloading() const { return downloading_.load(); }
  InstallKind install_kind() const;

  // The background check: waits 60 s, then every six hours runs the check and download while
  // automatic updates are on. `sleep` waits for the given time and answers false when the
  // service is going away; the default waits on the service's own stop signal.
  using Sleeper = std::function<bool(std::chrono::seconds)>;
  void run_check_loop(const Sleeper& sleep);
  // Starts run_check_loop on a thread of its own, once; the destructor stops it.
  void start_check_loop();

  // Set for the whole of one install; a second install is refused while it is set.
  std::atomic<bool> install_flag{false};

 private:
  struct Ready {
    std::string version;
    std::string sha256;
    std::uint64_t bytes = 0;
    SharedBytes data;
  };

  bool sleep_or_stop(std::chrono::seconds d);

  UpdateDeps deps_;
  std::mutex download_mu_;  // held for the whole of one download_package
  mutable std::mutex ready_mu_;
  std::optional<Ready> ready_;  // guarded by ready_mu_
  std::atomic<bool> downloading_{false};

  std::atomic<bool> cancel_{false};  // ends a running transfer when the service goes away
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread loop_;
};

// A regular file named "portable.ini" in the executable's folder (a folder of that name does
// not count).
bool is_portable_folder(const std::filesystem::path& exe_dir);
// The same for the running executable.
bool is_portable_install();

}  // namespace tallowby::services::updates
