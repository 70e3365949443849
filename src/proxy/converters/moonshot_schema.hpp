#pragma once
// Moonshot (Kimi) upstreams refuse a schema object whose "$ref" has sibling keywords; the
// rewrite moves such a "$ref" into an "allOf" entry of its own, at every schema depth.

#include <cstddef>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// Changes the schema in place; gives the number of schema objects rewritten.
std::size_t rewrite_moonshot_schema(json::Value& schema);
// Runs the rewrite on every tool's function parameters of a Chat request; gives the number of
// tools whose schema changed.
std::size_t rewrite_moonshot_tool_schemas(json::Value& body);

}  // namespace tallowby::proxy::converters
