#include "proxy/converters/gemini/gemini_schema.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/schema_keywords.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

constexpr std::array<std::string_view, 22> kSubsetKeywords = {
    "type",        "enum",          "title",         "format",           "pattern",
    "example",     "default",       "minimum",       "maximum",          "nullable",
    "maxItems",    "minItems",      "required",      "minLength",        "maxLength",
    "description", "minProperties", "maxProperties", "propertyOrdering", "items",
    "anyOf",       "properties"};

bool is_subset_keyword(std::string_view key) {
  return std::ranges::find(kSubsetKeywords, key) != kSubsetKeywords.end();
}

// Drops "$schema" and "$id" at every level the schema nests through. One pass over each
// object's members: a schema node has few, and looking each nesting keyword up would scan them
// a dozen times.
void clean_in_place(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v) {
      clean_in_place(e);
    }
    return;
  }
  if (!v.is_object()) {
    return;
  }
  bool drop = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    json::Value& value = *it;
    if (key == "$schema" || key == "$id") {
      drop = true;
    } else if (key == "properties") {
      if (value.is_object()) {
        for (auto& p : value) {
          clean_in_place(p);
        }
      }
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
      if (value.is_array()) {
        for (auto& e : value) {
          clean_in_place(e);
        }
      }
    } else if (key == "items" || key == "not" || key == "if" || key == "then" || key == "else" ||
               key == "additionalProperties") {
      clean_in_place(value);
    }
  }
  if (drop) {
    json::remove_member(v, "$schema");
    json::remove_member(v, "$id");
  }
}

bool rewrite_enum(json::Value& node) {
  const json::Value* values = json::find_array(node, "enum");
  if (values == nullptr || !values->is_array() ||
      std::ranges::all_of(*values, [](const json::Value& e) { return e.is_string(); })) {
    return false;
  }
  json::Value strings = json::Value::array();
  std::string allowed = "Allowed values: ";
  bool first = true;
  for (const auto& e : *values) {
    if (e.is_string()) {
      strings.push_back(e);
    }
    if (!first) {
      allowed += ", ";
    }
    first = false;
    json::append_compact(allowed, e);
  }
  const std::string* type = json::find_string(node, "type");
  const bool string_type = type != nullptr && *type == "string";
  if (string_type && !strings.empty()) {
    node["enum"] = std::move(strings);
    return true;
  }
  json::remove_member(node, "enum");
  if (!string_type) {
    const std::string* old = json::find_string(node, "description");
    if (old != nullptr && !core::trim_white_space(*old).empty()) {
      node["description"] = *old + "\n" + allowed;
    } else {
      node["description"] = std::move(allowed);
    }
  }
  return true;
}

}  // namespace

json::Value clean_gemini_schema(json::Value schema) {
  clean_in_place(schema);
  return schema;
}

bool needs_parameters_json_schema(const json::Value& schema) {
  if (schema.is_array()) {
    return std::ranges::any_of(
        schema, [](const json::Value& e) { return needs_parameters_json_schema(e); });
  }
  if (!schema.is_object()) {
    return false;
  }
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = *it;
    if (!is_subset_keyword(key)) {
      return true;
    }
    if (key == "type" && value.is_array()) {
      return true;
    }
    if (key == "items" && (!value.is_object() || needs_parameters_json_schema(value))) {
      return true;
    }
    if (key == "anyOf" && (!value.is_array() || needs_parameters_json_schema(value))) {
      return true;
    }
    if (key == "properties") {
      if (!value.is_object()) {
        return true;
      }
      for (const auto& p : value) {
        if (needs_parameters_json_schema(p)) {
          return true;
        }
      }
    }
  }
  return false;
}

json::Value to_gemini_parameters_schema(const json::Value& schema) {
  if (!schema.is_object()) {
    return schema;
  }
  json::Value out = json::object_with_room(schema.size());
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = *it;
    if (!is_subset_keyword(key)) {
      continue;
    }
    if (key == "items") {
      if (value.is_object()) {
        json::append_member(out, key, to_gemini_parameters_schema(value));
      }
    } else if (key == "anyOf") {
      if (value.is_array()) {
        json::Value list = json::Value::array();
        for (const auto& e : value) {
          list.push_back(to_gemini_parameters_schema(e));
        }
        json::append_member(out, key, std::move(list));
      }
    } else if (key == "properties") {
      if (value.is_object()) {
        json::Value props = json::object_with_room(value.size());
        for (auto p = value.begin(); p != value.end(); ++p) {
          json::append_member(props, p.key(), to_gemini_parameters_schema(*p));
        }
        json::append_member(out, key, std::move(props));
      }
    } else {
      json::append_member(out, key, value);
    }
  }
  return out;
}

json::Value build_gemini_function_declaration(std::string name,
                                              std::optional<std::string> description,
                                              json::Value schema) {
  json::Value decl = json::object_with_room(3);
  json::append_member(decl, "name", std::move(name));
  json::append_member(decl, "description", std::move(description).value_or(""));
  schema = clean_gemini_schema(std::move(schema));
  if (schema.is_object()) {
    if (!schema.contains("type")) {
      schema["type"] = "object";
    }
    const std::string* type = json::find_string(schema, "type");
    if (type != nullptr && *type == "object" && !schema.contains("properties")) {
      schema["properties"] = json::Value::object();
    }
  }
  // Within the subset, the "parameters" form keeps every member: the schema moves in as it is.
  const bool general = needs_parameters_json_schema(schema);
  json::append_member(decl, general ? "parametersJsonSchema" : "parameters", std::move(schema));
  return decl;
}

std::size_t drop_non_string_enums(json::Value& node) {
  if (!node.is_object()) {
    return 0;
  }
  std::size_t changed = rewrite_enum(node) ? 1 : 0;
  auto descend = [&](json::Value& v) {
    if (v.is_array()) {
      for (auto& e : v) {
        changed += drop_non_string_enums(e);
      }
    } else {
      changed += drop_non_string_enums(v);
    }
  };
  for (std::string_view key : kSchemaMapKeywords) {
    if (json::Value* m = json::find_member(node, key); m && m->is_object()) {
      for (auto& v : *m) {
        changed += drop_non_string_enums(v);
      }
    }
  }
  for (std::string_view key : kSchemaSingleOrListKeywords) {
    if (json::Value* m = json::find_member(node, key)) {
      descend(*m);
    }
  }
  for (std::string_view key : kSchemaListKeywords) {
    if (json::Value* m = json::find_member(node, key); m && m->is_array()) {
      descend(*m);
    }
  }
  return changed;
}

std::size_t sanitize_gemini_tool_enums(json::Value& body) {
  const std::string* model = json::find_string(body, "model");
  if (model == nullptr) {
    return 0;
  }
  std::string_view last = *model;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  if (last.size() < 6 || !core::ascii_lower(last).starts_with("gemini")) {
    return 0;
  }
  json::Value* tools = json::find_member(body, "tools");
  if (tools == nullptr || !tools->is_array()) {
    return 0;
  }
  std::size_t count = 0;
  for (auto& tool : *tools) {
    json::Value* fn = tool.is_object() ? json::find_member(tool, "function") : nullptr;
    json::Value* params =
        fn != nullptr && fn->is_object() ? json::find_member(*fn, "parameters") : nullptr;
    if (params != nullptr && drop_non_string_enums(*params) > 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace tallowby::proxy::converters::gemini
