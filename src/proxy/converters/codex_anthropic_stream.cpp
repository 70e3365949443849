/*
 * Turns an Anthropic event stream, or a whole Anthropic message, into Responses events for Codex.
 * AnthropicToResponsesStream cuts the bytes fed into events and hands each to
 * process_anthropic_sse_block, which calls the converter's handler for its type. The converter
 * keeps blocks by upstream index, writes deltas as they come and makes a finished item when a
 * block closes; the closing event lists those items. Output gathers in EventOutput until it is
 * taken. Once finish_response or fail_response has run, the converter's handlers yield nothing
 * more.
 */
#include "proxy/converters/codex_anthropic_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters {
namespace {

bool codex_anthropic_stream_is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

std::optional<std::uint64_t> event_index(const json::Value& data) {
  return json::find_unsigned(data, "index");
}

void append(EventList& to, EventList from) {
  for (auto& e : from) {
    to.push_back(std::move(e));
  }
}

void append(EventList& to, ClosedItem closed) { append(to, std::move(closed.events)); }

}  // namespace

// Accepts an error envelope or the error value itself. A string is used as the message, and an
// object without a message is shown as its compact JSON, so the client still gets something to
// read. The error's type becomes the code.
AnthropicError anthropic_error_of(const json::Value& value) {
  const json::Value* err = value.is_object() ? json::find_member(value, "error") : nullptr;
  const json::Value& e = err != nullptr ? *err : value;
  AnthropicError out;
  if (e.is_string()) {
    out.message = e.get<std::string>();
  } else if (const std::string* m = json::find_string(e, "message")) {
    out.message = *m;
  } else {
    out.message = json::dump_compact(e);
  }
  if (const std::string* t = json::find_string(e, "type")) {
    out.code = *t;
  }
  return out;
}

// --- Converter --------------------------------------------------------------------------------

namespace {

// A thinking block's compact text with its "thinking" member written as `quoted`, the JSON
// string of that member's text.
std::string thinking_block_text(const json::Value& block, std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size() + 256);
  // Members are written in the block's own order, so the result matches a compact dump of the
  // block while a long text is not escaped a second time.
  out += '{';
  for (auto it = block.begin(); it != block.end(); ++it) {
    if (it != block.begin()) {
      out += ',';
    }
    json::append_string(out, it.key());
    out += ':';
    // The block must already have a "thinking" member. Its value is not used, but without its key
    // `quoted` would appear nowhere in the result.
    if (it.key() == "thinking") {
      out += quoted;
    } else {
      json::append_compact(out, it.value());
    }
  }
  out += '}';
  return out;
}

// The compact text of thinking_block_to_reasoning_item's item: `quoted` is the summary text's
// JSON string (empty for no summary part), `replay` needs no escapes (a fixed prefix and
// base64url).
std::string thinking_reasoning_item_text(std::string_view item_id, std::string_view quoted,
                                         std::string_view replay) {
  constexpr std::string_view kPartHead = R"({"type":"summary_text","text":)";
  std::string out;
  out.reserve(96 + 2 * item_id.size() + quoted.size() + replay.size());
  out += "{\"id\":";
  json::append_string(out, item_id);
  out += ",\"type\":\"reasoning\",\"summary\":[";
  if (!quoted.empty()) {
    out.append(kPartHead).append(quoted).append("}");
  }
  out.append("],\"encrypted_content\":\"").append(replay).append("\"}");
  return out;
}

}  // namespace

AnthropicStreamConverter::AnthropicStreamConverter(ToolContext tools) : tools_(std::move(tools)) {}

// A name without a binding counts as not custom and is therefore handled like a function.
bool AnthropicStreamConverter::is_custom_tool(std::string_view name) const {
  const ToolBinding* b = tool_binding_for_chat_name(tools_, name);
  return b != nullptr && b->origin == ToolOrigin::CustomTool;
}

// Items are recorded in the order they close, which can differ from the order in which they were
// announced, so lists for the client are sorted by output index. The pointers refer into
// finished_items_: use them before another item is recorded.
std::vector<const AnthropicStreamConverter::FinishedItem*>
AnthropicStreamConverter::sorted_items() const {
  std::vector<const FinishedItem*> sorted;
  sorted.reserve(finished_items_.size());
  for (const auto& f : finished_items_) {
    sorted.push_back(&f);
  }
  std::ranges::stable_sort(sorted, {}, [](const FinishedItem* f) { return f->index; });
  return sorted;
}

// Gives the items as trees for code that reads their content, as the compaction turn does. An item
// recorded only as text is parsed back. A tool call recorded with its text comes without arguments
// or input, because finish_item took them off the tree.
json::Value AnthropicStreamConverter::output_items() const {
  json::Value output = json::Value::array();
  for (const FinishedItem* f : sorted_items()) {
    if (f->item.is_null() && !f->text.empty()) {
      auto item = json::parse(f->text);
      output.push_back(item ? std::move(*item) : json::Value());
    } else {
      output.push_back(f->item);
    }
  }
  return output;
}

void AnthropicStreamConverter::append_response_head(std::string& out,
                                                    std::string_view status) const {
  converters::append_response_head(out, response_id_, 0, status, model_);
}

// Usage is converted anew on each call, so the opening events show the counts known at that time
// and the closing event shows the merged ones.
void AnthropicStreamConverter::append_response_tail(std::string& out, std::string_view extra_key,
                                                    const json::Value* extra) const {
  converters::append_response_tail(
      out, json::dump_compact(anthropic_usage_to_responses(usage_.empty() ? nullptr : &usage_)),
      extra_key, extra);
}

// Builds a closing event as text: head, item list, tail. A first pass writes and measures the
// parts, a second joins them in a string reserved to the exact size, so a long response is not
// copied again while the string grows.
std::string AnthropicStreamConverter::response_event(std::string_view name,
                                                     std::string_view status,
                                                     std::string_view extra_key,
                                                     const json::Value* extra) const {
  // Items without a kept text are written here (they are small: texts and reasoning), those
  // with one are spliced in as they stand.
  const auto sorted = sorted_items();
  std::vector<std::string> written(sorted.size());
  // Starts at 2 for the list's brackets, and each item after the first adds a comma. Items of 10
  // and 20 bytes give 2 + 10 + 1 + 20 = 33.
  std::size_t size = 2;
  std::string head;
  std::string tail;
  try {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i]->text.empty()) {
        json::append_compact(written[i], sorted[i]->item);
      }
      size += (i != 0 ? 1 : 0) +
              (sorted[i]->text.empty() ? written[i].size() : sorted[i]->text.size());
    }
    // The frame and the response's small members, to size the event exactly.
    append_response_event_head(head, name);
    append_response_head(head, status);
    append_response_tail(tail, extra_key, extra);
    // Closes the object around the response and adds the blank line that ends the event.
    tail.append("}\n\n");
  } catch (const std::exception&) {
    // As the whole event would be written: its data line is left empty.
    return format_sse_event(name, json::Value());
  }
  std::string out;
  out.reserve(head.size() + size + tail.size());
  out += head;
  out += '[';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    out += sorted[i]->text.empty() ? written[i] : sorted[i]->text;
  }
  out += ']';
  out += tail;
  return out;
}

// Records a closed item for the final response. When `text` is given, response_event copies it,
// and the tree loses its arguments and input so that they are not held twice. Without `text` the
// tree stays whole and is written out at the end.
void AnthropicStreamConverter::finish_item(std::uint32_t index, json::Value item,
                                           std::string text) {
  if (!text.empty() && item.is_object()) {
    // The item stays for what is asked of it (its type, its text); its arguments are in `text`.
    item.erase("arguments");
    item.erase("input");
  }
  // Decided once and stored as a flag, so later questions about whether there was an answer can
  // also be settled for items that have no tree.
  const bool answer = is_answer_item(item);
  finished_items_.push_back(FinishedItem{index, std::move(item), std::move(text), answer});
}

// For items that exist only as text. The null tree is the sign by which output_items knows to
// parse the text, and with no tree to inspect, the caller has to say whether the item is an
// answer.
void AnthropicStreamConverter::finish_written_item(std::uint32_t index, std::string text,
                                                   bool answer) {
  finished_items_.push_back(FinishedItem{index, json::Value(), std::move(text), answer});
}

// Gives the opening events on the first call and nothing afterwards. Block starts and the normal
// ending call it as well, so a stream without message_start still opens its response before the
// first item.
EventList AnthropicStreamConverter::start_events() {
  if (started_) {
    return {};
  }
  started_ = true;
  std::string response;
  append_response_head(response, "in_progress");
  // No item can have finished yet, so the output list is written as empty.
  response += "[]";
  append_response_tail(response, {}, nullptr);
  return response_opening_events_of_text(response);
}

namespace {

// A later value replaces an earlier one key by key, but nulls are skipped: a message_delta with
// "input_tokens": null keeps the count message_start gave.
void merge_usage(json::Value& usage, const json::Value* from) {
  if (from == nullptr || !from->is_object()) {
    return;
  }
  for (auto it = from->begin(); it != from->end(); ++it) {
    if (!it.value().is_null()) {
      usage[it.key()] = it.value();
    }
  }
}

}  // namespace

// Id, model and usage are stored before start_events is called, because the opening events are
// written from them. A missing id or an empty model leaves the member as it was.
EventList AnthropicStreamConverter::on_message_start(const json::Value& data) {
  if (finished_) {
    return {};
  }
  if (const json::Value* message = json::find_object(data, "message");
      message != nullptr && message->is_object()) {
    if (const std::string* id = json::find_string(*message, "id")) {
      response_id_ = id->starts_with("resp_") ? *id : "resp_" + *id;
    }
    if (const std::string* model = json::find_string(*message, "model"); model && !model->empty()) {
      model_ = *model;
    }
    merge_usage(usage_, json::find_member(*message, "usage"));
  }
  return start_events();
}

EventList AnthropicStreamConverter::on_content_block_start(const json::Value& data) {
  return start_block(data, std::nullopt, false);
}

// `input_text` is the tool block's input already written as JSON, and `data` need not hold it.
// `sorted` says that the text is in canonical form, which lets close_block send it on without
// normalizing it.
EventList AnthropicStreamConverter::on_content_block_start(const json::Value& data,
                                                           std::string input_text, bool sorted) {
  return start_block(data, std::move(input_text), sorted);
}

// Opens an output item and returns the events that announce it, after the opening events if those
// are still due. Output indexes are handed out separately from upstream indexes: if block 1 is of
// a kind that is passed over, blocks 0 and 2 become items 0 and 1.
EventList AnthropicStreamConverter::start_block(const json::Value& data,
                                                std::optional<std::string> input_text,
                                                bool sorted) {
  if (finished_) {
    return {};
  }
  EventList events = start_events();
  const auto index = event_index(data);
  if (!index) {
    return events;
  }
  static const json::Value kEmpty = json::Value::object();
  const json::Value* cb = json::find_member(data, "content_block");
  // A missing or non-object content_block is read as an empty object, which has no type and so
  // ends at the next test.
  const json::Value& block = cb != nullptr && cb->is_object() ? *cb : kEmpty;
  const std::string* type = json::find_string(block, "type");
  if (type == nullptr || (*type != "text" && *type != "thinking" && *type != "redacted_thinking" &&
                          *type != "tool_use")) {
    return events;  // hosted tool blocks and their results have no Responses item
  }
  if (auto old = blocks_.find(*index); old != blocks_.end()) {
    // The index starts again: the block it held was shown to the client, so it is finished
    // (and listed in the response) before the new one takes its place.
    close_block(old->second, events);
  }
  Block b;
  auto text_of = [&](std::string_view key) {
    const std::string* s = json::find_string(block, key);
    return s != nullptr ? *s : std::string();
  };
  if (*type == "text") {
    b.kind = Kind::Text;
    b.output_index = next_output_index_++;
    b.item_id = output_item_id(response_id_, b.output_index);
    // The output index and item id do not change while the block is open, so the event writer is
    // set up once and each delta only supplies its piece.
    b.deltas = DeltaEvents(DeltaEventKind::OutputText, b.output_index, b.item_id);
    b.buffer = text_of("text");
    events.push_back(message_item_added_event(b.output_index, b.item_id));
    events.push_back(content_part_added_event(b.output_index, b.item_id));
  } else if (*type == "thinking" || *type == "redacted_thinking") {
    b.kind = Kind::Thinking;
    b.output_index = next_output_index_++;
    b.item_id = fmt::format("rs_{}_{}", response_id_, b.output_index);
    b.deltas = DeltaEvents(DeltaEventKind::ReasoningSummaryText, b.output_index, b.item_id);
    // Redacted thinking has no readable text, so no summary part is opened for it. The flag is
    // used again at the close, where the done events must match what was announced here.
    b.has_summary_part = *type == "thinking";
    b.block = block;  // its signature (or data) makes the reasoning item
    events.push_back(reasoning_item_added_event(b.output_index, b.item_id));
    if (b.has_summary_part) {
      b.buffer = text_of("thinking");
      events.push_back(reasoning_summary_part_added_event(b.output_index, b.item_id));
    }
  } else if (*type == "tool_use") {
    b.kind = Kind::ToolUse;
    b.output_index = next_output_index_++;
    b.call_id = text_of("id");
    b.name = text_of("name");
    b.item_id = tool_call_output_item_id(b.call_id, b.name, tools_);
    b.deltas = DeltaEvents(DeltaEventKind::FunctionArguments, b.output_index, b.item_id);
    // Arguments for Read are repaired at the close, and a custom tool's input is taken from its
    // finished item. Pieces sent early could disagree with that final text, so for these tools
    // they are gathered but not sent.
    b.sends_arguments = b.name != "Read" && !is_custom_tool(b.name);
    if (input_text) {
      b.initial_input = std::move(*input_text);
      // With the input given as text, the tree in `data` is not consulted for it.
      b.initial_input_sorted = sorted;
    } else if (const json::Value* input = json::find_object(block, "input");
               input != nullptr && input->is_object() && !input->empty()) {
      // Kept for the close, which uses it only if no fragments arrive. An empty object is not
      // stored, since the close falls back to {} anyway.
      b.initial_input = json::dump_compact(*input);
    }
    // A function's open item is written from its parts; other tools' from their tree.
    if (auto text = function_call_item_text(tools_, b.item_id, "in_progress", b.call_id, b.name,
                                            "\"\"", "", nullptr)) {
      events.push_back(output_item_added_event_of_text(b.output_index, *text));
    } else {
      events.push_back(output_item_added_event(
          b.output_index, chat_tool_call_to_output_item(b.item_id, "in_progress", b.call_id,
                                                        b.name, "", std::nullopt, tools_)));
    }
  }
  // This count is what over_limit compares with the state limit. Closing a block does not lower
  // it, so it covers the whole stream and not only the open blocks.
  kept_bytes_ += b.buffer.size() + b.initial_input.size();
  // `escaped` is held as a JSON string that is still open: for Hi, append_string writes "Hi" with
  // both quotes and the last one is taken off again. Deltas then add their escaped pieces, and
  // close_block puts the closing quote back. Tool arguments have no such copy because they may be
  // rewritten before they are quoted.
  if (b.kind != Kind::ToolUse) {
    json::append_string(b.escaped, b.buffer);
    b.escaped.pop_back();
  }
  blocks_.insert_or_assign(*index, std::move(b));
  return events;
}

// Takes the event as a value tree. block_delta_field names the member that carries the piece for
// this delta type; when it names none, or the member is not a string, the piece is passed on as
// absent.
EventList AnthropicStreamConverter::on_content_block_delta(const json::Value& data) {
  const json::Value* delta = json::find_object(data, "delta");
  const std::string* type = delta != nullptr ? json::find_string(*delta, "type") : nullptr;
  if (type == nullptr) {
    return {};
  }
  const std::string_view key = block_delta_field(*type);
  const std::string* piece = key.empty() ? nullptr : json::find_string(*delta, key);
  return block_delta(event_index(data), *type,
                     piece != nullptr ? std::optional<std::string_view>(*piece) : std::nullopt);
}

// The same reading from the compact document, which saves building a value tree. An index that is
// not an unsigned number is passed as absent, and the delta then finds no block and is ignored.
EventList AnthropicStreamConverter::on_content_block_delta(const json::Node& data) {
  const json::Node* index = data.find("index");
  const json::Node* delta = data.find("delta");
  const json::Node* type = delta != nullptr && delta->is_object() ? delta->find("type") : nullptr;
  if (type == nullptr || !type->is_string()) {
    return {};
  }
  const std::string_view key = block_delta_field(type->string());
  const json::Node* piece = key.empty() ? nullptr : delta->find(key);
  return block_delta(index != nullptr && index->kind() == json::Kind::Unsigned
                         ? std::optional<std::uint64_t>(index->unsigned_value())
                         : std::nullopt,
                     type->string(),
                     piece != nullptr && piece->is_string()
                         ? std::optional<std::string_view>(piece->string())
                         : std::nullopt);
}

// Reads a delta by comparing bytes with one fixed layout:
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}. An extra
// space, another member order or a further member gives nullopt, and the event is then parsed as
// ordinary JSON. When in doubt this must refuse, because what it accepts is not checked again.
std::optional<AnthropicStreamConverter::PlainDelta> AnthropicStreamConverter::read_plain_delta(
    std::string_view data) {
  static constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  static constexpr char kDelta[] = R"(,"delta":{"type":")";
  static constexpr char kTail[] = R"("}})";
  if (!data.starts_with(kHead)) {
    return std::nullopt;
  }
  const char* const p = data.data();
  const std::size_t n = data.size();
  // Whether `text` stands at `at` (<= n).
  const auto has_at = [&](std::size_t at, std::string_view text) {
    // Written as n - at, which cannot wrap while `at` is at most n.
    return n - at >= text.size() && std::memcmp(p + at, text.data(), text.size()) == 0;
  };
  // The same for a fixed text, compared inline.
  const auto has_fixed_at = [&]<std::size_t N>(std::size_t at, const char(&text)[N]) {
    // N includes the literal's closing zero byte, so N - 1 is the length of the text itself.
    return n - at >= N - 1 && std::memcmp(p + at, text, N - 1) == 0;
  };
  // The index as the reader takes it: an unsigned integer, no leading zero, well inside 64 bits.
  std::size_t at = kHead.size();
  std::uint64_t index = 0;
  const std::size_t digits_at = at;
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the product cannot overflow. With
  // a longer number the loop stops early and the comparison with kDelta fails on the next digit.
  while (at < n && p[at] >= '0' && p[at] <= '9' && at - digits_at < 18) {
    index = index * 10 + static_cast<std::uint64_t>(p[at] - '0');
    ++at;
  }
  const std::size_t digits = at - digits_at;
  if (digits == 0 || (digits > 1 && p[digits_at] == '0') ||
      !has_fixed_at(at, kDelta)) {
    return std::nullopt;
  }
  at += sizeof kDelta - 1;
  const auto* quote = static_cast<const char*>(std::memchr(p + at, '"', n - at));
  if (quote == nullptr) {
    return std::nullopt;
  }
  const std::size_t type_end = static_cast<std::size_t>(quote - p);
  const std::string_view type(p + at, type_end - at);
  const std::string_view field = block_delta_field(type);  // plain words: no escape in `type`
  at = type_end + 1;
  // An empty field means block_delta_field does not know the type. The rest checks that the member
  // following the type is the one that type uses.
  if (field.empty() || !has_fixed_at(at, R"(,")") || !has_at(at + 2, field) ||
      !has_fixed_at(at + 2 + field.size(), R"(":")")) {
    return std::nullopt;
  }
  // Steps over the comma and quote, the field name, and the quote, colon and quote after it. For
  // "text" that is 2 + 4 + 3 = 9 bytes, up to the first byte of the piece.
  at += 2 + field.size() + 3;
  std::size_t close = 0;
  bool as_read = false;
  const auto piece = read_string_at(data, at, piece_room_, close, &as_read, utf8_known_);
  // The closing quote must be followed by two braces and then the end of the data, three bytes in
  // all from `close`.
  if (!piece || n - close != sizeof kTail - 1 || !has_fixed_at(close, kTail)) {
    return std::nullopt;
  }
  // The quoted view takes in both quotes: for Hi, close - at is 2 and the view is 4 bytes long.
  // `type` and the quoted piece are views into `data`, so the result must not outlive it.
  return PlainDelta{index, type, *piece, std::string_view(p + at - 1, close - at + 2), as_read};
}

// nullopt means the data is not in the plain form and no block was touched, so the caller still
// has to parse it. An empty list means the delta was taken in but has no event to send.
std::optional<EventList> AnthropicStreamConverter::on_plain_content_block_delta(
    std::string_view data) {
  const auto delta = read_plain_delta(data);
  if (!delta) {
    return std::nullopt;
  }
  return block_delta(delta->index, delta->type, delta->piece);
}

// Writes the event directly onto `out`. True means the delta was dealt with, even if nothing was
// written, as for a signature or an unknown index; callers compare the size of `out` to tell.
// False leaves `out` unchanged and the data still to be read.
bool AnthropicStreamConverter::append_plain_content_block_delta(std::string_view data,
                                                                std::string& out) {
  const auto delta = read_plain_delta(data);
  if (!delta) {
    return false;
  }
  std::string* escaped = nullptr;
  if (const DeltaEvents* events =
          take_block_delta(delta->index, delta->type, delta->piece, escaped)) {
    // `out` may already hold earlier events, so the start of this one is noted in order to cut the
    // piece out of it afterwards.
    const std::size_t before = out.size();
    // A piece the writer writes as it stands in the data is copied.
    if (delta->as_read) {
      events->append_quoted_to(out, delta->quoted);
    } else {
      events->append_to(out, delta->piece);
    }
    // The piece's escaped form is taken from the event just written, which saves escaping it again
    // for the block's closing events.
    if (escaped != nullptr) {
      keep_written_piece(std::string_view(out).substr(before), events->head_size(), *escaped);
    }
  }
  return true;
}

// The piece of a delta event (`event`, whose piece's opening quote follows a head of
// `head_size` bytes) as its JSON text without its quotes, appended to `escaped`.
void AnthropicStreamConverter::keep_written_piece(std::string_view event, std::size_t head_size,
                                                  std::string& escaped) {
  // The event ends with the piece's closing quote and "}\n\n".
  escaped.append(event.substr(head_size + 1, event.size() - head_size - 5));
}

EventList AnthropicStreamConverter::block_delta(std::optional<std::uint64_t> index,
                                                std::string_view type,
                                                std::optional<std::string_view> field) {
  std::string* escaped = nullptr;
  if (const DeltaEvents* events = take_block_delta(index, type, field, escaped)) {
    std::string event = events->event(field.value_or(std::string_view()));
    if (escaped != nullptr) {
      keep_written_piece(event, events->head_size(), *escaped);
    }
    return {std::move(event)};
  }
  return {};
}

// Stores the piece in its block and returns the writer for its event. Null means nothing is to be
// sent: the response is over, the block is unknown or closed, the type does not fit the block's
// kind, it is a signature, or the arguments are held back. When `escaped` is set, the caller must
// append the written piece to it; otherwise the block's plain and escaped texts drift apart.
const DeltaEvents* AnthropicStreamConverter::take_block_delta(
    std::optional<std::uint64_t> index, std::string_view type,
    std::optional<std::string_view> field, std::string*& escaped) {
  auto it = index ? blocks_.find(*index) : blocks_.end();
  if (finished_ || it == blocks_.end() || it->second.closed) {
    return nullptr;
  }
  Block& b = it->second;
  const std::string_view piece = field.value_or(std::string_view());
  if (type == "text_delta" && b.kind == Kind::Text) {
    b.buffer += piece;
    kept_bytes_ += piece.size();
    escaped = &b.escaped;
    return &b.deltas;
  }
  if (type == "thinking_delta" && b.kind == Kind::Thinking) {
    b.buffer += piece;
    kept_bytes_ += piece.size();
    escaped = &b.escaped;
    // The block copy is brought up to date when the block closes.
    return &b.deltas;
  }
  if (type == "signature_delta" && b.kind == Kind::Thinking) {
    // The signature goes into the kept copy of the block, because the reasoning item is made from
    // that copy at the close. It is never shown to the client as a delta.
    if (field) {
      b.block["signature"] = std::string(*field);
    }
    return nullptr;
  }
  if (type == "input_json_delta" && b.kind == Kind::ToolUse) {
    // Fragments are gathered even for tools whose arguments are not streamed, since close_block
    // takes the final arguments from this buffer.
    b.buffer += piece;
    kept_bytes_ += piece.size();
    return b.sends_arguments ? &b.deltas : nullptr;
  }
  return nullptr;
}

// Returns the closing events as separate strings. A stop for an unknown index, or after the
// response has ended, gives none.
EventList AnthropicStreamConverter::on_content_block_stop(const json::Value& data) {
  const auto index = event_index(data);
  auto it = index ? blocks_.find(*index) : blocks_.end();
  if (finished_ || it == blocks_.end()) {
    return {};
  }
  EventList events;
  close_block(it->second, events);
  return events;
}

// Passes `out` on so that a text block's closing frames are written there directly. `events` stays
// empty in that case, so the push afterwards cannot put events out of order.
void AnthropicStreamConverter::on_content_block_stop(const json::Value& data, EventOutput& out) {
  const auto index = event_index(data);
  auto it = index ? blocks_.find(*index) : blocks_.end();
  if (finished_ || it == blocks_.end()) {
    return;
  }
  EventList events;
  close_block(it->second, events, &out);
  out.push(std::move(events));
}

// Sends a block's done events and records its item for the final response. It can be reached from
// the stop event, from a start that reuses the index, and from the end of the response for blocks
// still open. The closed flag turns repeated calls into nothing, so an item is finished and listed
// once.
void AnthropicStreamConverter::close_block(Block& b, EventList& events, EventOutput* out) {
  if (b.closed) {
    return;
  }
  b.closed = true;
  switch (b.kind) {
    case Kind::Text: {
      // The message is written from the text its deltas wrote; no tree is built for it.
      b.escaped += '"';
      if (out != nullptr) {
        out->push_frames(message_closing_frames(b.output_index, b.item_id), b.escaped);
      } else {
        append(events, message_closing_events(b.output_index, b.item_id, b.escaped));
      }
      std::string item_json;
      item_json.reserve(message_item_size(b.item_id, b.escaped));
      append_message_item(item_json, b.item_id, b.escaped);
      // A message made only of white space is recorded but does not count as an answer.
      finish_written_item(b.output_index, std::move(item_json),
                          !codex_anthropic_stream_is_blank(b.buffer));
      break;
    }
    case Kind::ToolUse: {
      const bool from_input = codex_anthropic_stream_is_blank(b.buffer);
      // Fragments win over the input from the start event, which is used only when the fragments
      // are blank. If both are blank the arguments become {}.
      std::string arguments = !from_input ? b.buffer : std::move(b.initial_input);
      if (codex_anthropic_stream_is_blank(arguments)) {
        arguments = "{}";
      } else if (b.name == "Read") {
        arguments = repair_read_arguments(b.name, std::move(arguments));
      } else if (from_input && b.initial_input_sorted) {
        // Written sorted from the document already: canonical as it stands.
      } else {
        // Fragments come with whatever key order and spacing the upstream chose, as does an input
        // that was not written sorted, so both are brought to the normal form here.
        arguments = normalize_arguments_text(arguments);
      }
      const std::string_view status = truncated_ ? "incomplete" : "completed";
      // A function's arguments are quoted once, for their done event and for the item.
      std::string quoted;
      quoted.reserve(arguments.size() + 16);
      json::append_string(quoted, arguments);
      if (auto item_text = function_call_item_text(tools_, b.item_id, status, b.call_id, b.name,
                                                   quoted, "", nullptr)) {
        // In a cut-off stream the arguments may stop in the middle, so no event declares them
        // done. The item itself is still closed, with status incomplete.
        if (!truncated_) {
          events.push_back(function_arguments_done_event_of_text(b.output_index, b.item_id, quoted));
        }
        events.push_back(output_item_done_event_of_text(b.output_index, *item_text));
        // The item stays without its arguments, as finish_item leaves it.
        finish_item(b.output_index,
                    chat_tool_call_to_output_item(b.item_id, std::string(status), b.call_id, b.name,
                                                  "", std::nullopt, tools_),
                    std::move(*item_text));
        break;
      }
      json::Value item =
          chat_tool_call_to_output_item(b.item_id, truncated_ ? "incomplete" : "completed",
                                        b.call_id, b.name, arguments, std::nullopt, tools_);
      if (!truncated_) {
        if (is_custom_tool(b.name)) {
          // The done event carries the input as it stands in the finished item, not the JSON
          // arguments it was made from.
          const std::string* input = json::find_string(item, "input");
          events.push_back(custom_tool_input_done_event(b.output_index, b.item_id,
                                                        input != nullptr ? *input : ""));
        } else {
          events.push_back(function_arguments_done_event(b.output_index, b.item_id, arguments));
        }
      }
      // The item's text is written once: for its done event and the final response.
      std::string item_text = json::dump_compact(item);
      events.push_back(output_item_done_event_of_text(b.output_index, item_text));
      finish_item(b.output_index, std::move(item), std::move(item_text));
      break;
    }
    case Kind::Thinking: {
      json::Value block = std::move(b.block);
      const std::string* type = json::find_string(block, "type");
      const bool thinking = type != nullptr && *type == "thinking";
      if (thinking) {
        // The block copy dates from the start event, and the deltas only went into the buffer. The
        // full text has to be put back before the replay is made, since the replayed block carries
        // the text together with its signature.
        block["thinking"] = b.buffer;
      }
      // The signed block is packed whole, as base64url behind a prefix, into the item's
      // encrypted_content, so that a later request can bring it back.
      if (thinking && is_replayable_thinking_block(block)) {
        // The text its deltas wrote stands in for it in the replayed block and the item.
        b.escaped += '"';
        std::string replay(kThinkingReplayPrefix);
        replay += models::base64url_encode(thinking_block_text(block, b.escaped));
        // Written from its parts as thinking_block_to_reasoning_item's tree is; no tree is kept.
        std::string item_json = thinking_reasoning_item_text(
            b.item_id, b.buffer.empty() ? std::string_view() : std::string_view(b.escaped), replay);
        ClosedItem closed =
            reasoning_summary_done_events(b.output_index, b.item_id, json::Value(),
                                          std::move(item_json), b.has_summary_part, b.escaped);
        // The item's text must be taken before append, which moves `closed` as a whole. Reasoning
        // is recorded as no answer.
        finish_written_item(b.output_index, std::move(closed.item_json), false);
        append(events, std::move(closed));
        break;
      }
      // Reached by redacted thinking and by thinking that cannot be replayed. The item is built as
      // a tree here, and an empty result is replaced below.
      auto item = thinking_block_to_reasoning_item(b.item_id, block);
      if (!item) {
        // Unsigned thinking cannot be carried into the next request, but the client was told of
        // its item: the item is finished all the same, without the replay (which the next
        // request's conversion then drops).
        json::Value summary = json::Value::array();
        // With no text the summary stays an empty list rather than a part with an empty string.
        if (!b.buffer.empty()) {
          summary.push_back(json::make_object({{"type", "summary_text"}, {"text", b.buffer}}));
        }
        item = json::make_object(
            {{"id", b.item_id}, {"type", "reasoning"}, {"summary", std::move(summary)}});
      }
      b.escaped += '"';
      ClosedItem closed =
          reasoning_summary_done_events(b.output_index, b.item_id, std::move(*item),
                                        b.has_summary_part, b.escaped);
      finish_item(b.output_index, std::move(closed.item), std::move(closed.item_json));
      append(events, std::move(closed));
      break;
    }
  }
}

// Only takes notes: the stop reason and the usage reach the client in the closing event that
// finish_response builds.
void AnthropicStreamConverter::on_message_delta(const json::Value& data) {
  if (finished_) {
    return;
  }
  if (const json::Value* s = json::find_pointer(data, "/delta/stop_reason");
      s != nullptr && s->is_string()) {
    stop_reason_ = s->get<std::string>();
  }
  merge_usage(usage_, json::find_member(data, "usage"));
}

// Prepares the ending of a stream that broke off. A stop reason already received is kept;
// otherwise max_tokens makes the response incomplete. Call it before finish_response, because
// blocks still open take their status from truncated_ as they close.
void AnthropicStreamConverter::mark_truncated() {
  if (!stop_reason_) {
    stop_reason_ = "max_tokens";
  }
  truncated_ = true;
}

// Tells whether the client received anything that should survive a broken stream. Thinking alone
// does not count, while a tool block counts from its id or name on, even before its first
// argument.
bool AnthropicStreamConverter::has_stream_output() const {
  if (std::ranges::any_of(finished_items_,
                          [](const FinishedItem& f) { return f.answer; })) {
    return true;
  }
  return std::ranges::any_of(blocks_, [](const auto& entry) {
    const Block& b = entry.second;
    return b.kind != Kind::Thinking &&
           (!codex_anthropic_stream_is_blank(b.buffer) || !codex_anthropic_stream_is_blank(b.call_id) || !codex_anthropic_stream_is_blank(b.name));
  });
}

// Closes the blocks and sends the one ending of a response. A compaction turn turns the message
// text into a compaction item, and in other turns the stop reason decides the status. finished_ is
// set after the events are built, because fail_response, used on one of the paths, does nothing
// once it is set.
EventList AnthropicStreamConverter::finish_response() {
  if (finished_) {
    return {};
  }
  EventList events = start_events();
  // Blocks without a stop event are still open here. They must close before the ending is built,
  // since it lists finished items only.
  for (auto& [index, b] : blocks_) {
    close_block(b, events);
  }
  const std::string* stop = stop_reason_ ? &*stop_reason_ : nullptr;
  if (tools_.has_compaction_trigger) {
    // A summary that was cut off is not made into a compaction item; the turn ends as incomplete
    // with the reason.
    if (auto reason = rewriters::incomplete_reason_for(stop_reason_)) {
      const json::Value details = json::make_object({{"reason", *reason}});
      events.push_back(
          response_event("response.incomplete", "incomplete", "incomplete_details", &details));
    } else {
      const json::Value output = output_items();
      const std::string text = rewriters::collect_message_text(output);
      if (text.empty()) {
        // The blocks were closed above, so this adds only the failure event, and it sets finished_
        // itself.
        append(events, fail_response("Upstream returned no summary text for the compaction turn",
                                     "compaction_summary_empty"));
        return events;
      }
      json::Value item = rewriters::new_compaction_item(text);
      // The next free index places the compaction item after the items already announced.
      const std::uint32_t index = next_output_index_++;
      events.push_back(output_item_done_event(index, item));
      // Recorded before response.completed is built, so that the response's output includes it.
      finish_item(index, std::move(item));
      events.push_back(response_event("response.completed", "completed"));
    }
    finished_ = true;
    return events;
  }
  const StopStatus status = anthropic_stop_status(stop);
  const json::Value details = status.incomplete_reason
                                  ? json::make_object({{"reason", *status.incomplete_reason}})
                                  : json::Value();
  // Event name and status are chosen separately. An answer cut off at max_tokens goes out as
  // response.completed with status incomplete and its details, while a response that held only
  // thinking goes out as response.incomplete.
  const bool answered =
      std::ranges::any_of(finished_items_, [](const FinishedItem& f) { return f.answer; });
  events.push_back(response_event(
      status.incomplete_reason && !answered ? "response.incomplete" : "response.completed",
      status.status, "incomplete_details", status.incomplete_reason ? &details : nullptr));
  finished_ = true;
  return events;
}

// Ends the response as failed and does nothing if it has already ended. It sends no opening events
// of its own, so a stream that fails before it starts gives response.failed alone.
EventList AnthropicStreamConverter::fail_response(std::string_view message,
                                                  std::optional<std::string_view> code) {
  if (finished_) {
    return {};
  }
  // Every item the client was told of is finished before the response ends, as cut off.
  EventList events;
  // truncated_ has to be set before the blocks close, so that open tool calls become incomplete
  // and no event calls their arguments done.
  if (std::ranges::any_of(blocks_, [](const auto& entry) { return !entry.second.closed; })) {
    truncated_ = true;
    for (auto& [index, b] : blocks_) {
      close_block(b, events);
    }
  }
  finished_ = true;
  json::Value error = json::make_object({{"message", std::string(message)}}, 1);
  if (code && !code->empty()) {
    json::append_member(error, "type", std::string(*code));
  }
  events.push_back(response_event("response.failed", "failed", "error", &error));
  return events;
}

// --- Reading the upstream ---------------------------------------------------------------------

void EventOutput::push(EventList events) {
  // The open chunk grows once for the small events.
  std::size_t small = 0;
  // Small events share the open chunk, while one of kOwnChunkBytes or more becomes a chunk of its
  // own and is moved instead of copied. Only the small ones therefore count towards the room
  // needed.
  for (const auto& e : events) {
    small += e.size() < kOwnChunkBytes ? e.size() : 0;
  }
  if (text_.capacity() - text_.size() < small) {
    text_.reserve(text_.size() + small);
  }
  for (auto& e : events) {
    if (e.size() < kOwnChunkBytes) {
      push(std::string_view(e));
      continue;
    }
    // What was written before the large event is closed as a chunk first; otherwise the large
    // event would overtake it.
    if (!text_.empty()) {
      closed_.push_back(Chunk{std::exchange(text_, {}), std::exchange(ends_, {})});
    }
    // The size is read before the string is moved away, and it marks the end of the chunk's single
    // event.
    const std::size_t size = e.size();
    closed_.push_back(Chunk{std::move(e), {size}});
  }
}

// Applies the same split to events given as a head, a shared text and a tail. A small one is
// written straight into the open chunk. A large one is built once at its exact size and passed to
// push, which gives it its own chunk.
void EventOutput::push_frames(const ClosingFrames& frames, std::string_view text) {
  std::size_t small = 0;
  for (const EventFrame& f : frames) {
    small += f.size(text) < kOwnChunkBytes ? f.size(text) : 0;
  }
  if (text_.capacity() - text_.size() < small) {
    text_.reserve(text_.size() + small);
  }
  for (const EventFrame& f : frames) {
    if (f.size(text) < kOwnChunkBytes) {
      text_.append(f.head).append(text).append(f.tail);
      // Marks where this event ends, which take_events needs to cut the chunk apart again.
      end_event();
      continue;
    }
    std::string e;
    e.reserve(f.size(text));
    e.append(f.head).append(text).append(f.tail);
    push(EventList{std::move(e)});
  }
}

// Closed chunks leave first, oldest first, and the open chunk only when none is left, which keeps
// the events in order. The end marks are cleared together with the text they describe.
std::string EventOutput::take_chunk() {
  if (closed_.empty()) {
    ends_.clear();
    return std::exchange(text_, std::string());
  }
  std::string out = std::move(closed_.front().text);
  closed_.pop_front();
  return out;
}

// Empties the output and cuts it back into single events. Ends of 40 and 100 give one event from
// bytes 0 to 40 and one from 40 to 100.
EventList EventOutput::take_events() {
  EventList out;
  const auto split = [&](const std::string& text, const std::vector<std::size_t>& ends) {
    std::size_t from = 0;
    for (const std::size_t end : ends) {
      out.emplace_back(text, from, end - from);
      from = end;
    }
  };
  for (Chunk& c : closed_) {
    // A chunk with a single event is that event, so its string is moved out whole.
    if (c.ends.size() == 1) {
      out.push_back(std::move(c.text));
    } else {
      split(c.text, c.ends);
    }
  }
  closed_.clear();
  split(text_, ends_);
  text_.clear();
  ends_.clear();
  return out;
}

// The bool has the same meaning as in the form that writes to an EventOutput: true only when an
// error event ended the stream.
std::pair<EventList, bool> process_anthropic_sse_block(AnthropicStreamConverter& conv,
                                                       std::string_view block) {
  EventOutput out;
  const bool terminal = process_anthropic_sse_block(conv, block, out);
  return {out.take_events(), terminal};
}

// Handles one event and writes what it yields to `out`. It returns true only for an error event;
// after message_stop it returns false, and the caller learns of the end from the converter. A
// blank event, one without data and one whose data does not parse are passed over.
bool process_anthropic_sse_block(AnthropicStreamConverter& conv, std::string_view block,
                                 EventOutput& out) {
  if (codex_anthropic_stream_is_blank(block)) {
    return false;
  }
  // The bulk of a stream: a delta in its plain form, one data line after at most an event line
  // (the plain form holds no line break, and a text that is not it is read below).
  {
    std::string_view rest = block;
    // The event line's value is not needed on this path, since the plain form names the type in
    // its data.
    if (rest.starts_with("event:")) {
      const std::size_t lf = rest.find('\n');
      rest.remove_prefix(lf != std::string_view::npos ? lf + 1 : rest.size());
    }
    if (rest.starts_with("data:")) {
      rest.remove_prefix(rest.starts_with("data: ") ? 6 : 5);
      if (const std::size_t written = out.text().size();
          conv.append_plain_content_block_delta(rest, out.text())) {
        // The converter writes into the open chunk without marking the event's end, so that is
        // done here. A delta that wrote nothing must not leave a mark, or take_events would return
        // an empty event.
        if (out.text().size() != written) {
          out.end_event();
        }
        return false;
      }
    }
  }
  std::optional<std::string_view> event_name;
  // One data line (the usual case) is parsed where it stands; several are joined.
  std::string_view data;
  std::string joined;
  int data_lines = 0;
  std::size_t start = 0;
  // The test is <= so that a last line without a newline is read too: `end` is then the block's
  // size, and end + 1 stops the loop.
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) {
      end = block.size();
    }
    std::string_view line = block.substr(start, end - start);
    // Lines may end in CRLF, and the carriage return is not part of the value.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    auto field_value = [&](std::size_t skip) {
      std::string_view v = line.substr(skip);
      if (v.starts_with(' ')) {
        v.remove_prefix(1);
      }
      return v;
    };
    if (line.starts_with("event:")) {
      event_name = core::trim_white_space(field_value(6));
    } else if (line.starts_with("data:")) {
      if (++data_lines == 1) {
        data = field_value(5);
      } else {
        if (data_lines == 2) {
          joined = data;
        }
        joined += '\n';
        joined += field_value(5);
      }
    }
    start = end + 1;
  }
  if (data_lines == 0) {
    return false;
  }
  const std::string_view text = data_lines == 1 ? data : std::string_view(joined);
  // A second try with the data as the line reader found it. The first one misses, for example, a
  // data line that ends in a carriage return or comes after an id line.
  if (const std::size_t written = out.text().size();
      conv.append_plain_content_block_delta(text, out.text())) {
    if (out.text().size() != written) {
      out.end_event();
    }
    return false;
  }
  // Read into the compact document; the value the handlers read is built from it, without a
  // tool block's input, which is written out as text straight from the document.
  json::Value parsed;
  std::optional<std::string> input_text;
  bool input_sorted = false;
  std::string type;
  {
    auto doc = json::Document::parse(text);
    if (!doc) {
      return false;
    }
    const json::Node& root = doc->root();
    const json::Node* type_node = root.find("type");
    // The type in the data decides, and the name on the event line stands in only when the data
    // has no type string.
    const std::string_view type_text = type_node != nullptr && type_node->is_string()
                                           ? type_node->string()
                                           : event_name.value_or("");
    if (type_text == "content_block_delta") {
      // Deltas in another layout are answered from the document, before the cost of building a
      // value tree.
      out.push(conv.on_content_block_delta(root));
      return false;
    }
    // Copied into a string that outlives this scope, because the view may point into `doc`.
    type = type_text;
    const json::Node* block = type == "content_block_start" ? root.find("content_block") : nullptr;
    const json::Node* block_type = block != nullptr ? block->find("type") : nullptr;
    const json::Node* input = block != nullptr ? block->find("input") : nullptr;
    // An empty input stays in the tree, where start_block treats it as no input at all.
    if (block_type != nullptr && block_type->is_string() && block_type->string() == "tool_use" &&
        input != nullptr && input->is_object() && input->size() != 0) {
      static constexpr std::string_view kInputPath[] = {"content_block", "input"};
      // The arguments the block's close sends on are the input's sorted text (Read's repair
      // reads the compact one): written once, here.
      const json::Node* name = block->find("name");
      input_sorted = name == nullptr || !name->is_string() || name->string() != "Read";
      // Its room is taken once, at about the event's size (the input is most of a large
      // event), rather than doubled while it grows; room well over its size is given back.
      input_text.emplace();
      input_text->reserve(text.size());
      if (input_sorted) {
        json::append_sorted(*input_text, *input);
      } else {
        json::append_compact(*input_text, *input);
      }
      // Spare room of up to a quarter of the text plus 4096 bytes is accepted: for an input of
      // 100000 bytes that is 29096. Giving room back may copy the text, so a small surplus is left
      // alone.
      if (input_text->capacity() - input_text->size() > input_text->size() / 4 + 4096) {
        input_text->shrink_to_fit();
      }
      parsed = json::to_value_without(root, kInputPath);
    } else {
      parsed = json::to_value(root);
    }
  }
  if (type == "error") {
    AnthropicError e = anthropic_error_of(parsed);
    out.push(conv.fail_response(e.message, e.code));
    return true;
  }
  if (type == "message_start") {
    out.push(conv.on_message_start(parsed));
  } else if (type == "content_block_start") {
    out.push(input_text
                 ? conv.on_content_block_start(parsed, std::move(*input_text), input_sorted)
                 : conv.on_content_block_start(parsed));
  } else if (type == "content_block_delta") {
    out.push(conv.on_content_block_delta(parsed));
  } else if (type == "content_block_stop") {
    conv.on_content_block_stop(parsed, out);
  } else if (type == "message_delta") {
    conv.on_message_delta(parsed);
  } else if (type == "message_stop") {
    out.push(conv.finish_response());
  }
  return false;
}

// Plays a whole message through the converter as if it had been streamed: a start without content,
// then start, delta and stop for each block, then the stop reason and the ending. A message
// received whole therefore yields its events through the same code as a stream.
EventList anthropic_message_to_responses_events(const json::Value& message,
                                                const ToolContext& tools) {
  AnthropicStreamConverter conv(tools);
  if (!message.is_object()) {
    return conv.fail_response("upstream returned a non-object Anthropic message body",
                              "invalid_response");
  }
  const std::string* type = json::find_string(message, "type");
  // Tested before the converter opens the response, so an error message gives the failure event
  // without opening events.
  if ((type != nullptr && *type == "error") || json::find_member(message, "error") != nullptr) {
    AnthropicError e = anthropic_error_of(message);
    return conv.fail_response(e.message, e.code);
  }
  // One more than the message's members, because "content" is added below when the message has
  // none.
  json::Value head = json::object_with_room(message.size() + 1);
  for (auto it = message.begin(); it != message.end(); ++it) {
    head[it.key()] = it.key() == "content" ? json::Value::array() : it.value();
  }
  head["content"] = json::Value::array();
  EventList events = conv.on_message_start(
      json::make_object({{"type", "message_start"}, {"message", std::move(head)}}));
  if (const json::Value* content = json::find_array(message, "content");
      content != nullptr && content->is_array()) {
    std::uint64_t i = 0;
    for (const auto& element : *content) {
      json::Value copy = element;
      const std::string* t = json::find_string(element, "type");
      struct Delta {
        std::string_view field, delta_type;
      };
      // Only text and thinking are sent as deltas. A tool's input and a thinking block's signature
      // stay in the start event, where start_block picks them up.
      std::optional<Delta> delta;
      if (t != nullptr && *t == "text") {
        delta = Delta{"text", "text_delta"};
      } else if (t != nullptr && *t == "thinking") {
        delta = Delta{"thinking", "thinking_delta"};
      }
      if (delta) {
        // The text is emptied in the start event because it follows as a delta. If it stood in
        // both, the converter would gather it twice and Hi would end up as HiHi.
        copy[std::string(delta->field)] = "";
      }
      append(events,
             conv.on_content_block_start(json::make_object({{"type", "content_block_start"},
                                                            {"index", i},
                                                            {"content_block", std::move(copy)}})));
      if (const std::string* text = delta ? json::find_string(element, delta->field) : nullptr) {
        json::Value d = json::make_object({{"type", std::string(delta->delta_type)}});
        d[std::string(delta->field)] = *text;
        append(events,
               conv.on_content_block_delta(json::make_object(
                   {{"type", "content_block_delta"}, {"index", i}, {"delta", std::move(d)}})));
      }
      append(events, conv.on_content_block_stop(
                         json::make_object({{"type", "content_block_stop"}, {"index", i}})));
      ++i;
    }
  }
  const json::Value* stop = json::find_member(message, "stop_reason");
  // A missing stop reason is passed as null, which on_message_delta ignores, and the response then
  // ends as completed. Usage is not repeated here, as it came in with the start event.
  conv.on_message_delta(json::make_object(
      {{"type", "message_delta"},
       {"delta", json::make_object({{"stop_reason", stop != nullptr ? *stop : json::Value()}})}}));
  append(events, conv.finish_response());
  return events;
}

// Looks only at the first character that is not white space. An event stream normally begins with
// a field name or a colon, so a brace or bracket points to JSON. Whether the text really parses is
// left to the caller.
bool looks_like_json_document(std::string_view text) {
  const std::string_view t = core::trim_white_space_start(text);
  return t.starts_with('{') || t.starts_with('[');
}

// --- The push machine -------------------------------------------------------------------------

AnthropicToResponsesStream::AnthropicToResponsesStream(ToolContext tools, std::size_t state_limit)
    : sse_(std::make_unique<SseBuffer>()), conv_(std::move(tools)), state_limit_(state_limit) {
  // Every event comes out of the SSE buffer, which has checked (or mended) its UTF-8.
  conv_.text_is_utf8();
}

AnthropicToResponsesStream::~AnthropicToResponsesStream() = default;

EventList AnthropicToResponsesStream::take_events() { return out_.take_events(); }

// Gives one chunk per call, not the whole output, so the caller repeats the call until it gets an
// empty string.
std::string AnthropicToResponsesStream::take_output() {
  if (out_.empty()) {
    return {};  // the room for the next events stays
  }
  // Asked before the chunk is taken, since taking it can change which chunk is next.
  const bool open = out_.at_open_chunk();
  std::string out = out_.take_chunk();
  if (open) {
    output_hint_ = out.size();  // a large event's own chunk says nothing of the next output
  }
  return out;
}

// The string writer asks for room of twice what the text holds so far: as much is reserved for
// an output about as large as the last one, or as the bytes fed, once an event is complete
// (bytes fed one by one would otherwise take room each).
void AnthropicToResponsesStream::reserve_output(std::size_t fed) {
  // With a last output of 3000 bytes and a read of 500, this asks for 2 * 3000 + 1024 = 7024
  // bytes.
  const std::size_t want = 2 * std::max(output_hint_, fed) + 1024;
  out_.reserve(want);
}

void AnthropicToResponsesStream::send(EventList events) { out_.push(std::move(events)); }

// Ends the response as failed once the text kept for open and closed blocks passes the limit; a
// total equal to the limit is still allowed. Setting ended_ makes later input and the end of the
// stream add nothing.
bool AnthropicToResponsesStream::over_limit() {
  if (conv_.kept_bytes() <= state_limit_) {
    return false;
  }
  send(conv_.fail_response(
      fmt::format("Upstream stream exceeds {} bytes of conversion state", state_limit_),
      "stream_error"));
  ended_ = true;
  return true;
}

// Past this, the event held open is completed through the buffer, which gives its room back
// once the event is read (reading in place would copy it whole first).
constexpr std::size_t kInPlaceOpenEventLimit = 64 * 1024;
// Reads shorter than this seldom hold a whole event: they go through the buffer, which costs
// them less.
constexpr std::size_t kInPlaceReadFrom = 256;

// Returns true when feed must stop reading. The limit is tested last, because a response that has
// just ended normally should not be followed by a failure.
bool AnthropicToResponsesStream::handle_block(std::string_view block, std::size_t fed) {
  reserve_output(fed);
  const bool terminal = process_anthropic_sse_block(conv_, block, out_);
  // After message_stop nothing more is read: the response has ended for the client.
  if (terminal || conv_.finished()) {
    ended_ = true;
    return true;
  }
  return over_limit();
}

// Takes bytes cut at arbitrary places. Longer reads of a body known to be an event stream are
// split where they lie, other reads pass through the buffer, and a JSON document is only collected
// there until the stream ends. Once the response has ended, further bytes are ignored.
void AnthropicToResponsesStream::feed(std::string_view bytes) {
  if (ended_ || closed_) {
    return;
  }
  // Reading in place waits until the body is known to be events, because the decision further down
  // looks at the bytes held in the buffer.
  if (body_ == Body::Events && bytes.size() >= kInPlaceReadFrom &&
      sse_->unconsumed().size() < kInPlaceOpenEventLimit) {
    // The events are read where they lie in the bytes fed; only one cut across two reads
    // passes through the buffer.
    if (auto failure = sse_->push_events(bytes, sse_events_, true)) {
      send(conv_.fail_response(*failure, "stream_error"));
      ended_ = true;
      return;
    }
    for (const std::string_view block : sse_events_) {
      if (handle_block(block, bytes.size())) {
        return;
      }
    }
    return;
  }
  if (auto failure = sse_->push(bytes)) {
    send(conv_.fail_response(*failure, "stream_error"));
    ended_ = true;
    return;
  }
  if (body_ == Body::Undecided) {
    // The body's first byte that is not white space tells a JSON document from an event stream,
    // once for the whole body: what is left unread after an event proves nothing.
    const std::string_view start = core::trim_white_space_start(sse_->unconsumed());
    // White space alone decides nothing, so the choice waits for the next read.
    if (start.empty()) {
      return;
    }
    body_ = looks_like_json_document(start) ? Body::Document : Body::Events;
  }
  if (body_ == Body::Document) {
    // A document has no event ends at which the buffer could be emptied, so it is held whole and
    // its size is checked after each read.
    if (auto failure = sse_->check_json_fallback_limit()) {
      send(conv_.fail_response(*failure, "stream_error"));
      ended_ = true;
    }
    return;
  }
  while (auto block = sse_->next_event_giving_back_room()) {
    if (handle_block(*block, bytes.size())) {
      return;
    }
  }
}

// Ends the response with the given reason, then closes the machine. ended_ is set before
// end_of_stream runs, which keeps that from reading the rest of the buffer and sending a second
// ending.
void AnthropicToResponsesStream::fail(std::string_view text) {
  if (!ended_ && !closed_) {
    send(conv_.fail_response(fmt::format("Stream error: {}", text), "stream_error"));
    ended_ = true;
  }
  end_of_stream();
}

void AnthropicToResponsesStream::end() { end_of_stream(); }

// Settles the response when no more bytes will come, and runs once. What the buffer still holds is
// tried as a JSON message, then as an event without its blank line. After that, a stop reason
// gives a normal ending, output without one gives a truncated ending, and anything else a failure.
void AnthropicToResponsesStream::end_of_stream() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (ended_) {
    return;
  }
  const std::string rest = sse_->take_rest();
  if (!codex_anthropic_stream_is_blank(rest)) {
    // Only for a response that has not started: the whole-message route uses a converter of its
    // own and would send the opening events a second time.
    if (!conv_.started() && looks_like_json_document(rest)) {
      if (auto doc = json::parse(rest)) {
        send(anthropic_message_to_responses_events(*doc, conv_.tools()));
        ended_ = true;
        return;
      }
    }
    if (process_anthropic_sse_block(conv_, rest, out_)) {
      ended_ = true;
      return;
    }
  }
  // The event left in the buffer may have been message_stop, in which case the response has
  // already ended.
  if (!conv_.finished()) {
    if (conv_.has_stop_reason()) {
      send(conv_.finish_response());
    } else if (conv_.has_stream_output()) {
      // Must come before finish_response, so that tool calls still open close as incomplete and
      // the missing stop reason is filled in.
      conv_.mark_truncated();
      send(conv_.finish_response());
    } else {
      send(conv_.fail_response("Upstream Anthropic stream ended before message_stop",
                               "stream_truncated"));
    }
  }
  ended_ = true;
}

}  // namespace tallowby::proxy::converters
