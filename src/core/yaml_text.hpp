#pragma once
// YAML values (yaml-cpp nodes, only declared here) and their text, with typing and quoting
// rules of our own: plain scalars are typed by the YAML 1.2 core schema, and a string that would
// read back as another type is always written quoted. The conversions between JSON and YAML
// values go through text, as the configuration writers of YAML-based tools expect.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// Only declared here: the files that build or walk nodes include <yaml-cpp/yaml.h>.
namespace YAML {
class Node;
}

namespace tallowby::yaml_text {

// Containers nested deeper than this are refused.
inline constexpr int kMaxDepth = 128;

// Reads one YAML document. Failures carry the reader's message (Config error).
Result<YAML::Node> load(std::string_view text);

// Writes a YAML value as block-style text. Strings that would read back as null, a boolean or
// a number are double-quoted; other tags than the core ones are written verbatim.
Result<std::string> emit(const YAML::Node& node);

// JSON value -> YAML value (compact JSON text read as YAML). Config errors:
// "Failed to serialize JSON value: {}", "Failed to convert JSON to YAML: {}".
Result<YAML::Node> json_to_yaml_value(const json::Value& value);

// YAML value -> JSON value (YAML text read into JSON). Config errors:
// "Failed to serialize YAML value: {}", "Failed to convert YAML to JSON: {}". A value with no
// JSON form (a custom tag, a non-scalar key) fails instead of being dropped.
Result<json::Value> yaml_to_json_value(const YAML::Node& node);

// How a plain scalar text reads under the core schema.
enum class PlainType { Null, Bool, Int, Float, String };
PlainType classify_plain(std::string_view text);

}  // namespace tallowby::yaml_text
