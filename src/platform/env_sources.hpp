#pragma once
// Where persistent environment variables come from on Linux: the user's environment.d
// files and shell profiles, and the system's /etc/environment. The conflict scan reads
// them through `EnvSource`; tests hand it a fake or a file source over temp folders.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::platform {

// One variable assignment found in an environment file.
struct EnvVarEntry {
  std::string name;         // as written in the file
  std::string value;        // quotes removed; invalid UTF-8 replaced by U+FFFD
  std::string source_path;  // the file it was read from
};

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The user's assignments, file by file in a fixed order, each file in line order.
  virtual std::vector<EnvVarEntry> user_entries() const = 0;
  // The machine-wide assignments.
  virtual std::vector<EnvVarEntry> system_entries() const = 0;
};

// Reads the real files. User files, in this order: <config_home>/environment.d/*.conf
// (by file name), then ~/.profile, ~/.bash_profile, ~/.bashrc, ~/.zshrc, ~/.zprofile.
// System file: <system_root>/environment. Missing or unreadable files contribute nothing.
class FileEnvSource : public EnvSource {
 public:
  FileEnvSource(std::filesystem::path home, std::filesystem::path config_home,
                std::filesystem::path system_root);
  std::vector<EnvVarEntry> user_entries() const override;
  std::vector<EnvVarEntry> system_entries() const override;
  // The user files in scan order (existing or not).
  std::vector<std::filesystem::path> user_files() const;

 private:
  std::filesystem::path home_, config_home_, system_root_;
};

// Fixed entries for tests.
class FakeEnvSource : public EnvSource {
 public:
  std::vector<EnvVarEntry> user;
  std::vector<EnvVarEntry> system;
  std::vector<EnvVarEntry> user_entries() const override { return user; }
  std::vector<EnvVarEntry> system_entries() const override { return system; }
};

// The file source over the current home (get_home_dir), the XDG config folder and /etc.
std::unique_ptr<EnvSource> default_env_source();

// Parses `NAME=value` and `export NAME=value` lines. Blank lines, comments and lines
// that are not assignments are skipped. A value that opens with a quote runs to the
// matching closing quote, which is dropped; other values are trimmed.
std::vector<EnvVarEntry> parse_env_file(std::string_view text, const std::string& source_path);

}  // namespace tallowby::platform
