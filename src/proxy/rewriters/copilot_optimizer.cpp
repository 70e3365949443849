#include "proxy/rewriters/copilot_optimizer.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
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
