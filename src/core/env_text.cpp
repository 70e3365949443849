#include "core/env_text.hpp"

namespace tallowby::env_text {
namespace {

// Length of the Unicode white-space character at the start of `s` (0 when there is none).
std::size_t space_len_front(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) {
    return 1;
  }
  if (s.size() >= 2 && b0 == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3 && (b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3)) {
    const char32_t cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                        (static_cast<unsigned char>(s[2]) & 0x3F);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

// Length of the white-space character that ends `s` (0 when there is none).
std::size_t space_len_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if ((len == 1 || (static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80) &&
        space_len_front(tail) == len) {
      return len;
    }
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = space_len_front(s)) {
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = space_len_back(s)) {
    s.remove_suffix(n);
  }
  return s;
}

constexpr std::string_view kExport = "export ";

}  // namespace

bool is_env_key(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool is_single_line_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_export_prefix(std::string_view line) { return trim_start(line).starts_with(kExport); }

std::optional<std::string_view> env_line_key(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.starts_with(kExport)) {
    rest.remove_prefix(kExport.size());
  }
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view key = trim(rest.substr(0, eq));
  if (!is_env_key(key)) {
    return std::nullopt;
  }
  return key;
}

std::string_view env_line_value(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return {};
  }
  return trim(line.substr(eq + 1));
}

std::string_view env_unquote(std::string_view value) {
  for (char q : {'"', '\''}) {
    if (value.size() >= 2 && value.front() == q && value.back() == q) {
      return value.substr(1, value.size() - 2);
    }
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (auto key = env_line_key(line)) {
      const std::string_view value = env_line_value(line);
      bool found = false;
      for (auto& [k, v] : out) {
        if (k == *key) {
          v.assign(value);
          found = true;
          break;
        }
      }
      if (!found) {
        out.emplace_back(std::string(*key), std::string(value));
      }
    }
    if (last) {
      break;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tallowby::env_text
