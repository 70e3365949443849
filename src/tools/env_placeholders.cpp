#include "tools/env_placeholders.hpp"

#include <cstdlib>
#include <string>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools {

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
  if (value == nullptr || !core::is_valid_utf8(value)) {
    return {};
  }
  return value;
}

}  // namespace tallowby::tools
