#pragma once
// JSON helpers the provider editors share: member lookup, comparing two optional members and
// the key order in which two objects are compared.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "live/live_patch.hpp"

namespace tallowby::services::provider::editor_json {

// The member, or null when `object` is not an object or lacks it.
const json::Value* member(const json::Value& object, const std::string& key);
// Either side may be absent (null); absent equals only absent.
bool differ(const json::Value* a, const json::Value* b);
std::optional<json::Value> copy_of(const json::Value* v);
// The keys of `a` in order, then the keys of `b` that `a` lacks; a side that is not an object
// gives none.
std::vector<std::string> union_keys(const json::Value* a, const json::Value* b);
// Appends to `out` the member edits under `prefix` that turn `base` into `edited`: objects on
// both sides are compared member by member, anything else that differs is one edit.
void json_object_edits(const live::KeyPath& prefix, const json::Value& base,
                       const json::Value& edited, std::vector<live::JsonEditChange>& out);

}  // namespace tallowby::services::provider::editor_json
