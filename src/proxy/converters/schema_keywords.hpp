#pragma once
// The JSON Schema keywords under which subschemas sit, for the walks that rewrite tool schemas
// at every level (Chat tool normalisation, Gemini's enum rewrite).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/converters/text_is.hpp"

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
// Picked by length first: a member that is no keyword is mostly told apart by its size alone.
constexpr SchemaKeyword schema_keyword(std::string_view key) {
  using enum SchemaKeyword;
  switch (key.size()) {
    case 2:
      return text_is(key, "if") ? SingleOrList : None;
    case 3:
      return text_is(key, "not") ? SingleOrList : None;
    case 4:
      return text_is(key, "then") || text_is(key, "else") ? SingleOrList : None;
    case 5:
      if (text_is(key, "items")) {
        return SingleOrList;
      }
      if (text_is(key, "$defs")) {
        return Map;
      }
      return text_is(key, "allOf") || text_is(key, "anyOf") || text_is(key, "oneOf") ? List : None;
    case 8:
      return text_is(key, "contains") ? SingleOrList : None;
    case 10:
      return text_is(key, "properties") ? Map : None;
    case 11:
      return text_is(key, "definitions") ? Map : text_is(key, "prefixItems") ? List : None;
    case 12:
      return text_is(key, "dependencies") ? Map : None;
    case 13:
      return text_is(key, "propertyNames") || text_is(key, "contentSchema") ? SingleOrList : None;
    case 15:
      return text_is(key, "additionalItems") ? SingleOrList : None;
    case 16:
      return text_is(key, "dependentSchemas")   ? Map
             : text_is(key, "unevaluatedItems") ? SingleOrList
                                                : None;
    case 17:
      return text_is(key, "patternProperties") ? Map : None;
    case 20:
      return text_is(key, "additionalProperties") ? SingleOrList : None;
    case 21:
      return text_is(key, "unevaluatedProperties") ? SingleOrList : None;
    default:
      return None;
  }
}

// The switch above knows every keyword of the lists, and no more.
consteval bool schema_keyword_matches_lists() {
  std::size_t known = 0;
  for (std::string_view k : kSchemaMapKeywords) {
    known += schema_keyword(k) == SchemaKeyword::Map;
  }
  for (std::string_view k : kSchemaSingleOrListKeywords) {
    known += schema_keyword(k) == SchemaKeyword::SingleOrList;
  }
  for (std::string_view k : kSchemaListKeywords) {
    known += schema_keyword(k) == SchemaKeyword::List;
  }
  return known == kSchemaMapKeywords.size() + kSchemaSingleOrListKeywords.size() +
                      kSchemaListKeywords.size() &&
         schema_keyword("type") == SchemaKeyword::None &&
         schema_keyword("description") == SchemaKeyword::None &&
         schema_keyword("required") == SchemaKeyword::None;
}
static_assert(schema_keyword_matches_lists());

}  // namespace tallowby::proxy::converters
