#pragma once
// The per-user installer behind the setup program and the self-update: installs a package
// archive (a zip holding "product.json" and the files it lists with their SHA-256) into a
// folder, records the product, its install folder (`InstallDir` in a per-user key-value file
// named after the product's registry key), the scheme handler and the menu and desktop
// entries. While it works it reports installer-style messages (kind << 24, texts in the
// installer's own format), so the setup program's progress reporting reads them unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::setup::installer {

using Path = std::filesystem::path;

// Result codes, as the installer service answers them.
inline constexpr int kSuccess = 0;
inline constexpr int kAccessDenied = 5;
inline constexpr int kDiskFull = 112;
inline constexpr int kUserExit = 1602;
inline constexpr int kInstallFailure = 1603;
inline constexpr int kAlreadyRunning = 1618;
inline constexpr int kBadPackage = 1620;
inline constexpr int kProductVersionNewer = 1638;

// Message kinds (shifted left by 24 in the message type).
inline constexpr std::uint32_t kFatalExit = 0;
inline constexpr std::uint32_t kError = 1;
inline constexpr std::uint32_t kActionStart = 8;
inline constexpr std::uint32_t kActionData = 9;
inline constexpr std::uint32_t kProgress = 10;

inline constexpr std::string_view kManifestEntry = "product.json";

struct PackageFile {
  std::string path;  // relative, "/"-separated, no ".." and not absolute
  std::string sha256;
  std::uint32_t mode = 0644;
};

// product.json.
struct Product {
  std::string product_code;  // "{GUID}", upper case
  std::string upgrade_code;
  std::string product_name;
  std::string version;          // dotted numbers
  std::string display_version;  // shown to the user
  std::string registry_key;
  std::string exe_name;              // the program among `files`
  std::vector<std::string> schemes;  // deep-link schemes the program handles
  std::string icon;                  // a file among `files`, or empty
  std::vector<PackageFile> files;
};

Result<Product> parse_product(std::string_view json_text);
std::string product_json(const Product& p);

// Where a per-user install lands and what it may run; tests point it at temp folders.
struct InstallerEnv {
  Path data_home;    // $XDG_DATA_HOME
  Path config_home;  // $XDG_CONFIG_HOME
  Path desktop_dir;  // the user's desktop folder
  // Runs a helper (xdg-mime) from its argv; the exit code.
  std::function<Result<int>(const std::vector<std::string>&)> run;
  // Starts the installed program detached (AUTOLAUNCHAPP).
  std::function<Status(const Path& program)> launch;
  // The current time for the action texts (seconds of the day are shown).
  std::function<std::int64_t()> now_seconds;
};

// The environment of this user (XDG folders, xdg-mime, a detached start).
InstallerEnv default_env();

// "<data_home>/quillmark-tallowby/products/<product code>.json" and the key-value file.
Path products_dir(const InstallerEnv& env);
Path install_values_file(const InstallerEnv& env, std::string_view registry_key);
// The `InstallDir` recorded for the registry key, when one is (blank counts as none).
std::optional<std::string> read_install_dir(const InstallerEnv& env, std::string_view registry_key);

// An installed product found by its upgrade code.
struct InstalledProduct {
  std::string product_code;
  std::string version;
  std::string install_dir;
};
std::vector<InstalledProduct> related_products(const InstallerEnv& env,
                                               std::string_view upgrade_code);

struct InstallRequest {
  Path package;
  // Public properties: INSTALLDIR, CREATEDESKTOPSHORTCUT ("1"/"0"), AUTOLAUNCHAPP ("True"),
  // REBOOT (ignored: nothing here needs a restart).
  std::map<std::string, std::string> properties;
  Path log_path;  // one log per attempt; empty: none
};

// Receives each message: type (kind << 24) and text.
using MessageSink = std::function<void(std::uint32_t type, const std::string& text)>;

// Installs or upgrades; answers the result code.
int install_product(const InstallRequest& request, const InstallerEnv& env,
                    const MessageSink& sink);

// The installer command's argv after argv[0]: "/i" <package> [/passive] [/norestart]
// [/l*v <log>] PROPERTY=value...; none when it does not read so.
std::optional<InstallRequest> parse_command_line(const std::vector<std::string>& args);

}  // namespace tallowby::setup::installer
