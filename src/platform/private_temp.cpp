#include "platform/private_temp.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/xdg.hpp"

namespace tallowby::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(AppError::io(dir.string(), last_error()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(AppError::io(dir.string(), last_error()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail(AppError::io(dir.string(), std::make_error_code(std::errc::permission_denied)));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(AppError::io(dir.string(), last_error()));
  }
  return dir;
}

Result<std::filesystem::path> private_temp_dir() {
  if (auto rt = runtime_dir()) {
    return ensure_private_dir(*rt / "quillmark-tallowby");
  }
  return ensure_private_dir(fmt::format("/tmp/quillmark-tallowby-{}", ::getuid()));
}

Result<std::filesystem::path> make_private_temp_subdir(std::string_view prefix) {
  const std::filesystem::path root = TRY(private_temp_dir());
  std::string pattern = (root / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::io(pattern, last_error()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace tallowby::platform
