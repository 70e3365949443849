#pragma once
// Claude Code's sign-in files (the global configuration naming the signed-in account and the
// credentials holding its tokens) and the lock directories Claude Code holds while it refreshes
// a token or signs in. Whoever edits a sign-in takes the same locks, so that the program never
// changes a sign-in Claude Code is using.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::claude_code {

using Path = std::filesystem::path;

// Where one Claude Code installation keeps its files: the user's default sign-in (under the
// home directory) or an explicit configuration folder (run with CLAUDE_CONFIG_DIR).
struct ClaudePaths {
  enum class Kind : std::uint8_t { Home, Dir };
  Kind kind = Kind::Home;
  Path path;  // the home directory, or the configuration folder
  static ClaudePaths home(Path home) { return {Kind::Home, std::move(home)}; }
  static ClaudePaths dir(Path dir) { return {Kind::Dir, std::move(dir)}; }
  friend bool operator==(const ClaudePaths&, const ClaudePaths&) = default;
};

// The explicit folder, or "<home>/.claude".
Path claude_config_root(const ClaudePaths& paths);
// ".config.json" in the root when it is a non-empty file, else ".claude.json" in the held folder.
Path claude_global_config_path(const ClaudePaths& paths);
// ".credentials.json" in the root.
Path claude_credentials_path(const ClaudePaths& paths);

// The credentials object; none for a missing or blank file; "claude.snapshot.unreadable" for
// text that is not a JSON object; Io for other read failures.
Result<std::optional<json::Value>> read_claude_credentials(const ClaudePaths& paths);
AppError claude_credentials_unreadable();

// The parsed file, none when it cannot be read or parsed.
std::optional<json::Value> load_json_value_or_none(const Path& path);
// Compact text (member order kept), empty when it cannot be written.
std::string json_to_compact_string(const json::Value& value);
// SHA-256 of the compact text, 64 lower-case hex digits.
std::string json_value_digest(const json::Value& value);

// The 19 account caches removed whenever the identity of a global configuration changes.
const std::array<std::string_view, 19>& claude_cached_account_keys();

// Sets (or, given none, removes) "oauthAccount" of the global configuration at `path` under its
// ".lock" directory, drops the cached-account keys and adds "hasCompletedOnboarding": true when
// missing. A document that is not a JSON object is left alone with a Config error.
Status write_claude_global_identity(const Path& path, const std::optional<json::Value>& account);

struct ClaudeLockTiming {
  std::chrono::milliseconds stale_after;
  std::chrono::milliseconds wait_limit;
};
inline constexpr ClaudeLockTiming kStorageWriteLockTiming{std::chrono::seconds(15),
                                                          std::chrono::seconds(10)};
inline constexpr ClaudeLockTiming kOauthRefreshLockTiming{std::chrono::seconds(60),
                                                          std::chrono::seconds(10)};
inline constexpr ClaudeLockTiming kGlobalConfigLockTiming{std::chrono::seconds(10),
                                                          std::chrono::seconds(8)};

// A held lock directory; dropping it removes the directory unless another holder took it over
// meanwhile (its modification time changed).
class ClaudeCodeLock {
 public:
  ClaudeCodeLock() = default;
  ClaudeCodeLock(Path path, std::optional<std::filesystem::file_time_type> mtime)
      : path_(std::move(path)), mtime_(mtime) {}
  ClaudeCodeLock(ClaudeCodeLock&& other) noexcept { *this = std::move(other); }
  ClaudeCodeLock& operator=(ClaudeCodeLock&& other) noexcept;
  ClaudeCodeLock(const ClaudeCodeLock&) = delete;
  ClaudeCodeLock& operator=(const ClaudeCodeLock&) = delete;
  ~ClaudeCodeLock() { release(); }
  void release();
  const Path& path() const { return path_; }

 private:
  Path path_;
  std::optional<std::filesystem::file_time_type> mtime_;
};

AppError claude_lock_busy();

// Creates the lock directory (non-recursively), taking over a stale one at once, retrying
// every 100 ms until `timing.wait_limit`; "claude.snapshot.lock_busy" after that.
Result<ClaudeCodeLock> acquire_claude_code_lock(const Path& path, ClaudeLockTiming timing);
// ".storage-write.lock" in the root.
Result<ClaudeCodeLock> lock_claude_storage_write(const ClaudePaths& paths,
                                                 ClaudeLockTiming timing = kStorageWriteLockTiming);
// ".oauth_refresh.lock" in the root, then "<root>.lock" beside the (canonical) root.
Result<std::pair<ClaudeCodeLock, ClaudeCodeLock>> lock_claude_oauth_refresh(
    const ClaudePaths& paths, ClaudeLockTiming timing = kOauthRefreshLockTiming);

}  // namespace tallowby::tools::claude_code
