#include "proxy/converters/claude_transform.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/gemini/gemini_request.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kClaudeTarget = "tallowby_lib::proxy::providers::claude";

void append_u64_be(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
}

void append_sized(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.append(8, '\0');
    return;
  }
  append_u64_be(out, text->size());
  out += *text;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::optional<std::string> developer_text(const json::Value& request) {
  const json::Value* input = json::find_array(request, "input");
  if (input == nullptr || input->empty()) {
    return std::nullopt;
  }
  const json::Value& first = (*input)[0];
  const std::string* role = json::find_string(first, "role");
  if (role == nullptr || *role != "developer") {
    return std::nullopt;
  }
  const json::Value* content = json::find_member(first, "content");
  if (content == nullptr) {
    return std::nullopt;
  }
  if (content->is_string()) {
    const auto& s = content->get_ref<const std::string&>();
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  }
  if (!content->is_array()) {
    return std::nullopt;
  }
  std::string joined;
  bool any = false;
  for (const auto& part : *content) {
    const std::string* text = json::find_string(part, "text");
    if (text == nullptr || text->empty()) {
      continue;
    }
    if (any) {
      joined += '\n';
    }
    joined += *text;
    any = true;
  }
  return any ? std::optional<std::string>(std::move(joined)) : std::nullopt;
}

bool any_mentions_vendor(const json::Value& request, const std::vector<std::string>& urls) {
  const std::string* model = json::find_string(request, "model");
  if (model != nullptr && mentions_reasoning_content_vendor(*model)) {
    return true;
  }
  for (const auto& u : urls) {
    if (mentions_reasoning_content_vendor(u)) {
      return true;
    }
  }
  return false;
}

json::Value thinking_placeholder(std::string_view text) {
  json::Value b{{"type", "thinking"}};
  b["thinking"] = std::string(text);
  return b;
}

bool repair_assistant_thinking(json::Value& message) {
  json::Value* content = nullptr;
  if (auto it = message.find("content"); it != message.end() && it->is_array()) {
    content = &*it;
  }
  const std::string* role = json::find_string(message, "role");
  if (content == nullptr || role == nullptr || *role != "assistant") {
    return false;
  }
  bool has_tool_use = false;
  for (const auto& b : *content) {
    const std::string* t = json::find_string(b, "type");
    has_tool_use = has_tool_use || (t != nullptr && *t == "tool_use");
  }
  if (!has_tool_use) {
    return false;
  }
  bool changed = false;
  bool has_thinking = false;
  for (auto& b : *content) {
    const std::string* t = json::find_string(b, "type");
    if (t == nullptr) {
      continue;
    }
    if (*t == "redacted_thinking") {
      b = thinking_placeholder("[redacted thinking]");
      has_thinking = changed = true;
    } else if (*t == "thinking") {
      has_thinking = true;
      const std::string* text = json::find_string(b, "thinking");
      const bool has_text = text != nullptr && !text->empty();
      if (json::remove_member(b, "signature") && has_text) {
        changed = true;
      }
      if (!has_text) {
        b["thinking"] = "tool call";
        changed = true;
      }
    }
  }
  if (!has_thinking) {
    content->insert(content->begin(), thinking_placeholder("tool call"));
    changed = true;
  }
  return changed;
}

bool has_previous_response_id(const json::Value& request) {
  const std::string* prev = json::find_string(request, "previous_response_id");
  return prev != nullptr && !prev->empty();
}

std::expected<json::Value, ClaudeTransformError> claude_request_to_responses(
    json::Value request, const ClaudeTransformTarget& target, DropTally& dropped) {
  const EffortPlan plan = decide_effort_plan(request, target.chat.policy);
  CacheKeyChoice cache = choose_cache_key(target.chat.explicit_cache_key, target.session_key);
  const bool previous = has_previous_response_id(request);
  auto converted = anthropic_to_responses(
      std::move(request), {cache.key, target.codex_oauth, target.codex_fast_mode}, dropped);
  if (!converted) {
    return std::unexpected(ClaudeTransformError(std::move(converted.error()), true));
  }
  json::Value out = std::move(*converted);
  // Models whose caches key on the prompt prefix get a key computed from it, unless the
  // provider pins one, routes by its own session or chains responses.
  if (!target.codex_oauth && cache.source != CacheKeySource::Explicit && !target.chat.copilot &&
      !target.xai_upstream && !previous) {
    if (auto key = responses_prefix_cache_key(out)) {
      out["prompt_cache_key"] = std::move(*key);
      cache.source = CacheKeySource::PrefixHash;
    }
  }
  TLOG_DEBUG(kClaudeTarget,
             "[Cache] OpenAI Responses prompt_cache_key source={}, provider={}, codex_oauth={}, "
             "has_key={}",
             cache_key_source_label(cache.source), target.chat.policy.provider_id,
             target.codex_oauth, out.contains("prompt_cache_key"));
  if (target.xai_upstream) {
    force_xai_web_search_choice(out);
  }
  if (target.xai_oauth) {
    json::Value* include = json::find_member(out, "include");
    if (include == nullptr || !include->is_array()) {
      out["include"] = json::Value::array();
      include = json::find_member(out, "include");
    }
    if (std::ranges::none_of(*include, [](const json::Value& v) {
          return v.is_string() && v == "reasoning.encrypted_content";
        })) {
      include->push_back("reasoning.encrypted_content");
    }
  }
  if (requests_gemini_model(out)) {
    gemini_system_items_to_user(out);
  }
  apply_effort_plan(out, "openai_responses", plan);
  return out;
}

}  // namespace

std::string_view cache_key_source_label(CacheKeySource source) {
  switch (source) {
    case CacheKeySource::Explicit:
      return "explicit";
    case CacheKeySource::Session:
      return "session";
    case CacheKeySource::PrefixHash:
      return "prefix_hash";
    default:
      return "none";
  }
}

CacheKeyChoice choose_cache_key(const std::optional<std::string>& explicit_key,
                                const std::optional<std::string>& session_key) {
  if (explicit_key) {
    return {explicit_key, CacheKeySource::Explicit};
  }
  if (session_key) {
    return {session_key, CacheKeySource::Session};
  }
  return {};
}

std::optional<std::string> caller_session_key(const std::optional<std::string>& session_id) {
  if (!session_id) {
    return std::nullopt;
  }
  const std::string_view t = core::trim_white_space(*session_id);
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

std::expected<json::Value, ClaudeTransformError> transform_claude_request(
    json::Value request, const ClaudeTransformTarget& target, std::string_view format,
    DropTally& dropped) {
  if (format == "openai_chat") {
    return claude_request_to_chat(std::move(request), target.chat, dropped);
  }
  if (format == "openai_responses") {
    return claude_request_to_responses(std::move(request), target, dropped);
  }
  if (format == "gemini_native") {
    return gemini::anthropic_to_gemini_request(std::move(request), target.gemini_shadow,
                                               target.provider_id, target.session_id);
  }
  return request;
}

bool repair_vendor_thinking_replay(json::Value& request,
                                   const std::vector<std::string>& base_url_texts,
                                   std::string_view format) {
  if (core::trim_white_space(format) != "anthropic" || !request.is_object()) {
    return false;
  }
  bool changed = false;
  if (any_mentions_vendor(request, base_url_texts)) {
    if (auto it = request.find("messages"); it != request.end() && it->is_array()) {
      for (auto& m : *it) {
        if (m.is_object()) {
          changed = repair_assistant_thinking(m) || changed;
        }
      }
    }
  }
  if (!base_url_texts.empty()) {
    std::string_view base = base_url_texts.front();
    while (base.ends_with('/')) {
      base.remove_suffix(1);
    }
    const json::Value* type = json::find_pointer(request, "/thinking/type");
    if (base == kDeepSeekAnthropicBase && type != nullptr && type->is_string() &&
        type->get_ref<const std::string&>() == "disabled") {
      if (auto oc = request.find("output_config"); oc != request.end() && oc->is_object()) {
        if (json::remove_member(*oc, "effort")) {
          changed = true;
          if (oc->empty()) {
            json::remove_member(request, "output_config");
          }
        }
      }
      changed = json::remove_member(request, "reasoning_effort") || changed;
    }
  }
  return changed;
}

bool requests_gemini_model(const json::Value& request) {
  const std::string* model = json::find_string(request, "model");
  return model != nullptr && core::ascii_lower(*model).find("gemini") != std::string::npos;
}

std::optional<std::string> responses_prefix_cache_key(const json::Value& request) {
  const std::string* model = json::find_string(request, "model");
  if (model == nullptr || (*model != "gpt-6.2-astra" && *model != "gpt-6.2-sol")) {
    return std::nullopt;
  }
  if (const std::string* prev = json::find_string(request, "previous_response_id");
      prev != nullptr && !prev->empty()) {
    return std::nullopt;
  }
  const json::Value* tools = json::find_array(request, "tools");
  const bool has_tools = tools != nullptr && !tools->empty();
  std::optional<std::string> developer = developer_text(request);
  if (!has_tools && !developer) {
    return std::nullopt;
  }
  std::string bytes = "tallowby:responses-pck:v1";
  bytes += '\0';
  bytes += "model:";
  append_sized(bytes, *model);
  bytes += '\0';
  bytes += "tools:";
  append_sized(bytes, has_tools ? std::optional(canonical_json(*tools)) : std::nullopt);
  bytes += '\0';
  bytes += "developer:";
  if (developer) {
    developer = std::string(cut_at_boundary(*developer, 4096));
  }
  append_sized(bytes, developer);
  return "tallowby-pck-" + core::fs::sha256_hex(bytes).substr(0, 32);
}

}  // namespace tallowby::proxy::converters
