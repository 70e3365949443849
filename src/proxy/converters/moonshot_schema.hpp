#pragma once
// Moonshot (Kimi) upstreams refuse a schema object whose "$ref" has sibling keywords; the
// rewrite moves such a "$ref" into an "allOf" entry of its own, at every schema depth.

#include <cstddef>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// Changes the schema in place; gives the number of schema objects rewritten.
std::size_t rewrite_moonshot_schema(json::Value& schema);

}  // namespace tallowby::proxy::converters
