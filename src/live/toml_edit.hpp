#pragma once
// Key-path edits of TOML live files (Codex, Grok Build and MCP writers, the Codex provider
// editor): a patch set of clears, removes, sets, defaults and conditional removes is applied to
// the file's current text through the lossless TOML document, so comments, blank lines, key
// and table order and the written form of untouched values survive every write.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml_doc.hpp"
#include "live/live_error.hpp"

namespace tallowby::live {

struct TomlClear {
  KeyPath path;  // the table whose keys are cleared
  std::function<bool(std::string_view key)> keys;
};
struct TomlSet {
  KeyPath path;
  toml::Item item;
};
struct TomlRemoveIfEqual {
  KeyPath path;
  std::vector<toml::Value> values;
};

// Applied in field order. The paths of `sets` are protected from clears, removes and
// `remove_if_equal`.
struct TomlPatchSet {
  std::vector<TomlClear> clears = {};
  std::vector<KeyPath> removes = {};
  std::vector<TomlSet> sets = {};
  std::vector<TomlSet> defaults = {};
  std::vector<TomlRemoveIfEqual> remove_if_equal = {};
};

// `bytes` is none when the file does not exist (an empty document then).
LiveResult<toml::Document> parse_toml_document(std::string_view path,
                                               std::optional<std::string_view> bytes);

// Edits `doc` in place; the first error stops the application. A patch path that names no key
// is refused with an Io-kind error rather than touching the root.
LiveResult<void> apply_toml_patches(const TomlPatchSet& patches, std::string_view path,
                                    toml::Document& doc);

// Parse, apply, render.
LiveResult<std::string> patch_toml_text(const TomlPatchSet& patches, std::string_view path,
                                        std::optional<std::string_view> bytes);

// The table (standard, implicit, dotted or inline) at `key_path`; nullptr when a key is
// missing; Shape ("表") with the path up to the offending key when something else is on the
// way.
LiveResult<toml::Table*> find_toml_table(std::string_view path, toml::Table& root,
                                         const KeyPath& key_path);
// Like find_toml_table, but each missing key is appended as a new empty implicit table.
LiveResult<toml::Table*> ensure_toml_table(std::string_view path, toml::Table& root,
                                           const KeyPath& key_path);

// Makes `existing` hold exactly the keys and values of `wanted` while keeping its layout: keys
// whose value is already the wanted one are not touched, a changed value keeps its comments, a
// table keeps its form (a sub-table stays a sub-table, an inline table stays inline, and what
// is added inside an inline table is inline too), keys `wanted` lacks are removed and new keys
// are appended. `inline_container`: `existing` is the content of an inline table.
void merge_toml_table_in_place(toml::Table& existing, const toml::Table& wanted,
                               bool inline_container = false);

// The value as written, without the whitespace and comments around it.
std::string toml_value_text(const toml::Value& value);
bool toml_values_equal(const toml::Value& a, const toml::Value& b);

}  // namespace tallowby::live
