#pragma once
// Small readers of a Responses API response object that the Responses conversions and the
// handlers share.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// The response's error text: "/error/message", else its "message", else its "error", the first
// of them that is a text; blank (or none found) gives `fallback`. The text is not trimmed.
std::string upstream_error_message(const json::Value& response, std::string_view fallback);

}  // namespace tallowby::proxy::converters
