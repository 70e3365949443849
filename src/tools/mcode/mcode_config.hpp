#pragma once
// MCode's config.yaml: its data folder, reading the file, and the edit of one of the program's
// providers under `custom_provider`, made under the lock folder MCode itself uses while saving
// ("<file>.lock", taken at once or refused) and written back whole.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::mcode {

// A lock folder older than this is left over from a writer that died.
inline constexpr int kStaleLockSeconds = 10;

// The settings override, else MINIMAX_DATA_DIR, else MAVIS_DATA_DIR (trimmed), else ~/.minimax.
std::filesystem::path mcode_data_dir();
// <data dir>/v2/sqlite/runtime-state.sqlite: the sessions' runtime database.
std::filesystem::path mcode_runtime_db_path(const std::filesystem::path& data_dir);
std::filesystem::path mcode_config_yaml_path();

// The root mapping (an empty or null document is an empty mapping).
Result<YAML::Node> read_mcode_config(const std::filesystem::path& path);

// Adds or updates (`provider` given) or removes (none) the entry under `key`. `create_only`
// refuses a key that exists. Refuses to drop what defaultModel/defaultLightModel point at and to
// touch MCode's own account providers. `after_write` (the caller's database step) runs while the
// lock is still held; when it fails the file is put back unless it changed after our write.
Status edit_mcode_config(const std::filesystem::path& path, std::string_view key,
                         const std::optional<json::Value>& provider, bool create_only,
                         const std::function<Status()>& after_write = {});

// The lock folder, held until destroyed. Taking it never waits: a fresh foreign lock is the
// Conflict "MCode configuration is busy; retry after MCode finishes saving"; a stale one is
// taken over by moving it aside first, so two writers that both find it stale cannot both hold
// the lock.
class McodeLock {
 public:
  static Result<McodeLock> acquire(const std::filesystem::path& config_path);
  McodeLock(McodeLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  McodeLock& operator=(McodeLock&&) = delete;
  McodeLock(const McodeLock&) = delete;
  ~McodeLock();

 private:
  explicit McodeLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tallowby::tools::mcode
