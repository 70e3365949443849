#include "tools/env_placeholders.hpp"

#include <cstdlib>
#include <string>

#include "core/fs.hpp"

namespace tallowby::tools {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      lo = b0 == 0xE0 ? 0xA0 : 0x80;
      hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      lo = b0 == 0xF0 ? 0x90 : 0x80;
      hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      return false;
    }
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

}  // namespace

Status save_jsonc_document(const std::filesystem::path& path, live::JsoncDocument& doc,
                           const json::Value& new_root) {
  const bool changed = TRY(live::jsonc_set_root_value(doc, new_root));
  if (!changed) {
    return {};
  }
  const std::string text = TRY(live::jsonc_render_checked(doc));
  return core::fs::write_file_atomic(path, text);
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
  if (value == nullptr || !is_valid_utf8(value)) {
    return {};
  }
  return value;
}

}  // namespace tallowby::tools
