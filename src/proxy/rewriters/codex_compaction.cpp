#include "proxy/rewriters/codex_compaction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::rewriters {
namespace {

constexpr std::string_view kHandoffPreface =
    "Another language model started to solve this problem and produced a summary of its "
    "thinking process. You also have access to the state of the tools that were used by that "
    "language model. Use this to build on the work that has already been done and avoid "
    "duplicating work. Here is the summary produced by the other language model, use the "
    "information in this summary to assist with your own analysis:";
constexpr std::string_view kUnreadableSummary =
    "[earlier conversation was compacted; the summary is stored in a format this model cannot "
    "read]";

std::string handoff_text(std::string_view summary) {
  return fmt::format("{}\n{}", kHandoffPreface, summary);
}

std::string response_event(std::string_view type, json::Value response) {
  json::Value event = json::object_with_room(2);
  json::append_member(event, "type", std::string(type));
  json::append_member(event, "response", std::move(response));
  return converters::format_sse_event(type, event);
}

}  // namespace

const std::string_view kCompactionPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another "
    "LLM that will resume the task.\n"
    "\n"
    "Include:\n"
    "- Current progress and key decisions made\n"
    "- Important context, constraints, or user preferences\n"
    "- What remains to be done (clear next steps)\n"
    "- Any critical data, examples, or references needed to continue\n"
    "\n"
    "Be concise, structured, and focused on helping the next LLM seamlessly continue the work.\n";

bool is_compaction_trigger(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  return type != nullptr && *type == "compaction_trigger";
}

bool input_has_compaction_trigger(const json::Value& body) {
  const json::Value* input = json::find_member(body, "input");
  return input != nullptr && input->is_array() &&
         std::ranges::any_of(*input, [](const json::Value& v) { return is_compaction_trigger(v); });
}

bool is_compaction_item(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  return type != nullptr &&
         (*type == "compaction" || *type == "compaction_summary" || *type == "context_compaction");
}

json::Value compaction_input_item(std::string_view text) {
  json::Value part = json::object_with_room(2);
  json::append_member(part, "type", "input_text");
  json::append_member(part, "text", std::string(text));
  json::Value content = json::Value::array();
  content.push_back(std::move(part));
  json::Value item = json::object_with_room(3);
  json::append_member(item, "type", "message");
  json::append_member(item, "role", "user");
  json::append_member(item, "content", std::move(content));
  return item;
}

std::string build_compaction_marker(std::string_view summary) {
  return std::string(kCompactionMarkerPrefix) + models::base64url_encode(summary);
}

std::optional<std::string> compaction_marker(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kCompactionMarkerPrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = encrypted_content.substr(kCompactionMarkerPrefix.size());
  if (digits.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  auto decoded = models::base64url_decode(digits);
  if (!decoded || !core::is_valid_utf8(*decoded)) {
    return std::nullopt;
  }
  return decoded;
}

json::Value new_compaction_item(std::string_view summary) {
  json::Value item = json::object_with_room(3);
  json::append_member(item, "type", "compaction");
  json::append_member(item, "id", "cmp_" + core::random_uuid_v4());
  json::append_member(item, "encrypted_content", build_compaction_marker(summary));
  return item;
}

const std::string* item_encrypted_content(const json::Value& item) {
  const std::string* c = item.is_object() ? json::find_string(item, "encrypted_content") : nullptr;
  return c != nullptr && !c->empty() ? c : nullptr;
}

std::optional<std::string> own_compaction_summary(const json::Value& item) {
  if (!is_compaction_item(item)) {
    return std::nullopt;
  }
  const std::string* content = item_encrypted_content(item);
  return content != nullptr ? compaction_marker(*content) : std::nullopt;
}

json::Value compaction_handoff_item(std::string_view summary) {
  return compaction_input_item(handoff_text(summary));
}

std::optional<std::string> compacted_history_placeholder(const json::Value& item) {
  const std::string* content = item_encrypted_content(item);
  if (content == nullptr) {
    return std::nullopt;
  }
  if (auto summary = compaction_marker(*content)) {
    return handoff_text(*summary);
  }
  return std::string(kUnreadableSummary);
}

bool compaction_request_body(json::Value& body) {
  json::Value* input = json::find_member(body, "input");
  if (input == nullptr || !input->is_array() || input->empty()) {
    return false;
  }
  if (std::ranges::none_of(*input, [](const json::Value& item) {
        return is_compaction_trigger(item) || own_compaction_summary(item).has_value();
      })) {
    return false;
  }
  bool trigger = false;
  json::Value rewritten = json::Value::array();
  for (auto& item : *input) {
    if (is_compaction_trigger(item)) {
      rewritten.push_back(compaction_input_item(kCompactionPrompt));
      trigger = true;
    } else if (auto summary = own_compaction_summary(item)) {
      rewritten.push_back(compaction_handoff_item(*summary));
    } else {
      rewritten.push_back(std::move(item));
    }
  }
  *input = std::move(rewritten);
  if (trigger) {
    if (body.contains("tools")) {
      body["tool_choice"] = "none";
    } else {
      json::remove_member(body, "tool_choice");
      json::remove_member(body, "parallel_tool_calls");
    }
    if (json::Value* text = json::find_member(body, "text"); text != nullptr && text->is_object()) {
      json::remove_member(*text, "format");
      if (text->empty()) {
        json::remove_member(body, "text");
      }
    }
  }
  return true;
}

std::string item_output_text(const json::Value* item) {
  std::string out;
  if (item == nullptr) {
    return out;
  }
  const std::string* type = json::find_string(*item, "type");
  const json::Value* content = json::find_member(*item, "content");
  if (type == nullptr || *type != "message" || content == nullptr || !content->is_array()) {
    return out;
  }
  for (const auto& part : *content) {
    const std::string* part_type = json::find_string(part, "type");
    const std::string* text = json::find_string(part, "text");
    if (part_type == nullptr || *part_type != "output_text" || text == nullptr) {
      continue;
    }
    const std::string_view t = core::trim_white_space(*text);
    if (t.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out += t;
  }
  return out;
}

std::string collect_message_text(const json::Value& items) {
  std::string out;
  if (!items.is_array()) {
    return out;
  }
  for (const auto& item : items) {
    std::string text = item_output_text(&item);
    if (text.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out += text;
  }
  return out;
}

std::optional<std::string> incomplete_reason_for(const std::optional<std::string>& reason) {
  if (!reason) {
    return std::nullopt;
  }
  std::string r(core::trim_white_space(*reason));
  if (r.empty()) {
    return std::nullopt;
  }
  r = core::ascii_lower(r);
  if (r == "stop" || r == "end_turn" || r == "stop_sequence") {
    return std::nullopt;
  }
  if (r == "length" || r == "max_tokens" || r == "model_context_window_exceeded") {
    return "max_output_tokens";
  }
  if (r == "refusal" || r == "sensitive" || r == "content_filter") {
    return "content_filter";
  }
  return r;
}

CompactionEventConverter::CompactionEventConverter() : sse_(std::make_unique<SseBuffer>()) {}
CompactionEventConverter::~CompactionEventConverter() = default;

std::optional<std::string> CompactionEventConverter::feed(std::string_view bytes) {
  if (auto failure = sse_->push(bytes)) {
    return failure;
  }
  while (auto block = sse_->next_event()) {
    if (core::trim_white_space(*block).empty()) {
      continue;
    }
    for (auto& e : convert(*block)) {
      events_.push_back(std::move(e));
    }
  }
  return std::nullopt;
}

void CompactionEventConverter::end() {
  std::string rest = sse_->take_rest();
  if (!core::trim_white_space(rest).empty()) {
    for (auto& e : convert(rest)) {
      events_.push_back(std::move(e));
    }
  }
}

std::vector<std::string> CompactionEventConverter::take_events() {
  std::vector<std::string> out;
  out.swap(events_);
  return out;
}

std::vector<std::string> CompactionEventConverter::convert(std::string_view block) {
  const auto pass = [&] { return std::vector<std::string>{std::string(block) + "\n\n"}; };
  std::string data;
  bool any = false;
  for (std::string_view rest = block;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) {
        line.remove_prefix(1);
      }
      if (any) {
        data += '\n';
      }
      data += line;
      any = true;
    }
    if (lf == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(lf + 1);
  }
  auto event = json::parse(data);
  const std::string* type = event ? json::find_string(*event, "type") : nullptr;
  if (type == nullptr) {
    return pass();
  }
  if (*type == "response.output_item.done") {
    if (auto index = json::find_unsigned(*event, "output_index")) {
      next_output_index_ = std::max(next_output_index_, *index + 1);
    }
    if (const json::Value* item = json::find_member(*event, "item")) {
      items_.push_back(*item);
    }
    return pass();
  }
  if (*type != "response.completed") {
    return pass();
  }
  const json::Value* given = json::find_member(*event, "response");
  json::Value response = given != nullptr && given->is_object() ? *given : json::Value::object();
  if (const std::string* status = json::find_string(response, "status");
      status != nullptr && *status == "incomplete") {
    return {response_event("response.incomplete", std::move(response))};
  }
  json::Value* output = json::find_member(response, "output");
  std::string summary = collect_message_text(items_);
  if (summary.empty() && output != nullptr && output->is_array()) {
    summary = collect_message_text(*output);
  }
  if (summary.empty()) {
    response["status"] = "failed";
    response["error"] =
        json::Value{{"type", "compaction_summary_empty"},
                    {"message", "Upstream returned no summary text for the compaction turn"}};
    return {response_event("response.failed", std::move(response))};
  }
  json::Value item = new_compaction_item(summary);
  const std::uint64_t index = std::max<std::uint64_t>(
      next_output_index_, output != nullptr && output->is_array() ? output->size() : 0);
  json::Value done = json::object_with_room(3);
  json::append_member(done, "type", "response.output_item.done");
  json::append_member(done, "output_index", index);
  json::append_member(done, "item", item);
  std::vector<std::string> out;
  out.push_back(converters::format_sse_event("response.output_item.done", done));
  if (output != nullptr && output->is_array()) {
    output->push_back(std::move(item));
  } else {
    json::Value list = json::Value::array();
    list.push_back(std::move(item));
    response["output"] = std::move(list);
  }
  out.push_back(response_event("response.completed", std::move(response)));
  return out;
}

}  // namespace tallowby::proxy::rewriters
