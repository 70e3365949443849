// An Anthropic Messages answer for Codex: the whole message as a Responses response object, and
// an event-stream body received whole gathered into that message first.

#include <fmt/format.h>

#include <limits>
#include <map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kCodexAnthropicResponseLog = "tallowby_lib::proxy::providers::transform_codex_anthropic";

// A null usage object, a missing key and a value find_unsigned does not return all read as 0, so
// the sums built from these counts need no absence checks of their own.
std::uint64_t count_of(const json::Value* usage, std::string_view key) {
  return usage != nullptr ? json::find_unsigned(*usage, key).value_or(0) : 0;
}

// The test comes before the addition because an unsigned sum would wrap round to a small number.
// With b = 10, an a above max - 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An id that already starts with "resp_" stays as it is, "msg_1" becomes "resp_msg_1", and a
// missing or empty id becomes the fixed "resp_tallowby". Item ids are built from the result, so
// the converter works it out before the first item.
std::string response_id_of(const json::Value& body) {
  const std::string* id = json::find_string(body, "id");
  if (id == nullptr || id->empty()) {
    return "resp_tallowby";
  }
  return id->starts_with("resp_") ? *id : "resp_" + *id;
}

}  // namespace

// Both token limits map to max_output_tokens and a refusal to content_filter, each with status
// incomplete. A null pointer and an unlisted reason, such as end_turn or tool_use, fall through to
// completed without a reason. The streaming converter uses the same mapping, so a change here
// alters both paths.
StopStatus anthropic_stop_status(const std::string* stop_reason) {
  if (stop_reason != nullptr) {
    if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded") {
      return {"incomplete", "max_output_tokens"};
    }
    if (*stop_reason == "refusal") {
      return {"incomplete", "content_filter"};
    }
    // There is no return in this branch: after the warning, control falls to the completed result
    // at the end.
    if (*stop_reason == "pause_turn") {
      TLOG_WARN(kCodexAnthropicResponseLog,
                "[Codex] Received unexpected Anthropic stop_reason=pause_turn, treating it as "
                "completed");
    }
  }
  return {"completed", std::nullopt};
}

// Anthropic counts cached tokens beside input_tokens, so the Responses input figure is a sum of
// three: 100 input, 50 cache read and 20 cache written give 170, and 30 output make a total of
// 200.
json::Value anthropic_usage_to_responses(const json::Value* usage) {
  // The same base members filled with zeros, so the client finds a usage object of the usual shape
  // even when the upstream sent none.
  if (usage == nullptr || !usage->is_object()) {
    return json::make_object(
        {{"input_tokens", 0},
         {"output_tokens", 0},
         {"total_tokens", 0},
         {"output_tokens_details", json::make_object({{"reasoning_tokens", 0}})}});
  }
  const std::uint64_t cache_read = count_of(usage, "cache_read_input_tokens");
  const std::uint64_t cache_write = count_of(usage, "cache_creation_input_tokens");
  const std::uint64_t input =
      saturating_add(saturating_add(count_of(usage, "input_tokens"), cache_read), cache_write);
  const std::uint64_t output = count_of(usage, "output_tokens");
  std::uint64_t reasoning = 0;
  // Reasoning is reported only inside the details. It is not added to output or to the total.
  if (const json::Value* t = json::find_pointer(*usage, "/output_tokens_details/thinking_tokens");
      t != nullptr && t->is_number_unsigned()) {
    reasoning = t->get<std::uint64_t>();
  }
  json::Value out = json::make_object(
      {{"input_tokens", input},
       {"output_tokens", output},
       {"total_tokens", saturating_add(input, output)},
       {"output_tokens_details", json::make_object({{"reasoning_tokens", reasoning}})}},
      2);
  // One non-zero count is enough to write both details: a read of 50 with nothing written gives
  // cached_tokens 50 and cache_write_tokens 0. With both at zero the member is left out.
  if (cache_read != 0 || cache_write != 0) {
    json::append_member(
        out, "input_tokens_details",
        json::make_object({{"cached_tokens", cache_read}, {"cache_write_tokens", cache_write}}));
  }
  if (cache_write != 0) {
    json::append_member(out, "cache_creation_input_tokens", cache_write);
  }
  return out;
}

// Takes the body by value because text and tool input are moved out of its blocks. An error
// envelope comes back as the unexpected string. Otherwise the blocks are walked in order: runs of
// text gather in `pending` and become one message, while tool and thinking blocks become items of
// their own. Blocks with a type that has no Responses item are counted in `dropped`.
std::expected<json::Value, std::string> anthropic_response_to_responses(json::Value body,
                                                                        const ToolContext& tools,
                                                                        DropTally& dropped) {
  // Either sign is enough, an "error" member or a type of "error". The test comes first because an
  // envelope has no content and would otherwise turn into an empty, completed response.
  if (body.is_object() && (json::find_member(body, "error") != nullptr ||
                           (json::find_string(body, "type") != nullptr &&
                            *json::find_string(body, "type") == "error"))) {
    const json::Value* err = json::find_member(body, "error");
    // When only the type marks the error, message and type are looked up on the body itself.
    // {"error":{"type":"overloaded_error","message":"Busy"}} gives "Anthropic upstream
    // overloaded_error: Busy".
    const json::Value& e = err != nullptr ? *err : body;
    std::string message = "Anthropic upstream returned an error envelope";
    if (const std::string* m = json::find_string(e, "message")) {
      message = *m;
    } else if (e.is_string()) {
      message = e.get<std::string>();
    }
    const std::string* type = json::find_string(e, "type");
    return std::unexpected(
        fmt::format("Anthropic upstream {}: {}", type != nullptr ? *type : "error", message));
  }
  const std::string response_id = response_id_of(body);
  const std::string* model = json::find_string(body, "model");
  json::Value output = json::Value::array();
  json::Value pending = json::Value::array();
  // Ends a run of text. Two text blocks, a tool call and another text come out as message, call,
  // message, with two parts in the first message. The id is made from output.size(), the position
  // the message is about to take, and an empty run adds nothing.
  auto flush = [&] {
    if (pending.empty()) {
      return;
    }
    output.push_back(json::make_object({{"id", output_item_id(response_id, output.size())},
                                        {"type", "message"},
                                        {"status", "completed"},
                                        {"role", "assistant"},
                                        {"content", std::move(pending)}}));
    // The array was moved into the message, so it is made a fresh empty array before the next run
    // pushes into it.
    pending = json::Value::array();
  };
  if (json::Value* content = json::find_member(body, "content");
      content != nullptr && content->is_array()) {
    for (auto& block : *content) {
      if (!block.is_object()) {
        continue;
      }
      const std::string* t = json::find_string(block, "type");
      const std::string type = t != nullptr ? *t : std::string();
      if (type == "text") {
        if (json::Value* text = json::find_member(block, "text"); text && text->is_string()) {
          pending.push_back(json::make_object({{"type", "output_text"},
                                               {"text", std::move(*text)},
                                               {"annotations", json::Value::array()}}));
        }
      } else if (type == "tool_use") {
        // Text gathered so far must be written before the call, or the items would leave the order
        // of the blocks.
        flush();
        const std::string* id = json::find_string(block, "id");
        const std::string* n = json::find_string(block, "name");
        const std::string call_id = id != nullptr ? *id : std::string();
        const std::string name = n != nullptr ? *n : std::string();
        // A missing input stands as an empty object. One that is present is moved out, so `block`
        // no longer holds it afterwards.
        json::Value* raw = json::find_member(block, "input");
        json::Value input = raw != nullptr ? std::move(*raw) : json::Value::object();
        std::string arguments = canonical_json(drop_empty_read_pages(name, std::move(input)));
        output.push_back(chat_tool_call_to_output_item(
            tool_call_output_item_id(call_id, name, tools), "completed", call_id, name,
            std::move(arguments), std::nullopt, tools));
      } else if (type == "thinking" || type == "redacted_thinking") {
        // The flush has to run before the id is made: it may add a message, and output.size() then
        // names a different position.
        flush();
        auto item = thinking_block_to_reasoning_item(
            fmt::format("rs_{}_{}", response_id, output.size()), block);
        if (item) {
          output.push_back(std::move(*item));
        } else {
          // The flush has already run by now, so texts on either side of a dropped thinking block
          // stay two separate messages.
          dropped.add(type + " without signature");
        }
      } else {
        // Nothing is flushed for an unknown block, so text, unknown, text still gives a single
        // message with two parts. Only the type is recorded, and the block's content is not
        // carried over.
        dropped.add(type.empty() ? "untyped block" : type);
      }
    }
  }
  // An answer that ends in text has no later item to trigger the flush, so the last run is written
  // here.
  flush();
  const StopStatus stop = anthropic_stop_status(json::find_string(body, "stop_reason"));
  // Room for eight members: the seven written in every case and incomplete_details.
  json::Value out = json::object_with_room(8);
  json::append_member(out, "id", response_id);
  json::append_member(out, "object", "response");
  json::append_member(out, "created_at", 0);
  json::append_member(out, "status", stop.status);
  json::append_member(out, "model", model != nullptr ? *model : std::string());
  json::append_member(out, "output", std::move(output));
  json::append_member(out, "usage", anthropic_usage_to_responses(json::find_member(body, "usage")));
  if (stop.incomplete_reason) {
    json::append_member(out, "incomplete_details",
                        json::make_object({{"reason", *stop.incomplete_reason}}));
  }
  return out;
}

// --- Aggregation of an event-stream body ------------------------------------------------------

namespace {

// What apply_event gathers and aggregate_anthropic_sse then assembles. Blocks sit in an ordered
// map, so the content comes out in index order whatever order the events arrived in.
struct Aggregation {
  std::optional<json::Value> message;
  std::map<std::uint64_t, json::Value> blocks;
  // Raw input text by block index. It is parsed only at content_block_stop, because a single
  // fragment such as {"pa is not JSON by itself.
  std::map<std::uint64_t, std::string> partial_inputs;
  std::optional<std::string> stop_reason;
  std::optional<json::Value> usage;
  // Kept apart from stop_reason because either of the two alone shows that the stream reached its
  // end.
  bool stop_seen = false;
};

std::optional<std::uint64_t> block_index(const json::Value& event) {
  return json::find_unsigned(event, "index");
}

// Appends in place when the member is already a string. A missing or non-string member is replaced
// by the piece, so a delta can begin the text of a block whose start event gave none.
void append_block_text(json::Value& block, std::string_view key, std::string_view text) {
  json::Value* v = json::find_member(block, key);
  if (v == nullptr || !v->is_string()) {
    block[std::string(key)] = std::string(text);
  } else {
    v->get_ref<std::string&>().append(text);
  }
}

// Folds one event into `state`. A returned string is an error that ends the aggregation; nullopt
// means carry on, whether the event was applied or passed over. The kind of event is read from
// "type" in the data, not from the event line.
std::optional<std::string> apply_event(std::string_view event_text, Aggregation& state) {
  std::string data;
  // Several data lines of one event form one payload joined by newlines, and one space after the
  // colon is not part of the value.
  for (std::string_view line : sse_split_lines(event_text)) {
    if (line.empty() || !line.starts_with("data:")) {
      continue;
    }
    line.remove_prefix(5);
    if (line.starts_with(' ')) {
      line.remove_prefix(1);
    }
    if (!data.empty()) {
      data += '\n';
    }
    data += line;
  }
  const std::string_view trimmed = core::trim_white_space(data);
  if (trimmed.empty() || trimmed == "[DONE]") {
    return std::nullopt;
  }
  auto parsed = json::parse(trimmed);
  // A payload that is not a JSON object is passed over rather than failing the whole body.
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  json::Value& event = *parsed;
  const std::string* type_ptr = json::find_string(event, "type");
  const std::string type = type_ptr != nullptr ? *type_ptr : std::string();
  if (type == "message_start") {
    if (json::Value* m = json::find_member(event, "message"); m != nullptr && m->is_object()) {
      state.message = std::move(*m);
    }
  } else if (type == "message_delta") {
    if (const json::Value* s = json::find_pointer(event, "/delta/stop_reason");
        s != nullptr && s->is_string()) {
      state.stop_reason = s->get<std::string>();
    }
    if (const json::Value* u = json::find_object(event, "usage"); u != nullptr && u->is_object()) {
      if (!state.usage) {
        state.usage = json::Value::object();
      }
      // Merged key by key: a later delta replaces the counts it names and leaves the others. The
      // result stays apart from the message's own usage until the end, where zeros need special
      // care.
      for (auto it = u->begin(); it != u->end(); ++it) {
        (*state.usage)[it.key()] = it.value();
      }
    }
  } else if (type == "message_stop") {
    state.stop_seen = true;
  } else if (type == "content_block_start") {
    auto index = block_index(event);
    if (!index) {
      return std::nullopt;
    }
    const json::Value* cb = json::find_member(event, "content_block");
    json::Value block;
    if (cb != nullptr && cb->is_object()) {
      block = *cb;
    } else {
      // A missing content_block becomes a text block silently, one of the wrong kind with a
      // warning. Either way, later deltas find a block to land in.
      if (cb != nullptr) {
        TLOG_WARN(kCodexAnthropicResponseLog,
                  "Anthropic upstream sent a non-object content_block at index {}; recovering it "
                  "as a text block",
                  *index);
      }
      block = json::make_object({{"type", "text"}});
    }
    state.blocks[*index] = std::move(block);
    state.partial_inputs.try_emplace(*index);
  } else if (type == "content_block_delta") {
    auto index = block_index(event);
    const json::Value* delta = json::find_object(event, "delta");
    if (!index || delta == nullptr || !delta->is_object()) {
      return std::nullopt;
    }
    const std::string* dt = json::find_string(*delta, "type");
    if (dt == nullptr) {
      return std::nullopt;
    }
    struct Row {
      std::string_view delta_type, field;
    };
    // Each of these delta types has one field that carries its piece. input_json_delta is handled
    // separately because its fragments are collected outside the block until they can be parsed.
    for (const Row& row : {Row{"text_delta", "text"}, Row{"thinking_delta", "thinking"},
                           Row{"signature_delta", "signature"}}) {
      if (*dt != row.delta_type) {
        continue;
      }
      const std::string* value = json::find_string(*delta, row.field);
      if (value == nullptr) {
        return std::nullopt;
      }
      // A delta for an index that had no start still creates a block. It has no type, so
      // anthropic_response_to_responses counts it as an untyped block.
      json::Value& block = state.blocks.try_emplace(*index, json::Value::object()).first->second;
      // A signature replaces the earlier value, while text and thinking come in pieces and are
      // appended.
      if (row.field == "signature") {
        block["signature"] = *value;
      } else {
        append_block_text(block, row.field, *value);
      }
      return std::nullopt;
    }
    if (*dt == "input_json_delta") {
      if (const std::string* part = json::find_string(*delta, "partial_json")) {
        state.partial_inputs[*index] += *part;
      }
    }
  } else if (type == "content_block_stop") {
    auto index = block_index(event);
    if (!index) {
      return std::nullopt;
    }
    auto partial = state.partial_inputs.find(*index);
    // Blank fragments leave the block with the input from its start event, so a call that takes no
    // arguments keeps its {}.
    if (partial == state.partial_inputs.end() || core::trim_white_space(partial->second).empty()) {
      return std::nullopt;
    }
    json::Value input;
    if (auto parsed_input = json::parse(partial->second)) {
      input = std::move(*parsed_input);
    } else {
      // The tool then runs without input: say so, as the upstream's fault.
      auto block = state.blocks.find(*index);
      const std::string* name =
          block != state.blocks.end() ? json::find_string(block->second, "name") : nullptr;
      TLOG_WARN(kCodexAnthropicResponseLog,
                "[Codex/Anthropic] Tool input fragments did not form JSON; sending {{}} instead "
                "(tool={}, bytes={})",
                name != nullptr ? *name : std::string("<unknown>"), partial->second.size());
      input = json::Value::object();
    }
    // Fragments can be gathered for an index that never had a start event, in which case there is
    // no block to receive the input.
    if (auto block = state.blocks.find(*index); block != state.blocks.end()) {
      block->second["input"] = std::move(input);
    }
  } else if (type == "error") {
    const json::Value* m = json::find_pointer(event, "/error/message");
    return fmt::format("anthropic SSE error event: {}",
                       m != nullptr && m->is_string()
                           ? m->get<std::string>()
                           : std::string("upstream anthropic SSE error"));
  }
  return std::nullopt;
}

}  // namespace

// Runs the events through apply_event, then builds the message. It fails on an error event, on a
// missing message_start, and on a stream cut off before its first block. A stream cut off later
// keeps its blocks and is treated as having hit max_tokens.
std::expected<json::Value, std::string> aggregate_anthropic_sse(std::string_view body) {
  Aggregation state;
  SseTextCursor cursor(body);
  while (auto event = cursor.next_field()) {
    if (auto error = apply_event(*event, state)) {
      return std::unexpected(std::move(*error));
    }
  }
  // The last event may lack the blank line that ends it, so what the cursor leaves over is applied
  // as an event too. Otherwise a final message_stop could be lost.
  if (const std::string_view rest = cursor.remaining(); !core::trim_white_space(rest).empty()) {
    if (auto error = apply_event(rest, state)) {
      return std::unexpected(std::move(*error));
    }
  }
  if (!state.message) {
    return std::unexpected(std::string("anthropic SSE aggregation: missing message_start event"));
  }
  if (!state.stop_reason && !state.stop_seen) {
    if (state.blocks.empty()) {
      return std::unexpected(
          std::string("anthropic SSE aggregation: stream ended before message_stop"));
    }
    // With this reason anthropic_stop_status reports the cut-off answer as incomplete instead of
    // completed.
    state.stop_reason = "max_tokens";
  }
  json::Value& message = *state.message;
  json::Value content = json::Value::array();
  // Gaps in the upstream indexes close up here: blocks 0 and 2 become content entries 0 and 1.
  for (auto& [index, block] : state.blocks) {
    content.push_back(std::move(block));
  }
  message["content"] = std::move(content);
  // When only message_stop was seen, whatever stop_reason message_start carried is left in place.
  if (state.stop_reason) {
    message["stop_reason"] = *state.stop_reason;
  }
  if (state.usage) {
    json::Value* usage = json::find_member(message, "usage");
    if (usage == nullptr || !usage->is_object()) {
      message["usage"] = json::Value::object();
      usage = json::find_member(message, "usage");
    }
    for (auto it = state.usage->begin(); it != state.usage->end(); ++it) {
      const json::Value& v = it.value();
      const bool zero = v.is_number_integer() && v.get<std::int64_t>() == 0;
      // A zero from the deltas does not wipe out a positive count from message_start: input_tokens
      // 120 followed by 0 stays 120, while output_tokens 1 followed by 85 becomes 85.
      if (zero) {
        const json::Value* present = json::find_member(*usage, it.key());
        if (present != nullptr && present->is_number_unsigned() &&
            present->get<std::uint64_t>() > 0) {
          continue;
        }
      }
      (*usage)[it.key()] = v;
    }
  }
  // `message` is a reference into `state`, so without the explicit move the whole message would be
  // copied into the result.
  return std::move(message);
}

}  // namespace tallowby::proxy::converters
