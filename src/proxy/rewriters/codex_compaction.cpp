#include "proxy/rewriters/codex_compaction.hpp"

#include <algorithm>

#include "core/json_members.hpp"

namespace tallowby::proxy::rewriters {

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
