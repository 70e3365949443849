#pragma once
// The typed records of Codex's rollout lines and of its `session_index.jsonl`, read strictly:
// every record is one table of fields (a listed key given twice or with another JSON type loses
// the line, `null` is absent, the positional array form is accepted, unlisted keys are skipped
// without being built). Strings are views into the line unless the JSON string holds an escape,
// then they live in the line's `LineArena`; a record never outlives its line and arena.
// Called by the Codex loader and listing.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::session_manager::providers::codex {

using Text = std::optional<std::string_view>;

// Holds the unescaped copies of the strings of one line.
struct LineArena {
  std::deque<std::string> strings;
};

struct ContentItem {
  Text type;
  Text text;
  Text image_url;
  Text data;
  Text mime_type;
};
// "a string or an array of content items"; an object reads as an empty item list.
struct ContentValue {
  enum class Form : std::uint8_t { Text, Items };
  Form form = Form::Text;
  std::string_view text;
  std::vector<ContentItem> items;
};
using OptContent = std::optional<ContentValue>;

struct MessagePayload {
  Text id;
  Text role;
  OptContent content;
  Text phase;
};
struct ReasoningPayload {
  Text id;
  OptContent summary;
  OptContent content;
};
struct ItemDuration {
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
};
struct ParsedCmd {
  Text type;
};
struct McpResult {
  OptContent content;
  std::optional<bool> is_error;
};
struct RawItem {
  std::string_view type;
  Text id;
  std::optional<json::Value> command;
  Text cwd;
  std::optional<std::vector<ParsedCmd>> parsed_cmd;
  Text status;
  std::optional<std::int64_t> exit_code;
  std::optional<ItemDuration> duration;
  Text aggregated_output;
  Text source;
  std::optional<json::Value> changes;  // an object, keys in file order
  Text server;
  Text tool;
  std::optional<json::Value> arguments;
  std::optional<McpResult> result;
  Text path;
  Text kind;
  Text query;
  std::optional<json::Value> action;
  Text phase;
};
struct ItemCompletedPayload {
  RawItem item;
};

struct FunctionCallPayload {
  Text id;
  Text name;
  Text ns;  // "namespace"
  Text arguments;
  Text call_id;
};
struct CustomCallPayload {
  Text id;
  Text name;
  Text input;
  Text call_id;
};
struct ActionPayload {
  Text id;
  Text call_id;
  Text status;
  std::optional<json::Value> action;
};
struct OutputPayload {
  Text id;
  Text call_id;
  OptContent output;
};
struct AgentMessagePayload {
  Text id;
  Text author;
  OptContent content;
};
struct LegacyMeta {
  std::optional<std::int32_t> exit_code;
  std::optional<double> duration_seconds;
};
struct Legacy {
  std::string_view output;
  std::optional<LegacyMeta> metadata;
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_write_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_output_tokens = 0;
};
struct TurnContextPayload {
  Text turn_id;
  Text model;
};
struct UsageRecordPayload {
  Text turn_id;
  std::optional<TokenUsage> turn_token_usage;
};
struct ThreadSettings {
  Text model;
};
struct TokenInfo {
  std::optional<TokenUsage> last_token_usage;
};
struct EventPayload {
  Text turn_id;
  std::optional<json::Value> reason;
  std::optional<ThreadSettings> thread_settings;
  std::optional<TokenInfo> info;
};
struct GoalPayload {
  Text objective;
  Text status;
};
struct GoalUpdatedPayload {
  GoalPayload goal;
};
struct CompactedPayload {
  Text message;
};
// The payload of a "compaction" response item: present, any value, never read.
struct SkippedPayload {};

struct PayloadHead {
  Text type;
};
struct Head {
  Text type;
  std::optional<PayloadHead> payload;
};

template <class P>
struct Line {
  Text timestamp;
  P payload;
};

// The line read as the envelope of P; nothing when any reading rule is broken.
template <class P>
std::optional<Line<P>> parse_rollout_line(std::string_view text, LineArena& arena);
std::optional<Head> probe_rollout_line(std::string_view text, LineArena& arena);
// The JSON text of an output string read as the legacy {output, metadata} form.
std::optional<Legacy> parse_legacy_output(std::string_view text, LineArena& arena);

struct SessionIndexEntry {
  std::string_view id;
  std::string_view thread_name;
};
std::optional<SessionIndexEntry> parse_session_index_entry(std::string_view text, LineArena& arena);

// Texts of the parts: the string itself, or the `text` of every item that has one.
std::string join_content_texts(const ContentValue& content, std::string_view separator);

#define TALLOWBY_CODEX_LINE_EXTERN(P) \
  extern template std::optional<Line<P>> parse_rollout_line<P>(std::string_view, LineArena&);
TALLOWBY_CODEX_LINE_EXTERN(MessagePayload)
TALLOWBY_CODEX_LINE_EXTERN(ReasoningPayload)
TALLOWBY_CODEX_LINE_EXTERN(ItemCompletedPayload)
TALLOWBY_CODEX_LINE_EXTERN(FunctionCallPayload)
TALLOWBY_CODEX_LINE_EXTERN(CustomCallPayload)
TALLOWBY_CODEX_LINE_EXTERN(ActionPayload)
TALLOWBY_CODEX_LINE_EXTERN(OutputPayload)
TALLOWBY_CODEX_LINE_EXTERN(AgentMessagePayload)
TALLOWBY_CODEX_LINE_EXTERN(TurnContextPayload)
TALLOWBY_CODEX_LINE_EXTERN(UsageRecordPayload)
TALLOWBY_CODEX_LINE_EXTERN(EventPayload)
TALLOWBY_CODEX_LINE_EXTERN(GoalUpdatedPayload)
TALLOWBY_CODEX_LINE_EXTERN(CompactedPayload)
TALLOWBY_CODEX_LINE_EXTERN(SkippedPayload)
#undef TALLOWBY_CODEX_LINE_EXTERN

}  // namespace tallowby::session_manager::providers::codex
