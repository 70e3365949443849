#pragma once
// Readers of the text of one JSON content block, shared by the Copilot rewrites and the text
// extractors.

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// The block's "text" member when it is a string, whatever the block's type.
inline std::optional<std::string_view> block_text(const json::Value& block) {
  const std::string* text = block.is_object() ? json::find_string(block, "text") : nullptr;
  return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The "text" of a block whose "type" is exactly "text".
inline std::optional<std::string_view> text_block_text(const json::Value& block) {
  const std::string* type = block.is_object() ? json::find_string(block, "type") : nullptr;
  return type != nullptr && *type == "text" ? block_text(block) : std::nullopt;
}

}  // namespace tallowby::proxy::rewriters
