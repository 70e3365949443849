/*
 * Turns rollout paths and file stats into the keys the Codex import works with.
 * discover_codex_rollouts walks the home folder and returns a sorted list; build_uuid_index takes
 * up to two UUIDs from each file name, so a thread's own file and its continuation pages are found
 * under one key. Identities read through fstat tell whether a file changed. CodexSyncCache
 * compares them when a summary or usage index is looked up, but returns deferred and inherited
 * entries as stored, without comparing their time and size.
 */
#include "services/usage/session_import/codex/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::services::usage::session_import::codex {

namespace fs = std::filesystem;

// The wrapper is recognised by exact length: 9 + 36 = 45 for the urn form and 1 + 36 + 1 = 38 for
// braces. The urn prefix may be all lower or all upper case, not mixed.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view t = text;
  if (t.size() == 45 && (t.starts_with("urn:uuid:") || t.starts_with("URN:UUID:"))) {
    t.remove_prefix(9);
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  }
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
      // Tests both directions at once: a hyphen must stand at 8, 13, 18 and 23 and nowhere else.
      // That leaves exactly 32 characters in hex, which the loop below relies on.
      if (dash_at != (t[i] == '-')) {
        return std::nullopt;
      }
      if (!dash_at) {
        hex.push_back(t[i]);
      }
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = core::hex_digit_value(hex[i]);
    if (v < 0) {
      return std::nullopt;
    }
    // Positions among the bare digits: text positions 8, 13, 18 and 23 less the hyphens before
    // them give 8, 12, 16 and 20.
    if (i == 8 || i == 12 || i == 16 || i == 20) {
      out.push_back('-');
    }
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

// Gives a plain file and its compressed twin the same name: "a/rollout-x.jsonl.zst" and
// "b/rollout-x.jsonl" both become "rollout-x.jsonl". A backslash counts as a separator too.
std::string rollout_logical_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".jsonl.zst")) {
    name.remove_suffix(4);
  }
  return std::string(name);
}

namespace {
// The logical name without ".jsonl"; none for another extension.
std::optional<std::string> rollout_stem(std::string_view path) {
  std::string name = rollout_logical_name(path);
  if (!std::string_view(name).ends_with(".jsonl")) {
    return std::nullopt;
  }
  name.resize(name.size() - 6);
  return name;
}
}  // namespace

// Expects a logical name; one still ending in ".zst" is refused, so rollout_logical_name has to
// run first.
bool is_codex_rollout_name(std::string_view logical_name) {
  if (logical_name.size() <= 7 || !logical_name.starts_with("rollout-") ||
      !logical_name.ends_with(".jsonl")) {
    return false;
  }
  const std::string_view stem = logical_name.substr(0, logical_name.size() - 6);
  return stem.size() >= 36 && canonical_uuid(stem.substr(stem.size() - 36)).has_value();
}

std::optional<std::string> rollout_uuid(std::string_view path) {
  auto stem = rollout_stem(path);
  if (!stem || stem->size() < 36) {
    return std::nullopt;
  }
  const std::string_view tail = std::string_view(*stem).substr(stem->size() - 36);
  if (tail.size() != 36) {
    return std::nullopt;
  }
  return canonical_uuid(tail);
}

// Counts back from the end: 36 characters for the file's own UUID, the underscore at size - 37,
// and 36 more for the thread, 73 in all.
std::optional<std::string> rollout_thread_uuid(std::string_view path) {
  auto stem = rollout_stem(path);
  if (!stem || stem->size() < 73 || (*stem)[stem->size() - 37] != '_') {
    return std::nullopt;
  }
  const std::string_view before = std::string_view(*stem).substr(stem->size() - 73, 36);
  return canonical_uuid(before);
}

bool path_less(const Path& a, const Path& b) { return a.compare(b) < 0; }

UuidIndex build_uuid_index(const std::vector<Path>& files) {
  UuidIndex index;
  for (const Path& p : files) {
    const std::string text = p.string();
    if (auto id = rollout_uuid(text)) {
      index[*id].push_back(p);
    }
    if (auto thread = rollout_thread_uuid(text)) {
      index[*thread].push_back(p);
    }
  }
  // Sorting comes first because unique drops adjacent equals only; a file whose two UUIDs are the
  // same was added twice. The path order also matters to baseline_under, which walks a list
  // backwards.
  for (auto& [id, list] : index) {
    std::sort(list.begin(), list.end(), path_less);
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return index;
}

std::int64_t unix_ns(std::int64_t secs, std::int64_t nanos) {
  if (secs < 0) {
    return 0;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tested by division before multiplying, since signed overflow is undefined. With nanos at 0 the
  // largest secs accepted is 9223372036; one more returns kMax.
  if (secs > (kMax - nanos) / 1'000'000'000) {
    return kMax;
  }
  return secs * 1'000'000'000 + nanos;
}

// The descriptor stays open and remains the caller's to close.
std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  FileIdentity id;
  id.file_id = std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(st.st_dev),
                                                       static_cast<std::uint64_t>(st.st_ino));
  id.modified_ns = unix_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  id.size = static_cast<std::uint64_t>(st.st_size);
  return id;
}

// A failed open and a failed fstat both give nullopt. The file must be readable, not merely
// present.
std::optional<FileIdentity> file_identity_of(const Path& path) {
  // Non-blocking: a FIFO named like a rollout cannot hold the scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  auto id = file_identity(fd);
  ::close(fd);
  return id;
}

namespace {

// Starts at depth 0 for the sessions folder and descends while depth is below 3. is_directory
// follows links, so this limit is also what ends a loop of linked folders. An unreadable folder is
// passed over and the files found so far stay.
void collect_session_rollouts(const Path& dir, int depth, std::vector<Path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return;
    }
    std::error_code e2;
    const bool is_dir = it->is_directory(e2);
    if (e2) {
      continue;
    }
    if (is_dir && depth < 3) {
      collect_session_rollouts(it->path(), depth + 1, out);
    } else if (tools::codex::history::is_rollout_file_path(it->path())) {
      out.push_back(it->path());
    }
  }
}

}  // namespace

std::vector<Path> discover_codex_rollouts(const Path& codex_home) {
  std::vector<Path> out;
  std::error_code ec;
  const Path sessions = codex_home / "sessions";
  if (fs::is_directory(sessions, ec)) {
    collect_session_rollouts(sessions, 0, out);
  }
  const Path archived = codex_home / "archived_sessions";
  if (fs::is_directory(archived, ec)) {
    fs::directory_iterator it(archived, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (tools::codex::history::is_rollout_file_path(it->path())) {
        out.push_back(it->path());
      }
    }
  }
  // Component by component, as `path_less`, through a key per path: with the separator as the
  // lowest byte, byte order of the key is the order of the components (every path here is
  // built by listing folders, so it has no doubled or trailing separator).
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Plain byte order would put "a-b" before "a/b", since '-' is lower than '/'. With the
    // separator as '\0' the key of "a/b" comes first, as comparing "a" with "a-b" demands.
    std::string key = out[i].native();
    std::replace(key.begin(), key.end(), '/', '\0');
    keys.emplace_back(std::move(key), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Path> sorted;
  sorted.reserve(out.size());
  for (auto& [key, i] : keys) {
    // The index kept beside each key leads back to the path, which is moved out; out holds emptied
    // paths from here on.
    sorted.push_back(std::move(out[i]));
  }
  return tools::codex::history::dedupe_compressed_rollouts(sorted);
}

std::string defer_reason_text(const DeferReason& reason) {
  if (const auto* w = std::get_if<WaitingForParent>(&reason)) {
    return w->text;
  }
  if (const auto* n = std::get_if<ParentNotFound>(&reason)) {
    return fmt::format("找不到父 rollout {}", n->parent_uuid);
  }
  // Relies on DeferMessage being the one alternative left. A fourth alternative without its own
  // branch would throw here.
  return std::get<DeferMessage>(reason).text;
}

CodexSyncCache& CodexSyncCache::instance() {
  static CodexSyncCache cache;
  return cache;
}

// Hands out a copy, so the result stays valid after the lock is released and the map changes.
std::optional<DeferredEntry> CodexSyncCache::deferred(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = deferred_.find(path);
  return it == deferred_.end() ? std::nullopt : std::optional<DeferredEntry>(it->second);
}

bool CodexSyncCache::store_deferred(const std::string& path, DeferredEntry entry) {
  std::lock_guard lock(mutex_);
  auto it = deferred_.find(path);
  // Equality covers time, size and reason, so the same file put aside for a new reason counts as a
  // change.
  if (it != deferred_.end() && it->second == entry) {
    return false;
  }
  deferred_[path] = std::move(entry);
  return true;
}

void CodexSyncCache::remove_deferred(const std::string& path) {
  std::lock_guard lock(mutex_);
  deferred_.erase(path);
}

std::optional<InheritedEntry> CodexSyncCache::inherited(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = inherited_.find(path);
  return it == inherited_.end() ? std::nullopt : std::optional<InheritedEntry>(it->second);
}

// Replaces whatever was stored, and inherited() does not compare the stamp, so the entry's time
// and size have to be checked by whoever reads it.
void CodexSyncCache::store_inherited(const std::string& path, InheritedEntry entry) {
  std::lock_guard lock(mutex_);
  inherited_[path] = entry;
}

// A changed file gives null, and the outdated entry stays until store_summary overwrites it. The
// shared pointer keeps a summary alive for its holder even after it is replaced or cleared.
std::shared_ptr<const RolloutTokenSummary> CodexSyncCache::summary(const std::string& path,
                                                                   const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  auto it = summaries_.find(path);
  return it != summaries_.end() && it->second.identity == identity ? it->second.value : nullptr;
}

void CodexSyncCache::store_summary(const std::string& path, const FileIdentity& identity,
                                   std::shared_ptr<const RolloutTokenSummary> summary) {
  std::lock_guard lock(mutex_);
  summaries_[path] = {identity, std::move(summary)};
}

// Same rule as summary(): an identity that differs in device, inode, time or size counts as not
// cached.
std::shared_ptr<const RolloutUsageIndex> CodexSyncCache::usage_index(
    const std::string& path, const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  auto it = indexes_.find(path);
  return it != indexes_.end() && it->second.identity == identity ? it->second.value : nullptr;
}

void CodexSyncCache::store_usage_index(const std::string& path, const FileIdentity& identity,
                                       std::shared_ptr<const RolloutUsageIndex> index) {
  std::lock_guard lock(mutex_);
  indexes_[path] = {identity, std::move(index)};
}

void CodexSyncCache::clear() {
  std::lock_guard lock(mutex_);
  deferred_.clear();
  inherited_.clear();
  summaries_.clear();
  indexes_.clear();
}

}  // namespace tallowby::services::usage::session_import::codex
