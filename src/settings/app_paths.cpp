#include "settings/app_paths.hpp"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "core/paths.hpp"

namespace tallowby::settings {

namespace {
std::shared_mutex g_override_mu;  // guards g_override
std::optional<std::filesystem::path> g_override;
}  // namespace

void remember_app_config_dir_override(std::optional<std::filesystem::path> dir) {
  std::unique_lock lk(g_override_mu);
  g_override = std::move(dir);
}

std::optional<std::filesystem::path> cached_app_config_dir_override() {
  std::shared_lock lk(g_override_mu);
  return g_override;
}

std::filesystem::path app_config_dir() {
  if (auto p = cached_app_config_dir_override()) {
    return *p;
  }
  return core::get_home_dir() / core::kAppDirName;
}

Result<std::filesystem::path> ensure_app_dir() {
  std::filesystem::path dir = app_config_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    return dir;
  }
  if (std::filesystem::create_directories(dir, ec)) {
    ::chmod(dir.c_str(), 0700);
  }
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  return dir;
}

}  // namespace tallowby::settings
