/*
 * Puts staged files into place through the core rename with retries, and deletes targets directly.
 */
#include "live/file_replace.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/fs.hpp"

namespace tallowby::live {

Status replace_file_with(const std::filesystem::path& temp, const std::filesystem::path& target) {
  return core::fs::replace_file_with_retry(temp, target);
}

Status replace_file_from_staged(const std::filesystem::path& staged,
                                const std::filesystem::path& target) {
  return replace_file_with(staged, target);
}

Status remove_file_if_exists(const std::filesystem::path& path) {
  // unlink acts on the name itself: for a symbolic link the link goes and the file it points to
  // stays.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  return fail(AppError::io(path.string(), std::error_code(errno, std::generic_category())));
}

}  // namespace tallowby::live
