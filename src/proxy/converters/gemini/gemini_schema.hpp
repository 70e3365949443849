#pragma once
// Tool schemas for Gemini: the function declaration of one Anthropic tool (its schema cleaned,
// given the defaults Gemini needs, sent as "parameters" when it fits the restricted subset and
// as "parametersJsonSchema" otherwise), and the rewrite of enums that hold anything but strings,
// which Gemini refuses, in Chat Completions requests to Gemini models.

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallowby::proxy::converters::gemini {

json::Value build_gemini_function_declaration(std::string name,
                                              std::optional<std::string> description,
                                              json::Value schema);
// Drops "$schema" and "$id" wherever the schema keywords lead.
json::Value clean_gemini_schema(json::Value schema);
// True when the value uses anything outside the subset "parameters" accepts.
bool needs_parameters_json_schema(const json::Value& schema);
json::Value to_gemini_parameters_schema(const json::Value& schema);

// Chat Completions body for a Gemini model: every tool's parameter schema with non-string
// enums rewritten; the number of tools changed (0 for other models).
std::size_t sanitize_gemini_tool_enums(json::Value& body);
// Number of schema nodes changed in and below `node`.
std::size_t drop_non_string_enums(json::Value& node);

}  // namespace tallowby::proxy::converters::gemini
