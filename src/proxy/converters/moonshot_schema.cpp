/*
 * Walks a JSON schema in place and, wherever an object has a string "$ref" beside other members,
 * moves that reference into an entry of its "allOf"; the result is the number of references moved.
 * The walk follows only the keywords in three tables, split by the shape of what they hold: a map
 * of schemas, a list of them, or a single one.
 */
#include "proxy/converters/moonshot_schema.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json_members.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::array<std::string_view, 6> kMaps = {
    "properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"};
constexpr std::array<std::string_view, 4> kLists = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::array<std::string_view, 12> kSingles = {"items",
                                                       "additionalItems",
                                                       "unevaluatedItems",
                                                       "contains",
                                                       "additionalProperties",
                                                       "unevaluatedProperties",
                                                       "propertyNames",
                                                       "not",
                                                       "if",
                                                       "then",
                                                       "else",
                                                       "contentSchema"};

bool in(auto const& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

std::size_t rewrite_moonshot_schema(json::Value& schema) {
  if (!schema.is_object()) {
    return 0;
  }
  std::size_t count = 0;
  // A "$ref" on its own stays. This also leaves the moved entry alone when the walk below reaches
  // it through "allOf", so it is not counted twice.
  if (schema.size() >= 2) {
    if (const json::Value* ref = json::find_member(schema, "$ref"); ref && ref->is_string()) {
      json::Value moved = json::make_object({{"$ref", *ref}});
      json::remove_member(schema, "$ref");
      // Looked up after the removal, which may shift the members a pointer refers to.
      json::Value* all_of = json::find_member(schema, "allOf");
      if (all_of != nullptr && all_of->is_array()) {
        all_of->push_back(std::move(moved));
      } else if (all_of != nullptr) {
        *all_of = json::Value::array({std::move(moved)});
      } else {
        json::append_member(schema, "allOf", json::Value::array({std::move(moved)}));
      }
      count = 1;
    }
  }
  for (auto& [key, value] : schema.items()) {
    if (in(kMaps, key)) {
      if (value.is_object()) {
        // The keys here are names chosen by the schema, not keywords, so only the values are
        // visited: a property called "$ref" is not moved.
        for (auto& [k, sub] : value.items()) {
          count += rewrite_moonshot_schema(sub);
        }
      }
    } else if (in(kLists, key)) {
      if (value.is_array()) {
        for (auto& sub : value) {
          count += rewrite_moonshot_schema(sub);
        }
      }
    } else if (in(kSingles, key)) {
      // "items" may hold a list of schemas in place of one. Values that are no objects, such as
      // true or false, return 0 from the call.
      if (value.is_array()) {
        for (auto& sub : value) {
          count += rewrite_moonshot_schema(sub);
        }
      } else {
        count += rewrite_moonshot_schema(value);
      }
    }
  }
  return count;
}

}  // namespace tallowby::proxy::converters
