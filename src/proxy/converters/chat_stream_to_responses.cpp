/*
 * Turns a streamed Chat Completions answer into Responses events. Bytes given to feed() are split
 * into SSE blocks, each block is read as a chunk, and the chunk's reasoning, text and tool calls
 * open, extend or close output items. Finished items gather in output_, which the terminal event
 * lists by output index. The stream ends through finish() or fail_with_error(): terminal_ keeps
 * the terminal event single, while stopped_ makes later input be ignored. Produced text waits in
 * chunks_, with event_ends_ and produced_ recording where events end, until take_events() or
 * take_chunks() empties all three together.
 */
#include "proxy/converters/chat_stream_to_responses.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kChatStreamToResponsesLog = "tallowby_lib::proxy::providers::streaming_codex_chat";

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// The reason a compaction turn stopped short: none when it finished normally; a reason outside
// the two known families is given back trimmed, as the upstream wrote it.
std::optional<std::string> compaction_incomplete_reason(const std::optional<std::string>& reason) {
  auto r = rewriters::incomplete_reason_for(reason);
  // The two known reasons pass as they are; another one is replaced by the upstream's own text.
  // Reading `*reason` relies on incomplete_reason_for giving a value only when a reason is
  // present.
  if (r && *r != "max_output_tokens" && *r != "content_filter") {
    return std::string(core::trim_white_space(*reason));
  }
  return r;
}

// Items close in any order; the response lists them by output index (closing order among
// equal indexes).
template <class Items>
std::vector<std::size_t> output_order(const Items& output) {
  // Positions are sorted instead of the items, which may hold long texts and belong to a const
  // list. Items closed with indexes 2, 0, 1 give the order 1, 2, 0.
  std::vector<std::size_t> order(output.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return output[i].index; });
  return order;
}

}  // namespace

ChatToResponsesStream::ChatToResponsesStream(ToolContext tools)
    : sse_(std::make_unique<SseBuffer>()), tools_(std::move(tools)) {
  // Every chunk comes out of the SSE buffer, which has checked its UTF-8.
  chunk_scratch_.utf8_known = true;
}

// Defaulted here, where proxy/sse.hpp is included: destroying sse_ needs the complete SseBuffer
// type.
ChatToResponsesStream::~ChatToResponsesStream() = default;

// Cuts the joined chunks back into single events. The ends count bytes over all chunks since the
// last take, and an event never spans two chunks. With chunks of 5 and 4 bytes and ends 3, 5, 9,
// the pieces are bytes 0-3 and 3-5 of the first chunk, then the whole second one.
std::vector<std::string> ChatToResponsesStream::take_events() {
  std::vector<std::string> out;
  out.reserve(event_ends_.size());
  std::size_t chunk = 0, chunk_start = 0, from = 0;  // the chunk holding `from`, where it starts
  for (const std::size_t end : event_ends_) {
    // Moves on once the current chunk is used up to its last byte; being a loop, it would also
    // step over a chunk without text.
    while (from - chunk_start == chunks_[chunk].size()) {
      chunk_start += chunks_[chunk++].size();
    }
    out.emplace_back(chunks_[chunk], from - chunk_start, end - from);
    from = end;
  }
  chunks_.clear();
  event_ends_.clear();
  produced_ = 0;
  return out;
}

// Hands the chunks over by move, without event boundaries. The ends and the byte count start again
// from zero along with the empty list, as later offsets are relative to it.
std::vector<std::string> ChatToResponsesStream::take_chunks() {
  event_ends_.clear();
  // A take that finds nothing keeps the earlier size, so chunk_for still has a useful estimate for
  // the next chunk.
  if (produced_ != 0) {
    taken_ = produced_;
  }
  produced_ = 0;
  return std::exchange(chunks_, {});
}

namespace {
// A chunk's room: the joined events and, beyond them, what the string writer asks for (six bytes
// per byte of a slice of at most 4 KB).
constexpr std::size_t kJoinedRoom = kJoinedEventBytes + 6 * 4096 + 256;
}  // namespace

// Grows the open chunk once, ahead of a known burst of events. The cap is enough because chunk_for
// moves on to another chunk past the joined size. A last chunk that is one oversized event already
// has more capacity than the cap and is left alone.
void ChatToResponsesStream::reserve_events(std::size_t bytes) {
  if (chunks_.empty()) {
    return;  // the first event opens a chunk with room of its own
  }
  std::string& chunk = chunks_.back();
  const std::size_t want = std::min(chunk.size() + bytes, kJoinedRoom);
  if (want > chunk.capacity()) {
    chunk.reserve(want);
  }
}

// Gives the chunk to which an event of about `bytes` bytes is to be appended, opening a new one
// when the joined size would be passed. The reference holds only until another chunk is added, so
// callers write to it at once. Callers must also add to produced_ and event_ends_ themselves.
std::string& ChatToResponsesStream::chunk_for(std::size_t bytes) {
  if (chunks_.empty() || chunks_.back().size() + bytes > kJoinedEventBytes) {
    // Shrinking may copy the text, so small spare room is tolerated: a chunk of 64000 bytes is
    // shrunk only when its capacity is above 72000.
    if (!chunks_.empty() && chunks_.back().capacity() > chunks_.back().size() * 9 / 8) {
      chunks_.back().shrink_to_fit();  // full, and waiting with others: its spare room goes
    }
    // A chunk is filled up to the joined size; beyond the text, the string writer asks for room
    // of six bytes per byte of a slice of at most 4 KB, so a chunk of deltas grows to the joined
    // size without moving. (Many events can wait in chunks at once, at a stream's end: the room
    // is no more than that.) The events of one read are about as long as the bytes read, or as
    // those of the last read: a chunk opened for them takes room for twice that.
    chunks_.emplace_back().reserve(
        std::min(kJoinedRoom, 2 * std::max({fed_, taken_, bytes}) + 6 * 256 + 1024));
  }
  return chunks_.back();
}

void ChatToResponsesStream::push_event(std::string event) {
  // Counted before the move below, which leaves `event` without its text.
  produced_ += event.size();
  // An event above the joined size becomes a chunk of its own and is moved, not copied. The next
  // event then finds that chunk too full and opens another.
  if (event.size() > kJoinedEventBytes) {
    chunks_.push_back(std::move(event));
  } else {
    // A small event opening a chunk is copied into one with the joined room, which the deltas
    // after it then fill without moving it.
    chunk_for(event.size()) += event;
  }
  event_ends_.push_back(produced_);
}

// Appends one delta event and, when `escaped` is given, collects the JSON form of its text there.
// The closing events can then reuse that form instead of escaping the whole text again. Text that
// comes from somewhere other than a plain chunk finds chunk_text_ empty, or is not found in it,
// and goes through the writer.
void ChatToResponsesStream::push_delta(const DeltaEvents& deltas, std::string_view text,
                                       std::string* escaped) {
  std::string& chunk = chunk_for(deltas.size_hint(text));
  const std::size_t before = chunk.size();
  if (const auto quoted = chunk_text_.empty()
                               ? std::nullopt
                               : written_text_in(text, chunk_text_, chunk_, chunk_scratch_)) {
    // Read from the chunk: its text there is the text the writer writes.
    deltas.append_quoted_to(chunk, *quoted);
  } else {
    deltas.append_to(chunk, text);
  }
  if (escaped != nullptr) {
    // Between the head's opening quote and the closing quote before "}\n\n".
    const std::size_t at = before + deltas.head_size() + 1;
    // The last 4 bytes are the closing quote, the brace and two line feeds. For the text hi the
    // chunk ends in hi"}\n\n, so exactly the 2 bytes of hi are added.
    escaped->append(chunk, at, chunk.size() - 4 - at);
  }
  produced_ += chunk.size() - before;
  event_ends_.push_back(produced_);
}

// Sums the text as received; the escaped copies kept beside it are not counted. argument_bytes_
// includes the reasoning copied into the calls as well as their arguments.
std::size_t ChatToResponsesStream::kept_bytes() const {
  return message_bytes_ + reasoning_text_.size() + argument_bytes_ + think_.held_bytes();
}

// A name without a binding counts as not custom. Custom tools get no argument deltas while
// streaming, because their input is worked out from the complete arguments in finish().
bool ChatToResponsesStream::is_custom(const std::string& name) const {
  const ToolBinding* b = tool_binding_for_chat_name(tools_, name);
  return b != nullptr && b->origin == ToolOrigin::CustomTool;
}

// Records a finished item with its JSON text. The two flags are read from the tree now because the
// tree is not kept: finish() later asks them whether the turn has an answer and whether a tool
// call survived.
void ChatToResponsesStream::add_output(std::uint32_t index, const json::Value& item,
                                       std::string item_json) {
  const std::string* type = json::find_string(item, "type");
  const bool call = type != nullptr && (*type == "function_call" || *type == "custom_tool_call" ||
                                        *type == "tool_search_call");
  output_.push_back(OutputItem{index, OutputItem::Kind::Written, is_answer_item(item), call,
                               std::move(item_json)});
}

// For an item already known to be a function call, so both flags are true and no tree is needed to
// find them.
void ChatToResponsesStream::add_function_call_output(std::uint32_t index, std::string item_json) {
  output_.push_back(OutputItem{index, OutputItem::Kind::Written, true, true, std::move(item_json)});
}

std::string_view ChatToResponsesStream::quoted_reasoning(ToolCall& call) {
  // The reasoning of a call only grows, so an equal length means an equal text and the quoted form
  // can be reused. Text that is empty after trimming leaves the quoted form empty, without even
  // the quotes.
  if (call.reasoning_quoted_for != call.reasoning_content.size()) {
    call.reasoning_quoted.clear();
    if (const std::string_view trimmed = trim_text(call.reasoning_content); !trimmed.empty()) {
      json::append_string(call.reasoning_quoted, trimmed);
    }
    call.reasoning_quoted_for = call.reasoning_content.size();
  }
  return call.reasoning_quoted;
}

// Announces a call with empty arguments, even if some have arrived; those follow as deltas or in
// the done event. The item is written directly as text where function_call_item_text can do so,
// and otherwise built as a tree.
void ChatToResponsesStream::push_tool_call_added(ToolCall& call) {
  const std::uint32_t n = call.output_index.value_or(0);
  if (auto text = function_call_item_text(tools_, call.item_id, "in_progress", call.call_id,
                                          call.name, "\"\"", quoted_reasoning(call), nullptr)) {
    push_event(output_item_added_event_of_text(n, *text));
    return;
  }
  push_event(output_item_added_event(
      n, chat_tool_call_to_output_item(call.item_id, "in_progress", call.call_id, call.name, "",
                                       call.reasoning_content, tools_)));
}

// Counts what write_output will write: two brackets, a comma between neighbours and the items.
// Three items of 10 bytes give 2 + 2 + 30 = 34. Both methods must handle the same item kinds in
// the same way, or the terminal event is sized wrongly.
std::size_t ChatToResponsesStream::output_size() const {
  std::size_t size = 2 + (output_.empty() ? 0 : output_.size() - 1);
  for (const auto& item : output_) {
    switch (item.kind) {
      case OutputItem::Kind::Message:
        size += message_item_size(message_item_id_, message_quoted_);
        break;
      case OutputItem::Kind::Reasoning:
        size += reasoning_item_size(reasoning_item_id_, reasoning_quoted_);
        break;
      case OutputItem::Kind::Written:
        size += item.json.size();
        break;
    }
  }
  return size;
}

// Message and reasoning items hold no JSON of their own and are written from the member strings,
// so their quoted texts must be in place before this runs. The close methods set them before they
// add the item.
void ChatToResponsesStream::write_output(std::string& out) const {
  out += '[';
  bool first = true;
  for (const std::size_t i : output_order(output_)) {
    if (!first) {
      out += ',';
    }
    first = false;
    const OutputItem& item = output_[i];
    switch (item.kind) {
      case OutputItem::Kind::Message:
        append_message_item(out, message_item_id_, message_quoted_);
        break;
      case OutputItem::Kind::Reasoning:
        append_reasoning_item(out, reasoning_item_id_, reasoning_quoted_);
        break;
      case OutputItem::Kind::Written:
        out += item.json;
        break;
    }
  }
  out += ']';
}

namespace {

// The usage of a response whose upstream gave none, as its tree is written.
const std::string& no_usage_text() {
  // Built on first use and shared by all streams, as it depends on nothing in a stream.
  static const std::string text = json::dump_compact(chat_usage_to_responses_usage(nullptr));
  return text;
}

}  // namespace

// Runs `write` on either a fresh string or a shared chunk, so `write` must append and never
// assign. `size` picks the place and the room; the bookkeeping measures what was really written.
template <class Write>
void ChatToResponsesStream::push_written_event(std::size_t size, const Write& write) {
  if (size > kJoinedEventBytes) {
    std::string event;
    event.reserve(size);
    write(event);
    produced_ += event.size();
    chunks_.push_back(std::move(event));
  } else {
    std::string& chunk = chunk_for(size);
    const std::size_t before = chunk.size();
    write(chunk);
    produced_ += chunk.size() - before;
  }
  event_ends_.push_back(produced_);
}

void ChatToResponsesStream::push_closing_events(const ClosingFrames& frames,
                                                std::string_view quoted) {
  // Each event is the frame's head, the quoted text and the frame's tail, so a long text is quoted
  // once however many events repeat it.
  for (const EventFrame& f : frames) {
    push_written_event(f.size(quoted), [&](std::string& out) {
      out.append(f.head).append(quoted).append(f.tail);
    });
  }
}

// Writes the last event from what output_ and usage_ hold at this point, so every item has to be
// added before. It does not look at terminal_: callers check it and set it first.
void ChatToResponsesStream::push_terminal(std::string_view name, std::string_view status,
                                          std::string_view extra_key, const json::Value* extra) {
  // The frame and the response's small members are written first, to size the event exactly;
  // the items are then written once, where the event goes.
  std::string head;
  head.reserve(2 * name.size() + 2 * (response_id_.size() + model_.size()) + 160);
  append_response_event_head(head, name);
  append_response_head(head, response_id_, created_at_, status, model_);
  std::string tail;
  append_response_tail(tail, usage_ ? json::dump_compact(*usage_) : no_usage_text(), extra_key,
                       extra);
  tail.append("}\n\n");
  push_written_event(head.size() + output_size() + tail.size(), [&](std::string& out) {
    out += head;
    write_output(out);
    out += tail;
  });
}

// Sends the two opening events once, with an empty output list. process_chunk calls it after
// taking over the chunk's id, model and time, so the events carry the first chunk's values;
// finish() calls it for a stream that ends without any chunk.
void ChatToResponsesStream::ensure_response_created() {
  if (created_sent_) {
    return;
  }
  created_sent_ = true;
  std::string response;
  append_response_head(response, response_id_, created_at_, "in_progress", model_);
  response += "[]";
  append_response_tail(response, usage_ ? json::dump_compact(*usage_) : no_usage_text(), {},
                       nullptr);
  for (const std::string_view name : {"response.created", "response.in_progress"}) {
    push_written_event(response_event_size(name, response),
                       [&](std::string& out) { append_response_event(out, name, response); });
  }
}

// Tells end() whether a stream cut short gave the client something worth keeping. Text still held
// by the splitter counts if it is outside a think block, and a call counts as soon as it has a
// name. Reasoning alone does not count.
bool ChatToResponsesStream::has_visible_output() const {
  if (message_visible_) {
    return true;
  }
  if (!think_.inside_think() && !blank(think_.held_text())) {
    return true;
  }
  if (std::ranges::any_of(output_, [](const OutputItem& e) { return e.answer; })) {
    return true;
  }
  return std::ranges::any_of(tool_calls_, [](const auto& e) { return !blank(e.second.name); });
}

void ChatToResponsesStream::fail_with_error(json::Value error) {
  if (terminal_) {
    return;
  }
  // A code that is neither null nor a string is turned into its JSON text, so 429 becomes "429".
  if (error.is_object()) {
    if (json::Value* code = json::find_member(error, "code");
        code != nullptr && !code->is_null() && !code->is_string()) {
      *code = json::dump_compact(*code);
    }
  }
  // Set before the items are closed, so nothing can start a second ending. Setting stopped_ is
  // left to the callers.
  terminal_ = true;
  // Every item the client was told of is finished before the response ends.
  close_items_as_cut();
  push_terminal("response.failed", "failed", "error", &error);
}

void ChatToResponsesStream::fail_stream(std::string_view message, std::string_view type) {
  json::Value error = json::object_with_room(2);
  json::append_member(error, "message", std::string(message));
  if (!type.empty()) {
    json::append_member(error, "type", std::string(type));
  }
  fail_with_error(std::move(error));
}

// Checked after a chunk has been handled, so the limit can be passed by what one chunk adds before
// the stream is failed. Exactly reaching the limit is still allowed.
bool ChatToResponsesStream::over_limit() {
  if (kept_bytes() <= kResponsesStreamTextLimit) {
    return false;
  }
  fail_stream(fmt::format("Upstream stream exceeds {} bytes of conversion state",
                          kResponsesStreamTextLimit),
              "stream_error");
  stopped_ = true;
  return true;
}

// The size is noted first as an estimate for the next output chunk. When the buffer reports a
// failure the stream is failed and the loop stops at once, so blocks delivered along with the
// failure are not handled. The blocks are views, to be used before the buffer gets more bytes.
void ChatToResponsesStream::feed(std::string_view bytes) {
  fed_ = bytes.size();
  if (stopped_) {
    return;
  }
  if (auto failure = sse_->push_events(bytes, sse_events_, true)) {
    fail_stream(*failure, "stream_error");
    stopped_ = true;
  }
  for (const std::string_view block : sse_events_) {
    if (stopped_) {
      break;
    }
    handle_block(block);
  }
}

void ChatToResponsesStream::handle_block(std::string_view block) {
  if (sse_blank(block)) {
    return;
  }
  // The fields in place: the data is the line's own text unless the block has several.
  std::string_view event_name;
  std::string_view data;
  std::size_t data_lines = 0;
  // Walks the lines without copying the block; without a further line feed, substr takes the rest
  // as the last line. A carriage return before the line feed is cut off.
  for (std::string_view rest = block;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Gives the text after the colon, less one leading space: "data:  x" yields " x". Without a
    // colon right after the name there is no value, which keeps a line such as "dataset: x" from
    // being read as data.
    const auto field_value = [&](std::size_t name_len) -> std::optional<std::string_view> {
      std::string_view v = line.substr(name_len);
      if (!v.starts_with(':')) {
        return std::nullopt;
      }
      v.remove_prefix(1);
      if (v.starts_with(' ')) {
        v.remove_prefix(1);
      }
      return v;
    };
    if (line.size() > 4 && line.starts_with("event")) {
      if (auto v = field_value(5)) {
        event_name = core::trim_white_space(*v);
      }
    } else if (line.size() >= 4 && line.starts_with("data")) {
      if (auto v = field_value(4)) {
        // A second data line is what forces a copy: the first value goes to the scratch string,
        // and this and later ones are added after a line feed, so "a" and "b" become "a\nb".
        // `data` is set again each time, as the growing string may move.
        if (data_lines == 1) {
          data_scratch_.assign(data);
        }
        if (data_lines >= 1) {
          data_scratch_ += '\n';
          data_scratch_ += *v;
          data = data_scratch_;
        } else {
          data = *v;
        }
        ++data_lines;
      }
    }
    if (lf == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(lf + 1);
  }
  if (data_lines == 0) {
    return;
  }
  // The end marker is not JSON, so it has to be recognised before the payload is read as a chunk.
  if (sse_done(data)) {
    finish();
    stopped_ = true;
    return;
  }
  // The quick reader takes plain chunks; what it refuses is parsed as a document below. An event
  // named error skips it, so that its payload is treated as an error whatever its shape.
  if (event_name != "error" && read_plain_chat_chunk(data, chunk_, chunk_scratch_)) {
    // Lets push_delta copy text that is already escaped in this payload. It is cleared right after
    // the chunk, because the payload is a view and later deltas, such as those of finish(), do not
    // come from it.
    chunk_text_ = data;
    process_chunk(chunk_, nullptr);
    chunk_text_ = {};
    over_limit();
    return;
  }
  // A payload that does not parse is passed over and the stream goes on.
  auto value = json::parse(data);
  if (!value) {
    return;
  }
  if (event_name == "error" || (value->is_object() && value->contains("error"))) {
    json::Value normalized = normalize_upstream_error(&*value);
    json::Value* error = json::find_member(normalized, "error");
    fail_with_error(error != nullptr ? std::move(*error) : json::Value());
    stopped_ = true;
    return;
  }
  process_chunk(chat_chunk_of(*value), &*value);
  over_limit();
}

// Handles one chunk in a fixed order: identity, opening events, usage, reasoning, content, tool
// calls, finish reason. `tree` is null for a plain chunk. A tree that is not an object still
// triggers the opening events, but nothing more is read from it.
void ChatToResponsesStream::process_chunk(const ChatChunk& chunk, const json::Value* tree) {
  const bool object = tree == nullptr || tree->is_object();
  if (object) {
    // Every chunk repeats the id: the response id is made again only when it changes.
    if (chunk.id && (!upstream_id_ || *upstream_id_ != *chunk.id)) {
      upstream_id_ = std::string(*chunk.id);
      response_id_ = responses_id(*chunk.id);
    }
    if (chunk.model && !chunk.model->empty()) {
      model_ = *chunk.model;
    }
    if (chunk.created) {
      created_at_ = *chunk.created;
    }
  }
  ensure_response_created();
  if (!object) {
    return;
  }
  // A later usage object replaces an earlier one, and a null leaves it. This comes before the
  // check for a choice, so a chunk that brings only usage still counts.
  if (const json::Value* usage = tree != nullptr ? json::find_member(*tree, "usage") : nullptr;
      usage != nullptr && !usage->is_null()) {
    usage_ = chat_usage_to_responses_usage(usage);
  }
  if (!chunk.first_choice_object) {
    return;
  }
  // A plain chunk has a delta object or none; a tree's delta may be of any type.
  const json::Value* delta = nullptr;
  if (tree != nullptr) {
    // Taking the array and its first element without a test relies on first_choice_object, checked
    // above.
    delta = json::find_member((*json::find_array(*tree, "choices"))[0], "delta");
    if (delta != nullptr) {
      if (auto reasoning = chat_reasoning_text(*delta)) {
        push_reasoning_delta(*reasoning);
        append_reasoning_to_open_tool_calls(*reasoning);
      }
    }
  } else {
    std::optional<std::string_view> reasoning;
    // Only one of the two members is used, so an upstream that sends the same reasoning in both
    // does not have it doubled. An empty reasoning_content gives way to reasoning.
    if (chunk.reasoning_content && !chunk.reasoning_content->empty()) {
      reasoning = chunk.reasoning_content;
    } else if (chunk.reasoning && !chunk.reasoning->empty()) {
      reasoning = chunk.reasoning;
    }
    if (reasoning) {
      push_reasoning_delta(*reasoning);
      append_reasoning_to_open_tool_calls(*reasoning);
    }
  }
  if (chunk.content) {
    // Text the splitter lets through goes out directly. Other text may be held back there and come
    // out with a later chunk, a tool call or finish().
    if (think_.passes_through(*chunk.content)) {
      apply_content(*chunk.content);
    } else if (!chunk.content->empty()) {
      apply_think_split(think_.feed(*chunk.content));
    }
  } else if (const json::Value* content = delta ? json::find_array(*delta, "content") : nullptr) {
    // Text parts go through the same splitter as plain content, so a think block may run across
    // parts. Thinking parts are already known to be reasoning and bypass it; parts of other types
    // are ignored.
    for (const auto& part : *content) {
      const std::string* type = json::find_string(part, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "text" || *type == "output_text") {
        if (const std::string* text = json::find_nonempty_string(part, "text")) {
          apply_think_split(think_.feed(*text));
        }
      } else if (*type == "thinking") {
        if (auto text = thinking_text_of(part)) {
          push_reasoning_delta(*text);
          append_reasoning_to_open_tool_calls(*text);
        }
      }
    }
  }
  if (chunk.has_tool_calls) {
    handle_tool_calls(chunk.tool_calls);
  }
  // Only remembered here. The turn is closed by the end marker or by end(), so a usage chunk after
  // the finish reason still reaches the terminal event.
  if (chunk.finish_reason) {
    finish_reason_ = std::string(*chunk.finish_reason);
  }
}

// The first piece takes the next output index and opens the item. Reasoning that arrives after the
// item was closed still goes out as a delta, but the null pointer keeps it out of the finished
// item's text.
void ChatToResponsesStream::push_reasoning_delta(std::string_view text) {
  if (!reasoning_started_) {
    const std::uint32_t n = next_output_index_++;
    reasoning_item_id_ = fmt::format("rs_{}_{}", response_id_, n);
    reasoning_output_index_ = n;
    reasoning_started_ = true;
    push_event(reasoning_item_added_event(n, reasoning_item_id_));
    push_event(reasoning_summary_part_added_event(n, reasoning_item_id_));
    reasoning_deltas_ = DeltaEvents(DeltaEventKind::ReasoningSummaryText, n, reasoning_item_id_);
    // The opening quote; close_reasoning_item adds the closing one. Pieces a and "b thus join to
    // "a\"b".
    reasoning_escaped_ = "\"";
  }
  reasoning_text_ += text;
  push_delta(reasoning_deltas_, text, reasoning_done_ ? nullptr : &reasoning_escaped_);
}

// Copies reasoning into the calls not yet done, whether announced or not, since each call item
// carries its own reasoning. The first piece loses its leading white space and later ones keep
// theirs: " let" and " me" give "let me".
void ChatToResponsesStream::append_reasoning_to_open_tool_calls(std::string_view text) {
  if (blank(text)) {
    return;
  }
  for (auto& [index, call] : tool_calls_) {
    if (call.done) {
      continue;
    }
    const std::size_t before = call.reasoning_content.size();
    if (!call.reasoning_content.empty()) {
      call.reasoning_content += text;
    } else {
      call.reasoning_content = std::string(core::trim_white_space_start(text));
    }
    argument_bytes_ += call.reasoning_content.size() - before;
  }
}

// Closes the item at most once, so content, tool calls, finish() and the failure path can all call
// it freely.
void ChatToResponsesStream::close_reasoning_item() {
  if (!reasoning_started_ || reasoning_done_) {
    return;
  }
  const std::uint32_t n = reasoning_output_index_.value_or(0);
  // Its deltas wrote the text: their JSON texts joined are the whole text's.
  reasoning_quoted_ = std::move(reasoning_escaped_);
  reasoning_quoted_ += '"';
  reasoning_escaped_ = std::string();
  output_.push_back(OutputItem{n, OutputItem::Kind::Reasoning});
  reasoning_done_ = true;
  push_closing_events(reasoning_closing_frames(n, reasoning_item_id_), reasoning_quoted_);
}

// Unlike the reasoning item, the message stays open while tool calls arrive and is closed only by
// finish() or a failure.
void ChatToResponsesStream::close_message_item() {
  if (!message_started_ || message_done_) {
    return;
  }
  // The text, which may be long, is quoted once: the three closing events and the terminal
  // event's output are written from that one copy.
  const std::uint32_t n = message_output_index_.value_or(0);
  // Its deltas wrote the text: their JSON texts joined are the whole text's.
  message_escaped_ += '"';
  message_escaped_.shrink_to_fit();
  message_quoted_ = std::move(message_escaped_);
  message_escaped_ = std::string();
  // A message of nothing but white space is listed in the output but not marked as an answer.
  output_.push_back(OutputItem{n, OutputItem::Kind::Message, message_visible_});
  message_done_ = true;
  push_closing_events(message_closing_frames(n, message_item_id_), message_quoted_);
}

void ChatToResponsesStream::close_items_as_cut() {
  close_reasoning_item();
  close_message_item();
  // A call the client was told of ends incomplete, with the arguments it got so far; one it
  // never saw is let go.
  for (auto& [index, call] : tool_calls_) {
    // After finish() has run its loop the map is empty, so a failure raised there does not close a
    // call twice.
    if (call.done || !call.added) {
      continue;
    }
    call.done = true;
    const std::uint32_t n = call.output_index.value_or(0);
    json::Value item = chat_tool_call_to_output_item(
        call.item_id, "incomplete", call.call_id, call.name,
        normalize_arguments_text(call.arguments), call.reasoning_content, tools_);
    std::string item_json = json::dump_compact(item);
    push_event(output_item_done_event_of_text(n, item_json));
    add_output(n, item, std::move(item_json));
  }
}

// Reasoning goes first because apply_content closes the reasoning item.
void ChatToResponsesStream::apply_think_split(InlineThinkOutput split) {
  if (split.reasoning) {
    push_reasoning_delta(*split.reasoning);
  }
  if (split.content) {
    apply_content(*split.content);
  }
}

void ChatToResponsesStream::apply_content(std::string_view content) {
  close_reasoning_item();
  if (!message_started_) {
    const std::uint32_t n = next_output_index_++;
    message_item_id_ = message_id_from_response_id(response_id_);
    message_output_index_ = n;
    message_started_ = true;
    push_event(message_item_added_event(n, message_item_id_));
    push_event(content_part_added_event(n, message_item_id_));
    message_deltas_ = DeltaEvents(DeltaEventKind::OutputText, n, message_item_id_);
    message_escaped_ = "\"";
  }
  message_bytes_ += content.size();
  // Once true it stays true: one piece with more than white space makes the whole message count as
  // visible.
  message_visible_ = message_visible_ || !blank(content);
  push_delta(message_deltas_, content, &message_escaped_);
}

// The white-space guard: a call whose arguments run into a long stretch of white space gets no
// more arguments; the stretch itself is not kept.
void ChatToResponsesStream::append_fragment(ToolCall& call, const std::string& fragment) {
  // The run carries over from earlier fragments, so white space spread over many small ones is
  // caught too. The fragment that reaches the limit is dropped whole, while those before it stay,
  // and the call is still finished with them.
  const std::uint64_t run = white_space_run_after(call.whitespace_run, fragment);
  if (run >= kArgumentWhitespaceLimit) {
    TLOG_WARN(kChatStreamToResponsesLog, "[Copilot] 检测到无限空白 bug (tool: {}), 中止此 tool call 流", call.name);
    call.arguments_cut = true;
    return;
  }
  call.whitespace_run = run;
  call.arguments += fragment;
  argument_bytes_ += fragment.size();
}

void ChatToResponsesStream::handle_tool_calls(const std::vector<ChatToolCallDelta>& calls) {
  // Text the splitter still holds came before these calls, so it is sent first and takes the lower
  // output index.
  apply_think_split(think_.take_buffer());
  // The reasoning so far, trimmed; closing the item below leaves the text as it is.
  const std::string_view snapshot = core::trim_white_space(reasoning_text_);
  // The snapshot is a view into reasoning_text_, so nothing in the loop below may add to that
  // text.
  close_reasoning_item();
  static const std::string kEmpty;
  for (const auto& entry : calls) {
    // Finds the call an entry belongs to. A given index wins. Otherwise, with calls 0 and 1 known,
    // the id of call 0 gives 0, an unknown id gives 2, and no id continues call 1. With no calls
    // yet it is 0. At the largest index the value stays put instead of wrapping to 0.
    std::uint64_t index = 0;
    const std::string* entry_id = entry.id && !entry.id->empty() ? &*entry.id : nullptr;
    if (entry.index) {
      index = *entry.index;
    } else if (!tool_calls_.empty()) {
      const std::uint64_t last = tool_calls_.rbegin()->first;
      index = last;
      if (entry_id != nullptr) {
        auto same = std::ranges::find_if(
            tool_calls_, [&](const auto& e) { return e.second.call_id == *entry_id; });
        index =
            same != tool_calls_.end() ? same->first : (last == UINT64_MAX ? UINT64_MAX : last + 1);
      }
    }
    ToolCall& call = tool_calls_[index];
    if (entry_id != nullptr) {
      call.call_id = *entry_id;
    }
    if (entry.name && !entry.name->empty()) {
      call.name = *entry.name;
    }
    const std::string& fragment =
        entry.arguments && !call.arguments_cut ? *entry.arguments : kEmpty;
    const std::size_t before = call.arguments.size();
    if (!fragment.empty()) {
      append_fragment(call, fragment);
    }
    // The guard may have refused the fragment. A delta is sent only for text that was kept, so the
    // deltas add up to the final arguments.
    const bool appended = call.arguments.size() != before;
    if (entry.entry != nullptr && entry.entry->is_object()) {
      if (const json::Value* extra = extra_content_of(*entry.entry)) {
        call.extra_content = *extra;
      }
    }
    if (!snapshot.empty() && call.reasoning_content.empty()) {
      call.reasoning_content = std::string(snapshot);
      argument_bytes_ += snapshot.size();
      // Every call opened before more reasoning arrives holds the same text: it is quoted once.
      if (snapshot_quoted_for_ != reasoning_text_.size()) {
        snapshot_quoted_.clear();
        json::append_string(snapshot_quoted_, snapshot);
        snapshot_quoted_for_ = reasoning_text_.size();
      }
      call.reasoning_quoted = snapshot_quoted_;
      call.reasoning_quoted_for = call.reasoning_content.size();
    }
    // Done before open_pending_tool_calls: a call announced there sends all its collected
    // arguments, and the order keeps this fragment from going out twice.
    if (call.added && call.output_index && appended && !is_custom(call.name)) {
      push_delta(call.argument_deltas, fragment);
    }
    open_pending_tool_calls();
  }
}

// Announces calls in the order of their chat index, stopping at a gap or at a call that lacks its
// id or name. With calls 0 and 2 ready, 0 is announced and 2 waits for 1 to arrive and open, or
// for finish().
void ChatToResponsesStream::open_pending_tool_calls() {
  while (true) {
    auto it = tool_calls_.find(next_tool_to_add_);
    if (it == tool_calls_.end()) {
      return;
    }
    ToolCall& call = it->second;
    if (call.added || call.done) {
      ++next_tool_to_add_;
      continue;
    }
    if (call.call_id.empty() || call.name.empty()) {
      return;
    }
    const std::uint32_t n = next_output_index_++;
    call.added = true;
    call.output_index = n;
    call.item_id = tool_call_output_item_id(call.call_id, call.name, tools_);
    call.argument_deltas = DeltaEvents(DeltaEventKind::FunctionArguments, n, call.item_id);
    push_tool_call_added(call);
    // Arguments that came before the call could be announced go out as one delta.
    if (!call.arguments.empty() && !is_custom(call.name)) {
      push_delta(call.argument_deltas, call.arguments);
    }
    ++next_tool_to_add_;
  }
}

// The body ended without the end marker. A known finish reason closes the turn normally. Otherwise
// a stream with nothing visible fails as truncated, and one with visible output is closed as if
// the upstream had given the reason "length", which keeps the partial answer.
void ChatToResponsesStream::end() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (terminal_ || finish_reason_) {
    finish();
  } else if (!has_visible_output()) {
    fail_stream("Upstream Chat Completions stream ended before sending finish_reason",
                "stream_truncated");
  } else {
    finish_reason_ = "length";
    finish();
  }
}

// Unlike end(), this fails the response even when a finish reason has already arrived.
void ChatToResponsesStream::fail(std::string_view text) {
  if (stopped_) {
    return;
  }
  fail_stream(fmt::format("Stream error: {}", text), "stream_error");
  stopped_ = true;
}

// Closes the turn: flushes held text, finishes the reasoning, message and calls in that order,
// then picks the terminal event. A second call does nothing once terminal_ is set.
void ChatToResponsesStream::finish() {
  if (terminal_) {
    return;
  }
  ensure_response_created();
  apply_think_split(think_.take_buffer());
  close_reasoning_item();
  // The closing events repeat the answer and the calls' arguments, and the terminal event every
  // item: the chunk takes room for them at once rather than doubling on the way.
  std::size_t closing = 4096 + 4 * message_escaped_.size() + 2 * reasoning_quoted_.size();
  for (const auto& [index, call] : tool_calls_) {
    closing += 1024 + 4 * call.arguments.size() + 2 * call.reasoning_content.size();
  }
  // The estimate above has to be taken before close_message_item, which moves the escaped message
  // text away.
  reserve_events(closing);
  close_message_item();
  // Each call is let go once its item is written: at the end of a long turn the events of every
  // call are out at once.
  const std::size_t tools_total = tool_calls_.size();
  // The erase in the loop head runs after each `continue` too. The total for the log is taken
  // beforehand because the map shrinks.
  for (auto it = tool_calls_.begin(); it != tool_calls_.end(); it = tool_calls_.erase(it)) {
    auto& [index, call] = *it;
    if (call.done) {
      continue;
    }
    // A call without a name cannot be announced, so it is counted and left out. The count decides
    // below whether the turn fails.
    if (blank(call.name)) {
      call.done = true;
      ++dropped_tool_calls_;
      TLOG_WARN(kChatStreamToResponsesLog,
                "[Codex] dropped streaming tool call: model={} chat_index={} call_id_empty={} "
                "args_bytes={} finish_reason={} tools_total={}",
                model_, index, call.call_id.empty(), call.arguments.size(),
                finish_reason_.value_or("<none>"), tools_total);
      continue;
    }
    // Calls that waited behind a gap or had no id are announced now; a missing id is made from the
    // chat index, such as call_2. Their arguments get no function delta and arrive with the done
    // event.
    if (!call.added) {
      const std::uint32_t n = next_output_index_++;
      call.added = true;
      if (call.call_id.empty()) {
        call.call_id = fmt::format("call_{}", index);
      }
      call.output_index = n;
      call.item_id = tool_call_output_item_id(call.call_id, call.name, tools_);
      call.argument_deltas = DeltaEvents(DeltaEventKind::FunctionArguments, n, call.item_id);
      push_tool_call_added(call);
    }
    const std::uint32_t n = call.output_index.value_or(0);
    const std::string arguments = normalize_arguments_text(call.arguments);
    // A function's arguments are quoted once, for their done event and for the item.
    std::string quoted;
    quoted.reserve(arguments.size() + 16);
    json::append_string(quoted, arguments);
    if (auto item_json = function_call_item_text(
            tools_, call.item_id, "completed", call.call_id, call.name, quoted,
            quoted_reasoning(call), call.extra_content ? &*call.extra_content : nullptr)) {
      call.done = true;
      push_event(function_arguments_done_event_of_text(n, call.item_id, quoted));
      push_event(output_item_done_event_of_text(n, *item_json));
      add_function_call_output(n, std::move(*item_json));
      continue;
    }
    // For calls that function_call_item_text does not write, the item is built as a tree and the
    // extra content is added to it here.
    json::Value item =
        chat_tool_call_to_output_item(call.item_id, "completed", call.call_id, call.name, arguments,
                                      call.reasoning_content, tools_);
    if (item.is_object() && call.extra_content) {
      item["extra_content"] = *call.extra_content;
    }
    call.done = true;
    // No delta was sent for a custom tool so far, so its whole input goes out as a single delta
    // before the done event; an empty input gets the done event alone.
    if (is_custom(call.name)) {
      const std::string input = custom_tool_input_from_arguments(arguments);
      if (!input.empty()) {
        push_event(custom_tool_input_delta_event(n, call.item_id, input));
      }
      push_event(custom_tool_input_done_event(n, call.item_id, input));
    } else {
      push_event(function_arguments_done_event(n, call.item_id, arguments));
    }
    std::string item_json = json::dump_compact(item);
    push_event(output_item_done_event_of_text(n, item_json));
    add_output(n, item, std::move(item_json));
  }
  if (tools_.has_compaction_trigger) {
    finish_compaction();
    return;
  }
  const auto status = responses_status_for_finish_reason(finish_reason_);
  const bool completed = status.status == "completed";
  // Fails a turn that looks complete but lost all its tool calls, even if it has a message. One
  // call that made it into the output is enough to go on.
  if (completed && dropped_tool_calls_ > 0 &&
      std::ranges::none_of(output_, [](const OutputItem& e) { return e.tool_call; })) {
    fail_stream(fmt::format("Upstream returned {} tool call(s) without a function name, leaving "
                            "no usable tool call in this turn",
                            dropped_tool_calls_),
                "upstream_tool_call_dropped");
    return;
  }
  const bool visible = std::ranges::any_of(output_, [](const OutputItem& e) { return e.answer; });
  // Applies to completed turns only: reasoning cut short by a limit goes on to the incomplete
  // ending below.
  if (completed && !visible && reasoning_started_) {
    fail_stream("Upstream returned reasoning without any assistant message or tool call",
                "upstream_reasoning_only_turn");
    return;
  }
  terminal_ = true;
  if (!status.reason) {
    push_terminal("response.completed", status.status);
    return;
  }
  // The details carry the reason in both cases; only the event name differs. A cut turn with an
  // answer is sent as response.completed with its own status, while one without an answer, or
  // stopped by the content filter, is sent as response.incomplete.
  const json::Value details{{"reason", std::string(*status.reason)}};
  push_terminal(!visible || *status.reason == "content_filter" ? "response.incomplete"
                                                               : "response.completed",
                status.status, "incomplete_details", &details);
}

// A compaction turn has to yield a summary: a reason for stopping short ends it as incomplete,
// without a compaction item.
void ChatToResponsesStream::finish_compaction() {
  if (auto reason = compaction_incomplete_reason(finish_reason_)) {
    const json::Value details{{"reason", std::move(*reason)}};
    terminal_ = true;
    push_terminal("response.incomplete", "incomplete", "incomplete_details", &details);
    return;
  }
  // output_ keeps only text, so the items are written out and parsed again to collect the message
  // text from a tree. If that parse fails the summary is empty and the turn fails.
  std::string output;
  output.reserve(output_size());
  write_output(output);
  const auto items = json::parse(output);
  const std::string summary = items ? rewriters::collect_message_text(*items) : std::string();
  if (summary.empty()) {
    fail_stream("Upstream returned no summary text for the compaction turn",
                "compaction_summary_empty");
    return;
  }
  // Takes the next free output index, so it comes after the items already there, and is added
  // before push_terminal so that the terminal event lists it.
  json::Value item = rewriters::new_compaction_item(summary);
  const std::uint32_t n = next_output_index_++;
  std::string item_json = json::dump_compact(item);
  push_event(output_item_done_event_of_text(n, item_json));
  add_output(n, item, std::move(item_json));
  terminal_ = true;
  push_terminal("response.completed", "completed");
}

}  // namespace tallowby::proxy::converters
