#pragma once
// Small records read from other tools' conversation files: the content of a Codex rollout
// message (a text or a list of parts), an MCP tool-call result and a parsed shell command,
// and the summary file of a Grok Build session. Only read, never written back by the
// session readers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct ContentItem {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<std::string> image_url;
  std::optional<std::string> data;
  std::optional<std::string> mime_type;
  friend bool operator==(const ContentItem&, const ContentItem&) = default;
};
const RecordDesc<ContentItem>& record_desc(Tag<ContentItem>);

// A message's content: the whole text, or its parts in order. An object reads as no parts.
struct ContentValue {
  std::variant<std::string, std::vector<ContentItem>> value;
  friend bool operator==(const ContentValue&, const ContentValue&) = default;
};

struct McpResult {
  std::optional<ContentValue> content;
  std::optional<bool> is_error;
  friend bool operator==(const McpResult&, const McpResult&) = default;
};
const RecordDesc<McpResult>& record_desc(Tag<McpResult>);

struct ParsedCmd {
  std::optional<std::string> type;
  friend bool operator==(const ParsedCmd&, const ParsedCmd&) = default;
};
const RecordDesc<ParsedCmd>& record_desc(Tag<ParsedCmd>);

struct GrokSessionInfo {
  std::string id;
  std::optional<std::string> cwd;
  friend bool operator==(const GrokSessionInfo&, const GrokSessionInfo&) = default;
};
const RecordDesc<GrokSessionInfo>& record_desc(Tag<GrokSessionInfo>);

struct GrokSessionSummary {
  GrokSessionInfo info;
  std::optional<std::string> session_summary;
  std::optional<std::string> generated_title;
  // Times as the file holds them (text or number); null reads as none.
  std::optional<json::Value> created_at;
  std::optional<json::Value> updated_at;
  std::optional<json::Value> last_active_at;
  friend bool operator==(const GrokSessionSummary&, const GrokSessionSummary&) = default;
};
const RecordDesc<GrokSessionSummary>& record_desc(Tag<GrokSessionSummary>);

template <>
struct Codec<ContentValue> {
  static std::string expected() { return "a string or an array of content items"; }
  static bool read(json::Reader& rd, ContentValue& out);
  static bool from(const json::Value& v, ContentValue& out, ValueCtx& c);
  static json::Value write(const ContentValue& v);
};

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ContentItem);
TALLOWBY_RECORD_EXTERN(::tallowby::models::McpResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ParsedCmd);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GrokSessionInfo);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GrokSessionSummary);
