#pragma once
// What the Codex usage import knows about rollout files: the names derived from a path (logical
// name, file UUID, thread-prefix UUID of a continuation page), the index that finds a thread's
// files by UUID, the identity that tells whether a file changed, the folder walk, and the one
// process-wide cache of what earlier runs learnt about unchanged files.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tallowby::services::usage::session_import::codex {

using Path = std::filesystem::path;

// The canonical form (lower-case, hyphenated) of a UUID written as 32 hex digits, hyphenated,
// in braces or as a "urn:uuid:" name; none otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);

// The last component of the path text, without a final ".zst" after ".jsonl".
std::string rollout_logical_name(std::string_view path);
// "rollout-….jsonl" whose last 36 characters before ".jsonl" are a UUID.
bool is_codex_rollout_name(std::string_view logical_name);
// The last 36 characters of the stem as a canonical UUID.
std::optional<std::string> rollout_uuid(std::string_view path);
// For a stem "…<thread uuid>_<uuid>": the thread UUID.
std::optional<std::string> rollout_thread_uuid(std::string_view path);

// Paths compared component by component.
bool path_less(const Path& a, const Path& b);

// UUID text to the discovered files listed under it (own UUID and thread prefix), by path.
using UuidIndex = std::unordered_map<std::string, std::vector<Path>>;
UuidIndex build_uuid_index(const std::vector<Path>& files);

// What tells a file apart from its earlier self: device and inode, modification time in
// nanoseconds since the epoch (0 before 1970, saturating), size.
struct FileIdentity {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id;
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Of an open descriptor; none when it cannot be inspected.
std::optional<FileIdentity> file_identity(int fd);
// Opens the file just to identify it.
std::optional<FileIdentity> file_identity_of(const Path& path);
// A stat time as nanoseconds since the epoch (0 before 1970, saturating).
std::int64_t unix_ns(std::int64_t secs, std::int64_t nanos);

// Rollout files under <home>/sessions (three folder levels deep) and directly in
// <home>/archived_sessions, sorted by path, compressed twins of listed plain files dropped.
std::vector<Path> discover_codex_rollouts(const Path& codex_home);

// Why a file is put aside for a later run.
struct WaitingForParent {
  std::optional<FileIdentity> identity;  // the file's own
  std::string text;
  std::string parent_uuid;
  std::optional<std::vector<std::pair<Path, FileIdentity>>> candidates;
  bool operator==(const WaitingForParent&) const = default;
};
struct ParentNotFound {
  std::string parent_uuid;
  bool operator==(const ParentNotFound&) const = default;
};
struct DeferMessage {
  std::string text;
  bool operator==(const DeferMessage&) const = default;
};
using DeferReason = std::variant<WaitingForParent, ParentNotFound, DeferMessage>;
std::string defer_reason_text(const DeferReason& reason);

struct DeferredEntry {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  DeferReason reason;
  bool operator==(const DeferredEntry&) const = default;
};
struct InheritedEntry {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  std::size_t count = 0;
};

struct RolloutTokenSummary;
struct RolloutUsageIndex;
template <class T>
struct IdentifiedEntry {
  FileIdentity identity;
  std::shared_ptr<const T> value;
};

// One per process. Each call holds the lock only for its own lookup or store, never while a
// file is read and never together with the database lock.
class CodexSyncCache {
 public:
  static CodexSyncCache& instance();

  std::optional<DeferredEntry> deferred(const std::string& path);
  // Stores the entry; true when it differs from what was stored (or nothing was).
  bool store_deferred(const std::string& path, DeferredEntry entry);
  void remove_deferred(const std::string& path);

  std::optional<InheritedEntry> inherited(const std::string& path);
  void store_inherited(const std::string& path, InheritedEntry entry);

  std::shared_ptr<const RolloutTokenSummary> summary(const std::string& path,
                                                     const FileIdentity& identity);
  void store_summary(const std::string& path, const FileIdentity& identity,
                     std::shared_ptr<const RolloutTokenSummary> summary);
  std::shared_ptr<const RolloutUsageIndex> usage_index(const std::string& path,
                                                       const FileIdentity& identity);
  void store_usage_index(const std::string& path, const FileIdentity& identity,
                         std::shared_ptr<const RolloutUsageIndex> index);

  // Empties all four maps.
  void clear();

 private:
  std::mutex mutex_;  // guards the four maps below
  std::unordered_map<std::string, DeferredEntry> deferred_;
  std::unordered_map<std::string, InheritedEntry> inherited_;
  std::unordered_map<std::string, IdentifiedEntry<RolloutTokenSummary>> summaries_;
  std::unordered_map<std::string, IdentifiedEntry<RolloutUsageIndex>> indexes_;
};

}  // namespace tallowby::services::usage::session_import::codex
