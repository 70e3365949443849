#pragma once
// Minimal-change edits of JSONC documents: the caller changes the plain JSON value, and the
// syntax tree is reconciled with it so that the rendered text differs from the file only where
// the values differ (comments, blank lines, indentation, key order and trailing commas stay).
// Also the document wrapper that opens a text, takes a new root value and renders it checked.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/jsonc.hpp"
#include "core/result.hpp"

namespace tallowby::live {

// Changes `node` (which represents `current`) so that it represents `next`. `indent` is the
// indentation of the line the node stands on; `line_break` the document's line break.
Result<bool> jsonc_reconcile_value(jsonc::Node& node, const json::Value& current,
                                   const json::Value& next, std::string_view indent,
                                   std::string_view line_break);

struct JsoncLayout {
  bool multi_line = false;
  std::string child_indent;
};
JsoncLayout jsonc_array_layout(const std::vector<jsonc::Element>& elements,
                               std::string_view after_open, std::string_view indent);
JsoncLayout jsonc_object_layout(const std::vector<jsonc::Member>& members,
                                std::string_view after_open, std::string_view indent);

// A fresh node for `value`: pretty JSON with two-space indentation, continuation lines
// prefixed with the line break and `indent`.
Result<jsonc::Node> jsonc_render_value(const json::Value& value, std::string_view indent,
                                       std::string_view line_break);

Result<std::string> jsonc_decode_key(const jsonc::Key& key);

// Appends a fresh node for `value` as the last element, keeping the text that stood before
// "]" before it; `layout` is the array's (jsonc_array_layout) before the first append.
Status jsonc_append_array_element(std::vector<jsonc::Element>& elements, std::string& after_open,
                                  const json::Value& value, const JsoncLayout& layout,
                                  std::string_view line_break);

// Removes element `index`, merging its text slots into the neighbours so that comments
// survive and the text before "]" stays before "]".
void jsonc_remove_array_element(std::vector<jsonc::Element>& elements, std::string& after_open,
                                std::size_t index);
// The same rules for object members.
void jsonc_remove_object_member(std::vector<jsonc::Member>& members, std::string& after_open,
                                std::size_t index);

// The white space that follows the last line feed of `text` (empty without a line feed).
std::string jsonc_line_indent(std::string_view text);

// Joins two text slots without ever dropping a comment; between two blank texts the
// preference decides.
std::string jsonc_merge_trivia(std::string_view first, std::string_view second, bool prefer_second);

// Slots are always materialised in this tree; kept for callers written against optional slots.
inline void jsonc_ensure_element_slots(jsonc::Element&) {}
inline void jsonc_ensure_element_slots(jsonc::Member&) {}

// An open JSONC file for one edit.
struct JsoncDocument {
  std::string text;  // the text it was opened from
  jsonc::Document tree;
  json::Value initial;  // the value at opening
  json::Value value;    // the value the document must express
};

enum class JsoncRootKind { Object, Array };

// Opens a text whose root must be of `root_kind`. Config errors: "Failed to parse JSONC
// config: {}", "JSONC config root must be a JSON array" / "... a JSON object".
Result<JsoncDocument> jsonc_parse_document(std::string_view text,
                                           JsoncRootKind root_kind = JsoncRootKind::Object);

// Takes a new root value (same kind as the root); true when the tree changed.
Result<bool> jsonc_set_root_value(JsoncDocument& doc, const json::Value& value);

// How many root members are written with `name` (duplicates included).
Result<std::size_t> jsonc_count_top_level_key(const JsoncDocument& doc, std::string_view name);

// The text to write: the opened text when the value is back to its initial state, else the
// rendered tree, after checking that it reads back to exactly the document's value.
Result<std::string> jsonc_render_checked(const JsoncDocument& doc);

}  // namespace tallowby::live
