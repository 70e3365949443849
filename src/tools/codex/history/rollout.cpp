#include "tools/codex/history/rollout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/schema.hpp"

namespace tallowby::tools::codex::history {

namespace fs = std::filesystem;

bool is_jsonl_zst_path(const Path& path) {
  std::string name = path.filename().string();
  return name.size() >= 10 && std::string_view(name).ends_with(".jsonl.zst");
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

std::vector<Path> dedupe_compressed_rollouts(const std::vector<Path>& paths) {
  std::set<Path> plain;
  for (const Path& p : paths) {
    if (!is_jsonl_zst_path(p)) {
      plain.insert(p);
    }
  }
  std::vector<Path> out;
  for (const Path& p : paths) {
    if (!is_jsonl_zst_path(p) || !plain.contains(plain_twin(p))) {
      out.push_back(p);
    }
  }
  return out;
}

namespace {

std::error_code invalid_data() { return std::make_error_code(std::errc::illegal_byte_sequence); }

class PlainReader final : public RolloutReader {
 public:
  explicit PlainReader(std::ifstream in) : in_(std::move(in)) {
    in_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  }
  std::optional<std::string> next_line() override {
    std::string line;
    if (!std::getline(in_, line)) {
      return std::nullopt;
    }
    return line;
  }
  std::error_code error() const override { return {}; }

 private:
  std::vector<char> buffer_ = std::vector<char>(kReaderBufferSize);
  std::ifstream in_;
};

// Streams one zstd frame sequence through a fixed input buffer; decoded bytes are cut at "\n".
class ZstdReader final : public RolloutReader {
 public:
  explicit ZstdReader(std::ifstream in) : in_(std::move(in)), dctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

  std::optional<std::string> next_line() override {
    for (;;) {
      auto nl = pending_.find('\n', scan_from_);
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scan_from_ = 0;
        return line;
      }
      scan_from_ = pending_.size();
      if (!fill()) {
        if (pending_.empty()) {
          return std::nullopt;
        }
        std::string line = std::move(pending_);
        pending_.clear();
        scan_from_ = 0;
        return line;
      }
    }
  }
  std::error_code error() const override { return error_; }

 private:
  // Decodes more bytes into `pending_`; false at the end of the input or on an error.
  bool fill() {
    if (error_) {
      return false;
    }
    for (;;) {
      if (input_.pos == input_.size) {
        in_.read(inbuf_.data(), static_cast<std::streamsize>(inbuf_.size()));
        std::streamsize got = in_.gcount();
        if (got <= 0) {
          if (!frame_done_) {
            error_ = invalid_data();
          }
          return false;
        }
        input_ = {inbuf_.data(), static_cast<size_t>(got), 0};
      }
      ZSTD_outBuffer out{outbuf_.data(), outbuf_.size(), 0};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &input_);
      if (ZSTD_isError(rc)) {
        error_ = invalid_data();
        return false;
      }
      frame_done_ = rc == 0;
      if (out.pos > 0) {
        pending_.append(outbuf_.data(), out.pos);
        return true;
      }
    }
  }

  std::ifstream in_;
  ZSTD_DCtx* dctx_;
  std::vector<char> inbuf_ = std::vector<char>(kReaderBufferSize);
  std::vector<char> outbuf_ = std::vector<char>(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input_{nullptr, 0, 0};
  std::string pending_;
  std::size_t scan_from_ = 0;
  bool frame_done_ = true;
  std::error_code error_;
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
    const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return std::unexpected(ec);
  }
  if (is_jsonl_zst_path(path)) {
    return std::make_unique<ZstdReader>(std::move(in));
  }
  return std::make_unique<PlainReader>(std::move(in));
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
