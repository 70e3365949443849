#include "proxy/converters/codex_responses_sse.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_members.hpp"

namespace tallowby::proxy::converters {
namespace {

std::string response_event(std::string_view name, json::Value response) {
  json::Value event = json::object_with_room(2);
  json::append_member(event, "type", std::string(name));
  json::append_member(event, "response", std::move(response));
  return format_sse_event(name, event);
}

// Writes one event whose members are plain texts and numbers straight into its frame: the item,
// part and delta events are most of a stream.
class EventWriter {
 public:
  explicit EventWriter(std::string_view name, std::size_t room = 0) {
    // The string writer asks for six bytes per byte of text (in slices of at most 4 KB) and
    // for twice what is written so far: room for both keeps it from reallocating.
    const std::size_t head = 2 * name.size() + 96;
    out_.reserve(std::max<std::size_t>(2 * head, 256) + room +
                 5 * std::min<std::size_t>(room, 4096) + 16);
    out_.append("event: ").append(name).append("\ndata: {\"type\":\"").append(name).append("\"");
  }
  EventWriter& text(std::string_view key, std::string_view value) {
    key_(key);
    json::append_string(out_, value);
    return *this;
  }
  EventWriter& number(std::string_view key, std::uint64_t value) {
    key_(key);
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
  }
  EventWriter& value(std::string_view key, const json::Value& v) {
    key_(key);
    json::append_compact(out_, v);
    return *this;
  }
  // A member whose value is already JSON text (a string escaped once for several events).
  EventWriter& raw(std::string_view key, std::string_view json_text) {
    key_(key);
    out_.append(json_text);
    return *this;
  }
  std::string done() {
    out_.append("}\n\n");
    return std::move(out_);
  }
  // The text so far and the name of one more member: what comes before its value.
  std::string head_of(std::string_view key) {
    key_(key);
    return std::move(out_);
  }

 private:
  void key_(std::string_view key) { out_.append(",\"").append(key).append("\":"); }
  std::string out_;
};

std::string item_event(std::string_view name, std::uint32_t output_index, const json::Value& item) {
  return EventWriter(name).number("output_index", output_index).value("item", item).done();
}

json::Value output_text_part(std::string_view text) {
  json::Value part = json::object_with_room(3);
  json::append_member(part, "type", "output_text");
  json::append_member(part, "text", std::string(text));
  json::append_member(part, "annotations", json::Value::array());
  return part;
}

json::Value summary_text_part(std::string_view text) {
  json::Value part = json::object_with_room(2);
  json::append_member(part, "type", "summary_text");
  json::append_member(part, "text", std::string(text));
  return part;
}

// The id of an item event's item: "item_id", "output_index" and one 0 index member.
EventWriter item_part_event(std::string_view name, std::uint32_t output_index,
                            std::string_view item_id, std::string_view index_key,
                            std::size_t room = 0) {
  EventWriter w(name, room + item_id.size());
  w.text("item_id", item_id).number("output_index", output_index);
  if (!index_key.empty()) {
    w.number(index_key, 0);
  }
  return w;
}

}  // namespace

std::string format_sse_event(std::string_view name, const json::Value& data) {
  std::string out;
  out.reserve(name.size() + 20);
  out.append("event: ").append(name).append("\ndata: ");
  const std::size_t data_at = out.size();
  try {
    json::append_compact(out, data);
  } catch (const std::exception&) {
    // A value that cannot be written leaves the data line empty.
    out.resize(data_at);
  }
  out.append("\n\n");
  return out;
}

std::string response_created_event(json::Value response) {
  return response_event("response.created", std::move(response));
}
std::string response_in_progress_event(json::Value response) {
  return response_event("response.in_progress", std::move(response));
}
std::string response_completed_event(json::Value response) {
  return response_event("response.completed", std::move(response));
}
std::string response_incomplete_event(json::Value response) {
  return response_event("response.incomplete", std::move(response));
}
std::string response_failed_event(json::Value response) {
  return response_event("response.failed", std::move(response));
}

std::string response_event_with_output(std::string_view name, const json::Value& response,
                                       std::string_view output_json) {
  std::string out;
  out.reserve(2 * name.size() + output_json.size() + 256);
  out.append("event: ").append(name).append("\ndata: {\"type\":");
  json::append_string(out, name);
  out.append(",\"response\":{");
  bool first = true;
  for (const auto& [key, value] : response.items()) {
    if (!first) {
      out += ',';
    }
    first = false;
    json::append_string(out, key);
    out += ':';
    if (key == "output") {
      out.append(output_json);
    } else {
      json::append_compact(out, value);
    }
  }
  out.append("}}\n\n");
  return out;
}

std::string output_item_done_event_of_text(std::uint32_t output_index, std::string_view item_json) {
  return EventWriter("response.output_item.done", item_json.size())
      .number("output_index", output_index)
      .raw("item", item_json)
      .done();
}

std::string output_item_added_event(std::uint32_t output_index, json::Value item) {
  return item_event("response.output_item.added", output_index, item);
}
std::string output_item_done_event(std::uint32_t output_index, json::Value item) {
  return item_event("response.output_item.done", output_index, item);
}

std::string message_item_added_event(std::uint32_t output_index, std::string_view item_id) {
  json::Value item = json::object_with_room(5);
  json::append_member(item, "id", std::string(item_id));
  json::append_member(item, "type", "message");
  json::append_member(item, "status", "in_progress");
  json::append_member(item, "role", "assistant");
  json::append_member(item, "content", json::Value::array());
  return item_event("response.output_item.added", output_index, item);
}

std::string reasoning_item_added_event(std::uint32_t output_index, std::string_view item_id) {
  json::Value item = json::object_with_room(4);
  json::append_member(item, "id", std::string(item_id));
  json::append_member(item, "type", "reasoning");
  json::append_member(item, "status", "in_progress");
  json::append_member(item, "summary", json::Value::array());
  return item_event("response.output_item.added", output_index, item);
}

std::string content_part_added_event(std::uint32_t output_index, std::string_view item_id) {
  return item_part_event("response.content_part.added", output_index, item_id, "content_index")
      .value("part", output_text_part(""))
      .done();
}

namespace {

struct DeltaEventForm {
  std::string_view name;
  std::string_view index_key;  // content_index or summary_index, when the item has parts
  std::string_view delta_key;
};

constexpr DeltaEventForm kDeltaForms[] = {
    {"response.output_text.delta", "content_index", "delta"},
    {"response.reasoning_summary_text.delta", "summary_index", "delta"},
    {"response.function_call_arguments.delta", "", "delta"},
    {"response.custom_tool_call_input.delta", "", "delta"},
};

}  // namespace

namespace {

// One delta event written whole.
std::string delta_event(DeltaEventKind kind, std::uint32_t output_index, std::string_view item_id,
                        std::string_view delta) {
  const DeltaEventForm& form = kDeltaForms[static_cast<std::size_t>(kind)];
  return item_part_event(form.name, output_index, item_id, form.index_key, delta.size())
      .text(form.delta_key, delta)
      .done();
}

}  // namespace

DeltaEvents::DeltaEvents(DeltaEventKind kind, std::uint32_t output_index,
                         std::string_view item_id) {
  const DeltaEventForm& form = kDeltaForms[static_cast<std::size_t>(kind)];
  head_ = item_part_event(form.name, output_index, item_id, form.index_key).head_of(form.delta_key);
  head_.shrink_to_fit();
}

std::string DeltaEvents::event(std::string_view delta) const {
  std::string out;
  // As the event writer reserves: room for the string writer's own requests.
  out.reserve(std::max<std::size_t>(2 * head_.size(), 256) + delta.size() +
              5 * std::min<std::size_t>(delta.size(), 4096) + 16);
  append_to(out, delta);
  return out;
}

void DeltaEvents::append_to(std::string& out, std::string_view delta) const {
  out.append(head_);
  json::append_string(out, delta);
  out.append("}\n\n");
}

std::string output_text_delta_event(std::uint32_t output_index, std::string_view item_id,
                                    std::string_view delta) {
  return delta_event(DeltaEventKind::OutputText, output_index, item_id, delta);
}

std::string reasoning_summary_part_added_event(std::uint32_t output_index,
                                               std::string_view item_id) {
  return item_part_event("response.reasoning_summary_part.added", output_index, item_id,
                         "summary_index")
      .value("part", summary_text_part(""))
      .done();
}

std::string reasoning_summary_text_delta_event(std::uint32_t output_index, std::string_view item_id,
                                               std::string_view delta) {
  return delta_event(DeltaEventKind::ReasoningSummaryText, output_index, item_id, delta);
}

std::string function_arguments_delta_event(std::uint32_t output_index, std::string_view item_id,
                                           std::string_view delta) {
  return delta_event(DeltaEventKind::FunctionArguments, output_index, item_id, delta);
}

std::string function_arguments_done_event(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view arguments) {
  return item_part_event("response.function_call_arguments.done", output_index, item_id, "",
                         arguments.size())
      .text("arguments", arguments)
      .done();
}

std::string custom_tool_input_delta_event(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view delta) {
  return delta_event(DeltaEventKind::CustomToolInput, output_index, item_id, delta);
}

std::string custom_tool_input_done_event(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view input) {
  return item_part_event("response.custom_tool_call_input.done", output_index, item_id, "",
                         input.size())
      .text("input", input)
      .done();
}

ClosedItem output_text_done_events(std::uint32_t output_index, std::string_view item_id,
                                   std::string_view text) {
  ClosedItem out;
  out.item = json::object_with_room(5);
  json::append_member(out.item, "id", std::string(item_id));
  json::append_member(out.item, "type", "message");
  json::append_member(out.item, "status", "completed");
  json::append_member(out.item, "role", "assistant");
  json::Value content = json::Value::array();
  content.push_back(output_text_part(text));
  json::append_member(out.item, "content", std::move(content));
  // The whole answer appears in all three events: it is escaped once and spliced in, with the
  // part and the item written as the compact writer would write out.item.
  std::string part;
  part.reserve(text.size() + text.size() / 8 + 64);
  part.append(R"({"type":"output_text","text":)");
  const std::size_t quoted_at = part.size();
  json::append_string(part, text);
  const std::size_t quoted_size = part.size() - quoted_at;
  part.append(R"(,"annotations":[]})");
  const std::string_view quoted = std::string_view(part).substr(quoted_at, quoted_size);
  std::string item;
  item.reserve(part.size() + item_id.size() + 96);
  item.append(R"({"id":)");
  json::append_string(item, item_id);
  item.append(R"(,"type":"message","status":"completed","role":"assistant","content":[)")
      .append(part)
      .append("]}");
  out.events.reserve(3);
  out.events.push_back(item_part_event("response.output_text.done", output_index, item_id,
                                       "content_index", quoted.size())
                           .raw("text", quoted)
                           .done());
  out.events.push_back(item_part_event("response.content_part.done", output_index, item_id,
                                       "content_index", part.size())
                           .raw("part", part)
                           .done());
  out.events.push_back(output_item_done_event_of_text(output_index, item));
  out.item_json = std::move(item);
  return out;
}

ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view text, json::Value item,
                                         bool summary_events) {
  ClosedItem out;
  if (summary_events) {
    out.events.push_back(item_part_event("response.reasoning_summary_text.done", output_index,
                                         item_id, "summary_index", text.size())
                             .text("text", text)
                             .done());
    out.events.push_back(item_part_event("response.reasoning_summary_part.done", output_index,
                                         item_id, "summary_index", text.size())
                             .value("part", summary_text_part(text))
                             .done());
  }
  out.item_json = json::dump_compact(item);
  out.events.push_back(output_item_done_event_of_text(output_index, out.item_json));
  out.item = std::move(item);
  return out;
}

ClosedItem reasoning_item_done_events(std::uint32_t output_index, std::string_view item_id,
                                      std::string_view text) {
  ClosedItem out;
  out.item = json::object_with_room(3);
  json::append_member(out.item, "id", std::string(item_id));
  json::append_member(out.item, "type", "reasoning");
  json::Value summary = json::Value::array();
  summary.push_back(summary_text_part(text));
  json::append_member(out.item, "summary", std::move(summary));
  // As for a message: the text is escaped once for the three events, and the part and the
  // item are written as the compact writer would write out.item.
  std::string part;
  part.reserve(text.size() + text.size() / 8 + 48);
  part.append(R"({"type":"summary_text","text":)");
  const std::size_t quoted_at = part.size();
  json::append_string(part, text);
  const std::size_t quoted_size = part.size() - quoted_at;
  part.append("}");
  const std::string_view quoted = std::string_view(part).substr(quoted_at, quoted_size);
  std::string item;
  item.reserve(part.size() + item_id.size() + 64);
  item.append(R"({"id":)");
  json::append_string(item, item_id);
  item.append(R"(,"type":"reasoning","summary":[)").append(part).append("]}");
  out.events.reserve(3);
  out.events.push_back(item_part_event("response.reasoning_summary_text.done", output_index,
                                       item_id, "summary_index", quoted.size())
                           .raw("text", quoted)
                           .done());
  out.events.push_back(item_part_event("response.reasoning_summary_part.done", output_index,
                                       item_id, "summary_index", part.size())
                           .raw("part", part)
                           .done());
  out.events.push_back(output_item_done_event_of_text(output_index, item));
  out.item_json = std::move(item);
  return out;
}

}  // namespace tallowby::proxy::converters
