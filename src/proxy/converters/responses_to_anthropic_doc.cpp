#include "proxy/converters/responses_to_anthropic_doc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/web_search_items.hpp"

namespace tallowby::proxy::converters {
namespace {
// File-local names stand in a namespace of their own: the unity batch holds other writers.
namespace responses_answer_doc {

using json::Node;

using Blocks = one_pass::BlockList;

// A text of the answer's own, with its citations placed (annotations_to_citations) when any
// annotation may be one.
void write_output_text(json::Sink& out, const Node& text, const Node* annotations) {
  bool citations = false;
  if (annotations != nullptr) {
    for (const Node& a : annotations->items()) {
      if (one_pass::string_is(a, "type", "url_citation") &&
          one_pass::string_member(a, "url") != nullptr) {
        citations = true;
        break;
      }
    }
  }
  if (!citations) {
    one_pass::write_valid_text(out, text);
    return;
  }
  // Well-formed: the text's own characters, whole, and the links' ASCII around them.
  write_citations_string(out, text.string(), annotations->items());
}

// What proxy::is_final_answer_response reads of an answer's output items.
struct FinalAnswerFacts {
  bool compaction = false;  // a compaction item with non-blank encrypted content
  bool tool_call = false;   // a function, custom tool or tool search call
  bool text = false;        // a message's output_text part with non-blank text
};

// The message's text parts as blocks; `text` notes a part the final-answer test takes for text.
void write_message(Blocks& blocks, const Node& item, bool& text) {
  const Node* parts = item.find("content");
  if (parts == nullptr) {
    return;
  }
  for (const Node& part : parts->items()) {
    const Node* type = one_pass::string_member(part, "type");
    if (type == nullptr) {
      continue;
    }
    if (type->string() == "refusal") {
      if (const Node* r = one_pass::nonempty_string(part, "refusal")) {
        blocks.open(R"({"type":"text","text":)");
        one_pass::write_valid_text(blocks.out(), *r);
        blocks.out().put('}');
      }
    } else if (type->string() == "output_text") {
      const Node* t = one_pass::nonempty_string(part, "text");
      if (t == nullptr) {
        continue;
      }
      text = text || !core::trim_white_space(t->string()).empty();
      const Node* annotations = part.find("annotations");
      blocks.open(R"({"type":"text","text":)");
      write_output_text(blocks.out(), *t,
                        annotations != nullptr && annotations->is_array() ? annotations : nullptr);
      blocks.out().put('}');
    }
  }
}

// reasoning_item_to_thinking_block of the item (a "reasoning" one, so it always has a
// signature).
void write_reasoning(Blocks& blocks, const Node& item) {
  const std::string text = reasoning_summary_text(item);
  if (one_pass::nonempty_string(item, "encrypted_content") != nullptr) {
    blocks.open(R"({"type":"thinking","thinking":)");
    one_pass::write_valid_text(blocks.out(), text);
    blocks.out().put(R"(,"signature":)");
    write_reasoning_item_signature(blocks.out(), item);
    blocks.out().put('}');
    return;
  }
  if (text.empty()) {
    return;
  }
  blocks.open(R"({"type":"thinking","thinking":)");
  one_pass::write_valid_text(blocks.out(), text);
  blocks.out().put('}');
}

// The object written compact without its member `removed`, the last member taking that place
// (as json::remove_member leaves an object).
void write_object_without(json::Sink& out, const Node& object, const Node* removed) {
  const std::span<const json::NodeMember> members = object.members();
  const std::size_t count = members.size() - 1;
  out.put('{');
  for (std::size_t i = 0; i < count; ++i) {
    const json::NodeMember& m = members[&members[i].value == removed ? count : i];
    if (i != 0) {
      out.put(',');
    }
    one_pass::write_valid_text(out, m.key);
    out.put(':');
    json::write_compact(out, m.value);
  }
  out.put('}');
}

// The tool_use block of a function call; false where the tree road fails or warns (arguments
// that do not parse as an object).
bool write_function_call(Blocks& blocks, const Node& item) {
  const std::string_view name = one_pass::string_or_empty(item, "name");
  const Node* arguments = one_pass::string_member(item, "arguments");
  const std::string_view text = arguments != nullptr ? arguments->string() : "{}";
  std::optional<json::Document> input;
  if (!core::trim_white_space(text).empty()) {
    auto parsed = json::Document::parse(text, json::Document::KnownUtf8{});
    if (!parsed || !parsed->root().is_object()) {
      return false;
    }
    input = std::move(*parsed);
  }
  blocks.open_tool_use(one_pass::string_or_empty(item, "call_id"), name);
  json::Sink& out = blocks.out();
  if (!input) {
    out.put("{}");
  } else if (const Node* pages = one_pass::string_member(input->root(), "pages");
             pages != nullptr && pages->string().empty() && name == "Read") {
    // The member goes as normalize_tool_input removes it from the tree.
    write_object_without(out, input->root(), pages);
  } else {
    json::write_compact(out, input->root());
  }
  out.put('}');
  return true;
}

void write_search(Blocks& blocks, const Node& item, std::size_t position,
                  std::string_view tool_name, const std::optional<json::Value>& error,
                  const std::vector<ResponsesSearchResult>& results) {
  const Node* item_id = one_pass::nonempty_string(item, "id");
  const std::string fallback = item_id == nullptr ? fmt::format("ws_{}", position) : std::string();
  const std::string_view id = item_id != nullptr ? item_id->string() : fallback;
  blocks.open(R"({"type":"server_tool_use","id":)");
  json::Sink& out = blocks.out();
  one_pass::write_valid_text(out, id);
  out.put(R"(,"name":)");
  json::write_string(out, tool_name);
  out.put(R"(,"input":)");
  write_web_search_call_input(out, item);
  out.put(R"(,"caller":{"type":"direct"}})");
  blocks.open(R"({"type":"web_search_tool_result","tool_use_id":)");
  one_pass::write_valid_text(out, id);
  out.put(R"(,"content":)");
  if (error) {
    json::write_compact(out, *error);
  } else {
    out.put('[');
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i != 0) {
        out.put(',');
      }
      out.put(R"({"type":"web_search_result","url":)");
      one_pass::write_valid_text(out, results[i].url);
      out.put(R"(,"title":)");
      one_pass::write_valid_text(out, results[i].title);
      out.put(R"(,"encrypted_content":"","page_age":)");
      if (results[i].page_age) {
        one_pass::write_valid_text(out, *results[i].page_age);
      } else {
        out.put("null");
      }
      out.put('}');
    }
    out.put(']');
  }
  out.put(R"(,"caller":{"type":"direct"}})");
}

// json::write_compact of the message's usage value: its keys are the converter's own names and
// most of its values counts, written in place; any other value goes through write_compact.
void write_usage(json::Sink& out, const json::Value& usage) {
  const auto* members = usage.get_ptr<const json::Value::object_t*>();
  if (members == nullptr || members->empty()) {
    json::write_compact(out, usage);
    return;
  }
  char separator = '{';
  for (const auto& [key, value] : *members) {
    out.put(separator);
    separator = ',';
    one_pass::write_valid_text(out, key);
    out.put(':');
    if (value.is_number_unsigned()) {
      char* const at = out.room(20);
      out.advance_to(std::to_chars(at, at + 20, value.get<std::uint64_t>()).ptr);
    } else {
      json::write_compact(out, value);
    }
  }
  out.put('}');
}

// one_pass::reserve_message_room, with room for a small answer too: the escaper asks for six
// times a text's length in room, and an answer's longest text is most of it, so a small answer's
// text would otherwise be moved a few times as it grows. That room stays below 14 KiB, where the
// allocator's small blocks end (a larger block costs more than the moves it saves).
void reserve_answer_room(std::string& text, std::size_t room) {
  if (room < 16 * 1024) {
    text.reserve(std::min(room * 4 + 512, std::size_t{14 * 1024 - 1}));
  } else {
    one_pass::reserve_message_room(text, room);
  }
}

bool is_tool_call_type(std::string_view t) {
  return t == "function_call" || t == "custom_tool_call" || t == "tool_search_call";
}

bool is_compaction_type(std::string_view t) {
  return t == "compaction" || t == "compaction_summary" || t == "context_compaction";
}

// The facts of an output item the writer did not write (one past the searches' cutoff).
void add_final_answer_facts(FinalAnswerFacts& facts, const Node& item) {
  const Node* type = one_pass::string_member(item, "type");
  if (type == nullptr) {
    return;
  }
  const std::string_view kind = type->string();
  if (is_compaction_type(kind)) {
    const Node* encrypted = item.find("encrypted_content");
    facts.compaction = facts.compaction ||
                       (encrypted != nullptr && encrypted->is_string() &&
                        !core::trim_white_space(encrypted->string()).empty());
  } else if (is_tool_call_type(kind)) {
    facts.tool_call = true;
  } else if (kind == "message" && !facts.text) {
    const Node* content = item.find("content");
    for (const Node& part : content != nullptr ? content->items() : std::span<const Node>()) {
      const Node* t = one_pass::string_member(part, "text");
      if (one_pass::string_is(part, "type", "output_text") && t != nullptr &&
          !core::trim_white_space(t->string()).empty()) {
        facts.text = true;
        break;
      }
    }
  }
}

// The answer's members the writer reads, found in one walk over them (a document holds each
// key once, so each is the member Node::find finds).
struct AnswerMembers {
  const Node* id = nullptr;
  const Node* type = nullptr;
  const Node* model = nullptr;
  const Node* error = nullptr;
  const Node* usage = nullptr;
  const Node* output = nullptr;
  const Node* status = nullptr;
  const Node* object = nullptr;
  const Node* choices = nullptr;
  const Node* stop_reason = nullptr;
  const Node* incomplete_details = nullptr;

  explicit AnswerMembers(const Node& answer) {
    static constexpr std::array<std::string_view, 11> kKeys{
        "id",     "type",   "model",   "error",       "usage",             "output",
        "status", "object", "choices", "stop_reason", "incomplete_details"};
    const auto m = one_pass::find_members(answer, kKeys);
    id = m[0];
    type = m[1];
    model = m[2];
    error = m[3];
    usage = m[4];
    output = m[5];
    status = m[6];
    object = m[7];
    choices = m[8];
    stop_reason = m[9];
    incomplete_details = m[10];
  }
};


// proxy::is_final_answer_response of an answer the writer covers (an object with an "output"
// array, no error, no "choices" or "stop_reason" member) whose items show `facts`.
bool is_final_responses_answer(const AnswerMembers& answer, const FinalAnswerFacts& facts) {
  const Node* type = one_pass::string_node(answer.type);
  if (type != nullptr && type->string() == "error") {
    return false;
  }
  const Node* object = one_pass::string_node(answer.object);
  const bool compaction_object = object != nullptr && object->string() == "response.compaction";
  if (const Node* status = answer.status) {
    if (!(status->is_string() && status->string() == "completed")) {
      return false;
    }
  } else if (!compaction_object) {
    return false;
  }
  if (facts.compaction) {
    return true;
  }
  return !compaction_object && !facts.tool_call && facts.text;
}

}  // namespace responses_answer_doc
}  // namespace

std::optional<ResponsesAnswerText> responses_answer_to_anthropic_text(
    const json::Node& answer, const std::optional<std::string>& web_search_tool_name,
    std::optional<std::uint64_t> max_uses, const std::optional<std::string>& model,
    std::size_t room) {
  using namespace responses_answer_doc;
  if (!answer.is_object()) {
    return std::nullopt;
  }
  const AnswerMembers members(answer);
  if ((members.error != nullptr && !members.error->is_null()) || members.choices != nullptr ||
      members.stop_reason != nullptr) {
    return std::nullopt;
  }
  const Node* status = one_pass::string_node(members.status);
  if (status != nullptr && (status->string() == "cancelled" || status->string() == "failed")) {
    return std::nullopt;
  }
  const Node* output = members.output;
  if (output == nullptr || !output->is_array()) {
    return std::nullopt;
  }
  const std::string_view tool_name = web_search_tool_name && !web_search_tool_name->empty()
                                         ? std::string_view(*web_search_tool_name)
                                         : std::string_view("web_search");
  ResponsesSearchPlan plan = plan_responses_searches(*output, max_uses);

  ResponsesAnswerText result;
  reserve_answer_room(result.text, room);
  json::Sink out(result.text);
  const Node* id_node = one_pass::string_node(members.id);
  const std::string_view id = id_node != nullptr ? id_node->string() : std::string_view();
  one_pass::write_message_head(out, id);
  Blocks blocks(out);
  bool has_tool_use = false;
  std::uint64_t web_search_requests = 0;
  // Of the items written, only messages and function calls show final-answer facts (a
  // compaction item or another call is left to the tree road).
  FinalAnswerFacts facts;
  const std::span<const Node> items = output->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (plan.cutoff && i > *plan.cutoff) {
      for (const Node& rest : items.subspan(i)) {
        add_final_answer_facts(facts, rest);
      }
      break;
    }
    const Node& item = items[i];
    const Node* type = one_pass::string_member(item, "type");
    if (type == nullptr) {
      continue;
    }
    const std::string_view kind = type->string();
    if (kind == "message") {
      write_message(blocks, item, facts.text);
    } else if (kind == "reasoning") {
      write_reasoning(blocks, item);
    } else if (kind == "function_call") {
      if (!write_function_call(blocks, item)) {
        return std::nullopt;
      }
      has_tool_use = true;
      facts.tool_call = true;
    } else if (kind == "web_search_call") {
      const std::optional<std::size_t> ordinal = plan.ordinal(i);
      if (!ordinal) {
        continue;
      }
      if (!(max_uses && *ordinal >= *max_uses)) {
        ++web_search_requests;
      }
      write_search(blocks, item, i, tool_name, plan.errors[*ordinal], plan.results[*ordinal]);
    } else {
      // A kind the tree road drops (and warns about).
      return std::nullopt;
    }
  }

  const std::string status_text(status != nullptr ? status->string() : std::string_view());
  std::string reason_text;
  const Node* details = members.incomplete_details;
  const Node* reason = details != nullptr ? one_pass::string_member(*details, "reason") : nullptr;
  if (reason != nullptr) {
    reason_text = reason->string();
  }
  const std::optional<std::string> stop =
      responses_stop_reason(status != nullptr ? &status_text : nullptr, has_tool_use,
                            reason != nullptr ? &reason_text : nullptr);
  json::Value usage;
  if (const Node* u = members.usage) {
    const json::Value read = json::to_value(*u);
    usage = responses_usage_to_anthropic(&read);
  } else {
    usage = responses_usage_to_anthropic(nullptr);
  }
  if (web_search_requests > 0) {
    usage["server_tool_use"] = json::make_object({{"web_search_requests", web_search_requests}});
  }
  const Node* model_node = one_pass::string_node(members.model);
  const std::string_view upstream_model =
      model_node != nullptr ? model_node->string() : std::string_view();
  one_pass::write_message_end(
      out, model, upstream_model,
      stop ? std::optional<std::string_view>(*stop) : std::optional<std::string_view>());
  write_usage(out, usage);
  out.put('}');
  out.finish();
  one_pass::trim_message_room(result.text, room);
  result.row = json::make_object({{"id", std::string(id)},
                                  {"model", std::string(upstream_model)},
                                  {"usage", std::move(usage)}});
  result.end_turn = stop == "end_turn";
  result.final_answer = is_final_responses_answer(members, facts);
  return result;
}

}  // namespace tallowby::proxy::converters
