#include "tools/codex/history/rollout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_set>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/schema.hpp"

namespace tallowby::tools::codex::history {

namespace fs = std::filesystem;

bool is_jsonl_zst_path(const Path& path) {
  // The suffix holds no separator, so it ends the text exactly when it ends the file name.
  return path.native().ends_with(".jsonl.zst");
}

bool is_rollout_file_path(const Path& path) {
  return path.extension() == ".jsonl" || is_jsonl_zst_path(path);
}

bool is_codex_session_log_path(const Path& codex_dir, std::string_view path) {
  // Under <codex_dir>/sessions or archived_sessions a path always holds one of those folder
  // names, which the segment rule accepts anywhere; the directory adds nothing to the answer.
  (void)codex_dir;
  return database::is_codex_rollout_log_path(path);
}

Path plain_twin(const Path& path) {
  if (!is_jsonl_zst_path(path)) {
    return path;
  }
  std::string name = path.filename().string();
  return path.parent_path() / name.substr(0, name.size() - 4);
}

std::vector<Path> dedupe_compressed_rollouts(std::vector<Path> paths) {
  // By the paths' text: a twin is the same folder and name less ".zst", so equal paths are
  // equal texts here. The views stay valid while nothing is moved.
  std::vector<bool> drop(paths.size());
  {
    std::unordered_set<std::string_view> plain;
    plain.reserve(paths.size());
    for (const Path& p : paths) {
      if (!is_jsonl_zst_path(p)) {
        plain.insert(p.native());
      }
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& text = paths[i].native();
      drop[i] = is_jsonl_zst_path(paths[i]) &&
                plain.contains(std::string_view(text).substr(0, text.size() - 4));
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!drop[i]) {
      if (kept != i) {
        paths[kept] = std::move(paths[i]);
      }
      ++kept;
    }
  }
  paths.resize(kept);
  return paths;
}

namespace {

std::error_code invalid_data() { return std::make_error_code(std::errc::illegal_byte_sequence); }

class PlainReader final : public RolloutReader {
 public:
  PlainReader(int fd, std::size_t max_line) : RolloutReader(max_line), fd_(fd) {}
  ~PlainReader() override { ::close(fd_); }

 protected:
  std::expected<std::size_t, std::error_code> read_some(char* out, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, out, n);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
    }
  }

 private:
  int fd_;
};

// Streams one zstd frame sequence through a fixed input buffer.
class ZstdReader final : public RolloutReader {
 public:
  ZstdReader(int fd, std::size_t max_line)
      : RolloutReader(max_line), fd_(fd), dctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override {
    ZSTD_freeDCtx(dctx_);
    ::close(fd_);
  }

 protected:
  std::expected<std::size_t, std::error_code> read_some(char* out, std::size_t n) override {
    if (dctx_ == nullptr) {
      return std::unexpected(invalid_data());
    }
    for (;;) {
      if (input_.pos == input_.size) {
        if (input_eof_) {
          if (!frame_done_) {
            return std::unexpected(invalid_data());
          }
          return 0;
        }
        ssize_t got = 0;
        do {
          got = ::read(fd_, inbuf_.data(), inbuf_.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (got == 0) {
          input_eof_ = true;
          continue;
        }
        input_ = {inbuf_.data(), static_cast<size_t>(got), 0};
      }
      ZSTD_outBuffer o{out, n, 0};
      const size_t rc = ZSTD_decompressStream(dctx_, &o, &input_);
      if (ZSTD_isError(rc)) {
        return std::unexpected(invalid_data());
      }
      frame_done_ = rc == 0;
      if (o.pos > 0) {
        return o.pos;
      }
    }
  }

 private:
  int fd_;
  ZSTD_DCtx* dctx_;
  ReadBuffer inbuf_{kReaderBufferSize};
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool frame_done_ = true;
  bool input_eof_ = false;
};

std::expected<std::string, std::error_code> decompress(std::string_view bytes) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t rc = bytes.empty() ? 1 : 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(invalid_data());
    }
    out.append(buf.data(), o.pos);
  }
  // Flush what the decoder still holds once the input is consumed.
  while (rc != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc) || o.pos == 0) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(invalid_data());
    }
    out.append(buf.data(), o.pos);
  }
  ZSTD_freeDCtx(dctx);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<RolloutReader>, std::error_code> RolloutReader::open(
    const Path& path, std::size_t max_line) {
  auto opened = core::fs::open_regular_file_or_refuse(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const int fd = opened->release();
  if (is_jsonl_zst_path(path)) {
    return std::make_unique<ZstdReader>(fd, max_line);
  }
  return std::make_unique<PlainReader>(fd, max_line);
}

void ReadBuffer::resize(std::size_t n) {
  auto bigger = std::make_unique_for_overwrite<char[]>(n);
  std::memcpy(bigger.get(), data_.get(), std::min(n, size_));
  data_ = std::move(bigger);
  size_ = n;
}

// Reads more bytes behind `end_`, moving the unread part to the front or growing the buffer
// when the current line fills it; false at the end of the data or on an error.
bool RolloutReader::fill() {
  if (eof_ || error_) {
    return false;
  }
  if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    // Never more than the limit needs: a line that fills it is passed over anyway.
    std::size_t grown = buf_.size() * 2;
    if (max_line_ < SIZE_MAX / 2) {
      grown = std::min(grown, std::max(buf_.size() + 1, max_line_ + 1));
    }
    buf_.resize(grown);
  }
  auto got = read_some(buf_.data() + end_, buf_.size() - end_);
  if (!got) {
    error_ = got.error();
    return false;
  }
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

std::optional<RolloutChunk> RolloutReader::next_chunk() {
  std::uint64_t skipped = 0;  // bytes of an oversized line already dropped
  for (;;) {
    const void* nl = scan_ < end_ ? std::memchr(buf_.data() + scan_, '\n', end_ - scan_) : nullptr;
    if (nl != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      const std::size_t len = at - begin_;
      RolloutChunk c;
      c.bytes = skipped + len + 1;
      c.terminated = true;
      c.oversized = skipped > 0 || len > max_line_;
      if (!c.oversized) {
        c.text = std::string_view(buf_.data() + begin_, len);
      }
      begin_ = scan_ = at + 1;
      return c;
    }
    scan_ = end_;
    if (end_ - begin_ > max_line_) {
      // Too long to keep: drop what is held and go on counting to the line's end.
      skipped += end_ - begin_;
      begin_ = scan_ = end_ = 0;
    }
    if (!fill()) {
      if (begin_ == end_ && skipped == 0) {
        return std::nullopt;
      }
      RolloutChunk c;
      c.bytes = skipped + (end_ - begin_);
      c.oversized = skipped > 0;
      if (!c.oversized) {
        c.text = std::string_view(buf_.data() + begin_, end_ - begin_);
      }
      begin_ = scan_ = end_;
      return c;
    }
  }
}

std::optional<std::string> RolloutReader::next_line() {
  auto c = next_chunk();
  if (!c) {
    return std::nullopt;
  }
  return std::string(c->text);
}

std::expected<std::string, std::error_code> read_rollout_text(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path, SIZE_MAX);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  std::string text;
  if (is_jsonl_zst_path(path)) {
    auto plain = decompress(*bytes);
    if (!plain) {
      return std::unexpected(plain.error());
    }
    text = std::move(*plain);
  } else {
    text = std::move(*bytes);
  }
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(invalid_data());
  }
  return text;
}

Status write_rollout_text(const Path& path, std::string_view text) {
  std::error_code ec;
  std::optional<fs::file_time_type> old_time;
  if (fs::exists(path, ec)) {
    auto t = fs::last_write_time(path, ec);
    if (!ec) {
      old_time = t;
    }
  }
  std::string compressed;
  std::string_view bytes = text;
  if (is_jsonl_zst_path(path)) {
    compressed.resize(ZSTD_compressBound(text.size()));
    size_t n =
        ZSTD_compress(compressed.data(), compressed.size(), text.data(), text.size(), kZstdLevel);
    if (ZSTD_isError(n)) {
      return fail(AppError::io(path.string(), std::make_error_code(std::errc::io_error)));
    }
    compressed.resize(n);
    bytes = compressed;
  }
  TRY_VOID(core::fs::write_file_atomic(path, bytes));
  if (old_time) {
    fs::last_write_time(path, *old_time, ec);
    if (ec) {
      TLOG_WARN(kRolloutLogTarget, "Failed to restore mtime of {}: {}", path.string(),
                ec.message());
    }
  }
  return {};
}

void collect_rollout_files(const Path& folder, std::vector<Path>& out, int depth, int max_depth) {
  std::error_code ec;
  if (depth > max_depth || !fs::is_directory(folder, ec)) {
    return;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) {
    TLOG_DEBUG(kHistoryLogTarget, "Failed to read Codex session directory {}: {}", folder.string(),
               ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::error_code e2;
    if (it->is_directory(e2)) {
      collect_rollout_files(it->path(), out, depth + 1, max_depth);
    } else if (!e2 && is_rollout_file_path(it->path())) {
      out.push_back(it->path());
    }
  }
}

std::vector<Path> collect_codex_rollouts(const Path& codex_dir) {
  std::vector<Path> out;
  collect_rollout_files(codex_dir / "sessions", out, 0, kSessionsMaxDepth);
  collect_rollout_files(codex_dir / "archived_sessions", out, 0, kArchivedMaxDepth);
  return out;
}

namespace {

// The access mode of an open descriptor from its fdinfo "flags:" line (octal).
bool fdinfo_writable(const std::string& fdinfo_path) {
  std::ifstream in(fdinfo_path);
  std::string key;
  std::string value;
  while (in >> key >> value) {
    if (key == "flags:") {
      unsigned long flags = std::stoul(value, nullptr, 8);
      return (flags & O_ACCMODE) != O_RDONLY;
    }
  }
  return false;
}

}  // namespace

OpenWriters OpenWriters::scan() {
  OpenWriters w;
  const uid_t me = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return w;
  }
  while (dirent* e = ::readdir(proc)) {
    std::string_view pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) {
      continue;
    }
    std::string base = "/proc/" + std::string(pid);
    struct stat pst {};
    if (::stat(base.c_str(), &pst) != 0 || pst.st_uid != me) {
      continue;
    }
    std::string fd_dir = base + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) {
      continue;
    }
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') {
        continue;
      }
      struct stat st {};
      std::string link = fd_dir + "/" + f->d_name;
      if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      if (fdinfo_writable(base + "/fdinfo/" + f->d_name)) {
        w.ids_.emplace_back(st.st_dev, st.st_ino);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  std::sort(w.ids_.begin(), w.ids_.end());
  return w;
}

bool OpenWriters::contains(const Path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return std::binary_search(ids_.begin(), ids_.end(),
                            std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino));
}

bool BusyRollouts::busy(const Path& path, fs::file_time_type mtime) {
  if (fs::file_time_type::clock::now() - mtime < kRolloutQuietPeriod) {
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!writers_ || now - scanned_at_ > std::chrono::seconds(1)) {
    writers_ = OpenWriters::scan();
    scanned_at_ = now;
  }
  return writers_->contains(path);
}

}  // namespace tallowby::tools::codex::history
