#include "proxy/rewriters/argument_repair.hpp"

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"

namespace tallowby::proxy::rewriters {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::codex_responses_arguments";

bool read_counted(json::Reader& r, json::Value& out, std::uint64_t& repeated);

bool read_counted_array(json::Reader& r, json::Value& out, std::uint64_t& repeated) {
  if (!r.begin_array()) {
    return false;
  }
  out = json::Value::array();
  bool more = false;
  while (true) {
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      break;
    }
    json::Value element;
    if (!read_counted(r, element, repeated)) {
      return false;
    }
    out.push_back(std::move(element));
  }
  return r.end_array();
}

bool read_counted_object(json::Reader& r, json::Value& out, std::uint64_t& repeated) {
  if (!r.begin_object()) {
    return false;
  }
  out = json::Value::object();
  bool more = false;
  std::string key;
  while (true) {
    if (!r.next_key(key, more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (!r.read_colon()) {
      return false;
    }
    json::Value member;
    if (!read_counted(r, member, repeated)) {
      return false;
    }
    // A repeated key keeps its first place and takes the later value.
    if (json::Value* existing = json::find_member(out, key)) {
      *existing = std::move(member);
      ++repeated;
    } else {
      json::append_member(out, key, std::move(member));
    }
  }
  return r.end_object();
}

bool read_counted(json::Reader& r, json::Value& out, std::uint64_t& repeated) {
  switch (r.peek()) {
    case json::Next::Array:
      return read_counted_array(r, out, repeated);
    case json::Next::Object:
      return read_counted_object(r, out, repeated);
    default:
      return r.read_value(out);
  }
}

}  // namespace

std::expected<CountedJsonValue, json::ParseError> read_counted_value(json::Reader& reader) {
  CountedJsonValue counted;
  if (!read_counted(reader, counted.value, counted.repeated)) {
    return std::unexpected(reader.take_error());
  }
  return counted;
}

std::uint64_t merge_repeated_argument_keys(json::Value& body) {
  if (!body.is_object()) {
    return 0;
  }
  json::Value* input = json::find_member(body, "input");
  if (input == nullptr || !input->is_array()) {
    return 0;
  }
  std::uint64_t replaced = 0;
  std::size_t index = 0;
  for (auto& item : *input) {
    const std::size_t i = index++;
    const std::string* type = json::find_string(item, "type");
    json::Value* args = json::find_member(item, "arguments");
    if (type == nullptr || *type != "function_call" || args == nullptr || !args->is_string()) {
      continue;
    }
    const std::string_view text = core::trim_white_space(args->get_ref<const std::string&>());
    if (text.empty()) {
      continue;
    }
    json::Reader reader(text);
    auto counted = read_counted_value(reader);
    if (!counted || !reader.finish() || counted->repeated == 0) {
      continue;
    }
    const std::string* name = json::find_string(item, "name");
    TLOG_WARN(kTarget,
              "[Codex] input[{}] function_call '{}' repeated {} JSON key(s) in its arguments; "
              "merged them with last-value-wins before forwarding",
              i, name != nullptr ? *name : std::string("unknown"), counted->repeated);
    *args = canonical_json(counted->value);
    ++replaced;
  }
  return replaced;
}

}  // namespace tallowby::proxy::rewriters
