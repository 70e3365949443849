/*
 * Turns a parsed Gemini answer into an Anthropic message and holds the usage, finish reason, call
 * id and drop tally rules that the compact-document writer also uses. A blocked prompt becomes a
 * refusal, and an answer without candidates becomes an error. Otherwise the first candidate's
 * parts are moved out, repaired and given call ids, and only then copied into content blocks. With
 * a store and a session, the same repaired parts go back into the candidate's content, which is
 * recorded after the message is built.
 */
#include "proxy/converters/gemini/gemini_answer.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/log.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

constexpr std::string_view kAnswerTarget = "tallowby_lib::proxy::providers::transform_gemini";

// A missing, fractional or non-numeric count reads as 0. The unsigned case is read first, so
// values beyond the signed 64-bit range keep their size; a negative one such as -5 becomes 0.
std::uint64_t count_of(const json::Value& meta, std::string_view key) {
  const json::Value* v = json::find_member(meta, key);
  if (v == nullptr || !v->is_number_integer()) {
    return 0;
  }
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  const auto n = v->get<std::int64_t>();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Follows the same rules as the overload for values, so both answer forms report equal usage for
// equal metadata.
std::uint64_t count_of(const json::Node& meta, std::string_view key) {
  const json::Node* v = meta.find(key);
  if (v == nullptr) {
    return 0;
  }
  if (v->kind() == json::Kind::Unsigned) {
    return v->unsigned_value();
  }
  return v->kind() == json::Kind::Signed && v->signed_value() > 0
             ? static_cast<std::uint64_t>(v->signed_value())
             : 0;
}

// With prompt 100, total 130 and cached 40 this gives input 60, output 30 and cache read 40. The
// comparisons keep the unsigned subtractions from wrapping: prompt 10 with cached 15 gives input
// 0, not a huge number.
json::Value usage_of_counts(std::uint64_t prompt, std::uint64_t total, std::uint64_t cached) {
  json::Value usage = json::object_with_room(3);
  json::append_member(usage, "input_tokens", prompt >= cached ? prompt - cached : 0);
  json::append_member(usage, "output_tokens", total >= prompt ? total - prompt : 0);
  if (cached != 0) {
    json::append_member(usage, "cache_read_input_tokens", cached);
  }
  return usage;
}

// The part members tally_unsupported_part counts, the first one present.
constexpr std::string_view kUnsupportedPartKinds[] = {"executableCode", "codeExecutionResult",
                                                      "inlineData", "fileData"};

// The string member `key` moved out of `v` (left as an empty string), or "".
json::Value take_string_or_empty(json::Value& v, std::string_view key) {
  json::Value* s = v.is_object() ? json::find_member(v, key) : nullptr;
  return s != nullptr && s->is_string() ? json::Value(std::move(s->get_ref<std::string&>()))
                                        : json::Value("");
}

// Only a boolean true marks a thought; the string "true" or the number 1 does not.
bool is_thought_part(const json::Value& part) {
  const json::Value* t = json::find_member(part, "thought");
  return t != nullptr && t->is_boolean() && t->get<bool>();
}

}  // namespace

json::Value gemini_usage_to_anthropic(const json::Value* metadata) {
  std::uint64_t prompt = 0;
  std::uint64_t total = 0;
  std::uint64_t cached = 0;
  // Metadata that is absent or not an object leaves the three counts at zero, so the usage still
  // carries its input and output members.
  if (metadata != nullptr && metadata->is_object()) {
    prompt = count_of(*metadata, "promptTokenCount");
    total = count_of(*metadata, "totalTokenCount");
    cached = count_of(*metadata, "cachedContentTokenCount");
  }
  return usage_of_counts(prompt, total, cached);
}

json::Value gemini_node_usage_to_anthropic(const json::Node* metadata) {
  if (metadata == nullptr || !metadata->is_object()) {
    return usage_of_counts(0, 0, 0);
  }
  return usage_of_counts(count_of(*metadata, "promptTokenCount"),
                         count_of(*metadata, "totalTokenCount"),
                         count_of(*metadata, "cachedContentTokenCount"));
}

// Adds at most one count per part, and the order of the kind list decides which: a part with both
// "executableCode" and "inlineData" counts as "executableCode". A part with none of the listed
// members leaves the tally unchanged.
void tally_unsupported_part(const json::Value& part, DropTally& dropped) {
  for (std::string_view kind : kUnsupportedPartKinds) {
    if (json::find_member(part, kind) != nullptr) {
      dropped.add(kind);
      return;
    }
  }
}

void tally_unsupported_part(const json::Node& part, DropTally& dropped) {
  for (std::string_view kind : kUnsupportedPartKinds) {
    if (part.find(kind) != nullptr) {
      dropped.add(kind);
      return;
    }
  }
}

// Works in place, so whatever reads the parts afterwards sees the same ids. An id that is empty or
// not a string is overwritten, while a usable one is kept and draws nothing from the source.
void give_call_ids(json::Value& parts, const CallIdSource& ids) {
  for (json::Value& part : parts) {
    json::Value* call = part.is_object() ? json::find_member(part, "functionCall") : nullptr;
    if (call != nullptr && call->is_object()) {
      const std::string* id = json::find_string(*call, "id");
      if (id == nullptr || id->empty()) {
        (*call)["id"] = next_call_id(ids);
      }
    }
  }
}

// The result views either a string literal or the caller's `stop`, so the text behind `stop` must
// outlive it. On no result the callers differ: the whole-answer converter logs and falls back to
// end_turn, while the document writer declines the answer before writing anything.
std::optional<std::string_view> stop_reason_for_finish(std::string_view finish,
                                                       std::string_view stop) {
  if (finish == "STOP" || finish == "FINISH_REASON_UNSPECIFIED") {
    return stop;
  }
  if (finish == "MAX_TOKENS") {
    return "max_tokens";
  }
  if (finish == "SAFETY" || finish == "RECITATION" || finish == "SPII" || finish == "BLOCKLIST" ||
      finish == "PROHIBITED_CONTENT") {
    return "refusal";
  }
  return std::nullopt;
}

std::expected<json::Value, std::string> gemini_response_to_anthropic(json::Value response,
                                                                     const GeminiAnswerContext& ctx,
                                                                     DropTally& dropped) {
  // Points into `response`, and is still good when the message is built because members are
  // emptied by moves, not removed.
  const json::Value* usage_meta =
      response.is_object() ? json::find_member(response, "usageMetadata") : nullptr;
  // Called once, as the answer's last use of the response: its id and model move out.
  auto message = [&](json::Value content, std::string_view stop) {
    json::Value m = json::object_with_room(8);
    json::append_member(m, "id", take_string_or_empty(response, "responseId"));
    json::append_member(m, "type", "message");
    json::append_member(m, "role", "assistant");
    json::append_member(m, "content", std::move(content));
    json::append_member(m, "model", take_string_or_empty(response, "modelVersion"));
    json::append_member(m, "stop_reason", std::string(stop));
    json::append_member(m, "stop_sequence", nullptr);
    json::append_member(m, "usage", gemini_usage_to_anthropic(usage_meta));
    return m;
  };
  // Checked before the candidates, so a block reason wins even when candidates are present, and
  // nothing is recorded for such an answer.
  if (const json::Value* reason = json::find_pointer(response, "/promptFeedback/blockReason");
      reason != nullptr && reason->is_string() && response.is_object() &&
      json::find_member(response, "promptFeedback")->is_object()) {
    json::Value content = json::Value::array();
    content.push_back(
        json::make_object({{"type", "text"},
                           {"text", fmt::format("Request blocked by Gemini safety filters: {}",
                                                reason->get_ref<const std::string&>())}}));
    return message(std::move(content), "refusal");
  }
  json::Value* candidates =
      response.is_object() ? json::find_member(response, "candidates") : nullptr;
  if (!response.is_object() || candidates == nullptr || !candidates->is_array() ||
      candidates->empty()) {
    return std::unexpected("No candidates in Gemini response");
  }
  // The response is ours: its parts move out, and back into the recorded content below.
  json::Value& candidate = (*candidates)[0];
  json::Value* turn_content =
      candidate.is_object() ? json::find_member(candidate, "content") : nullptr;
  json::Value parts = json::Value::array();
  if (json::Value* p = turn_content != nullptr && turn_content->is_object()
                           ? json::find_member(*turn_content, "parts")
                           : nullptr;
      p != nullptr && p->is_array()) {
    parts = std::move(*p);
  }
  // Repair and ids come before the loop because both the content blocks and the recorded turn are
  // taken from these parts.
  rectify_gemini_tool_args(parts, ctx.tool_schemas.get());
  give_call_ids(parts, ctx.ids);

  json::Value content = json::Value::array();
  // Each part yields at most one block, so this room is enough.
  content.get_ref<json::Value::array_t&>().reserve(parts.size());
  std::string_view stop = "end_turn";
  for (const json::Value& part : parts) {
    if (!part.is_object() || is_thought_part(part)) {
      continue;
    }
    // A string "text" settles the part even when empty: an empty one gives no block, and a
    // "functionCall" beside it gets no tool_use block.
    if (const std::string* text = json::find_string(part, "text")) {
      if (!text->empty()) {
        content.push_back(json::make_object({{"type", "text"}, {"text", *text}}));
      }
      continue;
    }
    if (const json::Value* call = json::find_member(part, "functionCall")) {
      const std::string* id = call->is_object() ? json::find_string(*call, "id") : nullptr;
      const std::string* name = call->is_object() ? json::find_string(*call, "name") : nullptr;
      const json::Value* args = call->is_object() ? json::find_member(*call, "args") : nullptr;
      json::Value block = json::object_with_room(4);
      json::append_member(block, "type", "tool_use");
      // Object calls already got an id above, so a new one is made here only for a "functionCall"
      // that is not an object; its block then has an empty name and empty input.
      json::append_member(block, "id", id ? *id : next_call_id(ctx.ids));
      json::append_member(block, "name", name ? *name : std::string());
      json::append_member(block, "input", args ? *args : json::Value::object());
      content.push_back(std::move(block));
      stop = "tool_use";
      continue;
    }
    tally_unsupported_part(part, dropped);
  }

  const std::string* finish =
      candidate.is_object() ? json::find_string(candidate, "finishReason") : nullptr;
  if (finish != nullptr) {
    // After a call, "STOP" keeps tool_use but "MAX_TOKENS" replaces it with max_tokens. Without a
    // finish reason, `stop` stays as the loop left it.
    if (auto mapped = stop_reason_for_finish(*finish, stop)) {
      stop = *mapped;
    } else {
      TLOG_WARN(kAnswerTarget, "[Claude/Gemini] Unknown Gemini finishReason `{}`, using end_turn",
                *finish);
      stop = "end_turn";
    }
  }
  json::Value out = message(std::move(content), stop);

  if (ctx.store && ctx.session_id && turn_content != nullptr) {
    std::vector<GeminiCallRecord> calls;
    // The call records must be gathered before the parts are moved into the recorded content
    // below.
    for (const auto& part : parts) {
      if (auto r = call_record_from_part(part, ctx.ids)) {
        calls.push_back(std::move(*r));
      }
    }
    json::Value recorded = std::move(*turn_content);
    // The parts are put back only where the content had that member; one that was not an array is
    // replaced by the empty list.
    if (recorded.is_object() && recorded.contains("parts")) {
      recorded["parts"] = std::move(parts);
    }
    ctx.store->record_turn(ctx.provider_id, *ctx.session_id, std::move(recorded), std::move(calls));
  }
  return out;
}

}  // namespace tallowby::proxy::converters::gemini
