/*
 * Folds a whole SSE body into the single JSON answer it stands for, one state machine for Chat
 * chunks and one for Responses events. A cursor cuts the body into event blocks, read_block()
 * finds the name and data of each, event() folds them into the state, and result() builds the
 * answer or says why there is none. Text left after the last complete event is tried too, with
 * parse failures forgiven. The Chat side also remembers the text around the last plain content
 * string, so that similar chunks skip the JSON parser. Further helpers collect a converted stream
 * into text and log failed aggregations.
 */
#include "proxy/handlers/sse_aggregate.hpp"

#include <fmt/format.h>

#include <map>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/json_utils.hpp"
#include "proxy/handlers/push_stream.hpp"
#include "proxy/response_processor.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kSseAggregateLog = "tallowby_lib::proxy::handlers";

// One event block's name and data, as views into the block's text; data of several lines is
// joined in `joined` (empty otherwise). Read in place (the views must not outlive the text or
// the block).
struct Block {
  std::string_view event;
  bool has_data = false;  // false: the block has no data line
  std::string_view single;
  std::string joined;
  // A second data line always puts a newline into `joined`, so even two empty lines leave it
  // non-empty and the test is exact.
  std::string_view data() const { return joined.empty() ? single : std::string_view(joined); }
};

// Takes off one space at most: "data:  x" gives " x".
std::string_view field_value(std::string_view line, std::size_t name_len) {
  std::string_view v = line.substr(name_len);
  if (v.starts_with(' ')) {
    v.remove_prefix(1);
  }
  return v;
}

// Resets the block, then walks its lines, dropping one CR at each line's end and white space at
// its start. The last event line wins, while data lines add up: "data: a" and "data: b" give
// "a\nb". Text is copied only from the second data line on, so the common one-line block costs no
// allocation.
void read_block(std::string_view text, Block& b) {
  b = Block{};
  // `at` may equal the size: after a closing newline one last empty line is looked at, and the
  // missing newline there ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    auto lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = core::trim_white_space_start(line);
    if (line.starts_with("event:")) {
      b.event = core::trim_white_space(field_value(line, 6));
    } else if (line.starts_with("data:")) {
      const std::string_view value = field_value(line, 5);
      if (!b.has_data) {
        b.single = value;
        b.has_data = true;
      } else {
        if (b.joined.empty()) {
          b.joined.assign(b.single);
        }
        b.joined += '\n';
        b.joined.append(value);
      }
    }
    if (lf == std::string_view::npos) {
      break;
    }
    at = lf + 1;
  }
}

// Tells a real value from a placeholder: null, 0, 0.0 and "" do not count, while false, {} and []
// do.
bool value_present(const json::Value& v) {
  if (v.is_null()) {
    return false;
  }
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return v.get<std::int64_t>() != 0;
  }
  if (v.is_number_float()) {
    return v.get<double>() != 0.0;
  }
  if (v.is_string()) {
    return !v.get_ref<const std::string&>().empty();
  }
  return true;
}

// Accepts a non-empty string or a non-empty "message" member; anything else leaves the choice of a
// text to the caller.
std::optional<std::string> error_message(const json::Value& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    return v.get<std::string>();
  }
  if (const std::string* m = json::find_string(v, "message"); m != nullptr && !m->empty()) {
    return *m;
  }
  return std::nullopt;
}

struct ChatState {
  // For id, created, model and finish the first usable value stays; usage is replaced by each
  // later one that is not null.
  std::optional<json::Value> id, created, model, usage, finish;
  std::string content;
  std::string reasoning;
  // Keyed by the call's index, so the calls come out in index order even if their pieces arrive
  // mixed.
  std::map<std::uint64_t, json::Value> calls;
  bool saw_choice = false;
  bool done = false;
  // The texts around the content string of the last chunk that did nothing but add its content
  // (its other members set nothing that was not set already): a chunk of the same texts around
  // another string does the same with that string, and is not parsed.
  struct ContentShape {
    std::string head, tail;
  };
  std::optional<ContentShape> shape;
  // The shape as the event text has it when the event was one data line: the text up to the
  // content string's opening quote, and the text from its closing quote. An event of these
  // texts around another string, closed by an empty line, adds that string; it is read without
  // being split into lines.
  std::optional<ContentShape> raw_shape;
  converters::ChatChunk plain;  // where a chunk's content string lies
  converters::ChatChunkScratch scratch;
  std::string room;

  // Keeps the chunk's shape when its whole effect was to add its content string.
  void keep_shape(std::string_view data, const json::Value& chunk) {
    // Dropped first, so a chunk that does more than add content leaves no old shape behind.
    shape.reset();
    const json::Value* choices = json::find_array(chunk, "choices");
    if (!chunk.is_object() || chunk.contains("error") || choices == nullptr || choices->empty() ||
        !(*choices)[0].is_object()) {
      return;
    }
    // Usage must be read anew from each chunk that has it, because the last one counts; such a
    // chunk cannot be skipped by its shape.
    if (const json::Value* u = json::find_member(chunk, "usage"); u != nullptr && !u->is_null()) {
      return;
    }
    const json::Value& c = (*choices)[0];
    const json::Value* index = json::find_member(c, "index");
    const json::Value* f = json::find_member(c, "finish_reason");
    const json::Value* delta = json::find_object(c, "delta");
    // Looking at the first choice is enough, since event() stops after the first one it takes.
    // Another index, a finish_reason or a missing content string means the chunk does more, or
    // something else, than add text.
    if ((index != nullptr && json::find_unsigned(c, "index") != std::optional<std::uint64_t>(0)) ||
        (f != nullptr && !f->is_null()) || delta == nullptr ||
        json::find_string(*delta, "content") == nullptr) {
      return;
    }
    // A role is harmless because read_part() never looks at it. Any other member, such as
    // tool_calls, may have an effect of its own and rules the shape out.
    for (auto it = delta->begin(); it != delta->end(); ++it) {
      if (it.key() != "content" && it.key() != "role") {
        return;
      }
    }
    if (!converters::read_plain_chat_chunk(data, plain, scratch) || !plain.content) {
      return;
    }
    // Offsets count from the start of `data`, so head, content and tail together are the whole
    // chunk text.
    shape.emplace(ContentShape{std::string(data.substr(0, scratch.content_at)),
                               std::string(data.substr(scratch.content_end))});
  }

  // After an event block was read: keeps the raw shape of a block of one data line holding
  // the shape.
  void keep_raw_shape(std::string_view block, const Block& b) {
    raw_shape.reset();
    // With a named event, joined data or any line break the text cannot be matched as one run. It
    // also keeps `b.single` a view into `block`, which the pointer subtraction below relies on.
    if (!shape || !b.event.empty() || !b.joined.empty() ||
        block.find_first_of("\r\n") != std::string_view::npos) {
      return;
    }
    const std::string_view data = core::trim_white_space(b.single);
    // The size test stops head and tail from overlapping in a text shorter than both together.
    if (data.size() < shape->head.size() + shape->tail.size() || !data.starts_with(shape->head) ||
        !data.ends_with(shape->tail)) {
      return;
    }
    // Where the data starts in the block: 6 for "data: {...". The raw head is then those 6 bytes
    // plus the shape's head, and the raw tail also takes in whatever follows the data.
    const auto at = static_cast<std::size_t>(data.data() - block.data());
    raw_shape.emplace(
        ContentShape{std::string(block.substr(0, at + shape->head.size())),
                     std::string(block.substr(at + data.size() - shape->tail.size()))});
  }

  // Reads the next event of `cursor` when it is the raw shape around another string: adds the
  // string and moves past the event. False (the cursor untouched) for any other text.
  bool read_raw_shape(SseTextCursor& cursor) {
    if (!raw_shape) {
      return false;
    }
    const std::string_view rest = cursor.remaining();
    if (!rest.starts_with(raw_shape->head)) {
      return false;
    }
    std::size_t close = 0;
    const auto text = converters::read_string_at(rest, raw_shape->head.size(), room, close);
    if (!text) {
      return false;
    }
    const std::string_view after = rest.substr(close);
    // Only an event closed by two LFs is taken here. One closed by CRLF pairs, or with another
    // line after the data, goes through the normal reading.
    if (!after.starts_with(raw_shape->tail) || after.substr(raw_shape->tail.size(), 2) != "\n\n") {
      return false;
    }
    content += *text;
    // Past the string, the tail and the two LFs: with `close` at 90 and a tail of 10 bytes, 102
    // bytes are skipped.
    cursor.skip(close + raw_shape->tail.size() + 2);
    return true;
  }

  // Adds one piece of a tool call to the entry of its index, or of `fallback` when the piece has
  // no usable index. A non-empty id or name replaces the old one, while arguments are appended:
  // the pieces {"a" and :1} become {"a":1}.
  void merge_call(const json::Value& delta, std::uint64_t fallback) {
    const std::uint64_t index = json::find_unsigned(delta, "index").value_or(fallback);
    auto [it, fresh] = calls.try_emplace(index);
    if (fresh) {
      it->second = json::Value{{"id", ""}, {"type", "function"}};
      // The arguments must start as a string, because pieces are appended through a string
      // reference to them.
      it->second["function"] = json::Value{{"name", ""}, {"arguments", ""}};
    }
    json::Value& entry = it->second;
    if (const std::string* id = json::find_string(delta, "id"); id && !id->empty()) {
      entry["id"] = *id;
    }
    const json::Value* f = json::find_object(delta, "function");
    if (f == nullptr) {
      return;
    }
    if (const std::string* name = json::find_string(*f, "name"); name && !name->empty()) {
      entry["function"]["name"] = *name;
    }
    if (const json::Value* args = json::find_member(*f, "arguments")) {
      entry["function"]["arguments"].get_ref<std::string&>() +=
          args->is_string() ? args->get<std::string>() : json::dump_compact(*args);
    }
  }

  // Adds a delta or a whole message to the state. Content may be a string or an array of parts,
  // and refusals are added to the content as text. A function_call is read only when there is no
  // tool_calls array.
  void read_part(const json::Value& part) {
    if (part.is_object()) {
      if (const json::Value* c = json::find_member(part, "content")) {
        if (c->is_string()) {
          content += c->get_ref<const std::string&>();
        } else if (c->is_array()) {
          for (const auto& e : *c) {
            if (const std::string* t = json::find_string(e, "text")) {
              content += *t;
            } else if (const std::string* r = json::find_string(e, "refusal")) {
              content += *r;
            }
          }
        }
      }
      if (const std::string* r = json::find_string(part, "refusal")) {
        content += *r;
      }
    }
    if (auto r = converters::chat_reasoning_text(part)) {
      reasoning += *r;
    }
    if (!part.is_object()) {
      return;
    }
    if (const json::Value* list = json::find_array(part, "tool_calls")) {
      std::uint64_t position = 0;
      for (const auto& d : *list) {
        // The place in the list stands in for a missing index, so two calls without one do not run
        // together.
        merge_call(d, position++);
      }
    } else if (const json::Value* fc = json::find_member(part, "function_call");
               fc != nullptr && !fc->is_null()) {
      // The single-call form is reshaped as a tool call at index 0. An empty id here does not wipe
      // out one already stored, since merge_call() ignores it.
      json::Value d{{"index", 0}};
      const std::string* id = json::find_string(*fc, "id");
      d["id"] = id != nullptr ? *id : std::string();
      d["type"] = "function";
      d["function"] = *fc;
      merge_call(d, 0);
    }
  }

  // Folds one event into the state; an error ends the aggregation. The shape shortcut is tried
  // before parsing but never for an error event, whose text must not be taken for content.
  ProxyResult<void> event(std::string_view name, std::string_view raw, bool final_block) {
    const std::string_view data = core::trim_white_space(raw);
    if (data.empty()) {
      return {};
    }
    if (data == "[DONE]") {
      // Only noted: later events are still read, and result() accepts the mark in place of a
      // finish_reason.
      done = true;
      return {};
    }
    const bool error_event = core::ascii_iequals(name, "error");
    if (shape && !error_event) {
      if (const auto text = converters::read_string_between(data, shape->head, shape->tail, room)) {
        content += *text;
        return {};
      }
    }
    auto parsed = json::parse(data);
    if (!parsed) {
      // A last block without its closing empty line may be cut short, so it is dropped quietly;
      // result() then judges whether the rest is complete.
      if (final_block) {
        return {};
      }
      return std::unexpected(
          ProxyError::transform("Failed to parse upstream SSE chunk: " + parsed.error().display()));
    }
    const json::Value& chunk = *parsed;
    if (error_event) {
      std::optional<std::string> m;
      // The text is looked for in the "error" member, then in the chunk itself, then a fixed one
      // is used; an error event always fails.
      if (const json::Value* e = json::find_member(chunk, "error")) {
        m = error_message(*e);
      }
      if (!m) {
        m = error_message(chunk);
      }
      return std::unexpected(
          ProxyError::transform(m.value_or("upstream error event in SSE stream")));
    }
    if (const json::Value* e = json::find_member(chunk, "error"); e != nullptr && !e->is_null()) {
      // Without a usable text the chunk is read on as an ordinary one, unlike in an error event.
      if (auto m = error_message(*e)) {
        return std::unexpected(ProxyError::transform(*m));
      }
    }
    for (auto [key, slot] :
         {std::pair{"id", &id}, std::pair{"created", &created}, std::pair{"model", &model}}) {
      // An empty id or a created of 0 leaves the slot open for a later chunk.
      if (const json::Value* v = json::find_member(chunk, key); !*slot && v && value_present(*v)) {
        *slot = *v;
      }
    }
    // Read before the choices, so a chunk with usage but no choices array still counts.
    if (const json::Value* u = json::find_member(chunk, "usage"); u != nullptr && !u->is_null()) {
      usage = *u;
    }
    const json::Value* choices = json::find_array(chunk, "choices");
    if (choices == nullptr) {
      return {};
    }
    for (const auto& c : *choices) {
      const json::Value* index = json::find_member(c, "index");
      const auto n = json::find_unsigned(c, "index");
      // An index that is missing or not an unsigned number is treated as 0; other choices are
      // passed over.
      if (index != nullptr && n && *n != 0) {
        continue;
      }
      saw_choice = true;
      if (const json::Value* f = json::find_member(c, "finish_reason");
          !finish && f != nullptr && !f->is_null()) {
        finish = *f;
      }
      const json::Value* delta = json::find_member(c, "delta");
      const json::Value* part = nullptr;
      if (delta != nullptr && delta->is_object() && !delta->empty()) {
        part = delta;
      } else if (const json::Value* message = json::find_member(c, "message")) {
        // A message holds the whole answer, so the pieces so far are thrown away: "Hel" followed
        // by a message "Hello" gives "Hello", not "HelHello".
        content.clear();
        reasoning.clear();
        calls.clear();
        part = message;
      } else {
        part = delta;
      }
      if (part != nullptr) {
        read_part(*part);
      }
      break;
    }
    // Comes after the chunk took effect, since a shape may be kept only once the chunk's id,
    // created and model have had their chance to fill the slots.
    keep_shape(data, chunk);
    return {};
  }

  // Builds the Chat answer by moving the state out, so it can be called once. It needs a choice
  // and a sign of the end, either a finish_reason or [DONE]; with [DONE] alone the finish_reason
  // is null. A missing id gets a fresh UUID, while a missing created or model becomes null.
  ProxyResult<json::Value> result() {
    if (!saw_choice) {
      return std::unexpected(ProxyError::transform("No chat completion choices in upstream SSE"));
    }
    if (!finish && !done) {
      return std::unexpected(ProxyError::transform(
          "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"));
    }
    json::Value message{{"role", "assistant"}};
    message["content"] = std::move(content);
    if (!reasoning.empty()) {
      message["reasoning_content"] = std::move(reasoning);
    }
    json::Value list = complete_tool_calls(std::move(calls));
    if (!list.empty()) {
      message["tool_calls"] = std::move(list);
    }
    json::Value out{{"id", id ? std::move(*id) : json::Value(core::random_uuid_v4())}};
    out["object"] = "chat.completion";
    out["created"] = created ? std::move(*created) : json::Value();
    out["model"] = model ? std::move(*model) : json::Value();
    json::Value choice{{"index", 0}};
    choice["message"] = std::move(message);
    choice["finish_reason"] = finish ? std::move(*finish) : json::Value();
    out["choices"] = json::Value::array({std::move(choice)});
    if (usage) {
      out["usage"] = std::move(*usage);
    }
    return out;
  }
};

// Keeps the terminal event's payload and, in order of arrival, the finished output items. Text
// deltas are ignored, as are other event types not handled below.
struct ResponsesState {
  std::optional<json::Value> terminal;
  json::Value items = json::Value::array();

  ProxyResult<void> event(std::string_view name, std::string_view raw, bool final_block) {
    const std::string_view data = core::trim_white_space(raw);
    if (data.empty() || data == "[DONE]") {
      return {};
    }
    auto parsed = json::parse(data);
    if (!parsed) {
      if (final_block) {
        return {};
      }
      return std::unexpected(
          ProxyError::transform("Failed to parse upstream SSE event: " + parsed.error().display()));
    }
    json::Value& chunk = *parsed;
    // The event line's name wins; without one the "type" member decides, and an event with neither
    // is skipped.
    std::string_view type = name;
    if (type.empty()) {
      const std::string* t = json::find_string(chunk, "type");
      if (t == nullptr) {
        return {};
      }
      type = *t;
    }
    if (type == "response.failed") {
      const json::Value* m = json::find_pointer(chunk, "/response/error/message");
      return std::unexpected(ProxyError::transform(m != nullptr && m->is_string()
                                                       ? m->get<std::string>()
                                                       : "response.failed event received"));
    }
    if (type == "response.completed" || type == "response.incomplete") {
      // The payload is the "response" member, or the whole event when it has none.
      if (auto it = chunk.find("response"); chunk.is_object() && it != chunk.end()) {
        terminal = std::move(*it);
      } else {
        terminal = std::move(chunk);
      }
    } else if (type == "response.output_item.done") {
      if (auto it = chunk.find("item"); chunk.is_object() && it != chunk.end()) {
        items.push_back(std::move(*it));
      }
    }
    return {};
  }

  ProxyResult<json::Value> result() {
    if (!terminal) {
      return std::unexpected(ProxyError::transform(
          "No response.completed or response.incomplete event in upstream SSE"));
    }
    // With no collected items the terminal's own output stands. Otherwise the items replace it,
    // even if it was empty or absent, which needs the terminal to be an object.
    if (items.empty()) {
      return std::move(*terminal);
    }
    if (!terminal->is_object()) {
      return std::unexpected(
          ProxyError::transform("Terminal Responses SSE payload is not an object"));
    }
    (*terminal)["output"] = std::move(items);
    return std::move(*terminal);
  }
};

// Takes off repeated marks as well; left in place, one would hide the first line's field name.
std::string_view without_boms(std::string_view body) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (body.starts_with(kBom)) {
    body.remove_prefix(kBom.size());
  }
  return body;
}

}  // namespace

ProxyResult<json::Value> aggregate_responses_sse(std::string_view body) {
  ResponsesState state;
  SseTextCursor cursor(without_boms(body));
  Block b;
  while (auto text = cursor.next_field()) {
    read_block(*text, b);
    if (b.has_data) {
      if (auto st = state.event(b.event, b.data(), false); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
  }
  // The leftover text matters only while the terminal event is still missing.
  if (!state.terminal) {
    read_block(cursor.remaining(), b);
    if (b.has_data) {
      if (auto st = state.event(b.event, b.data(), true); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
  }
  return state.result();
}

awaitable<ProxyResult<std::string>> collect_converted_events(ByteStream converted,
                                                             BodyBudget* budget) {
  // The converted events are held whole like any whole-body read: bounded, and counted.
  // A conversion failure is the answer's error as it stands, not a failed read of the body.
  auto transform_failure = std::make_shared<std::optional<std::string>>();
  UpstreamBody body;
  // Passes items through and notes a conversion error on the way. The note is shared because this
  // function moves into the body, yet the text is read after the collection has ended.
  body.stream = [converted = std::move(converted),
                 transform_failure]() -> awaitable<std::optional<BodyItem>> {
    std::optional<BodyItem> item = co_await converted();
    if (item && !item->has_value()) {
      *transform_failure =
          fmt::format("Failed to transform upstream Responses SSE: {}", item->error());
    }
    co_return item;
  };
  auto read = co_await collect_upstream_body(std::move(body), kBodyReadLimit, budget);
  // Without a note the read failed for a reason of its own, such as the size limit, and that error
  // goes on unchanged.
  if (!read && *transform_failure) {
    co_return std::unexpected(ProxyError::forward_failed(std::move(**transform_failure)));
  }
  CO_TRY_ASSIGN(CollectedBody collected, std::move(read));
  if (const auto bad = core::first_invalid_utf8(collected.bytes); bad != std::string::npos) {
    co_return std::unexpected(ProxyError::transform(fmt::format(
        "Transformed Anthropic SSE was not valid UTF-8: invalid utf-8 sequence at byte {}", bad)));
  }
  co_return std::move(collected.bytes);
}

// Gives the Anthropic event text, not a folded message: the converter is put over the upstream
// stream and its output collected within the budget.
awaitable<ProxyResult<std::string>> responses_sse_to_anthropic_sse(
    ByteStream upstream, std::optional<std::string> tool_name,
    std::optional<std::uint64_t> max_uses, BodyBudget* budget) {
  co_return co_await collect_converted_events(
      new_responses_to_anthropic_stream(std::move(upstream), std::move(tool_name), max_uses),
      budget);
}

// Each turn first tries the raw shape, which moves the cursor only on a match, and otherwise reads
// one block the normal way.
ProxyResult<json::Value> aggregate_chat_sse(std::string_view body) {
  ChatState state;
  SseTextCursor cursor(without_boms(body));
  Block b;
  for (;;) {
    if (state.read_raw_shape(cursor)) {
      continue;
    }
    const auto text = cursor.next_field();
    if (!text) {
      break;
    }
    read_block(*text, b);
    if (b.has_data) {
      if (auto st = state.event(b.event, b.data(), false); !st) {
        return std::unexpected(std::move(st.error()));
      }
      // Must follow event(), which sets or drops the shape this builds on, and must run while the
      // block's views are still valid.
      state.keep_raw_shape(*text, b);
    }
  }
  // Always read, unlike on the Responses side: a last unclosed chunk may still bring the
  // finish_reason or the usage.
  read_block(cursor.remaining(), b);
  if (b.has_data) {
    if (auto st = state.event(b.event, b.data(), true); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  return state.result();
}

ProxyError aggregation_failure(const ProxyError& error, const HeaderList& headers,
                               std::string_view body) {
  // The result is a transform error again, so one of that kind gives its bare message; other kinds
  // bring their full display text.
  const std::string text =
      error.kind == ProxyErrorKind::TransformError ? error.message : error.display();
  return ProxyError::transform(fmt::format("{} {}", text, diagnose_body(headers, body)));
}

// Success passes through untouched. A failure is logged with the body's size and comes back with a
// diagnosis of headers and body added, so `body` must still be held by the caller.
ProxyResult<json::Value> log_codex_sse_fallback_failure(ProxyResult<json::Value> result,
                                                        const HeaderList& headers,
                                                        std::string_view body) {
  if (result) {
    return result;
  }
  TLOG_ERROR(kSseAggregateLog, "[Codex] SSE 聚合兜底失败: {}, body_bytes={}", result.error().display(),
             body.size());
  return std::unexpected(aggregation_failure(result.error(), headers, body));
}

// Logs a failure but returns it as it came, without a diagnosis of the body.
ProxyResult<json::Value> log_codex_anthropic_aggregation_failure(ProxyResult<json::Value> result) {
  if (!result) {
    TLOG_ERROR(kSseAggregateLog, "[Codex] Failed to aggregate Anthropic SSE body: {}",
               result.error().display());
  }
  return result;
}

// Handles results the same way as the Codex fallback above; just the log line differs.
ProxyResult<json::Value> log_claude_sse_fallback_failure(ProxyResult<json::Value> result,
                                                         const HeaderList& headers,
                                                         std::string_view body) {
  if (result) {
    return result;
  }
  TLOG_ERROR(kSseAggregateLog, "[Claude] SSE 聚合兜底失败: {}, body_bytes={}", result.error().display(),
             body.size());
  return std::unexpected(aggregation_failure(result.error(), headers, body));
}

}  // namespace tallowby::proxy::handlers
