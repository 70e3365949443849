#include "platform/xdg.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"

namespace tallowby::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  std::filesystem::path p(v);
  if (!p.is_absolute()) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

bool test_home_active() {
  const char* v = std::getenv("TALLOWBY_TEST_HOME");
  if (v == nullptr) {
    return false;
  }
  for (std::string_view s(v); char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return true;
    }
  }
  return false;
}

std::filesystem::path data_home() {
  if (!test_home_active()) {
    if (auto p = absolute_env("XDG_DATA_HOME")) {
      return *p;
    }
  }
  return core::get_home_dir() / ".local" / "share";
}

std::filesystem::path config_home() {
  if (!test_home_active()) {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) {
      return *p;
    }
  }
  return core::get_home_dir() / ".config";
}

std::filesystem::path cache_home() {
  if (!test_home_active()) {
    if (auto p = absolute_env("XDG_CACHE_HOME")) {
      return *p;
    }
  }
  return core::get_home_dir() / ".cache";
}

std::filesystem::path desktop_dir() {
  if (!test_home_active()) {
    if (auto p = absolute_env("XDG_DESKTOP_DIR")) {
      return *p;
    }
  }
  return core::get_home_dir() / "Desktop";
}

std::optional<std::filesystem::path> runtime_dir() {
  auto p = absolute_env("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!p || !std::filesystem::is_directory(*p, ec)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace tallowby::platform
