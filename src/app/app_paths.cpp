/*
 * Resolves the application directory and creates it on demand.
 */
#include "app/app_paths.hpp"

#include <sys/stat.h>

#include "app/app_store.hpp"
#include "core/paths.hpp"

namespace tallowby::app {

std::filesystem::path app_config_dir() {
  if (auto p = cached_app_config_dir_override()) {
    return *p;
  }
  return core::default_app_dir();
}

Result<std::filesystem::path> ensure_app_dir() {
  std::filesystem::path dir = app_config_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    return dir;
  }
  // True only when it made the directory, so the mode of an existing one is left alone. If the
  // directory appears in the meantime, this returns false with `ec` clear and the path is still
  // returned.
  if (std::filesystem::create_directories(dir, ec)) {
    ::chmod(dir.c_str(), 0700);
  }
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  return dir;
}

}  // namespace tallowby::app
