/*
 * Supplies the session readers with their common steps. Typically collect_files_recursive or a
 * plain listing finds candidate files, scan_files_cached turns them into metadata by way of a
 * reader's parse function and a cache, and the line, head-and-tail and zstd readers fetch content
 * from a file. The JSON helpers then extract text, times and keys, answering a missing or mistyped
 * field with an empty result. Scans report trouble by raising the caller's `incomplete` flag and
 * going on; nothing here lowers it, so one flag can gather several scans.
 */
#include "session_manager/providers/utils.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "core/file_pipeline.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

// is_directory follows links, so the link test in front is what keeps a link to a folder out.
// is_real_file below works the same way.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return !e.is_symlink(ec) && e.is_directory(ec);
}
bool is_real_file(const fs::directory_entry& e) {
  std::error_code ec;
  return !e.is_symlink(ec) && e.is_regular_file(ec);
}

namespace {

// A regular file's length and modification time from one stat (links followed), the time in
// the form `std::filesystem::last_write_time` gives.
std::error_code file_length_and_time(const Path& path, std::uint64_t& length,
                                     fs::file_time_type& modified) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {errno, std::generic_category()};
  }
  if (!S_ISREG(st.st_mode)) {  // what `std::filesystem::file_size` answers for these
    return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                    : std::errc::not_supported);
  }
  length = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds are kept because the cache compares this time: a file rewritten within the same
  // second at the same length can still be told from its cached state.
  const std::chrono::sys_time<std::chrono::nanoseconds> sys{
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  modified = std::chrono::file_clock::from_sys(sys);
  return {};
}

}  // namespace

// Works in three steps: take the cached map, check or parse the candidates on workers, then merge
// in candidate order and put the map back. The mutex is held just for the two swaps, so a second
// pass on the same cache meanwhile finds an empty map and parses afresh, and the last to finish
// decides what is cached. `parse` runs on the workers and must bear concurrent calls. A file that
// fails is not stored, so the next pass tries it again.
std::vector<SessionMeta> scan_files_cached(ScanCache& cache, const std::vector<Path>& candidates,
                                           bool& incomplete, const SessionFileParser& parse) {
  // The map is taken out for the pass and updated in place: hits are only marked, changed and
  // new files stored, and what no candidate marked is evicted at the end.
  std::unordered_map<std::string, ScanCacheEntry> entries;
  {
    std::lock_guard lock(cache.mutex);
    entries.swap(cache.entries);
  }
  // One file's metadata and, when it changed, its parse. `entries` is only read while the
  // workers run; a hit takes a copy of the cached outcome for the answer.
  struct Scanned {
    std::optional<std::string> io_error;
    std::optional<std::string> parse_error;
    // Points into `entries`. The workers leave the entry itself untouched; its mark is set in the
    // merge loop after they are done.
    ScanCacheEntry* hit = nullptr;
    std::uint64_t length = 0;
    fs::file_time_type modified{};
    // Empty without an error when the parser found no session to list. That answer is cached as
    // well, which spares such files a new parse.
    std::optional<SessionMeta> outcome;
  };
  auto scan_one = [&](const Path& path) {
    Scanned out;
    if (auto ec = file_length_and_time(path, out.length, out.modified)) {
      out.io_error = AppError::io(path.string(), ec).display();
      return out;
    }
    auto hit = entries.find(path.native());
    // Both time and length must match, and an entry without a recorded time does not match at all.
    if (hit != entries.end() && hit->second.modified && *hit->second.modified == out.modified &&
        hit->second.length == out.length) {
      out.hit = &hit->second;
      out.outcome = hit->second.outcome;
      return out;
    }
    auto parsed = parse(path);
    if (!parsed) {
      out.parse_error = parsed.error().display();
      return out;
    }
    out.outcome = std::move(*parsed);
    return out;
  };
  // Files are handed to the workers a few at a time: a repeated listing is mostly hits of a
  // microsecond each, which one hand-over per file would spend on the pool's lock.
  constexpr std::size_t kGroup = 32;
  // Rounds up: 70 candidates give (70 + 31) / 32 = 3 groups, the last covering indexes 64 to 69.
  // No candidates give no groups.
  const std::size_t groups = (candidates.size() + kGroup - 1) / kGroup;
  auto faulted = [&](std::size_t i) {
    Scanned failed;
    failed.parse_error = "fault while reading " + candidates[i].string();
    return failed;
  };
  std::vector<Scanned> scanned;
  scanned.reserve(candidates.size());
  core::run_file_pipeline<std::vector<Scanned>>(
      groups,
      core::FilePipelineOptions{
          .window = 1024, .batch_weight = 1024, .linger = std::chrono::milliseconds(0)},
      [&](std::size_t g) {
        std::vector<Scanned> part;
        const std::size_t first = g * kGroup;
        const std::size_t last = std::min(candidates.size(), first + kGroup);
        part.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
          // Catching per file costs one file its result, not the up to 31 others in the group. A
          // result is still pushed, because the merge pairs results with candidates by index.
          try {
            part.push_back(scan_one(candidates[i]));
          } catch (...) {
            part.push_back(faulted(i));
          }
        }
        return part;
      },
      [&](std::size_t g) {
        // Produces one failed result for every candidate of the group, so the indexes of later
        // groups still line up.
        std::vector<Scanned> part;
        for (std::size_t i = g * kGroup; i < std::min(candidates.size(), (g + 1) * kGroup); ++i) {
          part.push_back(faulted(i));
        }
        return part;
      },
      [](const std::vector<Scanned>&) { return std::size_t{1}; },
      [&](std::size_t, std::vector<std::vector<Scanned>>& batch) {
        // Appending relies on groups arriving in ascending order: scanned[i] must belong to
        // candidates[i] in the merge below.
        for (auto& part : batch) {
          std::move(part.begin(), part.end(), std::back_inserter(scanned));
        }
      });

  // In candidate order: the answer, the flag and the map's entries (an element's address
  // outlives the insertions of other keys).
  std::vector<SessionMeta> out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    Scanned& s = scanned[i];
    const std::string& key = candidates[i].native();
    if (s.io_error) {
      mark_scan_incomplete(incomplete, *s.io_error);
      continue;
    }
    if (s.parse_error) {
      incomplete = true;
      TLOG_DEBUG(kLogTarget, "会话文件暂时读取失败，下轮重试 {}: {}", key, *s.parse_error);
      continue;
    }
    if (s.hit != nullptr) {
      // The mark saves the entry from the eviction below; the answer takes the copy made by the
      // worker, so the cached one stays intact for the next pass.
      s.hit->listed = true;
      if (s.outcome) {
        out.push_back(std::move(*s.outcome));
      }
      continue;
    }
    // The copy for the answer must be made before the outcome is moved into the cache two steps
    // down.
    if (s.outcome) {
      out.push_back(*s.outcome);
    }
    entries.insert_or_assign(key, ScanCacheEntry{std::move(s.outcome), s.length, s.modified, true});
  }
  // Files that were not among this pass's candidates, or failed in it, are evicted.
  for (auto it = entries.begin(); it != entries.end();) {
    if (!it->second.listed) {
      it = entries.erase(it);
    } else {
      // Marks are cleared for the next pass; one left set would protect a file that has since
      // disappeared.
      it->second.listed = false;
      ++it;
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.entries.swap(entries);
  return out;
}

// Calls `f` with the raw line and its parsed value, in file order. Blank lines, broken JSON and
// values that are no objects are skipped silently, so a half-written last line does no harm;
// failing to open or read ends the pass with an error, after `f` may already have seen earlier
// lines.
Status for_each_json_line(
    const Path& path, const std::function<void(const core::SessionLine&, const json::Value&)>& f) {
  std::ifstream in;
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    return fail(AppError::message(fmt::format("Failed to open session file: {}", os_error_text(ec))));
  }
  core::LineReader reader(in);
  for (;;) {
    auto next = reader.next_line();
    // The result has two layers: the outer one tells of a read failure, the inner one is empty at
    // the end of the file.
    if (!next) {
      return fail(AppError::message(
          fmt::format("Failed to read session file: {}", next.error().display())));
    }
    if (!*next) {
      return {};
    }
    // Backs the view taken on the next line when bytes had to be replaced, so it must live as long
    // as `trimmed`.
    std::string lossy;
    const auto trimmed = utf8_lossy_view(trim_ascii_space((*next)->bytes), lossy);
    if (trimmed.empty()) {
      continue;
    }
    auto parsed = json::parse(trimmed);
    if (parsed && parsed->is_object()) {
      f(**next, *parsed);
    }
  }
}

namespace {

// A line with bytes that are not UTF-8 is still a session's line: one bad byte in a long log
// must not hide the session, so those bytes read as U+FFFD.
std::string lossy_line(std::string&& line) {
  return is_valid_utf8(line) ? std::move(line) : utf8_lossy(line);
}

Status read_lines(std::istream& in, const std::function<void(std::string&&)>& f, const Path& path) {
  std::string line;
  while (std::getline(in, line, '\n')) {
    // getline reaches the end of the stream when the last line has no "\n". A "\r" there belongs
    // to the text and is kept; before a "\n" it is part of the line end.
    const bool newline = !in.eof();
    if (newline && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    f(lossy_line(std::move(line)));
  }
  // The loop ends alike at the end of the file and on a failure; bad() singles out the failure.
  if (in.bad()) {
    return fail(AppError::io(path.string(), std::make_error_code(std::errc::io_error)));
  }
  return {};
}

}  // namespace

// Returns up to `head` first and `tail` last lines without reading the middle of a long file.
// Below 16384 bytes one pass fills both lists, so a short file's lines can appear in both.
// Otherwise the tail comes from the last 16384 bytes and can hold fewer lines than asked for when
// lines are long.
Result<HeadTailLines> read_head_tail_lines(const Path& path, std::size_t head, std::size_t tail) {
  constexpr std::uint64_t kWindow = 16384;
  // A FIFO or device named like a session is refused at open, never waited on.
  std::ifstream in;
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    return fail(AppError::io(path.string(), ec));
  }
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  HeadTailLines out;
  std::deque<std::string> last;
  // Keeps a sliding run of the newest lines. Pushing before trimming also handles `tail` = 0,
  // where the line just added is dropped again.
  auto keep_tail = [&](std::string&& l) {
    last.push_back(std::move(l));
    if (last.size() > tail) {
      last.pop_front();
    }
  };
  if (length < kWindow) {
    auto keep_both = [&](std::string&& l) {
      if (out.head.size() < head) {
        // Copied, because the same line is moved into the tail next.
        out.head.push_back(l);
      }
      keep_tail(std::move(l));
    };
    TRY_VOID(read_lines(in, keep_both, path));
  } else {
    std::string line;
    while (out.head.size() < head && std::getline(in, line, '\n')) {
      if (!in.eof() && !line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      out.head.push_back(lossy_line(std::move(line)));
    }
    // A fresh stream is used because reading the head may have left the first one at its end or in
    // a failed state.
    std::ifstream second;
    if (const auto ec = core::fs::open_regular_stream(path, second)) {
      return fail(AppError::io(path.string(), ec));
    }
    const std::uint64_t start = length - kWindow;
    second.seekg(static_cast<std::streamoff>(start));
    // The window usually starts inside a line, whose remainder is dropped: at 20000 bytes it
    // starts at 3616 and reading resumes after the next "\n". At exactly 16384 bytes it starts at
    // 0, where the first line is whole and must be kept.
    if (start != 0) {
      std::string skipped;
      std::getline(second, skipped, '\n');
    }
    TRY_VOID(read_lines(second, keep_tail, path));
  }
  out.tail.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return out;
}

// Calls itself through json_content_text for nested content. A tool call becomes a label such as
// "[Tool: Read]", and a tool result is represented by its `content` alone. No value means that the
// part has no text to show.
std::optional<std::string> content_part_text(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  const auto* type = json::find_string(part, "type");
  if (type != nullptr && (*type == "tool_use" || *type == "toolCall")) {
    const auto* name = json::find_string(part, "name");
    return fmt::format("[Tool: {}]", name ? *name : "unknown");
  }
  if (type != nullptr && *type == "tool_result") {
    const auto* c = json::find_member(part, "content");
    if (c != nullptr) {
      auto t = json_content_text(*c);
      if (!t.empty()) {
        return t;
      }
    }
    return std::nullopt;
  }
  // The type is not checked here, so parts of unknown type still give their text. The first key
  // holding a string wins, even if that string is empty.
  for (const char* k : {"text", "input_text", "output_text"}) {
    if (const auto* s = json::find_string(part, k)) {
      return *s;
    }
  }
  if (const auto* c = json::find_member(part, "content")) {
    auto t = json_content_text(*c);
    if (!t.empty()) {
      return t;
    }
  }
  return std::nullopt;
}

// A string is returned untouched, an array is joined by line breaks without its blank parts, and
// an object gives its `text`. Array elements go through content_part_text, which takes objects, so
// bare strings in an array add nothing.
std::string json_content_text(const json::Value& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  if (v.is_array()) {
    std::string out;
    for (const auto& part : v) {
      auto t = content_part_text(part);
      if (!t || trim_white_space(*t).empty()) {
        continue;
      }
      if (!out.empty()) {
        out += '\n';
      }
      out += *t;
    }
    return out;
  }
  if (v.is_object()) {
    if (const auto* s = json::find_string(v, "text")) {
      return *s;
    }
  }
  return {};
}

std::size_t char_count(std::string_view s) { return code_point_count(s); }

// For "aéb" and n = 2 the result is 1 + 2 = 3. The step of at least one byte guarantees progress,
// and the final min covers a sequence cut off at the end of the text; an n beyond the text gives
// its size.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += std::max<std::size_t>(1, utf8_sequence_len(s, i));
    --n;
  }
  return std::min(i, s.size());
}

// The three dots come on top of `max`: "abcdefg" with max 5 gives "abcde...", eight characters
// long.
std::string truncate_chars(std::string_view text, std::size_t max) {
  const auto t = trim_white_space(text);
  if (char_count(t) <= max) {
    return std::string(t);
  }
  return std::string(t.substr(0, byte_offset_of_char(t, max))) + "...";
}

// Walks backwards and stops at the first usable timestamp, so the result is the last in file
// order, not necessarily the latest time. Lines that do not parse, such as a cut one, are passed
// over.
std::optional<std::int64_t> last_timestamp_in_lines(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::parse(*it);
    if (!v || !v->is_object()) {
      continue;
    }
    if (auto t = core::json_timestamp_millis(json::find_member(*v, "timestamp"))) {
      return t;
    }
  }
  return std::nullopt;
}

// Records where the line lies and the pointer inside it instead of copying the text, so the
// reference depends on the file keeping that line in place.
ContentRef content_ref_at_pointer(const core::SessionLine& line, std::string pointer) {
  return JsonlRef{line.offset, line.length, std::move(pointer)};
}

// Returns the decompressed bytes from `start` up to but not including `end_limit`, and fewer when
// the data ends sooner. Decompression runs from the beginning of the file, but output before
// `start` is discarded, so memory follows the size of the window and time follows `end_limit`.
std::expected<std::string, ZstdReadError> read_zstd_window(const Path& path, std::uint64_t start,
                                                           std::uint64_t end_limit) {
  std::ifstream in;
  if (core::fs::open_regular_stream(path, in)) {
    return std::unexpected(ZstdReadError::Open);
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::vector<char> inbuf(ZSTD_DStreamInSize());
  std::vector<char> outbuf(ZSTD_DStreamOutSize());
  std::uint64_t pos = 0;
  std::string window;
  while (pos < end_limit) {
    in.read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) {
      break;
    }
    ZSTD_inBuffer ib{inbuf.data(), got, 0};
    // One block of input can fill the output buffer several times, so it is fed again until it is
    // used up or the window is complete.
    while (ib.pos < ib.size && pos < end_limit) {
      ZSTD_outBuffer ob{outbuf.data(), outbuf.size(), 0};
      const auto rc = ZSTD_decompressStream(ctx.get(), &ob, &ib);
      if (ZSTD_isError(rc)) {
        return std::unexpected(ZstdReadError::Corrupt);
      }
      const std::uint64_t chunk_start = pos;
      pos += ob.pos;
      // Cuts this chunk to the window. For 100 to 250 with chunks of 120 bytes, the first gives
      // its bytes 100 to 119, the second all 120 and the third its first 10, together 150.
      if (pos > start) {
        const auto from = start > chunk_start ? start - chunk_start : 0;
        const auto to = std::min<std::uint64_t>(ob.pos, end_limit - chunk_start);
        if (to > from) {
          window.append(outbuf.data() + from, to - from);
        }
      }
    }
  }
  return window;
}

std::optional<std::filesystem::file_status> metadata_for_scan(const Path& path, bool& incomplete) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A missing path is a normal answer and leaves the flag alone, as does a path that runs
    // through a plain file. Other failures, such as a denied permission, mean that sessions may
    // have been overlooked.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      mark_scan_incomplete(incomplete, AppError::io(path.string(), ec).display());
    }
    return std::nullopt;
  }
  return st;
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

// The identity of a directory (links followed); none for anything else.
std::optional<DirId> dir_identity(const Path& p, bool& incomplete) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Saved at once, because building the message below may change errno.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      mark_scan_incomplete(
          incomplete,
          AppError::io(p.string(), std::error_code(err, std::generic_category())).display());
    }
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  // Device and inode together name the folder itself, so two paths or links leading to it compare
  // equal.
  return DirId{st.st_dev, st.st_ino};
}

// One folder's entries sorted into the kept files and the folders, both in listing order.
struct DirListing {
  std::vector<Path> files;
  std::vector<std::pair<Path, DirId>> dirs;
  // Each listing has its own flag because it may be made on another thread; the walk merges it
  // into the caller's flag.
  bool incomplete = false;
};

DirListing list_dir(const Path& dir, const std::function<bool(const Path&)>& keep) {
  DirListing out;
  for (const auto& entry : read_dir_for_scan(dir, out.incomplete)) {
    const auto& p = entry.path();
    // The listing's own file type answers for plain files without a stat (thousands in a
    // Codex day folder); links and entries of unknown type are stat'ed to be classified.
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) {
      if (auto id = dir_identity(p, out.incomplete)) {
        out.dirs.emplace_back(p, *id);
        continue;
      }
    }
    // Reached by plain files and by whatever did not prove to be a folder, such as a link to a
    // file, so `keep` must judge those too.
    if (keep(p)) {
      out.files.push_back(p);
    }
  }
  return out;
}

// Lists folders ahead of the walk on a few threads, started when the walk first has more than
// one folder waiting; a folder nobody asked for ahead is listed by the walk itself.
class DirPrefetch {
 public:
  explicit DirPrefetch(const std::function<bool(const Path&)>& keep) : keep_(keep) {}
  DirPrefetch(const DirPrefetch&) = delete;
  DirPrefetch& operator=(const DirPrefetch&) = delete;
  // Joins the threads while the mutex and queue they use still exist. Folders still queued are
  // dropped unlisted, so a walk that ends early waits just for the listings under way.
  ~DirPrefetch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }

  // The future delivers the listing, or rethrows what a worker's listing threw. `threads_` is used
  // here without the lock, so requests must come from a single thread.
  std::future<DirListing> request(const Path& dir) {
    std::promise<DirListing> promise;
    auto f = promise.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back(dir, std::move(promise));
    }
    if (threads_.empty()) {
      // hardware_concurrency may answer 0 when it does not know; the clamp turns that into 1 and
      // caps large machines at 8.
      const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
      for (std::size_t i = 0; i < n; ++i) {
        try {
          threads_.emplace_back([this] {
            (void)core::enter_pool_arena();  // as the file pipeline's workers
            work();
          });
        } catch (const std::system_error&) {
          // Fewer threads than wanted are enough; whichever have started serve the whole queue.
          break;
        }
      }
      if (threads_.empty()) {  // no thread to be had: listed here and now
        std::lock_guard lk(mu_);
        // With no workers, earlier requests were answered on the spot, so the front of the queue
        // is the job just added.
        auto [path, p] = std::move(queue_.front());
        queue_.pop_front();
        p.set_value(list_dir(path, keep_));
        return f;
      }
    }
    wake_.notify_one();
    return f;
  }

  static constexpr std::size_t kAhead = 16;  // folders listed ahead of the walk at most

 private:
  void work() {
    for (;;) {
      std::pair<Path, std::promise<DirListing>> job;
      {
        std::unique_lock lk(mu_);
        // The condition is tested again at each wake-up, so a notification sent before the wait
        // began is not lost. Stopping comes before jobs still queued.
        wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // The listing runs without the lock so that the workers do not hold each other up. An
      // exception leaving this function would end the program; stored in the promise, it reaches
      // the walk instead.
      try {
        job.second.set_value(list_dir(job.first, keep_));
      } catch (...) {
        job.second.set_exception(std::current_exception());
      }
    }
  }

  // Refers to the caller's filter, which must outlive this object and bear calls from several
  // threads at once.
  const std::function<bool(const Path&)>& keep_;
  std::mutex mu_;  // guards `queue_` and `stop_`
  std::condition_variable wake_;
  std::deque<std::pair<Path, std::promise<DirListing>>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// Appends to `out` the files that `keep` accepts, a folder's own files before those of its
// subfolders. Links to folders are followed. A missing root adds nothing and does not mark the
// scan.
void collect_files_recursive(const Path& dir, bool& incomplete,
                             const std::function<bool(const Path&)>& keep, std::vector<Path>& out) {
  auto root = dir_identity(dir, incomplete);
  if (!root) {
    return;
  }
  // Starts with the root, so a link leading back to it is not entered and cannot make the walk
  // loop.
  std::set<DirId> entered{*root};
  // Depth first with an explicit stack: a deep tree cannot exhaust the call stack. The
  // folders next in line are listed ahead; the walk takes each listing in its own order, so
  // the files, the folders entered and the marks are those of a walk one folder at a time.
  struct Pending {
    Path dir;
    std::optional<std::future<DirListing>> listing;
  };
  std::vector<Pending> pending;
  pending.push_back({dir, {}});
  DirPrefetch prefetch(keep);
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    // Waits if the listing is still being made, and rethrows here if making it failed.
    DirListing listing = current.listing ? current.listing->get() : list_dir(current.dir, keep);
    if (listing.incomplete) {
      incomplete = true;
    }
    std::move(listing.files.begin(), listing.files.end(), std::back_inserter(out));
    std::vector<Path> subdirs;
    for (auto& [p, id] : listing.dirs) {
      // Of several paths to one folder, the first met in walk order is entered. Deciding this on
      // the walking thread keeps the result independent of which listing finishes first.
      if (entered.insert(id).second) {
        subdirs.push_back(std::move(p));
      }
    }
    // Pushed in reverse so that the first subfolder is on top: a and b are pushed as b, a, and a
    // is taken next.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      pending.push_back({std::move(*it), {}});
    }
    // A single waiting folder is taken up by the walk at once, so handing it to a thread would
    // gain nothing.
    if (pending.size() > 1) {
      // Selects up to 16 folders at the top of the stack, those due next: with 20 pending, from is
      // 4 and indexes 19 down to 4 are requested, the top one first. Those requested in an earlier
      // round are left as they are.
      const std::size_t from = pending.size() - std::min(pending.size(), DirPrefetch::kAhead);
      for (std::size_t i = pending.size(); i-- > from;) {
        if (!pending[i].listing) {
          pending[i].listing = prefetch.request(pending[i].dir);
        }
      }
    }
  }
}

// Looks at the path itself, so a link to a folder is removed as a link and its target stays. A
// path that is already gone counts as success.
std::error_code remove_path_no_follow(const Path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  }
  if (st.type() == fs::file_type::directory) {
    // remove_all unlinks links inside instead of descending through them.
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  return ec;
}

// Follows links, unlike is_real_dir, so a linked project folder counts as a folder. A path that
// cannot be examined gives false and marks the scan.
bool is_dir_for_scan(bool& incomplete, const Path& path) {
  const auto st = metadata_for_scan(path, incomplete);
  return st && std::filesystem::is_directory(*st);
}

std::string join_array_texts(const json::Value& obj, std::string_view key) {
  const auto* arr = obj.is_object() ? json::find_member(obj, key) : nullptr;
  std::string out;
  if (arr == nullptr || !arr->is_array()) {
    return out;
  }
  // A flag rather than a test for empty output, so an empty first text keeps its place: "" and "b"
  // give "\nb".
  bool first = true;
  for (const auto& e : *arr) {
    const auto* t = e.is_object() ? json::find_string(e, "text") : nullptr;
    if (t == nullptr) {
      continue;
    }
    if (!first) {
      out += '\n';
    }
    out += *t;
    first = false;
  }
  return out;
}

// Returns the last segment alone and takes both kinds of separator: "/a/b/" gives "b" and "C:\x\y"
// gives "y". A text that is blank or made up of separators gives nothing.
std::optional<std::string> split_path_segments(std::string_view path) {
  path = trim_white_space(path);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return std::nullopt;
  }
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::optional<std::int64_t> json_time_span_ms(const json::Value& obj) {
  const auto* start = json_at_pointer(obj, "/time/start");
  const auto* end = json_at_pointer(obj, "/time/end");
  if (start == nullptr || end == nullptr || !start->is_number_integer() ||
      !end->is_number_integer()) {
    return std::nullopt;
  }
  // The check must come before the signed read below, where a larger value would turn negative.
  if (start->is_number_unsigned() && start->get<std::uint64_t>() > INT64_MAX) {
    return std::nullopt;
  }
  if (end->is_number_unsigned() && end->get<std::uint64_t>() > INT64_MAX) {
    return std::nullopt;
  }
  const auto a = start->get<std::int64_t>();
  const auto b = end->get<std::int64_t>();
  // Refuses a span that runs backwards or does not fit: with a = -5, b may be at most INT64_MAX -
  // 5. Testing a < 0 first keeps INT64_MAX + a from overflowing. A start of 1000 and an end of
  // 1450 give 450.
  if (b < a || (a < 0 && b > INT64_MAX + a)) {
    return std::nullopt;
  }
  return b - a;
}

// The result points into `v` and lives as long as it does. Building a pointer from malformed text
// throws, which is answered with null like a missing member.
const json::Value* json_at_pointer(const json::Value& v, const char* pointer) {
  try {
    const json::Value::json_pointer p(pointer);
    return v.contains(p) ? &v.at(p) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The key is the file's path below `base`, joined by "/" and with its extension: base "/d/s" and
// file "/d/s/a/b.json" give "a/b.json". A file that cannot be read or parsed, or lies outside the
// base, gives nothing.
std::optional<std::pair<std::string, json::Value>> read_keyed_json_file(const Path& base,
                                                                        const Path& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return std::nullopt;
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    return std::nullopt;
  }
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b) {
    if (b->empty()) {
      continue;  // a trailing separator of the base
    }
    // Compares whole path components, so "/d/s2/x" is not taken to lie below "/d/s". The
    // comparison is textual and resolves neither links nor "..".
    if (f == file.end() || *f != *b) {
      return std::nullopt;
    }
    ++f;
  }
  std::string key;
  for (; f != file.end(); ++f) {
    if (!key.empty()) {
      key += '/';
    }
    key += utf8_lossy(f->string());
  }
  if (key.empty()) {
    return std::nullopt;
  }
  return std::pair{std::move(key), std::move(*doc)};
}

// "+7" gives 7; "", "-1" and "1.5" give nothing. The digit check comes first, and from_chars then
// refuses values above 18446744073709551615 instead of wrapping.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint64_t n = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// A missing member, a value of another type and a real empty string look the same to the caller;
// use json::find_string where the difference matters.
std::string json_string_or_empty(const json::Value& obj, std::string_view key) {
  const auto* s = obj.is_object() ? json::find_string(obj, key) : nullptr;
  return s ? *s : std::string();
}

}  // namespace tallowby::session_manager::providers
