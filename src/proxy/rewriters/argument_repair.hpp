#pragma once
// Repair of replayed `function_call` arguments whose JSON text repeats a key inside an object,
// which strict upstreams refuse: the text is written again with each repeated key holding its
// last value. Arguments without repeats stay byte for byte. Run by the upstream attempt on
// native Codex requests to providers other than the official login.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::json {
class Reader;
}

namespace tallowby::proxy::rewriters {

// A value with the number of repeated keys merged while reading it.
struct CountedJsonValue {
  json::Value value;
  std::uint64_t repeated = 0;
};

// Reads one value at the reader's position; on failure the reader holds the error.
std::expected<CountedJsonValue, json::ParseError> read_counted_value(json::Reader& reader);

// The number of items whose `arguments` were replaced.
std::uint64_t merge_repeated_argument_keys(json::Value& body);

}  // namespace tallowby::proxy::rewriters
