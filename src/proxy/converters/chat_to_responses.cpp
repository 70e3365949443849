/*
 * Turns a whole Chat Completions answer into a Responses API response object, and holds the id,
 * status, usage and tool call rules that the conversion is built from. The main path unwraps the
 * answer, checks its first choice, settles the reasoning text, then fills the output array in a
 * fixed order: reasoning, message, tool calls. Reasoning has to be settled before the calls
 * because it is also attached to the call items. The finish reason comes last: it gives the
 * status, and a turn that counts as completed but holds nothing usable becomes an error instead of
 * a response. Chat tool names are resolved through the ToolContext, which decides the kind of item
 * a call turns into.
 */
#include "proxy/converters/chat_to_responses.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kChatToResponsesLog = "tallowby_lib::proxy::providers::transform_codex_chat";

// The first name present decides; a present value that does not count gives 0.
std::uint64_t first_present_count(const json::Value& usage, std::string_view a,
                                  std::string_view b) {
  const json::Value* v = json::find_member(usage, a);
  if (v == nullptr) {
    v = json::find_member(usage, b);
  }
  return json::non_negative_integer(v).value_or(0);
}

// Turns a zero count into none, so that a zero does not end a search through several spellings:
// cache_read_input_tokens 0 beside prompt_tokens_details.cached_tokens 40 gives 40 cached tokens.
std::optional<std::uint64_t> positive(std::optional<std::uint64_t> n) {
  return n && *n > 0 ? n : std::nullopt;
}

// White space alone counts as blank. This only decides whether a message has visible text; the
// text itself is passed on untrimmed.
bool non_blank_text(const json::Value& part, std::string_view key) {
  const std::string* s = json::find_string(part, key);
  return s != nullptr && !core::trim_white_space(*s).empty();
}

// Annotations of the Chat part are not carried over; the array is written empty.
json::Value text_part(std::string text) {
  json::Value part = json::object_with_room(3);
  json::append_member(part, "type", "output_text");
  json::append_member(part, "text", std::move(text));
  json::append_member(part, "annotations", json::Value::array());
  return part;
}

json::Value refusal_part(std::string refusal) {
  json::Value part = json::object_with_room(2);
  json::append_member(part, "type", "refusal");
  json::append_member(part, "refusal", std::move(refusal));
  return part;
}

// Used for log lines, which give the size of the arguments and not their content. Arguments given
// as an object count as 0 bytes here.
std::size_t string_bytes(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>().size() : 0;
}

// Unlike non_blank_text, this accepts a string of white space only, so such a text still becomes a
// part of the message.
bool non_empty_string(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

}  // namespace

// The input count is passed on whole, with the cached tokens still inside it. For prompt_tokens
// 100, completion_tokens 20 and prompt_tokens_details.cached_tokens 30 with no total, the result
// has input 100, output 20, total 120 and cached_tokens 30.
json::Value chat_usage_to_responses_usage(const json::Value* usage) {
  if (usage == nullptr || !usage->is_object()) {
    json::Value out = json::object_with_room(5);
    json::append_member(out, "input_tokens", 0);
    json::append_member(out, "input_tokens_details", json::Value{{"cached_tokens", 0}});
    json::append_member(out, "output_tokens", 0);
    json::append_member(out, "total_tokens", 0);
    json::append_member(out, "output_tokens_details", json::Value{{"reasoning_tokens", 0}});
    return out;
  }
  const json::Value& u = *usage;
  const std::uint64_t input = first_present_count(u, "prompt_tokens", "input_tokens");
  const std::uint64_t output = first_present_count(u, "completion_tokens", "output_tokens");
  // The upstream's own total wins even where it differs from the sum; the sum is used only when
  // there is no usable total.
  const std::uint64_t total =
      json::non_negative_integer(json::find_member(u, "total_tokens")).value_or(input + output);
  // Kept apart from `cached` because this top-level count is also written back under its own name
  // at the end, while a count found in the details is not.
  const auto cache_read =
      positive(json::non_negative_integer(json::find_member(u, "cache_read_input_tokens")));
  // The sources are tried from the most direct to the least, and each of the first three must be
  // above zero to be taken. The last may be zero, which equals the starting value.
  std::uint64_t cached = 0;
  if (cache_read) {
    cached = *cache_read;
  } else if (auto c = positive(json::non_negative_integer(
                 json::find_pointer(u, "/prompt_tokens_details/cached_tokens")))) {
    cached = *c;
  } else if (auto c = positive(json::non_negative_integer(
                 json::find_pointer(u, "/input_tokens_details/cached_tokens")))) {
    cached = *c;
  } else if (const json::Value* hit = json::find_member(u, "prompt_cache_hit_tokens");
             hit != nullptr && hit->is_number()) {
    cached = json::non_negative_integer(hit).value_or(0);
  }
  // The first details object that has the member decides which value is read. A valid zero is
  // accepted here, unlike for cache reads: with cache_write_tokens 0 in the details,
  // cache_creation_input_tokens is not looked at. It is the fallback only when the details give no
  // valid count.
  const json::Value* write = json::find_pointer(u, "/prompt_tokens_details/cache_write_tokens");
  if (write == nullptr) {
    write = json::find_pointer(u, "/input_tokens_details/cache_write_tokens");
  }
  std::uint64_t cache_write = 0;
  if (auto w = json::non_negative_integer(write)) {
    cache_write = *w;
  } else {
    cache_write =
        json::non_negative_integer(json::find_member(u, "cache_creation_input_tokens")).value_or(0);
  }

  json::Value out = json::object_with_room(7);
  json::append_member(out, "input_tokens", input);
  json::append_member(out, "output_tokens", output);
  json::append_member(out, "total_tokens", total);
  json::Value details = json::object_with_room(2);
  json::append_member(details, "cached_tokens", cached);
  // A zero write count is shown beside a non-zero read count, so cached 30 and written 0 gives
  // both members, while no cache use at all gives cached_tokens alone.
  if (cached != 0 || cache_write != 0) {
    json::append_member(details, "cache_write_tokens", cache_write);
  }
  json::append_member(out, "input_tokens_details", std::move(details));
  if (const json::Value* d = json::find_object(u, "completion_tokens_details");
      d != nullptr && d->is_object()) {
    // Copied whole so that the other members of the details survive. reasoning_tokens is filled in
    // only when absent; a value already there is left as it is, whatever its kind.
    json::Value copy = *d;
    if (!copy.contains("reasoning_tokens")) {
      copy["reasoning_tokens"] = 0;
    }
    json::append_member(out, "output_tokens_details", std::move(copy));
  } else {
    json::append_member(out, "output_tokens_details", json::Value{{"reasoning_tokens", 0}});
  }
  if (cache_read) {
    json::append_member(out, "cache_read_input_tokens", *cache_read);
  }
  if (cache_write > 0) {
    json::append_member(out, "cache_creation_input_tokens", cache_write);
  }
  return out;
}

// Every other finish reason, and a missing one, counts as completed. This matters to the
// conversion, since its checks for an unusable turn apply only to completed answers.
ResponsesStatus responses_status_for_finish_reason(std::optional<std::string_view> finish_reason) {
  if (finish_reason == "content_filter") {
    return {"incomplete", "content_filter"};
  }
  if (finish_reason == "length") {
    return {"incomplete", "max_output_tokens"};
  }
  return {"completed", std::nullopt};
}

// The prefix is added at most once: "abc" becomes "resp_abc", "resp_abc" stays as it is, and no id
// gives "resp_tallowby".
std::string responses_id(std::optional<std::string_view> id) {
  const std::string_view text = id.value_or("tallowby");
  return text.starts_with("resp_") ? std::string(text) : fmt::format("resp_{}", text);
}

// The response prefix is replaced, not stacked: both "resp_abc" and "abc" give "msg_abc". The 5 is
// the length of "resp_".
std::string message_id_from_response_id(std::string_view id) {
  if (id.starts_with("resp_")) {
    id.remove_prefix(5);
  }
  return fmt::format("msg_{}", id);
}

// For "resp_abc" and index 2 the result is "msg_abc_2".
std::string output_item_id(std::string_view id, std::uint64_t index) {
  return fmt::format("{}_{}", message_id_from_response_id(id), index);
}

// Tells whether an output item gives the client something to show or act on. Tool calls count
// without a look at their arguments, a message needs at least one part that is not blank, and
// other kinds such as reasoning do not count.
bool is_answer_item(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  if (type == nullptr) {
    return false;
  }
  if (*type == "function_call" || *type == "custom_tool_call" || *type == "tool_search_call") {
    return true;
  }
  if (*type != "message") {
    return false;
  }
  const json::Value* content = json::find_array(item, "content");
  if (content == nullptr) {
    return false;
  }
  for (const auto& part : *content) {
    if (!part.is_object()) {
      continue;
    }
    // The presence of "text" picks the member to test, so a part with a blank text is not rescued
    // by a refusal in the same part.
    if (part.contains("text") ? non_blank_text(part, "text") : non_blank_text(part, "refusal")) {
      return true;
    }
  }
  return false;
}

// Only a custom tool gets the "ctc_" prefix. A name without a binding, like any other origin, gets
// "fc_": call id "call_0" becomes "fc_call_0".
std::string tool_call_output_item_id(std::string_view call_id, std::string_view chat_name,
                                     const ToolContext& tools) {
  const ToolBinding* b = tool_binding_for_chat_name(tools, chat_name);
  return fmt::format("{}{}", b != nullptr && b->origin == ToolOrigin::CustomTool ? "ctc_" : "fc_",
                     call_id);
}

// Takes the free text of a custom tool out of the JSON object it travels in: {"input":"ls"} gives
// ls. Blank arguments give an empty input. Anything else, such as text that does not parse or an
// object without a string "input", is passed on unchanged so that nothing the model wrote is lost.
std::string custom_tool_input_from_arguments(std::string_view arguments) {
  if (core::trim_white_space(arguments).empty()) {
    return {};
  }
  if (auto parsed = json::parse(arguments); parsed && parsed->is_object()) {
    if (const std::string* input = json::find_string(*parsed, "input")) {
      return *input;
    }
  }
  return std::string(arguments);
}

// The binding of the Chat name picks the item's shape. Bound custom tools and functions go out
// under their declared name, not the name used towards Chat.
json::Value chat_tool_call_to_output_item(std::string id, std::string status, std::string call_id,
                                          std::string_view chat_name, std::string arguments,
                                          const std::optional<std::string>& reasoning,
                                          const ToolContext& tools) {
  const ToolBinding* b = tool_binding_for_chat_name(tools, chat_name);
  // A name the context does not know is still delivered, as a plain function call under the name
  // the upstream gave.
  if (b == nullptr) {
    return function_call_item(std::move(id), std::move(status), std::move(call_id),
                              std::string(chat_name), std::move(arguments), reasoning);
  }
  if (b->origin == ToolOrigin::CustomTool) {
    json::Value item = json::object_with_room(7);
    json::append_member(item, "id", std::move(id));
    json::append_member(item, "type", "custom_tool_call");
    json::append_member(item, "status", std::move(status));
    json::append_member(item, "call_id", std::move(call_id));
    json::append_member(item, "name", b->declared_name);
    json::append_member(item, "input", custom_tool_input_from_arguments(arguments));
    set_reasoning_content(item, reasoning);
    return item;
  }
  if (b->origin == ToolOrigin::ToolSearch) {
    // Arguments must end up as an object here, not as text. Blank ones stay {}, an object is used
    // as parsed, and everything else becomes the query: the bare text weather gives
    // {"query":"weather"}.
    json::Value args = json::Value::object();
    if (!core::trim_white_space(arguments).empty()) {
      auto parsed = json::parse(arguments);
      if (parsed && parsed->is_object()) {
        args = std::move(*parsed);
      } else {
        args = json::Value{{"query", std::move(arguments)}};
      }
    }
    // This kind of item carries no "id" member; the call id alone identifies it.
    json::Value item = json::object_with_room(6);
    json::append_member(item, "type", "tool_search_call");
    json::append_member(item, "call_id", std::move(call_id));
    json::append_member(item, "status", std::move(status));
    json::append_member(item, "execution", "client");
    json::append_member(item, "arguments", std::move(args));
    set_reasoning_content(item, reasoning);
    return item;
  }
  return function_call_item_with_namespace(std::move(id), std::move(status), std::move(call_id),
                                           b->declared_name, std::move(arguments), reasoning,
                                           b->ns);
}

// Returns a fixed or formatted message as the error when the answer has no usable first choice or
// no usable result. Choices after the first are not converted.
std::expected<json::Value, std::string> chat_response_to_responses(json::Value chat,
                                                                   const ToolContext& tools) {
  // Must stay ahead of the lookups: the pointers and references taken below point into `chat`, so
  // replacing it later would leave them dangling.
  chat = unwrap_data_envelope(std::move(chat));
  const json::Value* choices = json::find_member(chat, "choices");
  if (choices == nullptr || !choices->is_array()) {
    return std::unexpected("No choices in chat response");
  }
  if (choices->empty()) {
    return std::unexpected("Empty choices in chat response");
  }
  const json::Value& choice = (*choices)[0];
  const json::Value* message = json::find_member(choice, "message");
  if (message == nullptr) {
    return std::unexpected("No message in chat choice");
  }
  const std::string* chat_id = json::find_string(chat, "id");
  const std::string response_id =
      responses_id(chat_id != nullptr ? std::optional<std::string_view>(*chat_id) : std::nullopt);
  const std::string* model = json::find_string(chat, "model");
  const std::uint64_t created =
      json::non_negative_integer(json::find_member(chat, "created")).value_or(0);
  const std::string* finish = json::find_string(choice, "finish_reason");

  const json::Value* content = json::find_member(*message, "content");
  // `first` is the leading thinking text and `second` the answer that follows it. Only string
  // content is split; array content has its own thinking parts.
  std::optional<std::pair<std::string, std::string>> think;
  if (content != nullptr && content->is_string()) {
    think = split_inline_think(content->get_ref<const std::string&>());
  }
  // The message's own reasoning fields win, then thinking parts of the content array, then a
  // leading think tag. The first source that gives text is used alone; they are not joined.
  std::optional<std::string> reasoning = chat_reasoning_text(*message);
  if (!reasoning && content != nullptr && content->is_array()) {
    if (std::string t = concat_thinking_texts(*content); !t.empty()) {
      reasoning = std::move(t);
    }
  }
  if (!reasoning && think && !think->first.empty()) {
    reasoning = think->first;
  }

  json::Value output = json::Value::array();
  if (reasoning) {
    json::Value item = json::object_with_room(3);
    // The whole response id is kept inside this one, prefix included: "resp_abc" gives
    // "rs_resp_abc_0".
    json::append_member(item, "id", fmt::format("rs_{}_0", response_id));
    json::append_member(item, "type", "reasoning");
    json::Value summary = json::Value::array();
    summary.push_back(json::Value{{"type", "summary_text"}, {"text", *reasoning}});
    json::append_member(item, "summary", std::move(summary));
    output.push_back(std::move(item));
  }

  json::Value parts = json::Value::array();
  if (content != nullptr && content->is_string()) {
    // When a split was made, the remainder is used even if the reasoning came from another source,
    // so the tagged text stays out of the visible message.
    std::string text = think ? std::move(think->second) : content->get<std::string>();
    if (!text.empty()) {
      parts.push_back(text_part(std::move(text)));
    }
  } else if (content != nullptr && content->is_array()) {
    // Parts of other kinds are passed over without a count or a log line. Thinking parts were
    // already read above, for the case where no other reasoning was found.
    for (const auto& part : *content) {
      const std::string* type = json::find_string(part, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "output_text" || *type == "text") {
        if (const json::Value* t = json::find_member(part, "text"); non_empty_string(t)) {
          parts.push_back(text_part(t->get<std::string>()));
        }
      } else if (*type == "refusal") {
        if (const json::Value* r = json::find_member(part, "refusal"); non_empty_string(r)) {
          parts.push_back(refusal_part(r->get<std::string>()));
        }
      }
    }
  }
  // A refusal on the message itself follows the content parts, so content null with a refusal
  // still gives a message item.
  if (const json::Value* r = json::find_member(*message, "refusal"); non_empty_string(r)) {
    parts.push_back(refusal_part(r->get<std::string>()));
  }
  // A turn with tool calls only gets no empty message item. All parts share one item, so its id
  // needs no index.
  if (!parts.empty()) {
    json::Value item = json::object_with_room(5);
    json::append_member(item, "id", message_id_from_response_id(response_id));
    json::append_member(item, "type", "message");
    json::append_member(item, "status", "completed");
    json::append_member(item, "role", "assistant");
    json::append_member(item, "content", std::move(parts));
    output.push_back(std::move(item));
  }

  std::uint64_t dropped = 0;
  std::size_t made = 0;
  // Shared by both call shapes. Call id and name are copied into the item because the item id is
  // built from the same two values. `copy_extra` is set for tool_calls entries and not for the
  // older function_call.
  const auto add_call = [&](const json::Value& call_source, const json::Value& function,
                            std::string call_id, const std::string& name, bool copy_extra) {
    std::string arguments = tool_arguments_text(json::find_member(function, "arguments"));
    json::Value item =
        chat_tool_call_to_output_item(tool_call_output_item_id(call_id, name, tools), "completed",
                                      call_id, name, std::move(arguments), reasoning, tools);
    if (copy_extra) {
      copy_extra_content(item, call_source);
    }
    output.push_back(std::move(item));
    ++made;
  };
  // Stands in for a missing "function", so the lookups below find no name and the call is dropped
  // by the same test as a blank name. It is static so that the reference to it binds to a lasting
  // object.
  static const json::Value kNull;
  // An array here, even an empty one, takes precedence over function_call.
  if (const json::Value* calls = json::find_member(*message, "tool_calls");
      calls != nullptr && calls->is_array()) {
    for (std::size_t p = 0; p < calls->size(); ++p) {
      const json::Value& call = (*calls)[p];
      const json::Value* function = json::find_member(call, "function");
      const json::Value& f = function != nullptr ? *function : kNull;
      const std::string* name = json::find_string(f, "name");
      // A call without a name cannot be matched to a tool, so it is logged and counted, and the
      // remaining calls are still converted.
      if (name == nullptr || core::trim_white_space(*name).empty()) {
        TLOG_WARN(kChatToResponsesLog,
                  "[Codex] dropped tool call: index={} call_id_empty={} args_bytes={} "
                  "tools_total={}",
                  p, !non_empty_string(json::find_member(call, "id")),
                  string_bytes(json::find_member(f, "arguments")), calls->size());
        ++dropped;
        continue;
      }
      const json::Value* id = json::find_member(call, "id");
      // The made-up id uses the position in the upstream's array, dropped calls included: if call
      // 0 is dropped and call 1 has no id, the latter becomes "call_1".
      add_call(call, f, non_empty_string(id) ? id->get<std::string>() : fmt::format("call_{}", p),
               *name, true);
    }
  } else if (const json::Value* legacy = json::find_object(*message, "function_call")) {
    const json::Value* id = json::find_member(*legacy, "id");
    std::string call_id = non_empty_string(id) ? id->get<std::string>() : "call_0";
    const std::string* name = json::find_string(*legacy, "name");
    if (name == nullptr || core::trim_white_space(*name).empty()) {
      TLOG_WARN(kChatToResponsesLog, "[Codex] dropped legacy function_call: call_id={} args_bytes={}", call_id,
                string_bytes(json::find_member(*legacy, "arguments")));
      dropped = 1;
    } else {
      add_call(*legacy, *legacy, std::move(call_id), *name, false);
    }
  }

  const ResponsesStatus status = responses_status_for_finish_reason(
      finish != nullptr ? std::optional<std::string_view>(*finish) : std::nullopt);
  const bool completed = status.status == "completed";
  // Fails only when every call was dropped: two nameless calls give an error, one nameless and one
  // good call give a response with the good one. Text in the message does not prevent the error.
  // An incomplete answer is let through, as its status already tells the client that it was cut
  // short.
  if (completed && dropped > 0 && made == 0) {
    return std::unexpected(fmt::format(
        "Upstream returned {} tool call(s) without a function name, leaving no usable tool call "
        "in this turn",
        dropped));
  }
  // Reasoning alone would look like a finished turn with no answer in it. This comes after the
  // dropped call test so that a turn failing both reports the more specific cause.
  if (completed && reasoning &&
      std::none_of(output.begin(), output.end(),
                   [](const json::Value& item) { return is_answer_item(item); })) {
    return std::unexpected(
        "Upstream returned reasoning without any assistant message or tool call");
  }

  // Seven members are written for each response; the eighth, incomplete_details, appears only when
  // the status has a reason, such as "max_output_tokens" for the finish reason "length".
  json::Value response = json::object_with_room(8);
  json::append_member(response, "id", response_id);
  json::append_member(response, "object", "response");
  json::append_member(response, "created_at", created);
  json::append_member(response, "status", std::string(status.status));
  json::append_member(response, "model", model != nullptr ? *model : std::string());
  json::append_member(response, "output", std::move(output));
  json::append_member(response, "usage",
                      chat_usage_to_responses_usage(json::find_member(chat, "usage")));
  if (status.reason) {
    json::append_member(response, "incomplete_details",
                        json::Value{{"reason", std::string(*status.reason)}});
  }
  return response;
}

}  // namespace tallowby::proxy::converters
