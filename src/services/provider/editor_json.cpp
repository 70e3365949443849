/*
 * Lists the edits that turn one JSON object into another. json_object_edits walks the joined key
 * order, looks each key up on both sides, and either descends or records one edit with copies of
 * both values. Absent members travel as null pointers until copy_of makes them empty optionals.
 */
#include "services/provider/editor_json.hpp"

#include <algorithm>

namespace tallowby::services::provider::editor_json {

const json::Value* member(const json::Value& object, const std::string& key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool differ(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    return a != b;
  }
  return !json::equal(*a, *b);
}

std::optional<json::Value> copy_of(const json::Value* v) {
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

std::vector<std::string> union_keys(const json::Value* a, const json::Value* b) {
  std::vector<std::string> keys;
  for (const json::Value* object : {a, b}) {
    if (object == nullptr || !object->is_object()) {
      continue;
    }
    for (auto it = object->begin(); it != object->end(); ++it) {
      if (std::ranges::find(keys, it.key()) == keys.end()) {
        keys.push_back(it.key());
      }
    }
  }
  return keys;
}

void json_object_edits(const live::KeyPath& prefix, const json::Value& base,
                       const json::Value& edited, std::vector<live::JsonEditChange>& out) {
  for (const std::string& key : union_keys(&base, &edited)) {
    const json::Value* b = member(base, key);
    const json::Value* e = member(edited, key);
    live::KeyPath path = live::key_path_child(prefix, key);
    // With base {"a":{"x":1}} and edited {"a":{"x":2}} the walk descends and records one edit for
    // x under a; if edited holds {"a":5} instead, the whole of a is one edit.
    if (b && e && b->is_object() && e->is_object()) {
      json_object_edits(path, *b, *e, out);
    } else if (differ(b, e)) {
      out.push_back({std::move(path), copy_of(b), copy_of(e)});
    }
  }
}

}  // namespace tallowby::services::provider::editor_json
