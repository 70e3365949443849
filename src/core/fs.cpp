/*
 * Reads, writes, renames and removes files, handing failures back as error values. A write is
 * staged: atomic_write_file follows links, settles the mode and fills a temporary file beside the
 * target, then commit_temp_file renames it over the target or, for a hard-linked file, rewrites
 * the target in place. Whole-file reads go through open_regular_file_or_refuse, which turns away
 * folders, FIFOs, devices and sockets before a byte is read. Temporary names carry pid, time and a
 * counter, so that sweep_dead_temp_files can later tell which ones a dead process left. Test
 * overrides sit in mutex-guarded globals that these paths consult.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/secret_text.hpp"
#include "core/unicode.hpp"

namespace tallowby::core::fs {
namespace {

// Shared by all threads: two names made in the same nanosecond, or under a fixed test clock, still
// differ in their last field.
std::atomic<std::uint64_t> g_temp_counter{0};

// While an override is set, generated temporary names carry it as their nanos field, so a name can
// be foretold from the pid and the counter.
std::mutex g_clock_mutex;
std::optional<std::uint64_t> g_clock_override;  // guarded by g_clock_mutex

// Folders where a test refuses writes (testing::ScopedWriteRefusalForTest). The flag spares the
// normal path the lock: it is set only while the list is not empty.
std::atomic<bool> g_refusals_set{false};
std::mutex g_refusal_mutex;
std::vector<Path> g_refused_dirs;  // guarded by g_refusal_mutex

// Reads errno, so it has to run straight after the failed call: a close or unlink in between may
// change the value.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The test's read hook (testing::ScopedReadHookForTest); the flag spares the normal path the lock.
std::atomic<bool> g_read_hook_set{false};
std::mutex g_read_hook_mutex;
Path g_read_hook_file;                  // guarded by g_read_hook_mutex
std::function<void()> g_read_hook_fn;  // guarded by g_read_hook_mutex

void run_read_hook_for_test(const Path& path) {
  if (!g_read_hook_set.load(std::memory_order_acquire)) [[likely]] {
    return;
  }
  std::function<void()> strike;
  {
    std::lock_guard lock(g_read_hook_mutex);
    if (path != g_read_hook_file || !g_read_hook_fn) {
      return;
    }
    // Taken out under the lock, so the hook fires once, and run after the lock is released: a hook
    // that itself reads a file here would otherwise lock the same mutex twice.
    strike = std::exchange(g_read_hook_fn, {});
  }
  strike();
}

// EACCES when a test refuses writes at `path`, as a read-only folder would; 0 otherwise.
int refused_for_test(const Path& path) {
  if (!g_refusals_set.load(std::memory_order_acquire)) [[likely]] {
    return 0;
  }
  std::lock_guard lock(g_refusal_mutex);
  for (const Path& dir : g_refused_dirs) {
    // The comparison is on the text of the paths and includes the folder itself: refusing /a
    // refuses /a and /a/b, but not /ab.
    if (is_path_within(dir, path)) {
      return EACCES;
    }
  }
  return 0;
}
// For a rename, where both ends are written to; a refusal of the first path is returned without
// looking at the second.
int refused_for_test(const Path& a, const Path& b) {
  const int refused = refused_for_test(a);
  return refused != 0 ? refused : refused_for_test(b);
}

}  // namespace

// Gives 0 when the path may be written and an errno value otherwise. A missing path therefore
// reports ENOENT, not a permission error. access() judges by the real user id, not the effective
// one.
int write_refusal(const Path& path) {
  if (const int refused = refused_for_test(path)) {
    return refused;
  }
  return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// The override is read under its mutex and wins over the system clock. A clock set before the
// epoch yields 0 instead of a huge unsigned number.
std::uint64_t temp_name_nanos() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock_override) {
      return *g_clock_override;
    }
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// "<name>.tmp.<pid>.<nanos>.<counter>" in `dir`, with the next counter value.
Path temp_name_in(const Path& dir, const Path& name, std::uint64_t nanos) {
  // fetch_add hands back the value before the increment, so peek_temp_counter shows the number the
  // next name will carry. With name a.json, pid 42, nanos 7 and counter 3 the result is
  // a.json.tmp.42.7.3.
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_seq_cst);
  return dir / fmt::format("{}.tmp.{}.{}.{}", name.native(), static_cast<std::uint32_t>(::getpid()),
                           nanos, counter);
}

// Whether the process may still be writing: this process, or any process that exists (one we
// may not signal exists too).
bool process_alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `s` is 1 to `max_digits` decimal digits.
bool all_digits(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Collects what it deleted in `removed`, across all levels of the recursion. A folder that can't
// be opened or read further ends its own level quietly; the sweep of the folders above goes on.
void sweep_into(const Path& dir, const SweepOptions& options, int depth,
                std::vector<Path>& removed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The link itself is examined, not what it points to: a link to a folder is not entered, and a
    // link to a file is not deleted.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) {
      continue;
    }
    const Path& path = it->path();
    if (std::filesystem::is_directory(status)) {
      // The starting folder has depth 0, so options.depth 0 sweeps that folder alone and 1 adds
      // its direct subfolders.
      if (depth < options.depth) {
        sweep_into(path, options, depth + 1, removed);
      }
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) {
      continue;
    }
    const auto parsed = parse_temp_name(path.filename().native());
    // The parse result is tested first because the later conditions read it. A pid that now
    // belongs to another process counts as alive, so the file stays for a later sweep; the doubt
    // falls on the side of keeping.
    if (!parsed || (!options.target_name.empty() && parsed->target_name != options.target_name) ||
        process_alive(parsed->pid) ||
        std::ranges::find(options.keep_names, path.filename().native()) !=
            options.keep_names.end()) {
      continue;
    }
    // A file is listed only when this call deleted it, so one that another sweeper removed first
    // is not reported.
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
  }
}

// Drops trailing separators and trailing "." components, the way a path's final name is read.
Path strip_trailing(const Path& p) {
  // The two steps repeat because each can uncover work for the other: "/a/b/./" loses its slash,
  // then "/.", and ends as "/a/b". The size checks keep a lone "/" from becoming empty.
  std::string s = p.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    }
    if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  return Path(s);
}

// False for an empty path and for a bare root. A plain name such as "a" counts as having a parent
// even though parent_path() is empty for it; the folder is then the current one.
bool has_parent(const Path& p) {
  return !p.empty() && !(p.has_root_path() && p.relative_path().empty());
}

bool has_dotdot(const Path& p) {
  for (const auto& c : p) {
    if (c == "..") {
      return true;
    }
  }
  return false;
}

// Creates `dir` and its missing ancestors; the folders made here get `mode` exactly when
// `force_mode` is set (otherwise the umask applies).
Status create_dirs(const Path& dir, mode_t mode, bool force_mode) {
  // The parent of a bare file name is empty and means the current folder, so there is nothing to
  // make.
  if (dir.empty()) {
    return {};
  }
  std::vector<Path> missing;
  Path cur = dir;
  for (;;) {
    struct stat st {};
    // Climbs until something exists, noting the missing folders deepest first. For "a/b" with
    // neither present the list is "a/b", "a", and the empty parent ends the climb.
    if (::stat(cur.c_str(), &st) == 0) {
      // An existing ancestor that is not a folder stops the call before anything is created; the
      // error names the folder that was asked for.
      if (!S_ISDIR(st.st_mode)) {
        return fail(AppError::io(dir.string(), std::make_error_code(std::errc::not_a_directory)));
      }
      break;
    }
    missing.push_back(cur);
    Path parent = cur.parent_path();
    if (parent.empty() || parent == cur) {
      break;
    }
    cur = parent;
  }
  // Walked backwards, because a parent has to exist before mkdir can make its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int refused = refused_for_test(*it)) {
      return fail(AppError::io(dir.string(), std::error_code(refused, std::generic_category())));
    }
    if (::mkdir(it->c_str(), mode) != 0) {
      // Somebody else made the folder after the stat above. That is as good as making it here, but
      // its mode is left alone, since the chmod below is for folders this call created.
      if (errno == EEXIST) {
        continue;
      }
      return fail(AppError::io(dir.string(), last_error()));
    }
    // mkdir filters the mode through the umask and chmod does not, so this second step is what
    // makes the mode exact.
    if (force_mode) {
      ::chmod(it->c_str(), mode);
    }
  }
  return {};
}

// Syncing a folder puts the rename or removal of a name in it on disk, which syncing the file
// alone does not promise. It is best effort: a failure is not reported, as the change itself has
// already happened.
void fsync_dir(const Path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno is still that of the failed write, which the caller reads next.
bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

Result<std::string> read_whole_file(const Path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return std::move(*bytes);
}

// Components of a path with "." dropped (except a leading one) and empty trailing pieces skipped.
std::vector<std::string> plain_components(const Path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    // Leaves "a", "b" from "a/./b/", and ".", "a" from "./a".
    if (s.empty() || (s == "." && !out.empty())) {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Room for the text to grow by a quarter plus 64 KiB without a new allocation: a file of 400 KiB
// gets 400 + 100 + 64 = 564 KiB.
std::size_t rewrite_room(std::size_t size) { return size + size / 4 + 64 * 1024; }

std::expected<std::string, std::error_code> read_file_bytes(const Path& path,
                                                            std::size_t max_bytes,
                                                            bool room_to_rewrite) {
  // Runs before the open, so whatever the hook does to the file is what this read then meets.
  run_read_hook_for_test(path);
  std::uint64_t size = 0;
  auto opened = open_regular_file_or_refuse(path, &size);
  if (!opened) {
    // A folder where a file is expected (a tool's settings file made a folder) is refused in
    // the words of the other kinds, not as the system's bare error.
    if (opened.error() == std::errc::is_a_directory) {
      return std::unexpected(not_regular_error(S_IFDIR));
    }
    return std::unexpected(opened.error());
  }
  // Refuses by the reported size before any buffer is allocated. The loop below checks again,
  // because a file can grow meanwhile, and some regular files, such as those under /proc, report
  // size 0.
  if (size > max_bytes) {
    return std::unexpected(too_large_error(size, max_bytes));
  }
  std::string out;
  // Reserved before the resize below, so that one allocation serves both the read and the later
  // growth.
  if (room_to_rewrite) {
    out.reserve(rewrite_room(static_cast<std::size_t>(size)));
  }
  // Sized for the file as it stands and one byte more, where the read that finds the end lands:
  // a buffer filled to the last byte would grow to twice the file's size (and be copied) only
  // to learn that nothing follows. A file that grows meanwhile still shows it, by blocks.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) {
        return std::unexpected(too_large_error(got, max_bytes));
      }
      // Growth stops one byte past the limit. With max_bytes 100 and 100 bytes read, room is 0 and
      // the buffer gains one byte: a 101st byte arriving there proves the file too large, while a
      // read of 0 proves it fits exactly. Taking the room first also keeps the sum from
      // overflowing when max_bytes is the largest size_t.
      const std::size_t room = max_bytes - got;  // got <= max_bytes here
      out.resize(got + (room >= 65536 ? 65536 : room + 1));
    }
    auto n = opened->read(out.data() + got, out.size() - got);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  if (got > max_bytes) {
    return std::unexpected(too_large_error(got, max_bytes));
  }
  // Cuts off the spare byte and any unused block, so the string holds exactly what was read.
  out.resize(got);
  return out;
}

// Three outcomes: the text, an empty optional for a file above max_bytes, and an error for the
// rest. A caller has to check the inner optional too, since "too large" arrives as a success.
Result<std::optional<std::string>> read_file_limited(const Path& path, std::size_t max_bytes) {
  auto bytes = read_file_bytes(path, max_bytes);
  if (bytes) {
    return std::optional<std::string>(std::move(*bytes));
  }
  // Matches although the error has its own category, because ReadRefusalCategory maps its
  // too-large values to this condition.
  if (bytes.error() == std::errc::file_too_large) {
    return std::optional<std::string>();
  }
  return fail(AppError::io(path.string(), bytes.error()));
}

// ---- home and paths -------------------------------------------------------------------------

std::optional<Path> test_home_override() {
  const char* raw = std::getenv("TALLOWBY_TEST_HOME");
  if (raw == nullptr) {
    return std::nullopt;
  }
  std::string_view trimmed = trim_ascii(raw);
  // A variable that is set but blank counts as not set.
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return Path(std::string(trimmed));
}

Path get_home_dir() { return core::get_home_dir(); }

// Expands "~" alone and "~" followed by a slash or backslash. "~name" comes back unchanged, and so
// do backslashes in text without the tilde prefix.
Path expand_tilde_path(std::string_view text) {
  if (text == "~") {
    return get_home_dir();
  }
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    Path out = get_home_dir();
    std::string_view rest = text.substr(2);
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find_first_of("/\\", start);
      if (end == std::string_view::npos) {
        end = rest.size();
      }
      // Empty pieces are skipped and each piece is added without its separator, because appending
      // an absolute path would replace the home folder: "~//etc" becomes etc under home, not /etc.
      if (end > start) {
        out /= std::string(rest.substr(start, end - start));
      }
      start = end + 1;
    }
    return out;
  }
  return Path(std::string(text));
}

// Follows links at the final name, one hop at a time, so that a write reaches the file behind the
// link and leaves the link in place. Gives back the original path, with a warning, once
// kMaxSymlinkHops hops are used up, which is how a link cycle ends.
Path resolve_symlink_target(const Path& path) {
  Path current = path;
  int followed = 0;
  while (followed < kMaxSymlinkHops) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(current, ec);
    // A name that doesn't exist stops the walk as well, so a dangling link resolves to the missing
    // file it names, and a write can create that file.
    if (ec || !std::filesystem::is_symlink(st)) {
      return current;
    }
    Path target = std::filesystem::read_symlink(current, ec);
    if (ec) {
      return current;
    }
    ++followed;
    // An absolute target stands on its own; a relative one is read from the folder that holds the
    // link, as below.
    if (target.is_absolute() || !has_parent(current)) {
      current = target;
      continue;
    }
    Path dir = current.parent_path();
    if (!has_dotdot(target)) {
      current = dir / target;
      continue;
    }
    // The system applies ".." to the real folder, not to the text of the path. If /link leads to
    // /data/x and /link/f points to "../g", the file meant is /data/g; shortening the text would
    // give /g.
    Path canonical_dir = std::filesystem::canonical(dir, ec);
    if (ec) {
      current = dir / target;
      continue;
    }
    Path built = canonical_dir;
    for (const auto& comp : target) {
      if (comp.empty() || comp == ".") {
        continue;
      }
      if (comp == "..") {
        std::error_code cec;
        // Resolved again at each "..", because the component appended just before may itself be a
        // link to somewhere else. If that fails, the last part is dropped from the text as it
        // stands.
        Path canon = std::filesystem::canonical(built, cec);
        if (!cec) {
          built = canon;
        }
        built = built.parent_path();
        continue;
      }
      built /= comp;
    }
    current = built;
  }
  TLOG_WARN(kLogTarget, "软链接层数过多，按原路径写入: {}", path.string());
  return path;
}

// ---- atomic writes --------------------------------------------------------------------------

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      target_path_(std::move(other.target_path_)),
      keep_hard_links_(other.keep_hard_links_) {
  // The destructor deletes whatever temp_path_ names, and a moved-from path is not guaranteed to
  // be empty. Without this the source could delete the file the new object now owns.
  other.release();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file staged by this object so far was never committed and would lose its owner, so it is
    // deleted before the new path moves in.
    if (!temp_path_.empty()) {
      ::unlink(temp_path_.c_str());
    }
    temp_path_ = std::move(other.temp_path_);
    target_path_ = std::move(other.target_path_);
    keep_hard_links_ = other.keep_hard_links_;
    other.release();
  }
  return *this;
}

// An object with a non-empty temp_path_ owns that file. Any early return between staging and
// commit thus cleans up by itself.
StagedFile::~StagedFile() {
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
  }
}

namespace {

// Neither a regular file nor a folder: a FIFO, a device or a socket.
bool is_special_file(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// No write bit at all (which root would otherwise ignore), or one this process may not use.
bool is_read_only_file(const Path& target, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return false;
  }
  if ((st.st_mode & 0222) == 0) {
    return true;
  }
  // Failures other than EACCES are not called read-only here; the write that follows reports them
  // with their own error.
  return ::access(target.c_str(), W_OK) != 0 && errno == EACCES;
}

// The refusal of a write over a read-only file: names the file, in both languages.
AppError read_only_file_error(const Path& path) {
  return AppError::localized("file_read_only",
                             fmt::format("{} 是只读文件，未作任何改动", path.string()),
                             fmt::format("{} is read-only; nothing was changed", path.string()));
}

}  // namespace

// First half of a write: the new text ends up in a temporary file and the target is untouched
// until the result is committed. Folders made on the way stay even if a later step fails.
Result<StagedFile> atomic_write_file(const Path& path, std::string_view bytes,
                                     const WriteOptions& options) {
  // Links are resolved before the folder is chosen, so the temporary file sits beside the real
  // file. A rename works within one file system only, and renaming over the link would replace the
  // link.
  const Path target = strip_trailing(resolve_symlink_target(path));
  if (!has_parent(target)) {
    return fail(AppError::config("无效的路径"));
  }
  const Path dir = target.parent_path();
  // A secret outranks the caller's new_dir_mode. Only folders created by this call get the mode;
  // existing ones keep theirs.
  const std::optional<mode_t> dir_mode =
      options.secret ? std::optional<mode_t>(0700) : options.new_dir_mode;
  TRY_VOID(create_dirs(dir, dir_mode.value_or(0777), dir_mode.has_value()));
  const Path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(AppError::config("无效的文件名"));
  }

  // The mode the new file ends with; nullopt lets the umask decide.
  std::optional<mode_t> mode = options.file_mode;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // The rename below would put a plain file in place of a FIFO, device or socket (run as root,
  // in place of /dev/zero itself when the name links there): such a target is refused by name.
  if (exists && is_special_file(existing)) {
    return fail(AppError::io(path.string(), not_regular_error(existing.st_mode)));
  }
  // The rename below would replace a file whatever its mode: one its owner made read-only is
  // refused here, before anything is written.
  if (exists && is_read_only_file(target, existing)) {
    return fail(read_only_file_error(target));
  }
  const mode_t existing_mode = exists ? (existing.st_mode & 07777) : 0;
  // A file others can read that this write puts a key or token into is narrowed to 0600, once
  // and with a log line; a file that holds no secret keeps the mode its owner gave it.
  const bool private_when_new = options.new_file_mode && (*options.new_file_mode & 077) == 0;
  // An existing 0644 file with new_file_mode 0600 and no file_mode is narrowed when the bytes
  // assign a secret, and keeps 0644 when they don't. With options.secret set the text is not
  // inspected.
  const bool narrow =
      exists && (existing_mode & 077) != 0 &&
      (options.secret || (!options.file_mode && private_when_new && text_assigns_secret(bytes)));
  // The order of choice: an explicit file_mode, then 0600 for a secret or a narrowed file, then
  // the existing file's mode, then new_file_mode, and last the umask.
  if (!mode && (options.secret || narrow)) {
    mode = 0600;
  }
  if (!mode) {
    mode = exists ? std::optional<mode_t>(existing_mode) : options.new_file_mode;
  }
  if (exists && (existing_mode & 077) != 0 && mode && (*mode & 077) == 0) {
    TLOG_WARN(kLogTarget, "{} 可被其他用户读取，写入密钥后已将权限收紧为 0600（原为 {:04o}）",
              target.string(), existing_mode);
  }

  const std::uint64_t nanos = temp_name_nanos();
  // A name given by the caller is tried once, as trying again would meet the same file. Generated
  // names take a new counter value on each attempt while the nanos stay the same.
  const int tries = options.temp_path ? 1 : kMaxTempNames;
  int fd = -1;
  Path temp;
  std::error_code exists_error;
  for (int attempt = 0; attempt < tries; ++attempt) {
    temp = options.temp_path ? *options.temp_path : temp_name_in(dir, name, nanos);
    if (int refused = refused_for_test(temp)) {
      return fail(AppError::io(temp.string(), std::error_code(refused, std::generic_category())));
    }
    // O_EXCL makes the call fail if anything, even a link, already has the name. When a mode is
    // known the file starts as 0600 and gets that mode after the text is in, so others can't read
    // it half-written. With no mode, 0666 less the umask is final.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd >= 0) {
      break;
    }
    // Only a taken name is worth another attempt; a missing folder or a full disk would fail the
    // same way again.
    if (errno != EEXIST) {
      return fail(AppError::io(temp.string(), last_error()));
    }
    exists_error = last_error();
  }
  if (fd < 0) {
    return fail(AppError::io(temp.string(), exists_error));
  }

  bool ok = write_all(fd, bytes);
  // fchmod ignores the umask, so the file ends with exactly the chosen mode.
  if (ok && mode) {
    ok = ::fchmod(fd, *mode) == 0;
  }
  // Synced before the rename, so that after a crash the target's name does not lead to text that
  // never reached the disk.
  if (ok && options.flush_to_disk) {
    ok = ::fsync(fd) == 0;
  }
  if (!ok) {
    // Saved first, because the close and unlink that follow may change errno.
    auto ec = last_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(AppError::io(temp.string(), ec));
  }
  // Some file systems report a failed write only at close, so the text counts as stored only once
  // this succeeds.
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(temp.c_str());
    return fail(AppError::io(temp.string(), ec));
  }
  return StagedFile(temp, target, options.keep_hard_links);
}

namespace {

// The innermost notice scope of this thread, or null when none is open; a notice is then logged
// and nothing more.
thread_local ScopedWriteNotices* t_notices = nullptr;

// Writes all of `bytes` into the open file from its start, cuts it to their length and syncs.
std::error_code overwrite_fd(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // Explicit offsets leave the descriptor's position out of it, so the same descriptor can take
    // the new text and, if that fails, the old text again from byte 0.
    const ssize_t n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    off += static_cast<std::size_t>(n);
  }
  // Cut after writing: 10 bytes over an old text of 30 would otherwise leave 20 old bytes at the
  // end.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0) {
    return last_error();
  }
  return {};
}

// The new text of `temp` written into the hard-linked `target` itself, so that every name of the
// file shows it. The old text goes to "<target>.hardlink-backup" first and is synced: a crash in
// the middle leaves the old text there and the new one in `temp`. None when the write could not
// start (the caller renames instead); the write's error when it failed midway (the old text is
// put back, or the backup's name is in the error when that fails too).
std::optional<Status> replace_hard_linked(const Path& temp, const Path& target,
                                          const struct stat& st) {
  // Used as long as the target is untouched. It records that the other names will keep the old
  // text and returns nullopt, on which replace_file goes on to its rename.
  auto split = [&](std::string reason) {
    add_write_notice(fmt::format(
        "hard_link_split:{} has {} names (hard links) and could not be written in place ({}); "
        "only this name has the new text, the others keep the old one",
        target.string(), st.st_nlink, reason));
    return std::optional<Status>();
  };
  // The new text is known here only through the staged file, so it is read back whole; together
  // with the old text below, both versions are in memory at once.
  auto fresh = read_file_bytes(temp, std::numeric_limits<std::size_t>::max());
  if (!fresh) {
    return split(AppError::io(temp.string(), fresh.error()).display());
  }
  // Opened without O_TRUNC, because the old text must still be there to be read and backed up.
  // O_NONBLOCK keeps the open from waiting should the name have become a FIFO.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return split(AppError::io(target.string(), last_error()).display());
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  auto old = read_file_bytes(target, std::numeric_limits<std::size_t>::max());
  if (!old) {
    return split(AppError::io(target.string(), old.error()).display());
  }
  Path backup = target;
  backup += ".hardlink-backup";
  WriteOptions backup_options;
  // Masks out group and other bits while keeping the owner's: 0644 gives 0600 and 0755 gives 0700.
  backup_options.file_mode = st.st_mode & 0700;  // owner only: it may hold a key
  // No overwriting without a backup: when it can't be saved, the target has not been changed and
  // the rename is still open as a way out.
  if (Status saved = write_file_atomic(backup, *old, backup_options); !saved) {
    return split(saved.error().display());
  }
  // From here on the target may be altered, so each return below carries a Status and never the
  // nullopt that would send the caller on to a rename.
  std::error_code written = overwrite_fd(fd, *fresh);
  // The mode the staged file was given (narrowed for a secret, say) is the file's now.
  if (struct stat staged {}; !written && ::stat(temp.c_str(), &staged) == 0 &&
                             (staged.st_mode & 07777) != (st.st_mode & 07777) &&
                             ::fchmod(fd, staged.st_mode & 07777) != 0) {
    written = last_error();
  }
  // The new text is synced by now, so the two copies kept against a crash can go.
  if (!written) {
    ::unlink(temp.c_str());
    ::unlink(backup.c_str());
    fsync_dir(target.parent_path());
    return Status{};
  }
  // An empty error code means the old text is back in place, so the backup is no longer needed.
  // The error reported is that of the failed write, not of this repair.
  if (!overwrite_fd(fd, *old)) {
    ::unlink(backup.c_str());
    return Status(fail(AppError::io_context(
        fmt::format("原子替换失败: {} -> {}", temp.string(), target.string()), written)));
  }
  return Status(fail(AppError::io_context(
      fmt::format("原地写入 {} 失败，原内容保存在 {}", target.string(), backup.string()),
      written)));
}

}  // namespace

// Scopes form a stack on each thread: the newest receives the notices and its destructor
// reinstates the one before. They must therefore end in reverse order, on the thread that opened
// them.
ScopedWriteNotices::ScopedWriteNotices() : outer_(std::exchange(t_notices, this)) {}
ScopedWriteNotices::~ScopedWriteNotices() { t_notices = outer_; }

void add_write_notice(std::string notice) {
  // Logged first, because the string is moved away below.
  TLOG_WARN(kLogTarget, "{}", notice);
  if (t_notices != nullptr) {
    t_notices->notices_.push_back(std::move(notice));
  }
}

namespace {

// Second half of a write, shared by commit_temp_file and replace_file_with_retry. On failure the
// temporary file is left to the caller, who still owns it.
Status replace_file(const Path& temp, const Path& target, bool keep_hard_links) {
  // Resolved here too: replace_file_with_retry passes its target as given, and a link may have
  // appeared since a file was staged.
  const Path resolved = resolve_symlink_target(target);
  std::error_code ec;
  if (int refused = refused_for_test(temp, resolved)) {
    return fail(AppError::io_context(
        fmt::format("原子替换失败: {} -> {}", temp.string(), resolved.string()),
        std::error_code(refused, std::generic_category())));
  }
  // Looked at again at commit time, because the target may have changed since staging. A target
  // that doesn't exist skips both checks and is simply created by the rename.
  if (struct stat st {}; ::stat(resolved.c_str(), &st) == 0) {
    if (is_special_file(st)) {
      return fail(AppError::io(target.string(), not_regular_error(st.st_mode)));
    }
    // A rename would give the new text to this name alone and leave the file's other names on the
    // old one. An empty result means the in-place way never began, and control falls through to
    // the rename.
    if (keep_hard_links && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      if (auto done = replace_hard_linked(temp, resolved, st)) {
        return std::move(*done);
      }
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::rename(temp.c_str(), resolved.c_str()) == 0) {
      fsync_dir(resolved.parent_path());
      return {};
    }
    ec = last_error();
    // EACCES and EEXIST are tried again, at once and up to three times in all; any other error
    // ends the loop on the spot.
    if (errno != EACCES && errno != EEXIST) {
      break;
    }
  }
  return fail(AppError::io_context(
      fmt::format("原子替换失败: {} -> {}", temp.string(), resolved.string()), ec));
}

}  // namespace

Status replace_file_with_retry(const Path& temp, const Path& target) {
  return replace_file(temp, target, true);
}

Status commit_temp_file(StagedFile staged) {
  Status replaced = replace_file(staged.temp_path_, staged.target_path_, staged.keep_hard_links_);
  if (replaced) {
    staged.release();  // the temporary file is the target now
  }
  return replaced;  // on failure the destructor deletes the temporary file
}

// Taking the argument by value is the whole work: its destructor deletes the file when the call
// ends.
void discard_temp_file(StagedFile staged) { (void)staged; }

// Copies the path out before giving up the claim. Deleting the file is from then on the caller's
// business.
Path keep_temp_file(StagedFile staged) {
  Path temp = staged.temp_path_;
  staged.release();
  return temp;
}

// If staging fails, TRY returns its error and the target has not been touched.
Status write_file_atomic(const Path& path, std::string_view bytes, const WriteOptions& options) {
  auto staged = TRY(atomic_write_file(path, bytes, options));
  return commit_temp_file(std::move(staged));
}

// ---- temporary files left by a killed writer ------------------------------------------------

Path next_temp_path(const Path& path) {
  const Path target = strip_trailing(resolve_symlink_target(path));
  return temp_name_in(target.parent_path(), target.filename(), temp_name_nanos());
}

std::optional<TempName> parse_temp_name(std::string_view file_name) {
  // From the right: counter, nanos, pid, then ".tmp" after a non-empty name.
  std::string_view rest = file_name;
  // Filled from the right because the target's own name may contain dots: a.json.tmp.42.7.3 gives
  // "3", "7" and "42", leaving a.json.tmp, whose name part is a.json.
  std::string_view fields[3];
  for (auto& field : fields) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    field = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  constexpr std::string_view kTmp = ".tmp";
  // The digit limits fit what temp_name_in prints: 20 digits hold the largest 64-bit number and 10
  // the largest 32-bit pid. A bare ".tmp.1.2.3" is refused, as no target name would remain.
  if (!all_digits(fields[0], 20) || !all_digits(fields[1], 20) || !all_digits(fields[2], 10) ||
      !rest.ends_with(kTmp) || rest.size() == kTmp.size()) {
    return std::nullopt;
  }
  std::uint64_t pid = 0;
  std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), pid);
  // kill() reads pid 0 as the caller's own process group and negative numbers as other groups. A
  // value too large for pid_t could turn negative in the cast, so both are refused before
  // process_alive sees them.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return TempName{std::string(rest.substr(0, rest.size() - kTmp.size())), static_cast<pid_t>(pid)};
}

std::vector<Path> sweep_dead_temp_files(const Path& dir, const SweepOptions& options) {
  std::vector<Path> removed;
  sweep_into(dir, options, 0, removed);
  return removed;
}

// ---- small shared operations ----------------------------------------------------------------

Status create_dir_all_checked(const Path& path, std::optional<mode_t> mode) {
  // An explicit mode goes through create_dirs, which applies it exactly to the folders it makes;
  // without one the umask decides.
  if (mode) {
    return create_dirs(path, *mode, true);
  }
  // A refusal of 0 yields an empty error code, so the real call runs only when no test refuses the
  // path, and one check below serves both cases.
  std::error_code ec(refused_for_test(path), std::generic_category());
  if (!ec) {
    std::filesystem::create_directories(path, ec);
  }
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  return {};
}

namespace {
// `remove(path, ec)` unless writes there are refused; a missing path counts as removed.
template <class Remove>
Status remove_if_exists(const Path& path, Remove remove) {
  std::error_code ec(refused_for_test(path), std::generic_category());
  if (!ec) {
    remove(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(path.string(), ec));
  }
  return {};
}
}  // namespace

Status remove_file_if_exists(const Path& path) {
  return remove_if_exists(path, [](const Path& p, std::error_code& ec) {
    std::filesystem::remove(p, ec);
  });
}

Status remove_dir_all_if_exists(const Path& path) {
  return remove_if_exists(path, [](const Path& p, std::error_code& ec) {
    std::filesystem::remove_all(p, ec);
  });
}

// The bytes go out in a single write(). With O_APPEND each write lands at the current end, so
// records from several writers stay whole; a second write to finish a short one could land after
// someone else's record.
std::error_code append_file_once(const Path& path, std::string_view bytes, mode_t mode, bool sync) {
  if (int refused = refused_for_test(path)) {
    return {refused, std::generic_category()};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec;
  // An owner-only mode marks a file that holds secrets: one that already exists wider is
  // narrowed before anything more is put into it.
  struct stat existing {};
  // With mode 0600 an existing 0644 file is narrowed first, and if that fails nothing is appended.
  // Both calls use the descriptor, so the file checked is the one written.
  if ((mode & 077) == 0 && ::fstat(fd, &existing) == 0 && (existing.st_mode & 077) != 0) {
    const mode_t was = existing.st_mode & 07777;
    if (::fchmod(fd, mode & 07777) != 0) {
      ec = last_error();
    } else {
      TLOG_WARN(kLogTarget, "{} 可被其他用户读取，追加前已将权限收紧为 {:04o}（原为 {:04o}）",
                path.string(), mode & 07777, was);
    }
  }
  if (!ec) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      ec = last_error();
    } else if (static_cast<std::size_t>(written) != bytes.size()) {
      // A short write is an error and is not continued, for the reason above; the part that was
      // written stays in the file.
      ec = std::make_error_code(std::errc::io_error);
    } else if (sync && ::fdatasync(fd) != 0) {
      ec = last_error();
    }
  }
  // An earlier error is kept in preference to the one from close.
  if (::close(fd) != 0 && !ec) {
    ec = last_error();
  }
  return ec;
}

// A bare rename: links at either name are not followed, the folder is not synced and nothing is
// retried, unlike replace_file.
std::error_code rename_path(const Path& from, const Path& to) {
  if (int refused = refused_for_test(from, to)) {
    return {refused, std::generic_category()};
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  return {};
}

Status copy_file_checked(const Path& from, const Path& to) {
  // Only the destination is checked against test refusals, since the source is merely read.
  std::error_code ec(refused_for_test(to), std::generic_category());
  if (!ec) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    return fail(AppError::io_context(
        fmt::format("复制文件失败 ({} -> {})", from.string(), to.string()), ec));
  }
  return {};
}

Result<json::Value> read_json_file(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(AppError::config(fmt::format("文件不存在: {}", path.string())));
  }
  std::string text = TRY(read_whole_file(path));
  // Checked before parsing, so that broken encoding is reported as a read error of the file and
  // not as a JSON syntax error.
  if (!core::is_valid_utf8(text)) {
    AppError e =
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence));
    e.source = "stream did not contain valid UTF-8";
    return fail(std::move(e));
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return fail(AppError::json(path.string(), parsed.error().display()));
  }
  return std::move(*parsed);
}

json::Value sort_json_keys(const json::Value& value) { return json::sort_keys(value); }

Status write_json_file(const Path& path, const json::Value& value, const WriteOptions& options) {
  if (Path parent = path.parent_path(); !parent.empty()) {
    TRY_VOID(create_dir_all_checked(parent));
  }
  std::string text;
  try {
    // Keys are sorted before the text is made. Serialising may throw; the exception becomes a
    // Status here, before any temporary file exists.
    text = json::dump_pretty(sort_json_keys(value));
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  return write_file_atomic(path, text, options);
}

// Works on the text alone, without asking the file system, so links are not resolved and the path
// need not exist. "/a/./b/../c/" becomes "/a/c".
std::string path_compare_key(const Path& path) {
  std::vector<std::string> parts;
  bool rooted = false;
  for (const auto& comp : path) {
    const std::string& s = comp.native();
    if (s.empty() || s == ".") {
      continue;
    }
    if (s == "/" && parts.empty() && !rooted) {
      rooted = true;
      continue;
    }
    if (s == "..") {
      // ".." cancels the part before it unless that is itself an unresolved "..". In "a/../../b"
      // the first one removes "a", the second has nothing left to remove and is kept, giving
      // "../b"; for a rooted path it would be dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) {
        continue;  // nothing above the root
      }
    }
    parts.push_back(s);
  }
  std::string key = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      key += '/';
    }
    key += parts[i];
  }
  while (key.size() > 1 && key.back() == '/') {
    key.pop_back();
  }
  return key;
}

bool is_path_within(const Path& base, const Path& candidate) {
  const std::string b = path_compare_key(base);
  const std::string c = path_compare_key(candidate);
  if (b == c) {
    return true;
  }
  // The character after the base must be a slash, so /a/b lies within /a while /ab, which also
  // starts with /a, does not.
  return c.size() > b.size() + 1 && c.starts_with(b) && c[b.size()] == '/';
}

std::string sha256_hex(std::string_view bytes) { return crypto::hex_lower(crypto::sha256(bytes)); }

// -1 marks an object that owns no descriptor, so the source's destructor closes nothing.
ReadFile::ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten without being closed.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// One read, repeated only when a signal interrupts it. It may return fewer than n bytes before the
// end of the file; 0 for a non-zero n means the end.
std::expected<std::size_t, std::error_code> ReadFile::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
}

// Keeps reading until n bytes are there, so a smaller result means the file ended. pread leaves
// the position used by read() and seek() as it was.
std::expected<std::size_t, std::error_code> ReadFile::read_at(char* buf, std::size_t n,
                                                              std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, std::error_code> ReadFile::seek(std::uint64_t offset) {
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

namespace {

// The error value does double duty: below TooLarge it is the kind of the refused entry, from
// TooLarge upwards it also encodes the file's size. Comparisons with TooLarge therefore use >=,
// not ==.
class ReadRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tallowby.read"; }
  std::string message(int value) const override {
    if (value >= static_cast<int>(ReadRefusal::TooLarge)) {
      return "too large to read";
    }
    return fmt::format("not a regular file ({}); nothing was changed", kind_word(value));
  }
  // Lets callers test against std::errc values without knowing this category: read_file_limited
  // recognises a too-large file this way.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (value == static_cast<int>(ReadRefusal::Directory)) {
      return std::make_error_condition(std::errc::is_a_directory);
    }
    return value >= static_cast<int>(ReadRefusal::TooLarge)
               ? std::make_error_condition(std::errc::file_too_large)
               : std::make_error_condition(std::errc::invalid_argument);
  }
  static std::string_view kind_word(int value) {
    switch (static_cast<ReadRefusal>(value)) {
      case ReadRefusal::Fifo: return "FIFO";
      case ReadRefusal::CharDevice:
      case ReadRefusal::BlockDevice: return "device";
      case ReadRefusal::Socket: return "socket";
      case ReadRefusal::Directory: return "directory";
      case ReadRefusal::TooLarge: break;
    }
    return "not a file";
  }
};

// Sizes of refused files travel in the error's value as KiB above a base: one base for a read
// bounded by kPlainReadLimit (whose message names it), one for the reads with a bound of their
// own.
constexpr int kTooLargeBase = 16;
// Also the dividing line when decoding: read_refusal_text takes a value below it for a plain read
// and one from it upwards for a read with its own bound.
constexpr int kTooLargeOwnBoundBase = 1 << 30;

}  // namespace

const std::error_category& read_refusal_category() {
  // One object for the whole process, as error categories are compared by address.
  static const ReadRefusalCategory category;
  return category;
}

std::error_code not_regular_error(unsigned st_mode) {
  // What none of the tests below matches is called a FIFO, so a caller must already know that the
  // entry is not a regular file.
  ReadRefusal kind = ReadRefusal::Fifo;
  if (S_ISCHR(st_mode)) {
    kind = ReadRefusal::CharDevice;
  } else if (S_ISBLK(st_mode)) {
    kind = ReadRefusal::BlockDevice;
  } else if (S_ISSOCK(st_mode)) {
    kind = ReadRefusal::Socket;
  } else if (S_ISDIR(st_mode)) {
    kind = ReadRefusal::Directory;
  }
  return {static_cast<int>(kind), read_refusal_category()};
}

std::error_code too_large_error(std::uint64_t size, std::size_t bound) {
  const int base = bound == kPlainReadLimit ? kTooLargeBase : kTooLargeOwnBoundBase;
  // Rounded up, so a single byte counts as 1 KiB. A file of 3 MiB refused by a read with its own
  // bound becomes 3072 above the base, which read_refusal_text turns back into 3.0 MiB.
  const std::uint64_t kib = (size + 1023) / 1024;
  // The size is capped at the room above the base before it is added, which keeps the sum within
  // an int.
  const auto room = static_cast<std::uint64_t>(
      (base == kTooLargeBase ? kTooLargeOwnBoundBase : std::numeric_limits<int>::max()) - base);
  return {base + static_cast<int>(std::min(kib, room)), read_refusal_category()};
}

std::optional<std::string> read_refusal_text(std::string_view path, std::error_code ec) {
  // Errors of other categories get no text here, so the caller can tell that it has to word them
  // itself.
  if (ec.category() != read_refusal_category()) {
    return std::nullopt;
  }
  const int value = ec.value();
  if (value < static_cast<int>(ReadRefusal::TooLarge)) {
    return fmt::format("{} is {}", path, ec.message());
  }
  const bool plain = value < kTooLargeOwnBoundBase;
  const double mib =
      static_cast<double>(value - (plain ? kTooLargeBase : kTooLargeOwnBoundBase)) / 1024.0;
  if (!plain) {
    return fmt::format("{} is {:.1f} MiB, too large to read here; nothing was changed", path, mib);
  }
  return fmt::format("{} is {:.1f} MiB, above the {} MiB limit for a file the program reads; "
                     "nothing was changed",
                     path, mib, kPlainReadLimit / (1024 * 1024));
}

std::expected<ReadFile, std::error_code> open_regular_file_or_refuse(const Path& path,
                                                                    std::uint64_t* size) {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type is then checked on the
    // descriptor, so a swap of the name afterwards doesn't matter.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Owns the descriptor from here, so each return below closes it.
  ReadFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // A folder gets the system's own error, not a refusal value. open_regular_file relies on that:
  // it reports a folder as an error, but a FIFO, device or socket as an empty optional.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(not_regular_error(st.st_mode));
  }
  // Non-blocking mode was needed for the open alone; the reader gets an ordinary blocking
  // descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (size != nullptr) {
    *size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  }
  return file;
}

// Three outcomes: an open file, an empty optional for a FIFO, device or socket, and an error for
// the rest, a missing file and a folder included.
std::expected<std::optional<ReadFile>, std::error_code> open_regular_file(const Path& path) {
  auto opened = open_regular_file_or_refuse(path);
  if (opened) {
    return std::optional<ReadFile>(std::move(*opened));
  }
  if (opened.error().category() == read_refusal_category()) {
    return std::optional<ReadFile>();
  }
  return std::unexpected(opened.error());
}

std::error_code open_regular_stream(const Path& path, std::ifstream& in) {
  // Must stay open until the stream has opened the /proc name, which exists only as long as this
  // descriptor does. The stream then has a descriptor of its own.
  auto opened = open_regular_file_or_refuse(path);
  if (!opened) {
    return opened.error();
  }
  // The descriptor's own name reaches the very file checked above, and a regular file opens
  // without waiting.
  in.open(fmt::format("/proc/self/fd/{}", opened->fd()), std::ios::binary);
  if (!in) {
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

Path legacy_config_path(const Path& app_dir) { return app_dir / "config.json"; }

// Accepts a path of the form app_dir/claude-accounts/<32 lowercase hex digits>/config, judged by
// its text alone. Surrounding blanks, "." parts and a trailing slash are forgiven; uppercase
// digits or one more component are not.
bool is_managed_claude_config_dir(const Path& app_dir, std::string_view text) {
  const auto prefix = plain_components(app_dir / "claude-accounts");
  const auto parts = plain_components(Path(std::string(trim_ascii(text))));
  if (parts.size() != prefix.size() + 2) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) {
      return false;
    }
  }
  const std::string& id = parts[prefix.size()];
  if (id.size() != 32) {
    return false;
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return parts.back() == "config";
}

bool is_managed_claude_config_dir_value(const Path& app_dir, const json::Value& value) {
  // The type is tested first, so get<std::string>() runs on strings only.
  return value.is_string() && is_managed_claude_config_dir(app_dir, value.get<std::string>());
}

// Doubt counts as alive, so a lock is not taken from a holder that may still run. Only ESRCH,
// meaning no such process, gives false; EPERM means that one exists.
bool lock_holder_alive(std::uint64_t pid) {
  // Such numbers can't be asked about: kill() would take 0 for the caller's own group, and a
  // larger one would not survive the cast.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return true;
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    return true;
  }
  return errno != ESRCH;
}

// Moves the entry aside first and judges it afterwards. The rename is atomic, so of several
// processes going for the same entry one gets it and the others find the name gone; the judge then
// looks at something no longer reachable under the contested name.
Result<TakeOver> take_over_stale_entry(
    const Path& path, const std::function<bool(const Path& moved)>& is_judged_entry) {
  // With the pid, gives each attempt its own aside name, so two threads don't move entries onto
  // each other.
  static std::atomic<std::uint64_t> counter{0};
  const Path aside(path.string() + fmt::format(".stale.{}.{}",
                                               static_cast<std::uint32_t>(::getpid()),
                                               counter.fetch_add(1)));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) {
      return TakeOver::Gone;
    }
    return fail(AppError::io(path.string(), {errno, std::generic_category()}));
  }
  std::error_code ec;
  if (is_judged_entry(aside)) {
    std::filesystem::remove_all(aside, ec);
    if (ec) {
      return fail(AppError::io(aside.string(), ec));
    }
    return TakeOver::Removed;
  }
  // A fresh entry of another writer: hand it back unless yet another one took the name.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL is what a file system without RENAME_NOREPLACE answers. link() keeps the same promise
    // there, as it too fails when the name is taken; the aside name is dropped once the link
    // stands.
    if (errno == EINVAL && ::link(aside.c_str(), path.c_str()) == 0) {
      ::unlink(aside.c_str());
    } else {
      std::filesystem::remove_all(aside, ec);
    }
  }
  // Tells the caller that the entry was not the one it had judged stale, so the name must not be
  // treated as freed.
  return TakeOver::Replaced;
}

namespace testing {

void set_temp_clock_override(std::optional<std::uint64_t> nanos) {
  std::lock_guard lock(g_clock_mutex);
  g_clock_override = nanos;
}

std::uint64_t peek_temp_counter() { return g_temp_counter.load(); }

// There is room for one hook: a second one replaces the first. The flag is set last, so a reader
// that sees it finds the file and function in place once it has the lock.
ScopedReadHookForTest::ScopedReadHookForTest(Path file, std::function<void()> strike) {
  std::lock_guard lock(g_read_hook_mutex);
  g_read_hook_file = std::move(file);
  g_read_hook_fn = std::move(strike);
  g_read_hook_set.store(true, std::memory_order_release);
}

ScopedReadHookForTest::~ScopedReadHookForTest() {
  std::lock_guard lock(g_read_hook_mutex);
  g_read_hook_set.store(false, std::memory_order_release);
  g_read_hook_fn = {};
  g_read_hook_file.clear();
}

ScopedWriteRefusalForTest::ScopedWriteRefusalForTest(Path dir) : dir_(std::move(dir)) {
  std::lock_guard lock(g_refusal_mutex);
  g_refused_dirs.push_back(dir_);
  g_refusals_set.store(true, std::memory_order_release);
}

ScopedWriteRefusalForTest::~ScopedWriteRefusalForTest() {
  std::lock_guard lock(g_refusal_mutex);
  // Removes a single matching entry, so two nested refusals of the same folder need two
  // destructors before writes there are allowed again.
  auto it = std::find(g_refused_dirs.begin(), g_refused_dirs.end(), dir_);
  if (it != g_refused_dirs.end()) {
    g_refused_dirs.erase(it);
  }
  // Computed from what is left in the list, since other refusals may still be active.
  g_refusals_set.store(!g_refused_dirs.empty(), std::memory_order_release);
}

}  // namespace testing

// The null time argument sets both access and modification time to now. A failure is ignored.
void touch_path(const Path& path) {
  // By path rather than through a descriptor opened for writing: a lock may be a directory.
  (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

}  // namespace tallowby::core::fs
