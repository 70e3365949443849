/*
 * Unpacks a zip archive into a folder while charging what it writes to one running budget. The
 * extraction first checks the entry count, then walks the entries in order, filters their names,
 * writes folders and files at once and only collects the links. The links are turned into copies
 * after the loop, when the files they may point to exist, and those copies are charged to the same
 * budget. A failure part-way leaves the files written so far in the destination, so the caller has
 * to remove them; the download path does this by extracting into a temporary folder.
 */
#include "services/skills/archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/store.hpp"
#include "services/skills/tree.hpp"
#include "core/fs.hpp"

namespace tallowby::services::skills {

namespace {

constexpr std::size_t kChunk = 16384;
// Link materialisation logs with the backups.
constexpr std::string_view kLinkLogTarget = "tallowby_lib::services::skill::backup";

zip_t* za(void* h) { return static_cast<zip_t*>(h); }

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool has_parent_component(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") {
      return true;
    }
  }
  return false;
}

// Counts the missing levels by walking up from `dir` to the first one that exists, and charges
// them before making any. With only `dest` present, "dest/a/b" costs 2 × 4096 = 8192 under the
// default limits; an existing folder costs nothing.
Status create_dirs_charged(ExtractionBudget& budget, const fs::path& dir) {
  std::uint64_t missing = 0;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    ++missing;
    // A file system root is its own parent, so without this stop the walk would not end if even
    // the root could not be found.
    if (p == p.parent_path()) {
      break;
    }
  }
  if (missing > 0) {
    TRY_VOID(charge_extraction_budget(budget, missing * budget.limits.min_file_charge));
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(AppError::io(path_text(dir), ec));
  }
  return {};
}

// Shared by zip entries and files on disk. `read` fills the buffer and returns the number of
// bytes, 0 at the end or a negative value on error.
template <class Read>
Status copy_with_budget(ExtractionBudget& budget, Read&& read, std::ofstream& out,
                        std::uint64_t& copied, const fs::path& dest) {
  char buf[kChunk];
  for (;;) {
    const std::int64_t n = read(buf, kChunk);
    if (n < 0) {
      return fail(AppError::message(fmt::format("读取压缩包条目失败: {}", path_text(dest))));
    }
    if (n == 0) {
      return {};
    }
    // Charged before the write, by the bytes really read and not by the size the archive declares,
    // so the chunk that would pass the limit does not reach the disk.
    TRY_VOID(charge_extraction_budget(budget, static_cast<std::uint64_t>(n)));
    out.write(buf, n);
    if (!out) {
      return fail(AppError::io(path_text(dest), std::make_error_code(std::errc::io_error)));
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

// Tops a small file up to the minimum after its bytes were charged: 100 bytes cost another 3996,
// an empty file the full 4096. This keeps masses of tiny files from slipping under the byte
// budget.
Status charge_minimum(ExtractionBudget& budget, std::uint64_t copied) {
  if (copied < budget.limits.min_file_charge) {
    return charge_extraction_budget(budget, budget.limits.min_file_charge - copied);
  }
  return {};
}

Status write_entry_file(ExtractionBudget& budget, zip_t* archive, zip_uint64_t index,
                        const fs::path& dest) {
  // Truncation lets a later entry of the same name replace an earlier one; both are charged.
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail(AppError::io(path_text(dest), std::make_error_code(std::errc::io_error)));
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    return fail(
        AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(archive))));
  }
  std::uint64_t copied = 0;
  // The result is held back so that the entry is closed before TRY_VOID can return.
  auto st = copy_with_budget(
      budget, [&](char* buf, std::size_t n) { return zip_fread(file, buf, n); }, out, copied, dest);
  zip_fclose(file);
  TRY_VOID(st);
  return charge_minimum(budget, copied);
}

Status copy_file_charged(ExtractionBudget& budget, const fs::path& from, const fs::path& to) {
  std::ifstream in;
  if (auto ec = core::fs::open_regular_stream(from, in)) {
    return fail(AppError::io(path_text(from), ec));
  }
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail(AppError::io(path_text(to), std::make_error_code(std::errc::io_error)));
  }
  std::uint64_t copied = 0;
  TRY_VOID(copy_with_budget(
      budget,
      [&](char* buf, std::size_t n) -> std::int64_t {
        in.read(buf, static_cast<std::streamsize>(n));
        // The last, short read sets the fail and end bits but not the bad bit, so its bytes still
        // count; the next read then yields 0 and ends the copy.
        return in.bad() ? -1 : static_cast<std::int64_t>(in.gcount());
      },
      out, copied, to));
  return charge_minimum(budget, copied);
}

// Copies a folder level by level, each folder and file charged again. Several links to one large
// folder therefore use up the budget just as separate files would.
Status copy_tree_charged(ExtractionBudget& budget, const fs::path& from, const fs::path& to) {
  TRY_VOID(create_dirs_charged(budget, to));
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) {
    return fail(AppError::io(path_text(from), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dst = to / it->path().filename();
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) {
      TRY_VOID(copy_tree_charged(budget, it->path(), dst));
    } else {
      TRY_VOID(copy_file_charged(budget, it->path(), dst));
    }
  }
  return {};
}

// The link's target text, or none when it is too long or not UTF-8 (nothing charged then for
// the long one).
Result<std::optional<std::string>> read_symlink_target(ExtractionBudget& budget, zip_t* archive,
                                                       zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    return fail(
        AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(archive))));
  }
  // One byte more than allowed: filling the buffer shows that the target is too long without
  // reading the rest. With the default limit, 4097 bytes read mean too long and 4096 are still
  // accepted.
  std::string text(budget.limits.max_link_target + 1, '\0');
  std::size_t got = 0;
  // One zip_fread may return fewer bytes than asked for, so it is repeated until the end of the
  // entry or a full buffer.
  while (got < text.size()) {
    const zip_int64_t n = zip_fread(file, text.data() + got, text.size() - got);
    if (n < 0) {
      zip_fclose(file);
      return fail(
          AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(archive))));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  zip_fclose(file);
  if (got > budget.limits.max_link_target) {
    return std::optional<std::string>{};
  }
  TRY_VOID(charge_extraction_budget(budget, got));
  text.resize(got);
  if (!core::is_valid_utf8(text)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::string(trim_ws(text))};
}

// A link put off until the entries are written: where its copy goes, and the target text relative
// to that place's folder.
struct PendingLink {
  fs::path path;
  std::string target;
};

// Replaces each link by a copy of its target, in archive order. A link to another link finds
// something only if that one was already copied. Missing, outside and self-containing targets are
// logged and skipped, while a failed copy or an exhausted budget ends the extraction.
Status materialize_symlinks(ExtractionBudget& budget, const fs::path& dest,
                            const std::vector<PendingLink>& links) {
  std::error_code ec;
  // The targets below are resolved to canonical paths, so the root must be canonical too;
  // otherwise a destination reached through a link would make inner targets look foreign.
  fs::path root = fs::canonical(dest, ec);
  if (ec) {
    root = dest;
  }
  for (const PendingLink& link : links) {
    const fs::path base = link.path.has_parent_path() ? link.path.parent_path() : dest;
    std::error_code rec;
    // An absolute target replaces `base` in this join, and ".." parts are resolved here, so the
    // range check that follows sees the real location in both cases.
    const fs::path resolved = fs::canonical(base / link.target, rec);
    if (rec) {
      TLOG_WARN(kLinkLogTarget, "Symlink 目标不存在，跳过: {} -> {}", path_text(link.path),
                link.target);
      continue;
    }
    if (!path_starts_with(resolved, root)) {
      TLOG_WARN(kLinkLogTarget, "Symlink 目标超出仓库范围，跳过: {} -> {}", path_text(link.path),
                path_text(resolved));
      continue;
    }
    std::error_code pec;
    // The link itself does not exist on disk, so its own path is built from the canonical parent.
    // If that folder is not there yet, the position relative to `dest` is placed under the
    // canonical root.
    fs::path own = fs::canonical(link.path.parent_path(), pec);
    if (!pec) {
      own /= link.path.filename();
    } else if (path_starts_with(link.path, dest)) {
      own = root / link.path.lexically_relative(dest);
    } else {
      own = link.path;
    }
    // Copying a folder into itself would not end. A link "a/b/loop" to ".." resolves to "a", and
    // "a/b/loop" lies below "a", so it is skipped.
    if (path_starts_with(own, resolved)) {
      TLOG_WARN(kLinkLogTarget, "Symlink 目标包含链接自身，跳过（会导致递归自复制）: {} -> {}",
                path_text(link.path), path_text(resolved));
      continue;
    }
    std::error_code kec;
    if (fs::is_directory(resolved, kec)) {
      TRY_VOID(copy_tree_charged(budget, resolved, link.path));
    } else if (fs::is_regular_file(resolved, kec)) {
      TRY_VOID(create_dirs_charged(budget, link.path.parent_path()));
      TRY_VOID(copy_file_charged(budget, resolved, link.path));
    }
  }
  return {};
}

}  // namespace

// Follows the depth part by part and refuses a name as soon as it climbs above the start: "a/../b"
// goes 1, 0, 1 and passes, "a/../../b" reaches -1 and does not. The path is returned as written,
// with its ".." parts still in it.
std::optional<fs::path> safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (name.front() == '/' || name.front() == '\\') {
    return std::nullopt;
  }
  if (name.size() >= 2 && name[1] == ':') {
    return std::nullopt;
  }
  fs::path p{std::string(name)};
  int depth = 0;
  for (const fs::path& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") {
      continue;
    }
    if (s == "..") {
      if (--depth < 0) {
        return std::nullopt;
      }
    } else {
      ++depth;
    }
  }
  return p;
}

Status charge_extraction_budget(ExtractionBudget& budget, std::uint64_t n) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with `max - n` avoids the overflow that adding first could cause; a sum that would
  // wrap becomes the largest value instead.
  const std::uint64_t next = budget.total > max - n ? max : budget.total + n;
  if (next > budget.limits.budget_bytes) {
    return fail(AppError::message(archive_error_text(
        "ARCHIVE_TOO_LARGE",
        {{"limit_mb", std::to_string(budget.limits.budget_bytes / (1024 * 1024))}},
        "checkZipContent")));
  }
  budget.total = next;
  return {};
}

std::string archive_error_text(std::string_view code,
                               const std::vector<std::pair<std::string, std::string>>& context,
                               std::string_view suggestion) {
  const std::string s(suggestion);
  return format_error_json(code, context, &s);
}

Result<ZipArchive> ZipArchive::open(const fs::path& path) {
  {
    // Opening the file first tells a file that cannot be opened from one that is no readable zip,
    // which have different messages. The inner scope closes the probe before libzip opens the
    // path.
    std::ifstream probe;
    if (core::fs::open_regular_stream(path, probe)) {
      return fail(AppError::message(fmt::format("Failed to open ZIP file: {}", path_text(path))));
    }
  }
  int err = 0;
  zip_t* handle = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (handle == nullptr) {
    TLOG_DEBUG(kZipInstallLogTarget, "zip_open {}: {}", path_text(path), zip_error_text(err));
    return fail(AppError::message(fmt::format("Failed to read ZIP file: {}", path_text(path))));
  }
  return ZipArchive(handle);
}

Result<ZipArchive> ZipArchive::open_downloaded(const fs::path& path) {
  int err = 0;
  zip_t* handle = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (handle == nullptr) {
    TLOG_WARN(kDownloadLogTarget, "下载到的内容不是 ZIP 归档: {}", zip_error_text(err));
    return fail(AppError::message(archive_error_text("ARCHIVE_INVALID", {}, "checkRepoUrl")));
  }
  return ZipArchive(handle);
}

// Ownership of the handle moves along; the source is left with null, so its destructor does not
// discard the same handle a second time.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

ZipArchive::~ZipArchive() {
  if (handle_ != nullptr) {
    // Discarding closes the archive without writing anything back, which fits an archive opened
    // read-only.
    zip_discard(za(handle_));
  }
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(za(handle_), 0);
  // libzip reports -1 when it has no archive; read as 0, this ends in the EMPTY_ARCHIVE error of
  // the extraction.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<TempDir> extract_downloaded_archive(const fs::path& archive_file,
                                           const ArchiveLimits& limits) {
  TempDir dir = TRY(TempDir::create());
  ZipArchive archive = TRY(ZipArchive::open_downloaded(archive_file));
  TRY_VOID(extract_archive(archive, dir.path(), ArchiveFlavour::RepoDownload, limits));
  return dir;
}

Status extract_archive(ZipArchive& archive, const fs::path& dest, ArchiveFlavour flavour,
                       const ArchiveLimits& limits) {
  zip_t* z = za(archive.handle_);
  const bool download = flavour == ArchiveFlavour::RepoDownload;
  const std::uint64_t count = archive.entry_count();
  if (count == 0) {
    return fail(AppError::message(
        archive_error_text("EMPTY_ARCHIVE", {}, download ? "checkRepoUrl" : "checkZipContent")));
  }
  // The first entry's first path part names the top folder: "repo-main/README.md" gives
  // "repo-main". Entries under another first part are passed over in the loop.
  std::string top;
  if (download) {
    const char* first = zip_get_name(z, 0, ZIP_FL_ENC_GUESS);
    if (first == nullptr) {
      return fail(AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(z))));
    }
    const std::string_view name(first);
    top = std::string(name.substr(0, name.find('/')));
  }
  // Counts the entries as listed, including those skipped later, and comes before anything is
  // written.
  if (count > limits.max_entries) {
    return fail(AppError::message(archive_error_text(
        "ARCHIVE_TOO_MANY_ENTRIES",
        {{"count", std::to_string(count)}, {"limit", std::to_string(limits.max_entries)}},
        "checkZipContent")));
  }
  ExtractionBudget budget{limits, 0};
  std::vector<PendingLink> links;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) {
      return fail(AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(z))));
    }
    const std::string stored(raw);
    auto safe = safe_entry_name(stored);
    if (!safe) {
      if (download) {
        TLOG_WARN(kDownloadLogTarget, "跳过不安全的压缩包条目: {}", stored);
      }
      continue;
    }
    fs::path rel = *safe;
    if (download) {
      auto it = rel.begin();
      if (it == rel.end() || it->string() != top) {
        continue;
      }
      fs::path rest;
      for (++it; it != rel.end(); ++it) {
        if (!it->empty()) {
          rest /= *it;
        }
      }
      // The path without its top folder; empty parts, such as the one a trailing slash leaves, are
      // dropped.
      rel = rest;
    }
    // Has to come after the top folder is removed: "top/../x" passes the depth check, but what is
    // left of it is "../x", which would land beside the destination.
    if (has_parent_component(rel)) {
      TLOG_WARN(download ? kDownloadLogTarget : kZipInstallLogTarget, "跳过越界的压缩包条目: {}",
                stored);
      continue;
    }
    // This is the entry of the top folder itself, which has no place in the output.
    if (download && rel.empty()) {
      continue;
    }
    const fs::path target = dest / rel;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    bool is_link = false;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // For entries made on Unix the upper 16 bits hold the file mode. A link such as 0xA1FF keeps
      // both tested bits, while a regular file, 0x81A4, keeps just 0x8000 and a folder, 0x41ED,
      // neither.
      const zip_uint32_t mode = attributes >> 16;
      is_link = (mode & 0xA000) == 0xA000;
    }
    if (is_link) {
      auto text = TRY(read_symlink_target(budget, z, i));
      if (!text) {
        TLOG_WARN(download ? kDownloadLogTarget : kZipInstallLogTarget,
                  "跳过目标不合法的 symlink 条目: {}", stored);
        continue;
      }
      // The stored name is asked for the trailing slash that marks a folder, because the rebuilt
      // relative path of a download no longer has it.
      links.push_back({target, std::move(*text)});
    } else if (!stored.empty() && stored.back() == '/') {
      TRY_VOID(create_dirs_charged(budget, target));
    } else {
      // Archives need not list folders before their files, or at all, so the parents are made
      // here.
      if (target.has_parent_path()) {
        TRY_VOID(create_dirs_charged(budget, target.parent_path()));
      }
      TRY_VOID(write_entry_file(budget, z, i, target));
    }
  }
  return materialize_symlinks(budget, dest, links);
}

}  // namespace tallowby::services::skills
