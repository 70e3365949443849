#pragma once
// A stable text form of a JSON value (object members sorted by their UTF-8 bytes at every
// depth, no white space) and its short SHA-256 fingerprint for debug lines.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy {

std::string canonical_json(const json::Value& v);
// "absent" without a value, else 16 lower-case hex digits of the canonical text's SHA-256.
std::string canonical_json_hash(const json::Value* v);

}  // namespace tallowby::proxy
