#include "proxy/rewriters/codex_compaction.hpp"

#include <algorithm>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"

namespace tallowby::proxy::rewriters {

std::optional<std::string> compaction_marker(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kCompactionMarkerPrefix)) {
    return std::nullopt;
  }
  auto decoded = models::base64url_decode(encrypted_content.substr(kCompactionMarkerPrefix.size()));
  if (!decoded || !core::is_valid_utf8(*decoded)) {
    return std::nullopt;
  }
  return decoded;
}

std::string build_compaction_marker(std::string_view summary) {
  return std::string(kCompactionMarkerPrefix) + models::base64url_encode(summary);
}

bool is_compaction_trigger(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  return type != nullptr && *type == "compaction_trigger";
}

bool input_has_compaction_trigger(const json::Value& body) {
  const json::Value* input = json::find_member(body, "input");
  return input != nullptr && input->is_array() &&
         std::ranges::any_of(*input, [](const json::Value& v) { return is_compaction_trigger(v); });
}

}  // namespace tallowby::proxy::rewriters
