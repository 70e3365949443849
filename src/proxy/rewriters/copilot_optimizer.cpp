#include "proxy/rewriters/copilot_optimizer.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <algorithm>
#include <array>

#include "core/crypto.hpp"
#include "core/json_members.hpp"
#include "core/uuid.hpp"
#include "core/unicode.hpp"
#include "models/list_filters.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/rewriters/block_text.hpp"

namespace tallowby::proxy::rewriters {
namespace {

bool has_role(const json::Value& m, std::string_view role) {
  const std::string* r = m.is_object() ? json::find_string(m, "role") : nullptr;
  return r != nullptr && *r == role;
}

bool has_type(const json::Value& b, std::string_view type) {
  const std::string* t = b.is_object() ? json::find_string(b, "type") : nullptr;
  return t != nullptr && *t == type;
}

json::Value* content_array(json::Value& m) {
  json::Value* c = m.is_object() ? json::find_member(m, "content") : nullptr;
  return c != nullptr && c->is_array() ? c : nullptr;
}

json::Value* messages_of(json::Value& body) {
  json::Value* m = body.is_object() ? json::find_member(body, "messages") : nullptr;
  return m != nullptr && m->is_array() ? m : nullptr;
}

std::string tool_result_content_text(const json::Value& block) {
  const json::Value* content = json::find_member(block, "content");
  if (content == nullptr) {
    return {};
  }
  if (content->is_string()) {
    return content->get<std::string>();
  }
  std::string out;
  if (content->is_array()) {
    bool first = true;
    for (const json::Value& e : *content) {
      if (auto t = block_text(e)) {
        if (!first) {
          out += '\n';
        }
        out += *t;
        first = false;
      }
    }
  }
  return out;
}

// Phase 1 for one message: true when it changed.
bool fold_texts_into_tool_results(json::Value& message) {
  json::Value* content = content_array(message);
  if (!has_role(message, "user") || content == nullptr) {
    return false;
  }
  std::vector<std::size_t> texts;
  std::vector<std::size_t> results;
  for (std::size_t i = 0; i < content->size(); ++i) {
    const json::Value& b = (*content)[i];
    if (has_type(b, "text")) {
      texts.push_back(i);
    } else if (has_type(b, "tool_result")) {
      results.push_back(i);
    } else {
      return false;
    }
  }
  if (texts.empty() || results.empty()) {
    return false;
  }
  json::Value merged = json::Value::array();
  for (std::size_t k = 0; k < results.size(); ++k) {
    merged.push_back(std::move((*content)[results[k]]));
  }
  for (std::size_t k = 0; k < texts.size(); ++k) {
    json::Value& target = texts.size() == results.size() ? merged[k] : merged.back();
    append_text_to_tool_result(target, (*content)[texts[k]]);
  }
  *content = std::move(merged);
  return true;
}

}  // namespace

void append_text_to_tool_result(json::Value& tool_result, const json::Value& text_block) {
  const std::string_view text = block_text(text_block).value_or(std::string_view());
  if (core::trim_white_space(text).empty()) {
    return;
  }
  json::Value* content = json::find_member(tool_result, "content");
  if (content != nullptr && content->is_string()) {
    content->get_ref<std::string&>().append("\n").append(text);
  } else if (content != nullptr && content->is_array()) {
    content->push_back(json::make_object({{"type", "text"}, {"text", std::string(text)}}));
  } else {
    tool_result["content"] = std::string(text);
  }
}

bool is_tool_result_only_user_message(const json::Value& message) {
  if (!has_role(message, "user")) {
    return false;
  }
  const json::Value* content = json::find_member(message, "content");
  if (content == nullptr || !content->is_array() || content->empty()) {
    return false;
  }
  for (const json::Value& b : *content) {
    if (!has_type(b, "tool_result")) {
      return false;
    }
  }
  return true;
}

Rewritten convert_orphan_tool_results(json::Value body) {
  json::Value* messages = messages_of(body);
  if (messages == nullptr || messages->size() < 2) {
    return {std::move(body), false};
  }
  bool changed = false;
  for (std::size_t i = 1; i < messages->size(); ++i) {
    json::Value& message = (*messages)[i];
    json::Value* content = content_array(message);
    if (!has_role(message, "user") || content == nullptr) {
      continue;
    }
    std::unordered_set<std::string> ids;
    json::Value& previous = (*messages)[i - 1];
    if (json::Value* prev = content_array(previous);
        prev != nullptr && has_role(previous, "assistant")) {
      for (const json::Value& b : *prev) {
        if (has_type(b, "tool_use")) {
          if (const std::string* id = json::find_string(b, "id")) {
            ids.insert(*id);
          }
        }
      }
    }
    for (json::Value& block : *content) {
      if (!has_type(block, "tool_result")) {
        continue;
      }
      const std::string* id_member = json::find_string(block, "tool_use_id");
      const std::string id = id_member != nullptr ? *id_member : std::string();
      if (!id.empty() && ids.contains(id)) {
        continue;
      }
      std::string text = "[Tool result for " + id + "]: " + tool_result_content_text(block);
      block = json::make_object({{"type", "text"}, {"text", std::move(text)}});
      changed = true;
    }
  }
  return {std::move(body), changed};
}

Rewritten merge_tool_result_messages(json::Value body) {
  json::Value* messages = messages_of(body);
  if (messages == nullptr || messages->empty()) {
    return {std::move(body), false};
  }
  bool changed = false;
  for (json::Value& m : *messages) {
    changed = fold_texts_into_tool_results(m) || changed;
  }
  bool adjacent = false;
  for (std::size_t k = 0; k + 1 < messages->size() && !adjacent; ++k) {
    adjacent = is_tool_result_only_user_message((*messages)[k]) &&
               is_tool_result_only_user_message((*messages)[k + 1]);
  }
  if (!adjacent) {
    return {std::move(body), changed};
  }
  json::Value joined = json::Value::array();
  for (std::size_t k = 0; k < messages->size();) {
    json::Value& m = (*messages)[k];
    if (k + 1 < messages->size() && is_tool_result_only_user_message(m) &&
        is_tool_result_only_user_message((*messages)[k + 1])) {
      json::Value blocks = std::move(m["content"]);
      for (++k; k < messages->size() && is_tool_result_only_user_message((*messages)[k]); ++k) {
        for (json::Value& b : (*messages)[k]["content"]) {
          blocks.push_back(std::move(b));
        }
      }
      joined.push_back(json::make_object({{"role", "user"}, {"content", std::move(blocks)}}));
      continue;
    }
    joined.push_back(std::move(m));
    ++k;
  }
  *messages = std::move(joined);
  return {std::move(body), true};
}

}  // namespace tallowby::proxy::rewriters

namespace tallowby::proxy::rewriters {
namespace {

constexpr std::string_view kSubagentMarker = "__SUBAGENT_MARKER__";
constexpr std::string_view kSubagentUserIdFragment = "_agent_";
constexpr std::string_view kCompactSystemPrefix =
    "You are a helpful AI assistant tasked with summarizing conversations";
constexpr std::string_view kCompactInstruction =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.";

bool role_is(const json::Value& m, std::string_view role) {
  const std::string* r = m.is_object() ? json::find_string(m, "role") : nullptr;
  return r != nullptr && *r == role;
}

bool type_is(const json::Value& b, std::string_view type) {
  const std::string* t = b.is_object() ? json::find_string(b, "type") : nullptr;
  return t != nullptr && *t == type;
}

// A text gives itself; an array the texts of its "text" blocks joined with spaces.
std::string prompt_text(const json::Value* v) {
  if (v == nullptr) {
    return {};
  }
  if (v->is_string()) {
    return v->get<std::string>();
  }
  std::string out;
  if (v->is_array()) {
    bool first = true;
    for (const json::Value& e : *v) {
      if (auto t = text_block_text(e)) {
        if (!first) {
          out += ' ';
        }
        out += *t;
        first = false;
      }
    }
  }
  return out;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_member(v, key) : nullptr;
}

const json::Value* messages_array(const json::Value& body) {
  const json::Value* m = member(body, "messages");
  return m != nullptr && m->is_array() ? m : nullptr;
}

bool is_warmup_probe(const json::Value& body) {
  const json::Value* max_tokens = member(body, "max_tokens");
  if (max_tokens == nullptr || !max_tokens->is_number_integer() ||
      max_tokens->get<std::int64_t>() != 1) {
    return false;
  }
  const json::Value* tools = member(body, "tools");
  if (tools != nullptr && tools->is_array() && !tools->empty()) {
    return false;
  }
  const json::Value* messages = messages_array(body);
  if (messages == nullptr || messages->size() != 1) {
    return false;
  }
  const json::Value* content = member((*messages)[0], "content");
  if (content == nullptr) {
    return false;
  }
  if (content->is_string()) {
    return content->get_ref<const std::string&>() == ".";
  }
  if (!content->is_array() || content->size() != 1) {
    return false;
  }
  const json::Value& block = (*content)[0];
  const std::string* text = type_is(block, "text") ? json::find_string(block, "text") : nullptr;
  const json::Value* cache = member(block, "cache_control");
  return text != nullptr && *text == "Hi" && cache != nullptr && type_is(*cache, "ephemeral");
}

bool is_subagent_request(const json::Value& body) {
  if (prompt_text(member(body, "system")).find(kSubagentMarker) != std::string::npos) {
    return true;
  }
  if (const json::Value* messages = messages_array(body)) {
    for (const json::Value& m : *messages) {
      if (role_is(m, "user") &&
          prompt_text(member(m, "content")).find(kSubagentMarker) != std::string::npos) {
        return true;
      }
    }
  }
  const json::Value* metadata = member(body, "metadata");
  const std::string* user_id =
      metadata != nullptr && metadata->is_object() ? json::find_string(*metadata, "user_id")
                                                   : nullptr;
  return user_id != nullptr && user_id->find(kSubagentUserIdFragment) != std::string::npos;
}

// The first 16 digest bytes as a version-4-shaped UUID text.
std::string uuid_text(const core::crypto::Sha256Digest& digest) {
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// The newest user turn's fingerprint: its text, or its blocks without tool results and
// without cache_control, as compact JSON (written into `scratch`).
std::optional<std::string_view> user_turn_fingerprint(const json::Value& body,
                                                      std::string& scratch) {
  const json::Value* messages = messages_array(body);
  if (messages == nullptr) {
    return std::nullopt;
  }
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!role_is(*it, "user")) {
      continue;
    }
    const json::Value* content = member(*it, "content");
    if (content == nullptr) {
      continue;
    }
    if (content->is_string()) {
      return std::string_view(content->get_ref<const std::string&>());
    }
    const json::Value blocks = converters::content_blocks_without_cache_control(*content);
    if (!blocks.empty()) {
      scratch.clear();
      json::append_compact(scratch, blocks);
      return std::string_view(scratch);
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_compact_request(const json::Value& body) {
  if (prompt_text(member(body, "system")).starts_with(kCompactSystemPrefix)) {
    return true;
  }
  const json::Value* messages = messages_array(body);
  if (messages == nullptr || messages->empty() || !role_is(messages->back(), "user")) {
    return false;
  }
  const std::string text = prompt_text(member(messages->back(), "content"));
  return text.find(kCompactInstruction) != std::string::npos ||
         (text.find("Pending Tasks:") != std::string::npos &&
          text.find("Current Work:") != std::string::npos);
}

CopilotClassification classify_copilot_request(const json::Value& body, bool has_anthropic_beta,
                                               bool compact_detection, bool subagent_detection) {
  CopilotClassification c;
  c.is_compact = compact_detection && is_compact_request(body);
  c.is_subagent = subagent_detection && is_subagent_request(body);
  const json::Value* messages = messages_array(body);
  if (messages == nullptr || messages->empty()) {
    c.initiator = "user";
    c.is_compact = false;
    return c;
  }
  const json::Value& last = messages->back();
  if (!role_is(last, "user")) {
    c.initiator = c.is_subagent ? "agent" : "user";
    return c;
  }
  const json::Value* content = member(last, "content");
  bool agent = content == nullptr || (!content->is_array() && !content->is_string());
  if (!agent && content->is_array()) {
    agent = std::any_of(content->begin(), content->end(),
                        [](const json::Value& e) { return type_is(e, "tool_result"); });
  }
  if (agent || c.is_compact || c.is_subagent) {
    c.initiator = "agent";
    return c;
  }
  c.initiator = "user";
  c.is_warmup = has_anthropic_beta && is_warmup_probe(body);
  return c;
}

json::Value strip_assistant_thinking(json::Value body) {
  json::Value* messages = body.is_object() ? json::find_member(body, "messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) {
    return body;
  }
  for (json::Value& m : *messages) {
    if (!role_is(m, "assistant")) {
      continue;
    }
    json::Value* content = json::find_member(m, "content");
    if (content == nullptr || !content->is_array()) {
      continue;
    }
    models::drop_thinking_blocks(content->get_ref<json::Value::array_t&>());
  }
  return body;
}

std::string copilot_request_id(const json::Value& body, std::string_view session_key) {
  std::string scratch;
  const std::optional<std::string_view> fingerprint = user_turn_fingerprint(body, scratch);
  if (!fingerprint) {
    return core::random_uuid_v4();
  }
  return uuid_text(core::crypto::sha256({session_key, *fingerprint}));
}

std::optional<std::string> copilot_interaction_id(std::string_view session_id) {
  if (session_id.empty()) {
    return std::nullopt;
  }
  return uuid_text(core::crypto::sha256({std::string_view("interaction:"), session_id}));
}

}  // namespace tallowby::proxy::rewriters
