#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::core {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::string passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path get_home_dir() {
  if (const char* test_home = std::getenv("TALLOWBY_TEST_HOME");
      test_home != nullptr && !trim(test_home).empty()) {
    return std::string(trim(test_home));
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (std::string home = passwd_home(); !home.empty()) {
    return home;
  }
  TLOG_WARN("tallowby_lib::config", "无法获取用户主目录，回退到当前目录");
  return ".";
}

std::string resolve_env_placeholder(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("${") || !text.substr(2).ends_with('}')) {
    return std::string(text);
  }
  const std::string name(text.substr(2, text.size() - 3));
  // getenv cannot name a variable that holds '=' or NUL; such names are simply not set.
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return {};
  }
  const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
  if (value == nullptr || !core::is_valid_utf8(value)) {
    return {};
  }
  return value;
}

}  // namespace tallowby::core
