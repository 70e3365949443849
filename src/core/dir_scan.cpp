#include "core/dir_scan.hpp"

#include "core/log.hpp"
#include "core/result.hpp"

namespace tallowby::core {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tallowby_lib::core::dir_scan";
}  // namespace

void mark_scan_incomplete(bool& incomplete, std::string_view error_text) {
  incomplete = true;
  TLOG_DEBUG(kLogTarget, "Session scan incomplete: {}", error_text);
}

std::vector<fs::directory_entry> read_dir_for_scan(const fs::path& dir, bool& incomplete) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      mark_scan_incomplete(incomplete, AppError::io(dir.string(), ec).display());
    }
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      mark_scan_incomplete(incomplete, AppError::io(dir.string(), ec).display());
      break;
    }
    out.push_back(*it);
  }
  return out;
}

}  // namespace tallowby::core
