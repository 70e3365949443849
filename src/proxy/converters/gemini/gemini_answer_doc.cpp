#include "proxy/converters/gemini/gemini_answer_doc.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "proxy/converters/doc_writer.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

using json::Node;

bool gemini_doc_thought_part(const Node& part) {
  const Node* t = part.find("thought");
  return t != nullptr && t->kind() == json::Kind::True;
}

// Whether the writer covers the answer, looked at before anything is written, logged or
// recorded; `parts` is then the first candidate's.
bool gemini_doc_covered(const Node& answer, const Node*& candidate, const Node*& parts) {
  if (!answer.is_object()) {
    return false;
  }
  for (const std::string_view key :
       {"promptFeedback", "choices", "stop_reason", "status", "object"}) {
    if (answer.find(key) != nullptr) {
      return false;
    }
  }
  const Node* candidates = answer.find("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->size() == 0) {
    return false;
  }
  candidate = &candidates->items()[0];
  const Node* content = candidate->find("content");
  if (content == nullptr || !content->is_object()) {
    return false;
  }
  parts = content->find("parts");
  if (parts == nullptr || !parts->is_array()) {
    return false;
  }
  for (const Node& part : parts->items()) {
    const Node* call = part.find("functionCall");
    if (call != nullptr && !call->is_object()) {
      return false;
    }
  }
  const Node* finish = one_pass::string_member(*candidate, "finishReason");
  return finish == nullptr || stop_reason_for_finish(finish->string(), "end_turn").has_value();
}

// The message's content blocks, with their commas.
class GeminiDocBlocks : public one_pass::BlockList {
 public:
  explicit GeminiDocBlocks(json::Sink& out) : BlockList(out) {}

  // A text of the document: copied where the node knows its text (json::Node::written).
  void text(const Node& t) {
    open(R"({"type":"text","text":)");
    one_pass::write_valid_text(out_, t);
    out_.put('}');
  }
};

// A call's arguments as the tree road repairs them, from the document (the turn not recorded).
void gemini_doc_write_args(json::Sink& out, const Node& call, const ToolSchemaIndex* schemas) {
  const Node* args = call.find("args");
  if (args == nullptr) {
    out.put("{}");
  } else if (schemas == nullptr || schemas->empty()) {
    json::write_compact(out, *args);
  } else {
    std::uint64_t accounted = 0;
    out.put(rectified_args_text(call, *args, schemas, accounted));
  }
}

}  // namespace

std::optional<GeminiAnswerText> gemini_answer_to_anthropic_text(
    const json::Node& answer, const GeminiAnswerContext& ctx, DropTally& dropped,
    const std::optional<std::string>& model, std::size_t room) {
  const Node* candidate = nullptr;
  const Node* parts = nullptr;
  if (!gemini_doc_covered(answer, candidate, parts)) {
    return std::nullopt;
  }
  const ToolSchemaIndex* schemas = ctx.tool_schemas.get();
  // A recorded turn keeps the content as a value: its calls are repaired and given their ids
  // there, as the tree road does, and the message's calls are written from it.
  const bool record = ctx.store && ctx.session_id;
  json::Value recorded;
  json::Value* recorded_parts = nullptr;
  if (record) {
    recorded = json::to_value(*candidate->find("content"));
    recorded_parts = json::find_member(recorded, "parts");
    rectify_gemini_tool_args(*recorded_parts, schemas);
    give_call_ids(*recorded_parts, ctx.ids);
  }

  GeminiAnswerText result;
  one_pass::reserve_message_room(result.text, room);
  json::Sink out(result.text);
  const std::string_view id = one_pass::string_or_empty(answer, "responseId");
  one_pass::write_message_head(out, id);
  GeminiDocBlocks blocks(out);
  std::string_view stop = "end_turn";
  const std::span<const Node> items = parts->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Node& part = items[i];
    if (!part.is_object()) {
      continue;
    }
    const Node* call = part.find("functionCall");
    // Unrecorded, a call's id is made here, in the parts' order as the tree road makes them
    // (also for the calls of parts left out of the message).
    std::string made_id;
    if (call != nullptr && !record && one_pass::nonempty_string(*call, "id") == nullptr) {
      made_id = next_call_id(ctx.ids);
    }
    const Node* part_text = one_pass::string_member(part, "text");
    if (gemini_doc_thought_part(part) || part_text != nullptr) {
      if (part_text != nullptr && !part_text->string().empty() && !gemini_doc_thought_part(part)) {
        blocks.text(*part_text);
      }
      // The tree road repairs every call, and logs each repair.
      if (call != nullptr && !record && schemas != nullptr && !schemas->empty()) {
        if (const Node* args = call->find("args")) {
          std::uint64_t accounted = 0;
          (void)rectified_args_text(*call, *args, schemas, accounted);
        }
      }
      continue;
    }
    if (call == nullptr) {
      tally_unsupported_part(part, dropped);
      continue;
    }
    if (record) {
      const json::Value& c = *json::find_member((*recorded_parts)[i], "functionCall");
      const std::string* name = json::find_string(c, "name");
      const json::Value* args = json::find_member(c, "args");
      blocks.open_tool_use(*json::find_string(c, "id"), name ? *name : std::string_view());
      if (args != nullptr) {
        json::write_compact(out, *args);
      } else {
        out.put("{}");
      }
    } else {
      const Node* given = one_pass::nonempty_string(*call, "id");
      blocks.open_tool_use(given != nullptr ? given->string() : std::string_view(made_id),
                           one_pass::string_or_empty(*call, "name"));
      gemini_doc_write_args(out, *call, schemas);
    }
    out.put('}');
    stop = "tool_use";
  }
  if (const Node* finish = one_pass::string_member(*candidate, "finishReason")) {
    stop = *stop_reason_for_finish(finish->string(), stop);
  }
  const std::string_view upstream_model = one_pass::string_or_empty(answer, "modelVersion");
  one_pass::write_message_end(out, model, upstream_model, stop);
  json::Value usage = gemini_node_usage_to_anthropic(answer.find("usageMetadata"));
  json::write_compact(out, usage);
  out.put('}');
  out.finish();
  one_pass::trim_message_room(result.text, room);
  result.row = json::object_with_room(3);
  json::append_member(result.row, "id", std::string(id));
  json::append_member(result.row, "model", std::string(upstream_model));
  json::append_member(result.row, "usage", std::move(usage));

  if (record) {
    std::vector<GeminiCallRecord> calls;
    for (const json::Value& part : *recorded_parts) {
      if (auto r = call_record_from_part(part, ctx.ids)) {
        calls.push_back(std::move(*r));
      }
    }
    ctx.store->record_turn(ctx.provider_id, *ctx.session_id, std::move(recorded), std::move(calls));
  }
  return result;
}

}  // namespace tallowby::proxy::converters::gemini
