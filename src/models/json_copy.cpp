#include "models/json_copy.hpp"

#include <algorithm>

namespace tallowby::models {

void copy_members_except(std::string_view key, const json::Value& value, const json::Value* exclude,
                         json::Value& target) {
  if (exclude != nullptr && exclude->is_object() && exclude->contains(key)) {
    return;
  }
  target[std::string(key)] = value;
}

void copy_non_account_members(const json::Value& source, json::Value& destination) {
  if (!source.is_object()) {
    return;
  }
  for (const auto& [name, value] : source.items()) {
    if (std::ranges::find(kClaudeAccountMembers, name) == kClaudeAccountMembers.end()) {
      destination[name] = value;
    }
  }
}

}  // namespace tallowby::models
