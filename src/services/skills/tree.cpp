#include "services/skills/tree.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/private_temp.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

bool is_dir_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool exists_or_link(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) || is_dir_link(p);
}

Status remove_skill_entry(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(AppError::io(path_text(p), ec));
    }
    return {};
  }
  if (fs::is_directory(st)) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec) {
    return fail(AppError::io(path_text(p), ec));
  }
  return {};
}

namespace {

// A folder as the system knows it, links followed.
using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return std::nullopt;
  }
  return FolderId{sb.st_dev, sb.st_ino};
}

// The folders that hold the copy's source, up to the root, as written and fully resolved.
std::set<FolderId> folders_above(const fs::path& from) {
  std::set<FolderId> out;
  const auto add_parents = [&](fs::path p) {
    while (p.has_relative_path()) {
      p = p.parent_path();
      if (auto id = folder_id(p)) {
        out.insert(*id);
      }
    }
  };
  std::error_code ec;
  if (const fs::path written = fs::absolute(from, ec); !ec) {
    add_parents(written.lexically_normal());
  }
  if (const fs::path resolved = fs::canonical(from, ec); !ec) {
    add_parents(resolved);
  }
  return out;
}

struct CopyWalk {
  std::set<fs::path> visited;
  // A link to one of these holds the whole source in itself: following it would copy what
  // surrounds the source (all of the filesystem, for a link to the root) and, when the target
  // lies there too, the copy's own output without end.
  std::set<FolderId> above;
};

Status copy_dir_walk(const fs::path& from, const fs::path& to, CopyWalk& walk,
                     const CopyDirOptions& options) {
  std::set<fs::path>& visited = walk.visited;
  std::error_code ec;
  const fs::path canonical = fs::canonical(from, ec);
  if (!ec && !visited.insert(canonical).second) {
    TLOG_WARN(kSyncLogTarget, "跳过重复访问的目录（链接成环）: {}", path_text(from));
    return {};
  }
  TRY_VOID(core::fs::create_dir_all_checked(to));
  fs::directory_iterator it(from, ec);
  if (ec) {
    return fail(AppError::io(path_text(from), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return fail(AppError::io(path_text(from), ec));
    }
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    std::error_code dec;
    const fs::file_status st = fs::status(src, dec);
    if (options.on_unresolvable_link && (dec || !fs::exists(st)) && is_dir_link(src)) {
      options.on_unresolvable_link(
          src, dec ? dec : std::make_error_code(std::errc::no_such_file_or_directory));
      continue;
    }
    if (fs::is_directory(st)) {
      if (const auto id = folder_id(src); id && walk.above.contains(*id) && is_dir_link(src)) {
        return fail(AppError::message(fmt::format(
            "{} leads back into a folder it is in; nothing was copied", path_text(src))));
      }
      TRY_VOID(copy_dir_walk(src, dst, walk, options));
    } else {
      // A FIFO, device or socket has no content to copy, and reading one may never end: it is
      // refused by name before anything is read.
      if (struct stat sb {}; fs::exists(st) && !fs::is_regular_file(st) &&
                             ::stat(src.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        return fail(AppError::io(path_text(src), core::fs::not_regular_error(sb.st_mode)));
      }
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, dec);
      if (dec) {
        return fail(AppError::io(path_text(src), dec));
      }
    }
  }
  if (ec) {
    return fail(AppError::io(path_text(from), ec));
  }
  return {};
}

}  // namespace

Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopyDirOptions& options) {
  CopyWalk walk{.visited = {}, .above = folders_above(from)};
  const bool fresh = !exists_or_link(to);
  auto copied = copy_dir_walk(from, to, walk, options);
  if (!copied && fresh) {
    // A copy that fails leaves no half folder behind, which a later step would take for the
    // whole skill.
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) {
      TLOG_WARN(kSyncLogTarget, "Failed to remove the partial copy {}: {}", path_text(to),
                ec.message());
    }
  }
  return copied;
}

bool path_starts_with(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == base.end()) {
      return true;  // a trailing separator
    }
    if (pi == p.end() || *pi != *bi) {
      return false;
    }
  }
  return true;
}

namespace {

bool nested(const fs::path& a, const fs::path& b) {
  const fs::path na = a.lexically_normal();
  const fs::path nb = b.lexically_normal();
  return path_starts_with(na, nb) || path_starts_with(nb, na);
}

std::optional<fs::path> parent_resolved(const fs::path& p) {
  const fs::path name = p.filename();
  const fs::path parent = p.parent_path();
  if (name.empty() || parent.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path c = fs::canonical(parent, ec);
  if (ec) {
    return std::nullopt;
  }
  return c / name;
}

}  // namespace

bool paths_overlap(const fs::path& a, const fs::path& b) {
  if (nested(a, b)) {
    return true;
  }
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb && nested(ca, cb)) {
    return true;
  }
  auto pa = parent_resolved(a);
  auto pb = parent_resolved(b);
  return pa && pb && nested(*pa, *pb);
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kChars[pick(gen)]);
  }
  return out;
}

// The one place that knows where private temporary folders live; when the platform layer gains
// its own private temporary folder this becomes a call to it.
Result<TempDir> TempDir::create() {
  return TempDir(TRY(platform::make_private_temp_subdir(".tmp")));
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

}  // namespace tallowby::services::skills
