#pragma once
// The privacy walk over the history items of a Responses request (`input`): which items and
// members the privacy filter masks. The masking itself belongs to the filter and is passed in.

#include <cstddef>
#include <functional>

#include "core/json.hpp"

namespace tallowby::proxy::privacy_filter {

// The filter's two masking operations, each answering its number of replacements.
struct ItemMasking {
  // Masks a string member, or each element of an array member, in place.
  std::function<std::size_t(json::Value& value)> redact_value;
  // Masks a whole compaction item in place.
  std::function<std::size_t(json::Value& item)> redact_compaction_item;
  // `filterToolResults`: tool outputs are masked only when it is on.
  bool filter_tool_results = false;
};

// Masks the user-side items of `input` in place and answers the total replacements. The
// model's own turns (role "assistant" or "model") are never touched.
std::size_t redact_responses_input_items(json::Value& items, const ItemMasking& masking);

}  // namespace tallowby::proxy::privacy_filter
