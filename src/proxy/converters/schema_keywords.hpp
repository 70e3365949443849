#pragma once
// The JSON Schema keywords under which subschemas sit, for the walks that rewrite tool schemas
// at every level (Chat tool normalisation, Gemini's enum rewrite).

#include <array>
#include <cstdint>
#include <string_view>

namespace tallowby::proxy::converters {

// Each value is an object whose member values are schemas.
inline constexpr std::array<std::string_view, 6> kSchemaMapKeywords = {
    "properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"};
// The value is a schema or an array of schemas.
inline constexpr std::array<std::string_view, 12> kSchemaSingleOrListKeywords = {
    "items",
    "additionalItems",
    "contains",
    "propertyNames",
    "additionalProperties",
    "unevaluatedItems",
    "unevaluatedProperties",
    "contentSchema",
    "not",
    "if",
    "then",
    "else"};
// The value is an array of schemas.
inline constexpr std::array<std::string_view, 4> kSchemaListKeywords = {"prefixItems", "allOf",
                                                                        "anyOf", "oneOf"};

// Which of the lists above a member name is in, for walks that visit a schema's members once
// instead of looking each keyword up.
enum class SchemaKeyword : std::uint8_t { None, Map, SingleOrList, List };
constexpr SchemaKeyword schema_keyword(std::string_view key) {
  for (std::string_view k : kSchemaMapKeywords) {
    if (key == k) {
      return SchemaKeyword::Map;
    }
  }
  for (std::string_view k : kSchemaSingleOrListKeywords) {
    if (key == k) {
      return SchemaKeyword::SingleOrList;
    }
  }
  for (std::string_view k : kSchemaListKeywords) {
    if (key == k) {
      return SchemaKeyword::List;
    }
  }
  return SchemaKeyword::None;
}

}  // namespace tallowby::proxy::converters
