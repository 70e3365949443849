#include "proxy/forwarder/opaque_state.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/list_filters.hpp"
#include "proxy/forwarder/turn_state.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kUndecryptableOutput =
    "Encrypted function output content could not be decrypted or decoded.";
constexpr std::string_view kOmittedText = "[encrypted content omitted]";
constexpr std::string_view kReasoningSignaturePrefix = "tallowby-openai-reasoning-v1:";

std::string_view type_of(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

bool has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool is_encrypted_content_part(const json::Value& part) {
  const std::string* c = json::find_string(part, "encrypted_content");
  return type_of(part) == "encrypted_content" && c != nullptr && !c->empty();
}

bool array_has_encrypted_part(const json::Value* v) {
  if (v == nullptr || !v->is_array()) {
    return false;
  }
  for (const auto& p : *v) {
    if (is_encrypted_content_part(p)) {
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> last_real_input_index(const json::Value& input) {
  for (std::size_t i = input.size(); i > 0; --i) {
    const json::Value& item = input[i - 1];
    const std::string_view t = item.is_object() ? type_of(item) : std::string_view();
    if (t != "additional_tools" && t != "compaction_trigger") {
      return i - 1;
    }
  }
  return std::nullopt;
}

bool remove_id(json::Value& item, OpaqueRepairReport& r) {
  if (item.is_object() && json::remove_member(item, "id")) {
    ++r.item_ids_removed;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> error_message_candidates(const json::Value* parsed) {
  std::vector<std::string> out;
  if (parsed == nullptr || !parsed->is_object()) {
    return out;
  }
  if (const json::Value* e = json::find_member(*parsed, "error")) {
    if (const std::string* m = json::find_string(*e, "message")) {
      out.push_back(*m);
    }
  }
  for (std::string_view key : {"message", "error", "detail"}) {
    if (const std::string* s = json::find_string(*parsed, key)) {
      out.push_back(*s);
    }
  }
  return out;
}

bool mentions_foreign_resource(std::string_view candidate) {
  return has(candidate, "created under a different") && has(candidate, "resource");
}

bool mentions_undecryptable_function_output(std::string_view body,
                                            const std::vector<std::string>& candidates) {
  if (core::trim_white_space(body) == kUndecryptableOutput) {
    return true;
  }
  for (const auto& c : candidates) {
    if (has(c, kUndecryptableOutput)) {
      return true;
    }
  }
  return false;
}

bool is_opaque_state_rejection(std::string_view body, const json::Value* parsed,
                               const std::vector<std::string>& candidates,
                               const json::Value* request) {
  if (mentions_undecryptable_function_output(body, candidates)) {
    return true;
  }
  if (parsed != nullptr) {
    if (const json::Value* code = json::find_pointer(*parsed, "/error/code");
        code != nullptr && code->is_string() &&
        code->get_ref<const std::string&>() == "invalid_encrypted_content") {
      return true;
    }
    const std::string* code = json::find_string(*parsed, "code");
    const std::string* error = json::find_string(*parsed, "error");
    if (code != nullptr && *code == "invalid-argument" && error != nullptr &&
        (error->starts_with("Could not decode the compaction blob") ||
         error->starts_with("Could not decrypt the provided encrypted_content"))) {
      return true;
    }
  }
  for (const auto& c : candidates) {
    if ((c.starts_with("The encrypted content") && has(c, "could not be verified")) ||
        (has(c, "was not issued to this caller") &&
         (has(c, "encrypted_content") || has(c, "reasoning"))) ||
        (has(c, "Invalid 'input[") && has(c, "Expected an ID that begins with")) ||
        (has(c, "not found") && has(c, "Items are not persisted when")) ||
        mentions_foreign_resource(c)) {
      return true;
    }
  }
  for (const auto& c : candidates) {
    if (has(c, "Invalid 'input[") && has(c, ".content': array too long") &&
        has(c, "maximum length 0")) {
      if (request == nullptr) {
        return true;
      }
      const json::Value* input = json::find_member(*request, "input");
      if (!request->is_object() || input == nullptr || !input->is_array()) {
        return false;
      }
      for (const auto& item : *input) {
        const json::Value* content = json::find_member(item, "content");
        if (type_of(item) == "reasoning" && content != nullptr && content->is_array() &&
            !content->empty()) {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

OpaqueStateClass classify_opaque_state_error(bool enabled, const ProxyError& error,
                                             const json::Value* request, bool foreign) {
  OpaqueStateClass cls;
  if (!enabled || error.kind != ProxyErrorKind::UpstreamError) {
    return cls;
  }
  std::optional<json::Value> parsed;
  std::vector<std::string> candidates;
  if (error.body) {
    if (auto p = json::parse(*error.body)) {
      parsed = std::move(*p);
    }
    candidates = error_message_candidates(parsed ? &*parsed : nullptr);
  }
  bool rejected = false;
  if (error.body) {
    if (error.status >= 400 && error.status <= 499) {
      rejected =
          is_opaque_state_rejection(*error.body, parsed ? &*parsed : nullptr, candidates, request);
    } else if (error.status == 502) {
      rejected = mentions_undecryptable_function_output(*error.body, candidates);
    }
  }
  if (rejected) {
    cls.kind = OpaqueStateKind::Rejected;
    cls.strip_encrypted_state = true;
    cls.replace_compaction = foreign;
    for (const auto& c : candidates) {
      cls.replace_compaction = cls.replace_compaction || has(c, "compaction");
      cls.strip_item_ids = cls.strip_item_ids || mentions_foreign_resource(c);
    }
    return cls;
  }
  if (foreign && (error.status == 400 || error.status == 422)) {
    bool unreadable_compaction = request == nullptr;
    if (const json::Value* input = request != nullptr && request->is_object()
                                       ? json::find_member(*request, "input")
                                       : nullptr;
        input != nullptr && input->is_array()) {
      for (const auto& item : *input) {
        if (rewriters::is_compaction_item(item) && !rewriters::own_compaction_summary(item)) {
          unreadable_compaction = true;
          break;
        }
      }
    }
    if (unreadable_compaction) {
      cls.kind = OpaqueStateKind::ForeignCompaction;
      cls.replace_compaction = true;
    }
  }
  return cls;
}

std::uint64_t omit_encrypted_parts(json::Value& value) {
  std::uint64_t n = 0;
  if (!value.is_array()) {
    return 0;
  }
  for (auto& part : value) {
    if (is_encrypted_content_part(part)) {
      part = json::make_object({{"type", "input_text"}, {"text", kOmittedText}});
      ++n;
    }
  }
  return n;
}

OpaqueRepairReport rectify_opaque_state_input(json::Value& body, const OpaqueStateClass& cls) {
  OpaqueRepairReport r;
  json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input == nullptr || !input->is_array()) {
    return r;
  }
  const std::optional<std::size_t> last_real = last_real_input_index(*input);
  json::Value kept = json::Value::array();
  for (std::size_t i = 0; i < input->size(); ++i) {
    json::Value& item = (*input)[i];
    const std::string type(type_of(item));
    // Steps: 0 = keep as the branch left it, 1 = id removal, 2 = foreign-id removal.
    enum class Next { Compaction, Ids, ForeignId };
    Next next = Next::Compaction;
    if (type == "reasoning" && cls.strip_encrypted_state) {
      ++r.reasoning_items_removed;
      continue;
    }
    if ((type == "function_call_output" || type == "custom_tool_call_output") &&
        cls.strip_encrypted_state) {
      if (json::Value* output = json::find_member(item, "output")) {
        r.encrypted_parts_replaced += omit_encrypted_parts(*output);
      }
      next = Next::Ids;
    } else if (type == "agent_message") {
      if (last_real && *last_real == i) {
        // The task of the current turn: its content stays as it is.
        if (cls.strip_item_ids) {
          remove_id(item, r);
          kept.push_back(std::move(item));
          continue;
        }
        next = Next::ForeignId;
      } else if (cls.strip_encrypted_state) {
        if (json::Value* content = json::find_member(item, "content")) {
          r.encrypted_parts_replaced += omit_encrypted_parts(*content);
        }
        next = Next::Ids;
      }
    }
    if (next == Next::Compaction) {
      if (cls.replace_compaction && rewriters::is_compaction_item(item)) {
        ++r.compaction_items_replaced;
        if (auto text = rewriters::compacted_history_placeholder(item)) {
          kept.push_back(rewriters::compaction_input_item(*text));
        }
        continue;
      }
      next = Next::Ids;
    }
    if (next == Next::Ids) {
      if (cls.strip_item_ids && type != "item_reference") {
        remove_id(item, r);
        kept.push_back(std::move(item));
        continue;
      }
      next = Next::ForeignId;
    }
    if (cls.strip_encrypted_state && drop_mismatched_item_id(item, type)) {
      ++r.item_ids_removed;
    }
    kept.push_back(std::move(item));
  }
  *input = std::move(kept);
  r.changed = r.reasoning_items_removed + r.compaction_items_replaced + r.encrypted_parts_replaced +
                  r.item_ids_removed !=
              0;
  return r;
}

bool is_bridged_reasoning_block(const json::Value& block) {
  const std::string_view type = type_of(block);
  const std::string* text = type == "thinking"            ? json::find_string(block, "signature")
                            : type == "redacted_thinking" ? json::find_string(block, "data")
                                                          : nullptr;
  if (text == nullptr || !text->starts_with(kReasoningSignaturePrefix)) {
    return false;
  }
  const std::string_view rest = std::string_view(*text).substr(kReasoningSignaturePrefix.size());
  if (rest.find('=') != std::string_view::npos) {
    return false;
  }
  auto decoded = models::base64url_decode(rest);
  if (!decoded) {
    return false;
  }
  auto item = json::parse(*decoded);
  return item && type_of(*item) == "reasoning";
}

void strip_foreign_state_from_messages(json::Value& messages, bool strip_reasoning,
                                       bool strip_server_tools, std::uint64_t& reasoning_removed,
                                       std::uint64_t& foreign_ids_removed) {
  if (!messages.is_array()) {
    return;
  }
  json::Value kept_messages = json::Value::array();
  for (auto& message : messages) {
    json::Value* content = message.is_object() ? json::find_member(message, "content") : nullptr;
    if (content == nullptr || !content->is_array()) {
      kept_messages.push_back(std::move(message));
      continue;
    }
    const bool was_empty = content->empty();
    models::drop_opaque_and_server_tool_blocks(content->get_ref<json::Value::array_t&>(),
                                               strip_reasoning, strip_server_tools,
                                               is_bridged_reasoning_block, reasoning_removed,
                                               foreign_ids_removed);
    if (!was_empty && content->empty()) {
      continue;
    }
    kept_messages.push_back(std::move(message));
  }
  messages = std::move(kept_messages);
}

OpaqueRepairReport rectify_opaque_state_messages(json::Value& body, const OpaqueStateClass& cls) {
  OpaqueRepairReport r;
  json::Value* messages = body.is_object() ? json::find_member(body, "messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) {
    return r;
  }
  strip_foreign_state_from_messages(*messages, cls.strip_encrypted_state, cls.strip_item_ids,
                                    r.reasoning_items_removed, r.item_ids_removed);
  r.changed = r.reasoning_items_removed + r.item_ids_removed != 0;
  return r;
}

bool last_item_is_encrypted_agent_message(const json::Value& body) {
  const json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input == nullptr || !input->is_array()) {
    return false;
  }
  auto last = last_real_input_index(*input);
  if (!last) {
    return false;
  }
  const json::Value& item = (*input)[*last];
  return item.is_object() && type_of(item) == "agent_message" &&
         array_has_encrypted_part(json::find_member(item, "content"));
}

bool input_has_opaque_state(const json::Value& body) {
  const json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input == nullptr || !input->is_array()) {
    return false;
  }
  for (const auto& item : *input) {
    const std::string_view t = type_of(item);
    if (t == "reasoning" || rewriters::is_compaction_item(item) ||
        (t == "agent_message" && array_has_encrypted_part(json::find_member(item, "content"))) ||
        ((t == "function_call_output" || t == "custom_tool_call_output") &&
         array_has_encrypted_part(json::find_member(item, "output")))) {
      return true;
    }
  }
  return false;
}

std::string unreadable_agent_task_body() {
  const std::string message = fmt::format(
      "{} {}",
      "子 agent 的任务由主 agent 那家供应商加密，当前供应商解不开（主、子 agent "
      "不在同一家）。可以在 "
      "Tallowby 设置 → 应用配置 → Codex 里打开「聚合模式下子 agent 用经典工具」后重启 "
      "Codex，或让子 agent 用和主 agent 同一家的模型。",
      "(The sub-agent task was encrypted by the main agent's provider and this provider cannot "
      "read it. Turn on \"Classic sub-agent tools in aggregation\" under Tallowby Settings > App "
      "config > Codex and restart Codex, or give the sub-agent a model from the main agent's "
      "provider.)");
  json::Value error = json::make_object({{"type", "invalid_request_error"},
                                         {"code", "unreadable_encrypted_agent_task"},
                                         {"message", message}});
  return json::dump_compact(json::make_object({{"error", std::move(error)}}));
}

ProxyError unreadable_agent_task_error() {
  return ProxyError::upstream(400, unreadable_agent_task_body());
}

}  // namespace tallowby::proxy::forwarder
