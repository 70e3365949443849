/*
 * Lists one folder for a scan and adds up file sizes below a path, working with error codes so
 * that an unreadable folder shortens the answer. The incomplete flag is only ever set here, so a
 * caller can pass the same one to many listings and test it at the end.
 */
#include "core/dir_scan.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/result.hpp"

namespace tallowby::core {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tallowby_lib::core::dir_scan";
}  // namespace

void mark_scan_incomplete(bool& incomplete, std::string_view error_text) {
  incomplete = true;
  TLOG_DEBUG(kLogTarget, "Session scan incomplete: {}", error_text);
}

std::vector<stdfs::directory_entry> read_dir_for_scan(const stdfs::path& dir, bool& incomplete) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      mark_scan_incomplete(incomplete, AppError::io(dir.string(), ec).display());
    }
    return out;
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      mark_scan_incomplete(incomplete, AppError::io(dir.string(), ec).display());
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// Recurses into real folders only; since lstat does not follow links, a link back to a parent
// cannot cause a loop. A folder's own size is not counted.
std::uint64_t path_usage_bytes(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (its own size: the target is not entered).
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t total = 0;
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  // A listing error ends the loop and keeps the total so far.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    total += path_usage_bytes(it->path());
  }
  return total;
}

}  // namespace tallowby::core
