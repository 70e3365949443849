// A Codex Responses request as an Anthropic Messages request: input items to messages, the
// repairs Anthropic insists on (tool turns answered exactly, a first user turn, no trailing
// white space closing the assistant's last turn), the system text, tools, tool choice and the
// thinking decision per model family.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/thinking_optimizer.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::transform_codex_anthropic";

constexpr std::string_view kEmptyMessages = "cannot convert Codex request: empty messages";
constexpr std::string_view kReplayRequired =
    "Anthropic model requires thinking, but the tool history has no signed thinking block to "
    "replay";
constexpr std::string_view kForcedChoice =
    "Anthropic model requires adaptive thinking and cannot honor a forced tool_choice";

bool is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

const std::string* type_of(const json::Value& v) { return json::find_string(v, "type"); }

bool type_is(const json::Value& v, std::string_view t) {
  const std::string* type = type_of(v);
  return type != nullptr && *type == t;
}

std::string call_id_of(const json::Value& item) {
  if (const std::string* s = json::find_string(item, "call_id")) {
    return *s;
  }
  if (const std::string* s = json::find_string(item, "id")) {
    return *s;
  }
  return {};
}

// call_id_of as a value: the item's own node it was read from, when there is one.
json::Value id_node(json::Value& item, std::string_view id) {
  if (find_text(item, "call_id") != nullptr) {
    return reuse_text(item, "call_id", id);
  }
  if (find_text(item, "id") != nullptr) {
    return reuse_text(item, "id", id);
  }
  return json::Value(id);
}

json::Value codex_anthropic_request_text_block(std::string text) {
  return json::make_object({{"type", "text"}, {"text", std::move(text)}});
}

json::Value new_message(std::string_view role, json::Value block) {
  json::Value content = json::Value::array();
  content.push_back(std::move(block));
  return json::make_object({{"role", std::string(role)}, {"content", std::move(content)}});
}

json::Value* last_message_with_role(json::Value& messages, std::string_view role) {
  if (messages.empty()) {
    return nullptr;
  }
  json::Value& last = messages.back();
  const std::string* r = json::find_string(last, "role");
  json::Value* content = json::find_member(last, "content");
  if (r == nullptr || *r != role || content == nullptr || !content->is_array()) {
    return nullptr;
  }
  return content;
}

void push_role_block(json::Value& messages, std::string_view role, json::Value block) {
  if (json::Value* content = last_message_with_role(messages, role)) {
    content->push_back(std::move(block));
  } else {
    messages.push_back(new_message(role, std::move(block)));
  }
}

// Inserts after the content's leading run of blocks whose type is one of `kinds`.
template <typename Pred>
void insert_after_leading(json::Value& content, json::Value block, Pred leading) {
  auto it = content.begin();
  while (it != content.end() && leading(*it)) {
    ++it;
  }
  content.insert(it, std::move(block));
}

}  // namespace

std::pair<json::Value, bool> tool_output_content(json::Value output) {
  json::Value content;
  bool is_error = false;
  if (output.is_array()) {
    content = json::Value::array();
    for (const auto& part : output) {
      const std::string* type = type_of(part);
      if (type != nullptr && (*type == "output_text" || *type == "input_text")) {
        const std::string* text = json::find_string(part, "text");
        if (text == nullptr) {
          continue;
        }
        if (*text == kToolResultErrorMarker) {
          is_error = true;
        } else {
          content.push_back(codex_anthropic_request_text_block(*text));
        }
      } else if (type != nullptr && *type == "input_image") {
        auto block = image_part_to_block(part);
        content.push_back(block ? std::move(*block)
                                : codex_anthropic_request_text_block(canonical_json(part)));
      } else if (type != nullptr && *type == "input_file") {
        auto block = file_part_to_document_block(part);
        content.push_back(block ? std::move(*block)
                                : codex_anthropic_request_text_block(canonical_json(part)));
      } else if (auto media = tool_output_media_blocks(part)) {
        is_error = is_error || media->second;
        for (auto& b : media->first) {
          content.push_back(std::move(b));
        }
      } else {
        content.push_back(codex_anthropic_request_text_block(canonical_json(part)));
      }
    }
  } else if (auto media = tool_output_media_blocks(output)) {
    content = std::move(media->first);
    is_error = media->second;
  } else if (output.is_string()) {
    content = std::move(output);
  } else {
    content = canonical_json(output);
  }
  return {std::move(content), is_error};
}

namespace {

// --- Input items ------------------------------------------------------------------------------

struct ItemConverter {
  const ToolContext& tools;
  DropTally& dropped;
  json::Value messages = json::Value::array();

  std::optional<std::string> tool_call(json::Value& item, std::string_view type) {
    const std::string id = call_id_of(item);
    if (const std::string* status = json::find_string(item, "status");
        status != nullptr && *status == "incomplete") {
      TLOG_WARN(kTarget,
                "[Codex/Anthropic] Dropping incomplete historical tool call: type={}, call_id={}",
                type, id);
      return std::nullopt;
    }
    const std::string* raw_name = json::find_string(item, "name");
    const std::string name = raw_name != nullptr ? *raw_name : std::string();
    std::string upstream_name;
    json::Value input;
    if (type == "function_call") {
      const std::string* ns = json::find_string(item, "namespace");
      upstream_name = chat_tool_name_for_call(
          tools, name, ns != nullptr ? std::optional<std::string_view>(*ns) : std::nullopt);
      const std::string* args = json::find_string(item, "arguments");
      if (args != nullptr && !is_blank(*args)) {
        auto parsed = json::parse(*args);
        if (!parsed) {
          return fmt::format("Invalid function_call arguments for '{}': {}", name,
                             parsed.error().display());
        }
        if (!parsed->is_object()) {
          return fmt::format("Function call arguments for '{}' must be a JSON object", name);
        }
        input = std::move(*parsed);
      } else {
        input = json::Value::object();
      }
      input = drop_empty_read_pages(name, std::move(input));
    } else if (type == "custom_tool_call") {
      upstream_name = chat_tool_name_for_call(tools, name, std::nullopt);
      json::Value* raw = json::find_member(item, "input");
      input = json::make_object({{"input", raw != nullptr ? std::move(*raw) : json::Value("")}});
    } else {
      upstream_name = "tool_search";
      json::Value* args = json::find_member(item, "arguments");
      input = args != nullptr && args->is_object() ? std::move(*args) : json::Value::object();
    }
    // The item is read no more: its own type, id and name nodes carry the block's.
    json::Value id_value = id_node(item, id);
    json::Value name_value = raw_name != nullptr && *raw_name == upstream_name
                                 ? reuse_text(item, "name", upstream_name)
                                 : json::Value(std::move(upstream_name));
    push_role_block(messages, "assistant",
                    json::make_object({{"type", reuse_text(item, "type", "tool_use")},
                                       {"id", std::move(id_value)},
                                       {"name", std::move(name_value)},
                                       {"input", std::move(input)}}));
    return std::nullopt;
  }

  void tool_result(json::Value& item) {
    json::Value content;
    bool is_error = false;
    json::Value* output = json::find_member(item, "output");
    if (output == nullptr) {
      content = canonical_json(item);
    } else {
      auto converted = tool_output_content(std::move(*output));
      content = std::move(converted.first);
      is_error = converted.second;
    }
    json::Value id_value = id_node(item, call_id_of(item));
    json::Value block = json::make_object({{"type", reuse_text(item, "type", "tool_result")},
                                           {"tool_use_id", std::move(id_value)},
                                           {"content", std::move(content)}},
                                          1);
    if (is_error) {
      json::append_member(block, "is_error", true);
    }
    if (json::Value* last = last_message_with_role(messages, "user")) {
      insert_after_leading(*last, std::move(block),
                           [](const json::Value& b) { return type_is(b, "tool_result"); });
    } else {
      messages.push_back(new_message("user", std::move(block)));
    }
  }

  void reasoning(const json::Value& item) {
    const std::string* content = json::find_string(item, "encrypted_content");
    std::optional<json::Value> block =
        content != nullptr ? decode_thinking_replay(*content) : std::nullopt;
    if (!block) {
      dropped.add("reasoning");
      return;
    }
    if (json::Value* last = last_message_with_role(messages, "assistant")) {
      insert_after_leading(*last, std::move(*block), [](const json::Value& b) {
        return type_is(b, "thinking") || type_is(b, "redacted_thinking");
      });
    } else {
      messages.push_back(new_message("assistant", std::move(*block)));
    }
  }

  void message(json::Value& item) {
    const std::string* r = json::find_string(item, "role");
    if (r != nullptr && (*r == "developer" || *r == "system")) {
      return;
    }
    const std::string_view role = r != nullptr && *r == "assistant" ? "assistant" : "user";
    json::Value* content = json::find_member(item, "content");
    if (content == nullptr) {
      return;
    }
    if (content->is_string()) {
      if (!is_blank(content->get_ref<const std::string&>())) {
        push_role_block(messages, role, codex_anthropic_request_text_block(std::move(content->get_ref<std::string&>())));
      }
      return;
    }
    if (!content->is_array()) {
      return;
    }
    for (auto& part : *content) {
      const std::string* type = type_of(part);
      if (type == nullptr) {
        continue;
      }
      std::optional<json::Value> block;
      if (*type == "input_text" || *type == "output_text" || *type == "refusal") {
        json::Value* text = json::find_member(part, *type == "refusal" ? "refusal" : "text");
        if (text != nullptr && text->is_string() &&
            !is_blank(text->get_ref<const std::string&>())) {
          // The part is read no more: its own type and text nodes make the block.
          block = json::object_with_room(2);
          json::append_member(*block, "type", reuse_text(part, "type", "text"));
          json::append_member(*block, "text", std::move(*text));
        }
      } else if (*type == "input_image") {
        block = image_part_to_block(part);
        if (!block) {
          dropped.add("input_image");
        }
      } else if (*type == "input_file") {
        block = file_part_to_document_block(part);
        if (!block) {
          dropped.add("input_file");
        }
      } else {
        dropped.add(*type);
      }
      if (block) {
        push_role_block(messages, role, std::move(*block));
      }
    }
  }

  std::optional<std::string> item(json::Value& item) {
    if (!item.is_object()) {
      dropped.add("non-object item");
      return std::nullopt;
    }
    // The item's "type" member is never moved, so the view stays valid.
    const std::string* type_ptr = type_of(item);
    const std::string_view type = type_ptr != nullptr ? std::string_view(*type_ptr) : "";
    if (type == "reasoning") {
      reasoning(item);
    } else if (type == "input_text") {
      if (json::Value* t = json::find_member(item, "text");
          t != nullptr && t->is_string() && !is_blank(t->get_ref<const std::string&>())) {
        push_role_block(messages, "user", codex_anthropic_request_text_block(std::move(t->get_ref<std::string&>())));
      }
    } else if (type == "input_image") {
      if (auto block = image_part_to_block(item)) {
        push_role_block(messages, "user", std::move(*block));
      } else {
        dropped.add("input_image");
      }
    } else if (type == "function_call" || type == "custom_tool_call" ||
               type == "tool_search_call") {
      return tool_call(item, type);
    } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
               type == "tool_search_output") {
      tool_result(item);
    } else if (type == "compaction" || type == "compaction_summary" ||
               type == "context_compaction") {
      if (auto text = rewriters::compacted_history_placeholder(item)) {
        push_role_block(messages, "user", codex_anthropic_request_text_block(std::move(*text)));
      } else {
        dropped.add(type);
      }
    } else if (type == "compaction_trigger") {
      push_role_block(messages, "user", codex_anthropic_request_text_block(std::string(rewriters::kCompactionPrompt)));
    } else {
      message(item);
    }
    return std::nullopt;
  }
};

// --- Message list repairs ---------------------------------------------------------------------

// Texts held in place for the id checks below: a few inline, more on the heap.
class IdList {
 public:
  void push_back(std::string_view id) {
    if (n_ < kInline) {
      inline_[n_++] = id;
      return;
    }
    if (heap_.empty()) {
      heap_.assign(inline_.begin(), inline_.end());
    }
    heap_.push_back(id);
    ++n_;
  }
  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  [[nodiscard]] const std::string_view* begin() const {
    return n_ <= kInline ? inline_.data() : heap_.data();
  }
  [[nodiscard]] const std::string_view* end() const { return begin() + n_; }
  [[nodiscard]] bool contains(std::string_view id) const {
    return std::find(begin(), end(), id) != end();
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> heap_;
  std::size_t n_ = 0;
};

// The `field` texts of the message's blocks of `type`, "" where a block has none; they point
// into the message.
IdList block_ids(const json::Value& message, std::string_view type, std::string_view field) {
  IdList ids;
  const json::Value* content = json::find_array(message, "content");
  if (content == nullptr || !content->is_array()) {
    return ids;
  }
  for (const auto& b : *content) {
    if (type_is(b, type)) {
      const std::string* id = json::find_string(b, field);
      ids.push_back(id != nullptr ? std::string_view(*id) : std::string_view());
    }
  }
  return ids;
}

// The message holds a block of `type`.
bool has_block(const json::Value& message, std::string_view type) {
  const json::Value* content = json::find_array(message, "content");
  return content != nullptr && content->is_array() &&
         std::ranges::any_of(*content, [&](const json::Value& b) { return type_is(b, type); });
}

bool role_is(const json::Value& m, std::string_view role) {
  const std::string* r = json::find_string(m, "role");
  return r != nullptr && *r == role;
}

void strip_tool_result_blocks(json::Value& message) {
  json::Value* content = json::find_member(message, "content");
  if (content != nullptr) {
    drop_tool_result_items(*content);
  }
}

bool has_empty_content(const json::Value& message) {
  const json::Value* content = json::find_member(message, "content");
  return content != nullptr && content->is_array() && content->empty();
}

// The ids, in order.
std::vector<std::string_view> sorted_ids(const IdList& ids) {
  std::vector<std::string_view> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool unique_non_empty(const IdList& ids) {
  if (std::any_of(ids.begin(), ids.end(), [](std::string_view id) { return id.empty(); })) {
    return false;
  }
  if (ids.size() <= 16) {
    for (const auto* a = ids.begin(); a != ids.end(); ++a) {
      if (std::find(a + 1, ids.end(), *a) != ids.end()) {
        return false;
      }
    }
    return true;
  }
  const auto sorted = sorted_ids(ids);
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

bool answers_exactly(const json::Value& assistant, const json::Value& user) {
  const auto uses = block_ids(assistant, "tool_use", "id");
  const auto results = block_ids(user, "tool_result", "tool_use_id");
  if (!unique_non_empty(uses) || !unique_non_empty(results)) {
    return false;
  }
  // Both lists hold distinct ids: the same set when they are as long and one holds the other.
  if (uses.size() != results.size()) {
    return false;
  }
  if (uses.size() <= 16) {
    return std::all_of(uses.begin(), uses.end(),
                       [&](std::string_view id) { return results.contains(id); });
  }
  return sorted_ids(uses) == sorted_ids(results);
}

void remove_empty_messages(json::Value& messages) {
  if (!messages.is_array()) {
    messages = json::Value::array();
    return;
  }
  drop_empty_content_messages(messages);
}

// --- Thinking ---------------------------------------------------------------------------------

struct EffortRow {
  std::optional<std::uint64_t> budget;
  std::optional<std::string_view> output_effort;
  bool disables = false;
};

EffortRow effort_row(std::optional<std::string_view> effort) {
  if (!effort) {
    return {};
  }
  const std::string e = core::ascii_lower(core::trim_white_space(*effort));
  if (e == "minimal" || e == "low") {
    return {2048, "low", false};
  }
  if (e == "medium") {
    return {8192, "medium", false};
  }
  if (e == "high") {
    return {16384, "high", false};
  }
  if (e == "xhigh" || e == "max" || e == "ultra") {
    return {24576, "max", false};
  }
  if (e == "off" || e == "disabled" || e == "none") {
    return {std::nullopt, std::nullopt, true};
  }
  return {};
}

using ThinkingDecision = AnthropicThinking;

}  // namespace

std::expected<AnthropicThinking, std::string> decide_anthropic_thinking(
    std::string_view model, std::optional<std::string_view> effort, std::uint64_t max_tokens,
    bool history_allows) {
  using Mode = ThinkingDecision::Mode;
  const bool a = supports_adaptive_thinking(model);
  const bool b = adaptive_thinking_by_default(model);
  const bool c = requires_thinking(model);
  const EffortRow row = effort_row(effort);
  const bool off = row.disables;
  const bool d = history_allows || allows_thinking_without_replay(model);
  ThinkingDecision out;
  if (!d && c) {
    return std::unexpected(std::string(kReplayRequired));
  }
  if (a && b) {
    if (!d || (off && !c)) {
      out.mode = Mode::Disabled;
    } else {
      out.mode = Mode::Adaptive;
      if (row.output_effort) {
        out.output_effort = std::string(*row.output_effort);
      } else if (c && off) {
        out.output_effort = "low";
      }
    }
  } else if (a) {
    if (d) {
      out.mode = row.output_effort ? Mode::Adaptive : off ? Mode::Disabled : Mode::None;
      if (row.output_effort) {
        out.output_effort = std::string(*row.output_effort);
      }
    } else {
      out.mode = row.output_effort ? Mode::Disabled : Mode::None;
    }
  } else if (d) {
    if (off) {
      out.mode = Mode::Disabled;
    } else if (row.budget) {
      const std::uint64_t budget = std::min(*row.budget, max_tokens / 2);
      if (budget >= 1024) {
        out.mode = Mode::Enabled;
        out.budget = budget;
      }
    }
  }
  return out;
}

namespace {

json::Value thinking_type(std::string_view type) {
  return json::make_object({{"type", std::string(type)}});
}

json::Value map_anthropic_tool_choice(const json::Value& choice, const ToolContext& tools) {
  auto typed = [](std::string_view t) { return thinking_type(t); };
  if (choice.is_string()) {
    const auto& s = choice.get_ref<const std::string&>();
    return s == "none" ? typed("none") : s == "required" ? typed("any") : typed("auto");
  }
  const std::string* type = type_of(choice);
  if (type == nullptr) {
    return typed("auto");
  }
  const std::string* raw_name = json::find_string(choice, "name");
  const std::string name = raw_name != nullptr ? *raw_name : std::string();
  std::string chosen;
  if (*type == "function") {
    const std::string* ns = json::find_string(choice, "namespace");
    chosen = chat_tool_name_for_call(
        tools, name, ns != nullptr ? std::optional<std::string_view>(*ns) : std::nullopt);
  } else if (*type == "custom") {
    chosen = chat_tool_name_for_call(tools, name, std::nullopt);
  } else if (*type == "tool_search") {
    chosen = "tool_search";
  } else {
    return typed("auto");
  }
  return json::make_object({{"type", "tool"}, {"name", std::move(chosen)}}, 1);
}

std::string system_text(const json::Value& request) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) {
      out += "\n\n";
    }
    out += part;
  };
  if (const std::string* s = json::find_string(request, "instructions"); s && !is_blank(*s)) {
    add(core::trim_white_space(*s));
  }
  const json::Value* input = json::find_array(request, "input");
  if (input == nullptr || !input->is_array()) {
    return out;
  }
  for (const auto& item : *input) {
    const std::string* role = json::find_string(item, "role");
    if (role == nullptr || (*role != "developer" && *role != "system")) {
      continue;
    }
    const json::Value* content = json::find_member(item, "content");
    if (content == nullptr) {
      continue;
    }
    if (content->is_string()) {
      if (!is_blank(content->get_ref<const std::string&>())) {
        add(core::trim_white_space(content->get_ref<const std::string&>()));
      }
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        if (auto t = part_text(part)) {
          add(*t);
        }
      }
    }
  }
  return out;
}

void trim_final_assistant_text(json::Value& messages) {
  if (messages.empty() || !role_is(messages.back(), "assistant")) {
    return;
  }
  json::Value* content = json::find_member(messages.back(), "content");
  if (content == nullptr || !content->is_array() || content->empty()) {
    return;
  }
  json::Value& last = content->back();
  json::Value* text = type_is(last, "text") ? json::find_member(last, "text") : nullptr;
  if (text == nullptr || !text->is_string()) {
    return;
  }
  const auto& s = text->get_ref<const std::string&>();
  const std::string_view head = core::trim_white_space(s);
  // The text without its trailing white space: everything up to the end of the trimmed core.
  const std::size_t keep =
      head.empty() ? 0 : static_cast<std::size_t>(head.data() - s.data()) + head.size();
  if (keep == s.size()) {
    return;
  }
  if (keep == 0) {
    content->erase(content->size() - 1);
  } else {
    *text = s.substr(0, keep);
  }
}

}  // namespace

std::expected<json::Value, std::string> responses_items_to_anthropic_messages(
    json::Value items, const ToolContext& tools, DropTally& dropped) {
  ItemConverter conv{tools, dropped};
  if (items.is_array()) {
    for (auto& item : items) {
      if (auto error = conv.item(item)) {
        return std::unexpected(std::move(*error));
      }
    }
  }
  release_value(items);
  return std::move(conv.messages);
}

json::Value pair_tool_turns(json::Value messages) {
  json::Value out = json::Value::array();
  if (!messages.is_array()) {
    return out;
  }
  out.get_ref<json::Value::array_t&>().reserve(messages.size());
  auto keep_user_without_results = [&out](json::Value m) {
    strip_tool_result_blocks(m);
    if (!has_empty_content(m)) {
      out.push_back(std::move(m));
    }
  };
  const std::size_t n = messages.size();
  std::size_t i = 0;
  while (i < n) {
    json::Value& m = messages[i];
    if (role_is(m, "assistant") && has_block(m, "tool_use")) {
      json::Value* next =
          i + 1 < n && role_is(messages[i + 1], "user") ? &messages[i + 1] : nullptr;
      if (next != nullptr && answers_exactly(m, *next)) {
        out.push_back(std::move(m));
        out.push_back(std::move(*next));
        i += 2;
      } else if (next != nullptr) {
        keep_user_without_results(std::move(*next));
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    if (role_is(m, "user")) {
      keep_user_without_results(std::move(m));
    } else if (!has_empty_content(m)) {
      out.push_back(std::move(m));
    }
    ++i;
  }
  return out;
}

bool history_allows_thinking(const json::Value& messages) {
  if (!messages.is_array() || messages.empty() || !role_is(messages.back(), "user")) {
    return false;
  }
  const json::Value& last = messages.back();
  IdList ids;
  if (const json::Value* content = json::find_array(last, "content");
      content != nullptr && content->is_array()) {
    for (const auto& b : *content) {
      if (!type_is(b, "tool_result")) {
        continue;
      }
      const std::string* id = json::find_string(b, "tool_use_id");
      if (id == nullptr || id->empty()) {
        return false;
      }
      ids.push_back(*id);
    }
  }
  if (ids.empty()) {
    return true;
  }
  const json::Value& prev = messages.size() >= 2 ? messages[messages.size() - 2] : messages[0];
  const json::Value* content = json::find_array(prev, "content");
  if (!role_is(prev, "assistant") || content == nullptr || !content->is_array() ||
      content->empty()) {
    return false;
  }
  const bool thinking = std::ranges::any_of(*content, [](const json::Value& b) {
    return type_is(b, "thinking") || type_is(b, "redacted_thinking");
  });
  if (!thinking) {
    return false;
  }
  const auto uses = block_ids(prev, "tool_use", "id");
  return std::all_of(ids.begin(), ids.end(),
                     [&](std::string_view id) { return uses.contains(id); });
}

namespace {

std::expected<json::Value, std::string> convert_request(json::Value& request,
                                                        std::uint64_t default_max_tokens,
                                                        DropTally& dropped) {
  ToolContext tools = take_tool_context(request);
  const bool is_object = request.is_object();
  const std::string* model_ptr = is_object ? json::find_string(request, "model") : nullptr;
  const std::string model = model_ptr != nullptr ? *model_ptr : std::string();
  json::Value out = json::object_with_room(12);
  if (model_ptr != nullptr) {
    json::append_member(out, "model", model);
  }
  if (is_object) {
    if (std::string system = system_text(request); !system.empty()) {
      json::append_member(out, "system", std::move(system));
    }
  }

  json::Value messages = json::Value::array();
  if (json::Value* input = is_object ? json::find_member(request, "input") : nullptr) {
    if (input->is_string() && !is_blank(input->get_ref<const std::string&>())) {
      messages.push_back(new_message("user", codex_anthropic_request_text_block(input->get<std::string>())));
    } else if (input->is_array()) {
      // The items are taken out of the request: their texts move into the messages.
      auto converted = responses_items_to_anthropic_messages(std::move(*input), tools, dropped);
      if (!converted) {
        return std::unexpected(std::move(converted.error()));
      }
      messages = std::move(*converted);
    }
  }
  messages = pair_tool_turns(std::move(messages));
  remove_empty_messages(messages);
  if (messages.empty()) {
    return std::unexpected(std::string(kEmptyMessages));
  }
  if (!role_is(messages.front(), "user")) {
    messages.insert(messages.begin(),
                    new_message("user", codex_anthropic_request_text_block("(continuing the conversation)")));
  }
  trim_final_assistant_text(messages);
  remove_empty_messages(messages);
  if (messages.empty()) {
    return std::unexpected(std::string(kEmptyMessages));
  }

  std::uint64_t max_tokens = default_max_tokens;
  if (is_object) {
    if (auto m = json::find_unsigned(request, "max_output_tokens"); m && *m > 0) {
      max_tokens = *m;
    }
  }
  const json::Value* reasoning = is_object ? json::find_member(request, "reasoning") : nullptr;
  const json::Value* effort_value =
      reasoning != nullptr ? json::find_member(*reasoning, "effort") : nullptr;
  std::optional<std::string_view> effort;
  if (effort_value != nullptr && effort_value->is_string()) {
    effort = effort_value->get_ref<const std::string&>();
  }
  auto decision = decide_anthropic_thinking(model, effort, max_tokens,
                                            history_allows_thinking(messages));
  if (!decision) {
    return std::unexpected(std::move(decision.error()));
  }
  using Mode = ThinkingDecision::Mode;
  json::append_member(out, "messages", std::move(messages));
  if (decision->mode == Mode::Disabled) {
    json::append_member(out, "thinking", thinking_type("disabled"));
  } else if (decision->mode == Mode::Adaptive) {
    json::append_member(out, "thinking", thinking_type("adaptive"));
    if (decision->output_effort) {
      json::append_member(out, "output_config",
                          json::make_object({{"effort", *decision->output_effort}}));
    }
  }
  json::append_member(out, "max_tokens", max_tokens);
  if (decision->mode == Mode::Enabled) {
    json::append_member(
        out, "thinking",
        json::make_object({{"type", "enabled"}, {"budget_tokens", decision->budget}}));
  }
  auto copy_sampling = [&] {
    for (const char* key : {"temperature", "top_p"}) {
      if (const json::Value* v = json::find_member(request, key)) {
        out[key] = *v;
      }
    }
  };
  if (is_object && !decision->on()) {
    copy_sampling();
  }
  if (is_object) {
    if (const json::Value* s = json::find_member(request, "stream")) {
      json::append_member(out, "stream", *s);
    }
  }
  if (tools.has_compaction_trigger || !is_object) {
    return out;
  }
  json::Value anthropic_tools = json::Value::array();
  // The Chat definitions are not needed afterwards: their schemas move into the Anthropic tools.
  for (auto& t : tools.chat_tools) {
    if (auto converted = function_tool_to_anthropic_tool(std::move(t))) {
      anthropic_tools.push_back(std::move(*converted));
    }
  }
  if (anthropic_tools.empty()) {
    return out;
  }
  json::append_member(out, "tools", std::move(anthropic_tools));
  if (const json::Value* choice = json::find_member(request, "tool_choice")) {
    json::Value mapped = map_anthropic_tool_choice(*choice, tools);
    const std::string* t = type_of(mapped);
    const bool forces = t != nullptr && (*t == "tool" || *t == "any");
    if (forces && decision->on()) {
      if (requires_thinking(model)) {
        return std::unexpected(std::string(kForcedChoice));
      }
      out["thinking"] = thinking_type("disabled");
      json::remove_member(out, "output_config");
      copy_sampling();
    }
    out["tool_choice"] = std::move(mapped);
  }
  if (const json::Value* p = json::find_member(request, "parallel_tool_calls");
      p != nullptr && p->is_boolean() && !p->get<bool>()) {
    json::Value* choice = json::find_member(out, "tool_choice");
    if (choice == nullptr) {
      out["tool_choice"] = thinking_type("auto");
      choice = json::find_member(out, "tool_choice");
    }
    (*choice)["disable_parallel_tool_use"] = true;
  }
  return out;
}

}  // namespace

std::expected<json::Value, std::string> responses_to_anthropic_request(
    json::Value request, std::uint64_t default_max_tokens, DropTally& dropped) {
  auto out = convert_request(request, default_max_tokens, dropped);
  release_value(request);
  return out;
}

void drop_tool_result_items(json::Value& items) {
  if (!items.is_array() ||
      std::ranges::none_of(items, [](const json::Value& b) { return type_is(b, "tool_result"); })) {
    return;
  }
  json::Value kept = json::Value::array();
  for (auto& b : items) {
    if (!type_is(b, "tool_result")) {
      kept.push_back(std::move(b));
    }
  }
  items = std::move(kept);
}

void drop_empty_content_messages(json::Value& messages) {
  if (!messages.is_array()) {
    return;
  }
  std::erase_if(messages.get_ref<json::Value::array_t&>(),
                [](const json::Value& m) { return has_empty_content(m); });
}

}  // namespace tallowby::proxy::converters
