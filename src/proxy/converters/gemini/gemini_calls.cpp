/*
 * Reads the call in a Gemini part into a record and moves misnamed arguments to the names a tool's
 * schema declares. One reader serves the whole-answer and the stream entry points, which differ in
 * whether a missing id is made up and whether the arguments are copied or moved out. One repair
 * routine serves both the value tree and the compact document, so the two give the same arguments.
 * A tool missing from the schema index, or one without declared properties, has its arguments
 * passed on as they came.
 */
#include "proxy/converters/gemini/gemini_calls.hpp"

#include <algorithm>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "proxy/converters/gemini/gemini_shadow.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::transform_gemini";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// An empty id counts as missing, which keeps the record's rule that an id is not the empty text.
// With `make_id` false the id then stays unset. A "functionCall" of another type than object still
// gives a record, since just its absence gives none.
std::optional<GeminiCallRecord> record_from_part(const json::Value& part, bool make_id,
                                                 const CallIdSource& ids) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  const json::Value* call = json::find_member(part, "functionCall");
  if (call == nullptr) {
    return std::nullopt;
  }
  GeminiCallRecord r;
  if (const std::string* id = json::find_string(*call, "id"); id != nullptr && !id->empty()) {
    r.id = *id;
  } else if (make_id) {
    r.id = next_call_id(ids);
  }
  if (const std::string* name = json::find_string(*call, "name")) {
    r.name = *name;
  }
  if (const json::Value* args = call->is_object() ? json::find_member(*call, "args") : nullptr) {
    r.args = *args;
  }
  if (const json::Value* sig = part_signature_member(part); sig != nullptr && sig->is_string()) {
    r.thought_signature = sig->get<std::string>();
  }
  return r;
}

// Repairs one call's arguments; true when the part's repair ends with a changed,
// schema-complete argument object (the case worth a log line).
bool rectify_args(json::Value& args, const std::vector<std::string>& props,
                  const std::vector<std::string>& required) {
  bool changed = false;
  // A schema with "skill" and the arguments {"name":"pdf"} give {"skill":"pdf"}. A "skill" already
  // present is kept and "name" stays where it is. The value is moved out before the removal, which
  // would end the life of what `it` points to.
  if (contains(props, "skill") && !args.contains("skill")) {
    if (auto it = args.find("name"); it != args.end()) {
      json::Value v = std::move(*it);
      json::remove_member(args, "name");
      args["skill"] = std::move(v);
      changed = true;
    }
  }
  // A schema that itself declares "parameters" keeps that member as an ordinary argument.
  // Otherwise {"parameters":{"path":["a.txt"]}} becomes {"path":"a.txt"}: a one-element array is
  // unwrapped, a longer one stays an array, and a name already at the top level wins over the
  // wrapped one.
  if (!contains(props, "parameters")) {
    const json::Value* wrapped = json::find_member(args, "parameters");
    if (wrapped != nullptr && wrapped->is_object()) {
      // `wrapped` points into `args`, so the values are copied out before the inserts and the
      // removal below change that object.
      std::vector<std::pair<std::string, json::Value>> taken;
      for (const std::string& p : props) {
        if (args.contains(p)) {
          continue;
        }
        if (const json::Value* v = json::find_member(*wrapped, p)) {
          taken.emplace_back(p, v->is_array() && v->size() == 1 ? (*v)[0] : *v);
        }
      }
      if (!taken.empty()) {
        for (auto& [name, value] : taken) {
          args[name] = std::move(value);
        }
        json::remove_member(args, "parameters");
        changed = true;
      }
    }
  }
  if (std::ranges::all_of(required, [&](const std::string& r) { return args.contains(r); })) {
    return changed;
  }
  std::optional<std::string> unknown;
  std::size_t unknown_count = 0;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!contains(props, it.key())) {
      ++unknown_count;
      unknown = it.key();
    }
  }
  // One unknown member leaves one candidate: with "path" required, {"file":"a"} becomes
  // {"path":"a"}. With none or several there is nothing to choose by, so the result is false,
  // though changes made by the steps above stay in `args`.
  if (unknown_count != 1) {
    return false;
  }
  const auto target =
      std::ranges::find_if(required, [&](const std::string& r) { return !args.contains(r); });
  // `unknown` is a copy of the key, so it stays usable after its member is removed.
  json::Value v = std::move(args[*unknown]);
  json::remove_member(args, *unknown);
  args[*target] = std::move(v);
  return true;
}

}  // namespace

std::string synthetic_tool_call_id() {
  // A label for the client to answer the call by, not a secret: the per-thread generator
  // (reading the system's secure source for every call cost most of an answer's conversion).
  std::string uuid = core::label_uuid_v4();
  std::erase(uuid, '-');
  return std::string(kSyntheticIdPrefix) + uuid;
}

bool is_synthetic_call_id(std::string_view id) { return id.starts_with(kSyntheticIdPrefix); }

std::string next_call_id(const CallIdSource& source) {
  return source ? source() : synthetic_tool_call_id();
}

const json::Value* part_signature_member(const json::Value& part) {
  if (const json::Value* sig = json::find_member(part, "thoughtSignature")) {
    return sig;
  }
  return json::find_member(part, "thought_signature");
}

std::optional<GeminiCallRecord> call_record_from_part(const json::Value& part,
                                                      const CallIdSource& ids) {
  return record_from_part(part, true, ids);
}

std::optional<GeminiCallRecord> stream_call_record_from_part(const json::Value& part) {
  return record_from_part(part, false, {});
}

std::optional<GeminiCallRecord> take_stream_call_record(json::Value& part) {
  json::Value* call = part.is_object() ? json::find_member(part, "functionCall") : nullptr;
  json::Value* args =
      call != nullptr && call->is_object() ? json::find_member(*call, "args") : nullptr;
  json::Value taken;
  // The arguments leave the part before the record is built, so record_from_part copies a null and
  // not a large tree. A call without "args" keeps the record's default empty object.
  if (args != nullptr) {
    taken = std::move(*args);
  }
  auto r = record_from_part(part, false, {});
  if (r && args != nullptr) {
    r->args = std::move(taken);
  }
  return r;
}

void rectify_gemini_tool_args(json::Value& parts, const ToolSchemaIndex* index) {
  if (!parts.is_array() || index == nullptr || index->empty()) {
    return;
  }
  for (json::Value& part : parts) {
    json::Value* call = part.is_object() ? json::find_member(part, "functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) {
      continue;
    }
    const std::string* name = json::find_string(*call, "name");
    json::Value* args = json::find_member(*call, "args");
    if (name == nullptr || args == nullptr) {
      continue;
    }
    auto entry = index->find(*name);
    if (entry == index->end()) {
      continue;
    }
    const auto& [props, required] = entry->second;
    if (!args->is_object() || args->empty() || props.empty()) {
      continue;
    }
    if (rectify_args(*args, props, required)) {
      TLOG_INFO(kTarget, "[Claude/Gemini] Rectified tool args for `{}`", *name);
    }
  }
}

std::string rectified_args_text(const json::Node& call, const json::Node& args,
                                const ToolSchemaIndex* index, std::uint64_t& accounted,
                                std::size_t size_hint) {
  const json::Node* name = call.find("name");
  const ToolSchemaIndex::value_type* entry = nullptr;
  if (index != nullptr && name != nullptr && name->is_string() && args.is_object() &&
      args.size() != 0) {
    if (auto it = index->find(std::string(name->string())); it != index->end()) {
      entry = &*it;
    }
  }
  // Here the repair could change nothing, so the text is written straight from the node and no
  // value is built.
  if (entry == nullptr || entry->second.first.empty()) {
    accounted = approximate_node_bytes(args);
    return json::dump_compact(args, size_hint);
  }
  const auto& [props, required] = entry->second;
  json::Value value = json::to_value(args);
  if (rectify_args(value, props, required)) {
    TLOG_INFO(kTarget, "[Claude/Gemini] Rectified tool args for `{}`", name->string());
  }
  accounted = approximate_json_bytes(value);
  return json::dump_compact(value);
}

}  // namespace tallowby::proxy::converters::gemini
