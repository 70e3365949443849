#pragma once

#include <string_view>

#include "core/json.hpp"

namespace tallowby {

// A test's JSON text as a value (a text that does not parse throws, failing the test).
inline json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

}  // namespace tallowby
