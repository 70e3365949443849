#pragma once
// The building blocks every tool's session reader uses: the scan-incomplete flag and the scan
// operations that set it instead of failing, the per-tool parse cache of a listing, the
// for-each over JSON Lines, the head-and-tail reader, and the small JSON text readers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dir_scan.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/session_text.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

using Path = std::filesystem::path;

inline constexpr std::string_view kLogTarget = "tallowby_lib::session_manager::providers::utils";

using core::mark_scan_incomplete;
using core::read_dir_for_scan;
// A directory (file) entry that is not a symbolic link; links are never followed in a scan.
bool is_real_dir(const std::filesystem::directory_entry& e);
bool is_real_file(const std::filesystem::directory_entry& e);

// Remembers per file path what the tool's parser made of it, so that unchanged files (same
// length and modification time) are not read again by the next listing.
struct ScanCacheEntry {
  std::optional<SessionMeta> outcome;
  std::uint64_t length = 0;
  std::optional<std::filesystem::file_time_type> modified;
  bool listed = false;  // within a pass: the file was among its candidates (false between passes)
};
struct ScanCache {
  std::mutex mutex;  // guards `entries`
  std::unordered_map<std::string, ScanCacheEntry> entries;
};
// The parser's answer: an I/O error (retried next pass), no session, or a session.
using SessionFileParser = std::function<Result<std::optional<SessionMeta>>(const Path&)>;
std::vector<SessionMeta> scan_files_cached(ScanCache& cache, const std::vector<Path>& candidates,
                                           bool& incomplete, const SessionFileParser& parse);

// Calls `f` with every line of a JSON Lines session file that holds a JSON object (blank and
// unreadable lines skipped). Fails with "Failed to open session file: {}" or
// "Failed to read session file: {}".
Status for_each_json_line(
    const Path& path, const std::function<void(const core::SessionLine&, const json::Value&)>& f);

struct HeadTailLines {
  std::vector<std::string> head;
  std::vector<std::string> tail;
};
// The first `head` lines and the last `tail` lines of the final 16 KiB of a file; bytes that are
// not UTF-8 read as U+FFFD.
Result<HeadTailLines> read_head_tail_lines(const Path& path, std::size_t head, std::size_t tail);

std::string json_content_text(const json::Value& v);
std::optional<std::string> content_part_text(const json::Value& part);
// Trimmed, cut to `max` characters followed by "..." when longer.
std::string truncate_chars(std::string_view text, std::size_t max);
// The last timestamp found in the tail lines (walked from the end).
std::optional<std::int64_t> last_timestamp_in_lines(const std::vector<std::string>& lines);
ContentRef content_ref_at_pointer(const core::SessionLine& line, std::string pointer);

// Character-counting helpers shared by the preview and search code.
std::size_t char_count(std::string_view s);
// Byte offset of the first `n` characters of `s` (s.size() when it has fewer).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// Bytes [start, end_limit) of a zstd-compressed file's decompressed stream (fewer when the
// stream ends first).
enum class ZstdReadError { Open, Corrupt };
std::expected<std::string, ZstdReadError> read_zstd_window(const Path& path, std::uint64_t start,
                                                           std::uint64_t end_limit);

// Appends the files below `dir`, at any depth, that `keep` accepts. Directory links are entered
// (as `is_dir_for_scan` sees them) but no directory twice: one met again by device and inode is
// skipped without a mark, so link cycles end. Listing failures mark the scan incomplete.
// Folders may be listed ahead on other threads, so `keep` may be called from several at once.
void collect_files_recursive(const Path& dir, bool& incomplete,
                             const std::function<bool(const Path&)>& keep, std::vector<Path>& out);

// Removes a file, or a folder with everything inside it, never following a link: a link met on
// the way (the path itself included) is removed, never what it points to. A missing path is
// no error.
std::error_code remove_path_no_follow(const Path& path);

// Whether the path, links followed, is a directory; a missing path is no directory, any other
// failure marks the scan incomplete.
bool is_dir_for_scan(bool& incomplete, const Path& path);

// The value a JSON Pointer (RFC 6901) names, or null when it names nothing.
const json::Value* json_at_pointer(const json::Value& v, const char* pointer);

// A JSON file below `base` with its key: the relative path's components joined by "/".
// Nothing when the file is outside `base`, unreadable or not one JSON value.
std::optional<std::pair<std::string, json::Value>> read_keyed_json_file(const Path& base,
                                                                        const Path& file);

// Metadata of a path, links followed; a missing path is nothing without touching the flag.
std::optional<std::filesystem::file_status> metadata_for_scan(const Path& path, bool& incomplete);
// The `text` strings of the object elements of the array under `key`, joined by "\n".
std::string join_array_texts(const json::Value& obj, std::string_view key);
// The last segment of a path text (separators "/" and "\\", trailing ones stripped).
std::optional<std::string> split_path_segments(std::string_view path);
// "/time/end" - "/time/start" when both are integers and the difference is not negative.
std::optional<std::int64_t> json_time_span_ms(const json::Value& obj);

// An optional "+" then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The member when it is a string, else the empty text (also for a value that is no object).
std::string json_string_or_empty(const json::Value& obj, std::string_view key);

}  // namespace tallowby::session_manager::providers
