#pragma once
// An Anthropic Messages request as a Gemini generateContent body: system prompt, conversation,
// sampling and thinking settings, tools and tool choice. Earlier assistant turns are replayed
// from the shadow store with Gemini's own content and thought signatures where it still has
// them. Called by the Claude transform once per upstream attempt.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/gemini/gemini_shadow.hpp"

namespace tallowby::proxy::converters::gemini {

inline constexpr std::string_view kSkipSignaturePlaceholder = "skip_thought_signature_validator";

// The generateContent body, or the message of the first thing that cannot be mapped.
std::expected<json::Value, std::string> anthropic_to_gemini_request(
    json::Value body, GeminiShadowStore* store, std::string_view provider_id,
    const std::optional<std::string>& session_id);

// "thinkingConfig" for the model and the request's thinking and effort members; none when the
// model takes none or the members ask for nothing it can express.
std::optional<json::Value> gemini_thinking_config(const json::Value& body);
// The members it reads, however the request is held.
struct GeminiThinkingAsk {
  std::optional<std::string_view> model;          // "model", a string
  std::optional<std::string_view> thinking_type;  // "thinking"."type", a string
  std::optional<std::uint64_t> budget;            // "thinking"."budget_tokens", an integer >= 0
  std::optional<std::string_view> effort;         // "output_config"."effort", a string
};
std::optional<json::Value> gemini_thinking_config(const GeminiThinkingAsk& ask);

using NameMap = std::unordered_map<std::string, std::string>;

struct GeminiContents {
  std::vector<json::Value> contents;
  std::size_t current_turn_start = 0;  // first content after the last plain user turn
};
// The messages are consumed: their texts and values move into the contents.
std::expected<GeminiContents, std::string> anthropic_messages_to_gemini_contents(
    json::Value& messages, const std::vector<SharedTurn>& stored, SignatureMap signatures,
    bool media_flag);

// Consumes `content` (the message's, owned by the conversion).
std::expected<std::vector<json::Value>, std::string> anthropic_content_to_gemini_parts(
    json::Value* content, std::string_view role, NameMap& names, const SignatureMap& signatures,
    bool media_flag);

// Appends the non-empty texts of a system prompt or system message content.
std::expected<void, std::string> collect_system_texts(const json::Value& value,
                                                      std::vector<std::string>& texts);
bool is_system_message(const json::Value& message);
// {"content": …} of a tool result's content: texts joined with "\n", else the value itself.
json::Value tool_result_response_value(std::optional<json::Value> content);
// {"inlineData": …} of a normalised media part holding a base64 data URL.
std::optional<json::Value> data_url_to_inline_data(const json::Value& part);

}  // namespace tallowby::proxy::converters::gemini
