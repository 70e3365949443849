/*
 * Adapts Codex Responses traffic to xAI in both directions. For requests it turns tool schemas
 * into object schemas and replaces agent messages, and tool outputs lacking a call id, with user
 * messages. For replies, ResponsesEventRewriter gathers chunks in an SseBuffer and passes complete
 * events through rewrite_responses_event, which edits the parsed JSON and re-encodes it only if it
 * changed. Results collect in `out_` until take_output; once end, fail or a buffer error sets
 * `finished_`, further input is ignored.
 */
#include "proxy/rewriters/xai_sanitize.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/rewriters/late_arguments.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::rewriters {
namespace {

constexpr std::string_view kTarget =
    "tallowby_lib::proxy::providers::transform_codex_responses_xai_sanitize";

std::string_view trimmed_type(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr ? core::trim_white_space(*t) : std::string_view();
}

json::Value default_parameters() {
  return json::make_object(
      {{"type", "object"}, {"properties", json::Value::object()}, {"additionalProperties", true}});
}

// The union of `oneOf`, then `anyOf`, that holds a variant other than an object schema.
const json::Value* mixed_union(const json::Value& schema) {
  // A union made up only of object schemas is skipped and stays in the schema; `oneOf` wins if
  // both are mixed.
  for (std::string_view key : {"oneOf", "anyOf"}) {
    const json::Value* u = json::find_member(schema, key);
    if (u == nullptr || !u->is_array() || u->empty()) {
      continue;
    }
    for (const auto& v : *u) {
      if (!is_object_schema(v)) {
        return u;
      }
    }
  }
  return nullptr;
}

// Reduces a schema to one whose top level is an object. For anyOf [object, null] the object
// variant becomes the whole schema and members beside the union are dropped; anyOf [string, null]
// has no object variant and gives the open default.
json::Value sanitized_schema(const json::Value* p) {
  if (p == nullptr || !p->is_object() || p->empty()) {
    return default_parameters();
  }
  const json::Value* u = mixed_union(*p);
  if (u == nullptr) {
    json::Value s = *p;
    const std::string* type = json::find_string(s, "type");
    // A schema of type "string" becomes an object with empty properties. One already typed
    // "object" is returned as it is, even without `properties`, so that sanitize_tool_parameters
    // finds it equal and reports no change.
    if (type == nullptr || *type != "object") {
      s["type"] = "object";
      if (json::find_member(s, "properties") == nullptr) {
        s["properties"] = json::Value::object();
      }
    }
    return s;
  }
  std::vector<const json::Value*> objects;
  for (const auto& v : *u) {
    if (is_object_schema(v)) {
      objects.push_back(&v);
    }
  }
  if (objects.empty()) {
    return default_parameters();
  }
  if (objects.size() == 1) {
    json::Value s = *objects[0];
    if (json::find_member(s, "properties") == nullptr) {
      s["properties"] = json::Value::object();
    }
    return s;
  }
  json::Value properties = json::Value::object();
  for (const auto* o : objects) {
    const json::Value* props = json::find_member(*o, "properties");
    if (props == nullptr || !props->is_object()) {
      continue;
    }
    for (const auto& [k, v] : props->items()) {
      // For a name shared by several variants, the first variant's schema is kept.
      if (json::find_member(properties, k) == nullptr) {
        json::append_member(properties, k, v);
      }
    }
  }
  auto required_of = [](const json::Value* o) {
    std::vector<std::string> names;
    if (const json::Value* r = json::find_member(*o, "required"); r != nullptr && r->is_array()) {
      for (const auto& n : *r) {
        if (n.is_string()) {
          names.push_back(n.get<std::string>());
        }
      }
    }
    return names;
  };
  json::Value required = json::Value::array();
  // Keeps only names required by every object variant, since a call may follow just one of them:
  // [a, b] and [b, c] give [b]. A variant without `required` empties the list, and the member is
  // then left out.
  for (const auto& name : required_of(objects[0])) {
    bool everywhere = true;
    for (std::size_t i = 1; i < objects.size() && everywhere; ++i) {
      const auto others = required_of(objects[i]);
      everywhere = std::find(others.begin(), others.end(), name) != others.end();
    }
    if (everywhere) {
      required.push_back(name);
    }
  }
  json::Value s = json::make_object({{"type", "object"}, {"properties", std::move(properties)}});
  if (!required.empty()) {
    json::append_member(s, "required", std::move(required));
  }
  return s;
}

bool is_integral_float(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

bool is_object_schema(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr && *t == "object";
}

// Returns whether `tool` was changed. The new schema is built in full before the assignment and
// `parameters` is not read after it, so it may point into `tool` itself.
bool sanitize_tool_parameters(json::Value& tool, const json::Value* parameters) {
  json::Value s = sanitized_schema(parameters);
  if (parameters != nullptr && json::equal(s, *parameters)) {
    return false;
  }
  if (!tool.is_object()) {
    return false;
  }
  // A Chat-style tool keeps its schema inside its `function` object.
  json::Value* target = &tool;
  if (parameters == nullptr && json::find_member(tool, "parameters") == nullptr) {
    json::Value* fn = json::find_member(tool, "function");
    if (fn != nullptr && !fn->is_object()) {
      return false;
    }
    if (fn != nullptr) {
      target = fn;
    }
  }
  (*target)["parameters"] = std::move(s);
  return true;
}

json::Value input_text_part(std::string_view text) {
  return json::make_object({{"type", "input_text"}, {"text", text}});
}

std::optional<json::Value> agent_content_part_to_input_text(const json::Value& part) {
  const json::Value* taken = nullptr;
  // An encrypted part yields the text of its own member and falls back to `text` only if that
  // member is missing; one that is present but empty or not a string yields nothing.
  if (trimmed_type(part) == "encrypted_content") {
    taken = json::find_member(part, "encrypted_content");
    if (taken == nullptr) {
      taken = json::find_member(part, "text");
    }
  } else {
    taken = json::find_member(part, "text");
  }
  if (taken == nullptr || !taken->is_string() || taken->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return input_text_part(taken->get_ref<const std::string&>());
}

bool agent_message_to_user_message(json::Value& value) {
  if (trimmed_type(value) != "agent_message") {
    return false;
  }
  json::Value content = json::Value::array();
  if (const json::Value* old = json::find_member(value, "content")) {
    if (old->is_array()) {
      for (const auto& part : *old) {
        if (auto p = agent_content_part_to_input_text(part)) {
          content.push_back(std::move(*p));
        }
      }
    } else if (old->is_string() && !old->get_ref<const std::string&>().empty()) {
      content.push_back(input_text_part(old->get_ref<const std::string&>()));
    }
  }
  json::Value message = json::make_object(
      {{"type", "message"}, {"role", "user"}, {"content", std::move(content)}}, 1);
  // The id is moved out of `value` before `value` is overwritten below; the other order would lose
  // it.
  if (json::Value* id = json::find_member(value, "id")) {
    json::append_member(message, "id", std::move(*id));
  }
  value = std::move(message);
  return true;
}

bool rewrite_orphan_tool_outputs(json::Value& body) {
  json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input == nullptr || !input->is_array()) {
    return false;
  }
  bool changed = false;
  for (auto& item : *input) {
    if (trimmed_type(item) != "function_call_output") {
      continue;
    }
    const std::string* call_id = json::find_string(item, "call_id");
    // An orphan is judged by a missing or blank call id alone, not by looking for the matching
    // call.
    if (call_id != nullptr && !core::trim_white_space(*call_id).empty()) {
      continue;
    }
    json::Value content = json::Value::array();
    const json::Value* output = json::find_member(item, "output");
    const std::string marker(kOrphanToolOutputMarker);
    // The marker goes first in each case. Output "ok" gives one part: the marker, a line break and
    // ok. In an array, media parts are kept as they are and other entries become their JSON text.
    // Null, empty or missing output leaves the marker alone.
    if (output != nullptr && output->is_array()) {
      content.push_back(input_text_part(marker));
      for (const auto& e : *output) {
        const std::string* raw = json::find_string(e, "type");
        const bool media = raw != nullptr &&
                           (*raw == "input_text" || *raw == "input_image" || *raw == "input_file");
        content.push_back(media ? e : input_text_part(json::dump_compact(e)));
      }
    } else if (output != nullptr && output->is_string() &&
               !output->get_ref<const std::string&>().empty()) {
      content.push_back(input_text_part(marker + "\n" + output->get<std::string>()));
    } else if (output != nullptr &&
               (output->is_object() || output->is_number() || output->is_boolean())) {
      content.push_back(input_text_part(marker + "\n" + json::dump_compact(*output)));
    } else {
      content.push_back(input_text_part(marker));
    }
    // `output` points into `item`, so the item is replaced only after the content is complete.
    item =
        json::make_object({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
    changed = true;
  }
  return changed;
}

// Turns 5.0 into 5 and -3.0 into -3 at any depth; 5.5 and 1e20 stay floats.
bool integral_floats_to_integers(json::Value& value) {
  bool changed = false;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!is_integral_float(d)) {
      return false;
    }
    if (d >= 0) {
      // Casting a double outside the target's range is undefined, hence the bounds: 2^64 itself is
      // excluded, while -2^63 below is included because int64 holds it.
      if (d < 18446744073709551616.0) {
        value = static_cast<std::uint64_t>(d);
        return true;
      }
    } else if (d >= -9223372036854775808.0) {
      value = static_cast<std::int64_t>(d);
      return true;
    }
    return false;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& [k, v] : value.items()) {
      // The call stands left of `||`; the other way round, the first change would stop the
      // remaining members from being converted.
      changed = integral_floats_to_integers(v) || changed;
    }
  }
  return changed;
}

bool normalize_function_call_arguments(json::Value& value) {
  if (value.is_array()) {
    bool changed = false;
    for (auto& e : value) {
      changed = normalize_function_call_arguments(e) || changed;
    }
    return changed;
  }
  if (!value.is_object()) {
    return false;
  }
  const std::string* type = json::find_string(value, "type");
  // A delta carries a fragment of the arguments' JSON text, which cannot be parsed alone.
  if (type != nullptr && *type == "response.function_call_arguments.delta") {
    return false;
  }
  bool changed = false;
  if (type != nullptr &&
      (*type == "function_call" || *type == "response.function_call_arguments.done")) {
    if (json::Value* args = json::find_member(value, "arguments")) {
      if (args->is_string()) {
        // The string holds JSON text of its own. {"n": 3.0} is written back as {"n":3}, but only
        // after a conversion, so arguments without such numbers keep their exact spelling.
        auto parsed = json::parse(args->get_ref<const std::string&>());
        if (!parsed) {
          TLOG_DEBUG(kTarget,
                     "[Codex] xAI function_call arguments were not rewritten; passing through "
                     "unchanged: {}",
                     parsed.error().display());
        } else if (integral_floats_to_integers(*parsed)) {
          *args = json::dump_compact(*parsed);
          changed = true;
        }
      } else {
        changed = integral_floats_to_integers(*args);
      }
    }
  }
  for (auto& [k, v] : value.items()) {
    changed = normalize_function_call_arguments(v) || changed;
  }
  return changed;
}

std::string rewrite_responses_event(std::string_view block, const ResponsesEventRewrite& how) {
  ParsedSseEvent event = parse_sse_event(block);
  const bool has_data = block.find("data:") != std::string_view::npos;
  if (!has_data || !event.data) {
    return encode_sse_event(event);
  }
  bool changed = false;
  // Names and numbers are handled only when `xai` is set; annotations run after both and do not
  // depend on that flag.
  if (how.xai) {
    if (how.names != nullptr && !how.names->empty()) {
      changed = restore_namespaced_calls(*event.data, *how.names);
    }
    changed = normalize_function_call_arguments(*event.data) || changed;
  }
  if (how.annotations) {
    changed = how.annotations(*event.data) || changed;
  }
  event.modified = changed;
  return encode_sse_event(event);
}

ResponsesEventRewriter::ResponsesEventRewriter(ResponsesEventRewrite how)
    : how_(std::move(how)), buffer_(std::make_unique<SseBuffer>()) {}
// The destructor and moves are defined here, where SseBuffer is a complete type, as destroying
// `buffer_` needs it. A moved-from rewriter has no buffer left and must not be fed.
ResponsesEventRewriter::~ResponsesEventRewriter() = default;
ResponsesEventRewriter::ResponsesEventRewriter(ResponsesEventRewriter&&) noexcept = default;
ResponsesEventRewriter& ResponsesEventRewriter::operator=(ResponsesEventRewriter&&) noexcept =
    default;

void ResponsesEventRewriter::take_events() {
  while (auto ev = buffer_->next_event()) {
    if (core::trim_white_space(*ev).empty()) {
      continue;
    }
    out_ += rewrite_responses_event(*ev, how_);
  }
}

void ResponsesEventRewriter::feed(std::string_view chunk) {
  if (finished_) {
    return;
  }
  auto err = buffer_->push(chunk);
  // Events are drained before the error is looked at, so those already complete go out ahead of
  // it.
  take_events();
  if (err) {
    error_ = std::move(*err);
    finished_ = true;
  }
}

void ResponsesEventRewriter::end() {
  if (finished_) {
    return;
  }
  // Earlier feeds have drained the complete events, so what remains is an unterminated one; it is
  // rewritten like the others.
  std::string rest = buffer_->take_rest();
  if (!core::trim_white_space(rest).empty()) {
    out_ += rewrite_responses_event(rest, how_);
  }
  finished_ = true;
}

// Unlike end, this leaves the partial event in the buffer unsent; output rewritten earlier can
// still be taken.
void ResponsesEventRewriter::fail(std::string message) {
  if (finished_) {
    return;
  }
  error_ = std::move(message);
  finished_ = true;
}

// Leaves `out_` empty, so each piece is handed over once; this also works after the stream has
// finished.
std::string ResponsesEventRewriter::take_output() { return std::exchange(out_, std::string()); }

}  // namespace tallowby::proxy::rewriters
