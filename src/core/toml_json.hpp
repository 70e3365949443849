#pragma once
// The bridge between TOML documents and the program's JSON value: a whole-document conversion to
// an ordered JSON object tree (tables keep their key order), and the plain serializer that turns
// such a tree back into TOML text. Writers that edit other tools' TOML files in place work on the
// JSON tree and take the text of each changed entry from the serializer's rendering.

#include <expected>
#include <string>

#include "core/json.hpp"
#include "core/toml_doc.hpp"

namespace tallowby::toml {

// Tables and inline tables become objects in key order, arrays of tables arrays of objects;
// date-times become their text.
json::Value to_json(const Table& table);
json::Value to_json(const Document& doc);

// TOML text of a JSON object: each table's plain keys first ("key = value"), then its
// sub-tables as [dotted.header] sections (a header is written only for a table that holds plain
// keys or nothing at all), arrays of objects as [[header]] sections, objects inside arrays as
// inline tables. Fails with a message for a root that is not an object, a null anywhere, and an
// unsigned integer beyond the signed 64-bit range.
std::expected<std::string, std::string> json_to_toml_text(const json::Value& root);

}  // namespace tallowby::toml
