#include "proxy/forwarder/upstream_checks.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/forwarder/opaque_state.hpp"

namespace tallowby::proxy::forwarder {

// An upstream's error body as the optional-parameter detector reads it: an object (a repeated
// key fails the read, unknown keys are ignored) or an array of the fields in order.
struct OptionalParamErrorFields {
  std::optional<std::string> param;
  std::optional<std::string> code;
  std::optional<std::string> type;
  std::optional<std::string> message;
};
struct OptionalParamErrorEnvelope {
  std::optional<OptionalParamErrorFields> error;
};

const models::RecordDesc<OptionalParamErrorFields>& record_desc(
    models::Tag<OptionalParamErrorFields>) {
  using F = OptionalParamErrorFields;
  static const auto d = models::record<F>("OptionalParamErrorFields")
                            .field("param", &F::param, models::DefaultNone{})
                            .field("code", &F::code, models::DefaultNone{})
                            .field("type", &F::type, models::DefaultNone{})
                            .field("message", &F::message, models::DefaultNone{});
  return d;
}
const models::RecordDesc<OptionalParamErrorEnvelope>& record_desc(
    models::Tag<OptionalParamErrorEnvelope>) {
  using E = OptionalParamErrorEnvelope;
  static const auto d = models::record<E>("OptionalParamErrorEnvelope")
                            .field("error", &E::error, models::DefaultNone{});
  return d;
}

}  // namespace tallowby::proxy::forwarder

TALLOWBY_RECORD_INSTANTIATE(::tallowby::proxy::forwarder::OptionalParamErrorFields);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::proxy::forwarder::OptionalParamErrorEnvelope);

namespace tallowby::proxy::forwarder {
namespace {

struct EventBlock {
  std::optional<std::string> name;
  std::optional<json::Value> data;  // none: no data lines, or not JSON
  bool had_data = false;
};

// Splits at "\n" and "\r\n"; a lone "\r" stays in its line.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= block.size()) {
    const auto nl = block.find('\n', start);
    std::string_view line =
        block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return lines;
}

std::string_view field_value(std::string_view line, std::size_t name_len) {
  std::string_view v = line.substr(name_len + 1);
  if (v.starts_with(' ')) {
    v.remove_prefix(1);
  }
  return v;
}

EventBlock parse_block(std::string_view block) {
  EventBlock out;
  std::string data;
  for (std::string_view line : block_lines(block)) {
    if (line.size() >= 6 && line.starts_with("event:")) {
      out.name = std::string(core::trim_white_space(field_value(line, 5)));
    } else if (line.size() >= 5 && line.starts_with("data:")) {
      if (out.had_data) {
        data += '\n';
      }
      data += field_value(line, 4);
      out.had_data = true;
    }
  }
  if (out.had_data) {
    if (auto parsed = json::parse(data)) {
      out.data = std::move(*parsed);
    }
  }
  return out;
}

std::string event_type(const EventBlock& b) {
  if (b.name && !b.name->empty()) {
    return *b.name;
  }
  if (b.data) {
    if (const std::string* t = json::find_string(*b.data, "type")) {
      return *t;
    }
  }
  return {};
}

bool is_pending_type(std::string_view t) {
  return t == "response.created" || t == "response.in_progress" || t == "response.queued";
}

const json::Value& response_or_root(const json::Value& root) {
  if (const json::Value* r = json::find_member(root, "response")) {
    return *r;
  }
  return root;
}

bool has_failure_marker(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  if (const std::string* s = json::find_string(v, "status");
      s && (*s == "failed" || *s == "cancelled")) {
    return true;
  }
  const json::Value* e = json::find_member(v, "error");
  return e != nullptr && !e->is_null();
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_string(v, key) : nullptr;
}

}  // namespace

std::optional<ProxyError> opaque_state_error_body(const json::Value& error,
                                                  const json::Value& sent_body) {
  json::Value wrapped = json::Value::object();
  wrapped["error"] = error;
  std::string text = json::dump_compact(wrapped);
  const std::vector<std::string> candidates = error_message_candidates(&wrapped);
  if (!is_opaque_state_rejection(text, &wrapped, candidates, &sent_body)) {
    return std::nullopt;
  }
  return ProxyError::upstream(400, std::move(text));
}

std::optional<std::string> anthropic_error_envelope_detail(std::string_view body) {
  auto root = json::parse(body);
  if (!root || !root->is_object()) {
    return std::nullopt;
  }
  const json::Value* error = json::find_member(*root, "error");
  const std::string* type = json::find_string(*root, "type");
  if (error == nullptr && (type == nullptr || *type != "error")) {
    return std::nullopt;
  }
  const json::Value& ev = error != nullptr ? *error : *root;
  const std::string* etype = string_member(ev, "type");
  std::string message;
  if (const std::string* m = string_member(ev, "message")) {
    message = *m;
  } else if (ev.is_string()) {
    message = ev.get<std::string>();
  } else {
    message = json::dump_compact(ev);
  }
  return fmt::format("{}: {}", etype != nullptr ? *etype : std::string("error"), message);
}

std::optional<std::string> responses_failure_detail(std::string_view body) {
  auto root = json::parse(body);
  if (!root || !has_failure_marker(*root)) {
    return std::nullopt;
  }
  const json::Value* error = json::find_member(*root, "error");
  const json::Value& ev = error != nullptr ? *error : *root;
  const std::string* status = json::find_string(*root, "status");
  std::string code = "error";
  if (const std::string* t = string_member(ev, "type")) {
    code = *t;
  } else if (const std::string* c = string_member(ev, "code")) {
    code = *c;
  } else if (status != nullptr) {
    code = *status;
  }
  std::optional<std::string> message;
  if (ev.is_object()) {
    if (const std::string* m = json::find_string(ev, "message")) {
      message = *m;
    }
  } else if (ev.is_string()) {
    message = ev.get<std::string>();
  }
  if (!message || core::trim_white_space(*message).empty()) {
    message = status != nullptr && *status == "cancelled" ? "response generation was cancelled"
                                                          : "response generation failed";
  }
  return fmt::format("{}: {}", code, *message);
}

std::optional<ProxyError> responses_opaque_state_failure(std::string_view body) {
  auto root = json::parse(body);
  if (!root || !root->is_object()) {
    return std::nullopt;
  }
  const json::Value* error = json::find_member(*root, "error");
  if (error == nullptr || error->is_null()) {
    return std::nullopt;
  }
  return opaque_state_error_body(*error, json::Value());
}

StreamStartVerdict check_responses_pending_text(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.empty() || (t.front() != '{' && t.front() != '[')) {
    return StreamContinue{};
  }
  if (!json::parse(t)) {
    return StreamContinue{};
  }
  auto detail = responses_failure_detail(t);
  if (!detail) {
    return StreamCommit{};
  }
  if (auto opaque = responses_opaque_state_failure(t)) {
    return std::move(*opaque);
  }
  return ProxyError::transform("Responses upstream returned a 2xx failure: " + *detail);
}

StreamStartVerdict classify_stream_start_event(std::string_view block,
                                               const json::Value& sent_body) {
  const EventBlock b = parse_block(block);
  if (!b.data) {
    return StreamContinue{};
  }
  const bool named = b.name && !b.name->empty();
  if (!named && (!b.data->is_object() || !b.data->contains("type"))) {
    return StreamCommit{};
  }
  const std::string type = event_type(b);
  if (is_pending_type(type)) {
    return StreamContinue{};
  }
  if (type != "error" && type != "response.failed") {
    return StreamCommit{};
  }
  const json::Value& target = response_or_root(*b.data);
  const json::Value* error = json::find_member(target, "error");
  if (auto opaque = opaque_state_error_body(error != nullptr ? *error : target, sent_body)) {
    return std::move(*opaque);
  }
  return StreamCommit{};
}

StreamStartVerdict classify_responses_priming_event(std::string_view block) {
  const EventBlock b = parse_block(block);
  if (!b.had_data || !b.data) {
    return StreamContinue{};
  }
  const json::Value& target = response_or_root(*b.data);
  std::string_view default_message;
  bool status_fallback = false;
  if (has_failure_marker(target)) {
    default_message = "Responses upstream failed before output";
    status_fallback = true;
  } else {
    const std::string type = event_type(b);
    if (type.empty() || is_pending_type(type)) {
      return StreamContinue{};
    }
    if (type != "error" && type != "response.failed") {
      return StreamCommit{};
    }
    default_message = "Responses upstream emitted an error before output";
  }
  const json::Value* error_member = json::find_member(target, "error");
  const json::Value& ev = error_member != nullptr ? *error_member : target;
  if (auto opaque = opaque_state_error_body(ev, json::Value())) {
    return std::move(*opaque);
  }
  std::string message(default_message);
  if (const std::string* m = string_member(ev, "message")) {
    message = *m;
  } else if (ev.is_string()) {
    message = ev.get<std::string>();
  }
  std::string code = "upstream_error";
  if (const std::string* t = string_member(ev, "type")) {
    code = *t;
  } else if (const std::string* c = string_member(ev, "code")) {
    code = *c;
  } else if (const std::string* s = string_member(target, "status"); status_fallback && s) {
    code = *s;
  }
  return ProxyError::transform(fmt::format("Responses upstream {}: {}", code, message));
}

std::optional<std::string> rejected_optional_parameter(std::uint16_t status,
                                                       std::string_view body) {
  if ((status != 400 && status != 422) || body.empty() || body.size() > 65536) {
    return std::nullopt;
  }
  // A field of another type than text or null, or a repeated key, fails the read.
  auto envelope = models::from_text<OptionalParamErrorEnvelope>(body);
  if (!envelope || !envelope->error) {
    return std::nullopt;
  }
  const OptionalParamErrorFields& error = *envelope->error;
  if (!error.param || (*error.param != "temperature" && *error.param != "top_p")) {
    return std::nullopt;
  }
  const std::string& param = *error.param;
  if (error.code) {
    const std::string c = core::ascii_lower(*error.code);
    if (c == "invalid_value" || c == "unsupported_value" || c == "invalid_enum_value" ||
        c == "invalid_parameter_value") {
      return std::nullopt;
    }
    if (c == "unknown_parameter" || c == "unsupported_parameter" || c == "unrecognized_parameter") {
      return param;
    }
  }
  if (error.type) {
    const std::string t = core::ascii_lower(*error.type);
    if (t.find("unsupported") != std::string::npos && t.find("parameter") != std::string::npos &&
        t.find("value") == std::string::npos) {
      return param;
    }
  }
  const std::string message = error.message ? core::ascii_lower(*error.message) : "";
  std::size_t i = 0;
  while (i < message.size()) {
    while (i < message.size() && !std::isalnum(static_cast<unsigned char>(message[i]))) {
      ++i;
    }
    std::size_t j = i;
    while (j < message.size() && std::isalnum(static_cast<unsigned char>(message[j]))) {
      ++j;
    }
    const std::string_view word(message.data() + i, j - i);
    if (word == "between" || word == "minimum" || word == "maximum" || word == "values" ||
        word == "value" || word == "range") {
      return std::nullopt;
    }
    i = j;
  }
  for (auto p : {"must be", "only the default", "only 1"}) {
    if (message.find(p) != std::string::npos) {
      return std::nullopt;
    }
  }
  for (auto p : {"unsupported parameter", "unknown parameter", "parameter is not supported",
                 "parameter not supported"}) {
    if (message.find(p) != std::string::npos) {
      return param;
    }
  }
  return std::nullopt;
}

bool all_choices_stopped(const json::Value& choices) {
  if (!choices.is_array()) {
    return false;
  }
  for (const auto& c : choices) {
    const std::string* r = c.is_object() ? json::find_string(c, "finish_reason") : nullptr;
    if (r == nullptr || *r != "stop") {
      return false;
    }
  }
  return true;
}

}  // namespace tallowby::proxy::forwarder
