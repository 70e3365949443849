#include "tools/opencode/model_line.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace tallowby::tools::opencode {

namespace {

bool provider_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// No Unicode white space and no C0 or C1 control character (U+0000 to U+001F, U+007F to
// U+009F). Ill-formed bytes are left to the caller's text as they are.
bool clean_model_id(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Char c = core::decode_utf8(s, i);
    if (c.valid && (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f) ||
                    core::is_white_space(c.code_point))) {
      return false;
    }
    i += c.len;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_opencode_model_line(
    std::string_view line) {
  line = core::trim_white_space(line);
  const auto slash = line.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view provider = line.substr(0, slash);
  const std::string_view model = line.substr(slash + 1);
  if (provider.empty() || model.empty() ||
      !std::all_of(provider.begin(), provider.end(), provider_char) || !clean_model_id(model)) {
    return std::nullopt;
  }
  return std::pair{std::string(provider), std::string(model)};
}

}  // namespace tallowby::tools::opencode
