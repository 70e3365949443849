#include "proxy/converters/codex_responses_sse.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_members.hpp"
#include "proxy/converters/codex_chat_tools.hpp"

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

std::vector<std::string> response_opening_events(const json::Value& response) {
  std::string written;
  try {
    json::append_compact(written, response);
  } catch (const std::exception&) {
    // As format_sse_event: a value that cannot be written leaves the data line empty.
    return {response_created_event(response), response_in_progress_event(response)};
  }
  return response_opening_events_of_text(written);
}

std::vector<std::string> response_opening_events_of_text(std::string_view response_json) {
  std::vector<std::string> events;
  events.reserve(2);
  for (const std::string_view name : {"response.created", "response.in_progress"}) {
    std::string& out = events.emplace_back();
    out.reserve(response_event_size(name, response_json));
    append_response_event(out, name, response_json);
  }
  return events;
}

void append_response_event_head(std::string& out, std::string_view name) {
  out.append("event: ").append(name).append("\ndata: {\"type\":");
  json::append_string(out, name);
  out.append(",\"response\":");
}

void append_response_event(std::string& out, std::string_view name,
                           std::string_view response_json) {
  append_response_event_head(out, name);
  out.append(response_json).append("}\n\n");
}

void append_response_head(std::string& out, std::string_view id, std::uint64_t created_at,
                          std::string_view status, std::string_view model) {
  out += "{\"id\":";
  json::append_string(out, id);
  out += ",\"object\":\"response\",\"created_at\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, created_at).ptr);
  out += ",\"status\":";
  json::append_string(out, status);
  out += ",\"model\":";
  json::append_string(out, model);
  out += ",\"output\":";
}

void append_response_tail(std::string& out, std::string_view usage_json,
                          std::string_view extra_key, const json::Value* extra) {
  out += ",\"usage\":";
  out += usage_json;
  if (extra != nullptr) {
    out += ',';
    json::append_string(out, extra_key);
    out += ':';
    json::append_compact(out, *extra);
  }
  out += '}';
}

std::size_t response_event_size(std::string_view name, std::string_view response_json) {
  std::string quoted;
  json::append_string(quoted, name);
  return 7 + name.size() + 15 + quoted.size() + 12 + response_json.size() + 3;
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

std::string response_event_with_output(std::string_view name, const json::Value& response,
                                       std::size_t output_size,
                                       const std::function<void(std::string&)>& write_output) {
  // The members other than the output are small: written first, to size the event exactly.
  std::string before;
  std::string after;
  bool first = true;
  bool output_seen = false;
  for (const auto& [key, value] : response.items()) {
    std::string& to = output_seen ? after : before;
    if (!first) {
      to += ',';
    }
    first = false;
    json::append_string(to, key);
    to += ':';
    if (key == "output") {
      output_seen = true;
    } else {
      json::append_compact(to, value);
    }
  }
  std::string out;
  // The writer's own room for the ids it escapes on the way.
  out.reserve(2 * name.size() + before.size() + output_size + after.size() + 1024);
  out.append("event: ").append(name).append("\ndata: {\"type\":");
  json::append_string(out, name);
  out.append(",\"response\":{").append(before);
  if (output_seen) {
    write_output(out);
  }
  out.append(after).append("}}\n\n");
  return out;
}

std::string output_item_added_event_of_text(std::uint32_t output_index,
                                            std::string_view item_json) {
  return EventWriter("response.output_item.added", item_json.size())
      .number("output_index", output_index)
      .raw("item", item_json)
      .done();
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

namespace {

// response.output_item.added with an open item of one id and a fixed rest (`rest`: the item's
// members after its id, and its closing brace).
std::string open_item_added_event(std::uint32_t output_index, std::string_view item_id,
                                  std::string_view rest) {
  std::string item;
  item.reserve(item_id.size() + rest.size() + 16);
  item.append(R"({"id":)");
  json::append_string(item, item_id);
  item.append(rest);
  return EventWriter("response.output_item.added", item.size())
      .number("output_index", output_index)
      .raw("item", item)
      .done();
}

}  // namespace

std::string message_item_added_event(std::uint32_t output_index, std::string_view item_id) {
  return open_item_added_event(
      output_index, item_id,
      R"(,"type":"message","status":"in_progress","role":"assistant","content":[]})");
}

std::string reasoning_item_added_event(std::uint32_t output_index, std::string_view item_id) {
  return open_item_added_event(output_index, item_id,
                               R"(,"type":"reasoning","status":"in_progress","summary":[]})");
}

std::string content_part_added_event(std::uint32_t output_index, std::string_view item_id) {
  return item_part_event("response.content_part.added", output_index, item_id, "content_index")
      .raw("part", R"({"type":"output_text","text":"","annotations":[]})")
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
      .raw("part", R"({"type":"summary_text","text":""})")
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

std::optional<std::string> function_call_item_text(const ToolContext& tools,
                                                   std::string_view item_id,
                                                   std::string_view status,
                                                   std::string_view call_id,
                                                   std::string_view chat_name,
                                                   std::string_view quoted_arguments,
                                                   std::string_view quoted_reasoning,
                                                   const json::Value* extra) {
  const ToolBinding* b = tool_binding_for_chat_name(tools, chat_name);
  if (b != nullptr &&
      (b->origin == ToolOrigin::CustomTool || b->origin == ToolOrigin::ToolSearch)) {
    return std::nullopt;
  }
  const std::string_view name = b != nullptr ? std::string_view(b->declared_name) : chat_name;
  const std::string* ns = b != nullptr && b->ns && !b->ns->empty() ? &*b->ns : nullptr;
  std::string out;
  out.reserve(112 + 2 * (item_id.size() + call_id.size() + name.size()) +
              quoted_arguments.size() + quoted_reasoning.size() + (ns != nullptr ? 16 + 2 * ns->size() : 0));
  out += "{\"id\":";
  json::append_string(out, item_id);
  out += ",\"type\":\"function_call\",\"status\":";
  json::append_string(out, status);
  out += ",\"call_id\":";
  json::append_string(out, call_id);
  out += ",\"name\":";
  json::append_string(out, name);
  out += ",\"arguments\":";
  out += quoted_arguments;
  if (!quoted_reasoning.empty()) {
    out += ",\"reasoning_content\":";
    out += quoted_reasoning;
  }
  if (ns != nullptr) {
    out += ",\"namespace\":";
    json::append_string(out, *ns);
  }
  if (extra != nullptr) {
    out += ",\"extra_content\":";
    json::append_compact(out, *extra);
  }
  out += '}';
  return out;
}

std::string function_arguments_done_event_of_text(std::uint32_t output_index,
                                                  std::string_view item_id,
                                                  std::string_view quoted) {
  return item_part_event("response.function_call_arguments.done", output_index, item_id, "",
                         quoted.size())
      .raw("arguments", quoted)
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

std::string quoted_text(std::string_view text) {
  std::string probe;
  std::size_t size = 2;
  // Escaped in slices: the exact size first, then the text written once into room of that size.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = std::min(kSlice, text.size() - at);
    // A slice ends on a character boundary, so that ill-formed bytes are judged as in one piece.
    while (at + len < text.size() && len > 0 &&
           (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80) {
      --len;
    }
    if (len == 0) {
      len = std::min(kSlice, text.size() - at);
    }
    probe.clear();
    json::append_string(probe, text.substr(at, len));
    size += probe.size() - 2;
    at += len;
  }
  // The string writer asks for room for six bytes per byte of its last slice of 4 KB as well.
  std::string out;
  out.reserve(size + 6 * 4096 + 16);
  if (!text.empty() && text.size() <= kSlice) {
    out.append(probe);  // one slice: the probe is the whole text, as the writer writes it
  } else {
    json::append_string(out, text);
  }
  return out;
}

namespace {

constexpr std::string_view kMessageHead =
    R"(,"type":"message","status":"completed","role":"assistant","content":[)";
constexpr std::string_view kTextPartHead = R"({"type":"output_text","text":)";
constexpr std::string_view kTextPartTail = R"(,"annotations":[]})";
constexpr std::string_view kSummaryHead = R"(,"type":"reasoning","summary":[)";
constexpr std::string_view kSummaryPartHead = R"({"type":"summary_text","text":)";

std::size_t quoted_id_size(std::string_view item_id) {
  std::string q;
  json::append_string(q, item_id);
  return q.size();
}

}  // namespace

void append_message_item(std::string& out, std::string_view item_id, std::string_view quoted) {
  out.append(R"({"id":)");
  json::append_string(out, item_id);
  out.append(kMessageHead).append(kTextPartHead).append(quoted).append(kTextPartTail).append("]}");
}

std::size_t message_item_size(std::string_view item_id, std::string_view quoted) {
  return 6 + quoted_id_size(item_id) + kMessageHead.size() + kTextPartHead.size() + quoted.size() +
         kTextPartTail.size() + 2;
}

void append_reasoning_item(std::string& out, std::string_view item_id, std::string_view quoted) {
  out.append(R"({"id":)");
  json::append_string(out, item_id);
  out.append(kSummaryHead).append(kSummaryPartHead).append(quoted).append("}]}");
}

std::size_t reasoning_item_size(std::string_view item_id, std::string_view quoted) {
  return 6 + quoted_id_size(item_id) + kSummaryHead.size() + kSummaryPartHead.size() +
         quoted.size() + 3;
}

namespace {

// The three closing events of an item with one part: the text done, the part done and the
// item done, each its frame around the quoted text. The item is {"id": the id, then
// `item_head`, the text and `item_tail`.
ClosingFrames closing_frames(std::string_view text_done, std::string_view part_done,
                             std::string_view index_key, std::uint32_t output_index,
                             std::string_view item_id, std::string_view part_head,
                             std::string_view part_tail, std::string_view item_head,
                             std::string_view item_tail) {
  ClosingFrames frames;
  frames[0].head = item_part_event(text_done, output_index, item_id, index_key).head_of("text");
  frames[0].tail = "}\n\n";
  frames[1].head = item_part_event(part_done, output_index, item_id, index_key).head_of("part");
  frames[1].head.append(part_head);
  frames[1].tail.append(part_tail).append("}\n\n");
  frames[2].head = EventWriter("response.output_item.done", item_id.size() + item_head.size())
                       .number("output_index", output_index)
                       .head_of("item");
  frames[2].head.append(R"({"id":)");
  json::append_string(frames[2].head, item_id);
  frames[2].head.append(item_head);
  frames[2].tail.append(item_tail).append("}\n\n");
  return frames;
}

std::vector<std::string> joined_events(const ClosingFrames& frames, std::string_view quoted) {
  std::vector<std::string> events;
  events.reserve(frames.size());
  for (const EventFrame& f : frames) {
    std::string& e = events.emplace_back();
    e.reserve(f.size(quoted));
    e.append(f.head).append(quoted).append(f.tail);
  }
  return events;
}

}  // namespace

ClosingFrames message_closing_frames(std::uint32_t output_index, std::string_view item_id) {
  static const std::string kItemHead = std::string(kMessageHead) + std::string(kTextPartHead);
  static const std::string kItemTail = std::string(kTextPartTail) + "]}";
  return closing_frames("response.output_text.done", "response.content_part.done",
                        "content_index", output_index, item_id, kTextPartHead, kTextPartTail,
                        kItemHead, kItemTail);
}

ClosingFrames reasoning_closing_frames(std::uint32_t output_index, std::string_view item_id) {
  static const std::string kItemHead = std::string(kSummaryHead) + std::string(kSummaryPartHead);
  return closing_frames("response.reasoning_summary_text.done",
                        "response.reasoning_summary_part.done", "summary_index", output_index,
                        item_id, kSummaryPartHead, "}", kItemHead, "}]}");
}

std::vector<std::string> message_closing_events(std::uint32_t output_index,
                                                std::string_view item_id, std::string_view quoted) {
  return joined_events(message_closing_frames(output_index, item_id), quoted);
}

std::vector<std::string> reasoning_closing_events(std::uint32_t output_index,
                                                  std::string_view item_id,
                                                  std::string_view quoted) {
  return joined_events(reasoning_closing_frames(output_index, item_id), quoted);
}

ClosedItem output_text_done_events(std::uint32_t output_index, std::string_view item_id,
                                   std::string_view text) {
  return output_text_done_events(output_index, item_id, text, quoted_text(text));
}

ClosedItem output_text_done_events(std::uint32_t output_index, std::string_view item_id,
                                   std::string_view text, std::string quoted) {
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
  out.events = message_closing_events(output_index, item_id, quoted);
  out.item_json.reserve(message_item_size(item_id, quoted));
  append_message_item(out.item_json, item_id, quoted);
  return out;
}

ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view text, json::Value item,
                                         bool summary_events) {
  return reasoning_summary_done_events(output_index, item_id, std::move(item), summary_events,
                                       summary_events ? quoted_text(text) : std::string());
}

ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         json::Value item, bool summary_events,
                                         std::string_view quoted) {
  std::string item_json = json::dump_compact(item);
  return reasoning_summary_done_events(output_index, item_id, std::move(item),
                                       std::move(item_json), summary_events, quoted);
}

ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         json::Value item, std::string item_json,
                                         bool summary_events, std::string_view quoted) {
  ClosedItem out;
  if (summary_events) {
    // Both summary events hold the text: written once, spliced into each.
    out.events.push_back(item_part_event("response.reasoning_summary_text.done", output_index,
                                         item_id, "summary_index", quoted.size())
                             .raw("text", quoted)
                             .done());
    std::string part;
    part.reserve(kSummaryPartHead.size() + quoted.size() + 1);
    part.append(kSummaryPartHead).append(quoted).append("}");
    out.events.push_back(item_part_event("response.reasoning_summary_part.done", output_index,
                                         item_id, "summary_index", part.size())
                             .raw("part", part)
                             .done());
  }
  out.item_json = std::move(item_json);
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
  const std::string quoted = quoted_text(text);
  out.events = reasoning_closing_events(output_index, item_id, quoted);
  out.item_json.reserve(reasoning_item_size(item_id, quoted));
  append_reasoning_item(out.item_json, item_id, quoted);
  return out;
}

}  // namespace tallowby::proxy::converters
