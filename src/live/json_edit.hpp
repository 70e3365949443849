#pragma once
// Key-path edits of strict JSON live files: the tool writers describe what they own as a patch
// set (clear, remove, set, default, conditional removes) and apply it to the file's current
// text, so unowned keys keep their order and the file keeps its indentation, final line break,
// line-ending style and byte-order mark.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "live/live_error.hpp"

namespace tallowby::live {

struct JsonTextStyle {
  std::string indent = "  ";
  bool trailing_newline = false;
  bool crlf = false;
  bool bom = false;
  // Bytes of the text the document was read from (0 for a new one): the room the rendered
  // text is given up front.
  std::size_t source_size = 0;
};

struct JsonDocument {
  json::Value root = json::Value::object();
  JsonTextStyle style;
};

using KeyPredicate = std::function<bool(std::string_view key)>;
using ValuePredicate = std::function<bool(const json::Value& value)>;

struct JsonClear {
  KeyPath path;  // the object whose keys are cleared
  KeyPredicate keys;
};
struct JsonSet {
  KeyPath path;
  json::Value value;
};
struct JsonRemoveIfEqual {
  KeyPath path;
  std::vector<json::Value> values;
};
struct JsonRemoveIf {
  KeyPath path;
  ValuePredicate pred;
};
struct JsonBlankRule {
  KeyPath path;  // the object the rule applies to
  KeyPredicate keys;
};

// Applied in field order. The paths of `sets` are protected from every removal.
struct JsonPatchSet {
  std::vector<JsonClear> clears;
  std::vector<KeyPath> removes;
  std::vector<JsonSet> sets;
  std::vector<JsonSet> defaults;
  std::vector<JsonRemoveIfEqual> remove_if_equal;
  std::vector<JsonRemoveIf> remove_if;
  std::vector<JsonBlankRule> blank_rules;
};

// `bytes` is none when the file does not exist.
LiveResult<JsonDocument> parse_json_document(std::string_view path,
                                             std::optional<std::string_view> bytes);

// Edits `root` in place; the first error stops the application. A patch path that names no key
// is refused with an Io-kind error rather than touching the root.
LiveResult<void> apply_json_patches(const JsonPatchSet& patches, std::string_view path,
                                    json::Value& root);

// `room`: storage the text is written into (emptied first), such as that of the text the document
// was read from once nothing reads it any more.
LiveResult<std::string> render_json_document(std::string_view path, const json::Value& root,
                                             const JsonTextStyle& style, std::string room = {});

// The object at `key_path`: none when a key on the way is missing; Shape when a value on the
// way (or at the end) is not an object.
LiveResult<json::Value*> find_json_object(std::string_view path, json::Value& root,
                                          const KeyPath& key_path);
// Like find_json_object, but missing keys are appended as empty objects.
LiveResult<json::Value*> ensure_json_object(std::string_view path, json::Value& root,
                                            const KeyPath& key_path);

// The value at `key_path`, or none (missing key or a non-object on the way). Never an error.
const json::Value* json_value_at(const json::Value& value, const KeyPath& key_path);

// Takes `key` away from `object` (at `object_path`): blanks it to "" when a blank rule of the
// patch set covers it and its value is not already blank, else removes it.
void clear_json_key(const JsonPatchSet& patches, json::Value& object, const KeyPath& object_path,
                    const std::string& key);

// The JSON live-file transform: parse, apply, render with the parsed style.
LiveResult<std::string> patch_json_text(const JsonPatchSet& patches, std::string_view path,
                                        std::optional<std::string_view> bytes);

}  // namespace tallowby::live
