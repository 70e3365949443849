#pragma once
// Token usage of one upstream answer, read from the four wire formats (whole bodies and the
// events a stream left). Pure functions; malformed input gives none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::usage {

struct TokenUsage {
  std::optional<std::string> model;
  std::optional<std::string> message_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t cache_creation_1h_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

using Events = std::vector<json::Value>;

// True when any of the four token counts is not 0.
bool has_token_counts(const TokenUsage& usage);

std::uint32_t cache_read_tokens_of(const json::Value& usage);
std::uint32_t cache_creation_tokens_of(const json::Value& usage);
std::uint32_t cache_creation_1h_tokens_of(const json::Value& usage);
std::optional<std::string> json_nonempty_string(const json::Value& obj, std::string_view key);
std::optional<std::pair<std::string, std::string>> unless_claude_app(std::string_view app_id,
                                                                     std::string_view provider_id);

std::optional<TokenUsage> parse_codex_usage(const json::Value& body);
std::optional<TokenUsage> parse_anthropic_response_usage(const json::Value& body);
std::optional<TokenUsage> parse_gemini_response_usage(const json::Value& body);
std::optional<TokenUsage> parse_openai_chat_usage(const json::Value& body);
std::optional<TokenUsage> parse_response_usage_auto(const json::Value& body);
std::optional<TokenUsage> parse_anthropic_usage(const Events& events);
std::optional<TokenUsage> parse_anthropic_usage_final_delta(const Events& events);
std::optional<TokenUsage> parse_gemini_stream_usage(const Events& events);
std::optional<TokenUsage> parse_openai_stream_usage(const Events& events);
std::optional<TokenUsage> parse_codex_stream_usage(const Events& events);
// Steps of the stream parsers that other readers share: the `usage` object of the last
// "message_delta" whose `input_tokens` is a non-negative integer, and the usage of the last
// event with `usage.input_tokens` that `parse_codex_usage` accepts.
const json::Value* find_anthropic_stream_usage(const Events& events);
std::optional<TokenUsage> find_codex_stream_usage(const Events& events);

// One streamed event's data as the stream readers above read it: the parsed value, except that
// the arrays and objects they never look into (an answer's output, content, choices, deltas)
// are read past and left empty, in their place. The members kept: "usage" and "usageMetadata"
// whole, "message", "response" and "data" by the same rule, every scalar. None when the data is
// not one JSON value (exactly when json::parse fails).
std::optional<json::Value> read_stream_event(std::string_view data);

// The byte spans [begin, end) of the string "model" members whose text is not `name`: the
// value's own and those of its "message" object, as a reader that rewrites them needs them.
struct ModelSpans {
  std::string_view name;
  std::vector<std::pair<std::size_t, std::size_t>> spans{};
};
// The same read, also collecting `model_spans` in the same pass over the text.
std::optional<json::Value> read_stream_event(std::string_view data, ModelSpans& model_spans);

// What parse_anthropic_usage reads of one event, kept in place of the event: its kind, and for a
// message_start the message's model, non-empty id and usage counts, for a message_delta its
// usage counts. A count is set when it is a non-negative integer.
struct AnthropicUsageEvent {
  enum class Kind : std::uint8_t { Other, Start, Delta };
  Kind kind = Kind::Other;
  bool has_usage = false;  // the usage member is there (of any type)
  std::optional<std::string> model;
  std::optional<std::string> id;
  std::optional<std::uint32_t> input, output, cache_read, cache_creation;
  std::uint32_t cache_creation_1h = 0;
  bool operator==(const AnthropicUsageEvent&) const = default;
};
// The same of an event read by read_stream_event.
AnthropicUsageEvent anthropic_usage_event_of(const json::Value& event);
// The usage of the events these were taken from (parse_anthropic_usage is this over
// anthropic_usage_event_of of each event).
std::optional<TokenUsage> anthropic_stream_usage(const std::vector<AnthropicUsageEvent>& events);

// One event's data read as anthropic_usage_event_of(read_stream_event(data)) reads it, without
// the value where the data has the writers' plain shape; `type`: the data's "type" string (into
// the data or into `room`), as the value has it. False exactly where read_stream_event gives
// none. With `spans`, the model spans are those read_stream_event(data, *spans) collects.
struct AnthropicEventRead {
  AnthropicUsageEvent event;
  std::optional<std::string_view> type;
  std::string room;
};
bool read_anthropic_usage_event(std::string_view data, AnthropicEventRead& out,
                                ModelSpans* spans = nullptr);

// A wire format's usage readers, chosen by the request handler.
struct UsageParserTable {
  std::optional<TokenUsage> (*parse_stream_usage)(const Events&);
  std::optional<TokenUsage> (*parse_body_usage)(const json::Value&);
  std::string (*resolve_stream_model)(const Events&, std::string_view fallback);
  std::string_view app_name;
  // Whether an event's data may carry usage (it names one of the format's usage words in
  // quotes); only those events are read, with read_stream_event. A word test: false for an
  // event's whole text means false for its data, which the monitor relies on.
  bool (*is_usage_event)(std::string_view data);
  // The same test over a run of events: where the next usage word at or after `from` starts,
  // npos when there is none; is_usage_event(d) is find_usage_word(d, 0) != npos.
  std::size_t (*find_usage_word)(std::string_view text, std::size_t from);
};

extern const UsageParserTable kAnthropicUsage;
extern const UsageParserTable kGeminiUsage;
extern const UsageParserTable kChatCompletionsUsage;
extern const UsageParserTable kResponsesUsage;

}  // namespace tallowby::proxy::usage
