#pragma once
// Model-name questions about Gemini that both the Chat and the native Gemini conversions ask.

#include <optional>
#include <string_view>

namespace tallowby::proxy::converters {

// True when the last "/"-separated segment of the id, ASCII case ignored, is "gemini-" followed
// by a major version of 3 or more ("gemini-3-pro", "models/Gemini-10-x"); an absent id, a
// version that does not fit 32 bits or a name without digits after "gemini-" gives false.
bool is_gemini3_or_later_model(std::optional<std::string_view> model);

}  // namespace tallowby::proxy::converters
