#pragma once
// The builders that turn one piece of a tool's record into a block: previews with their limits,
// tool kinds across the tools' vocabularies, tool-call titles, and the rule that attaches a
// reference to the full content. Readers pass the reference they can make for the record; the
// builder decides whether the block keeps it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/spawn.hpp"
#include "session_manager/model.hpp"
#include "session_manager/providers/tool_titles.hpp"

namespace tallowby::session_manager::providers {

struct TextPreview {
  std::string text;
  std::uint32_t total_len = 0;
  std::uint32_t line_count = 0;
  bool truncated = false;
  friend bool operator==(const TextPreview&, const TextPreview&) = default;
};
inline constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();
TextPreview text_preview(std::string_view text, std::size_t max_lines, std::size_t max_chars);

enum class ToolVocabulary { Claude, Codex, Gemini, OpenCode, Pi, Generic };
struct ToolClass {
  ToolKind kind = ToolKind::Other;
  std::optional<std::string> server;
  friend bool operator==(const ToolClass&, const ToolClass&) = default;
};
ToolClass classify_tool_kind(ToolVocabulary vocabulary, std::string_view raw_name,
                             std::optional<std::string_view> ns = std::nullopt);
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name);

// A string holding a JSON object or array becomes that value; anything else stays.
json::Value parse_json_arguments(const json::Value& v);

MessageBlock text_block(std::string_view text, std::optional<ContentRef> ref);
MessageBlock thinking_block(std::string_view text, std::optional<ContentRef> ref,
                            std::optional<std::string> summary = std::nullopt,
                            std::optional<std::uint64_t> duration_ms = std::nullopt);
MessageBlock tool_call_block(ToolVocabulary vocabulary, std::string id, std::string raw_name,
                             const json::Value& input, std::optional<ContentRef> ref);
MessageBlock tool_result_block(std::string call_id, ToolResultStatus status,
                               std::string_view output, std::optional<ContentRef> ref);
MessageBlock event_block(SessionEventKind kind, std::string_view text,
                         std::optional<ContentRef> ref);
// Tool-call blocks of an OpenAI-style `tool_calls` array; `ref_for` makes the input reference
// for the element's pointer suffix ("/{i}/function/arguments" or "/{i}/arguments").
template <class RefFor>
std::vector<MessageBlock> openai_tool_call_blocks(const json::Value* calls, RefFor&& ref_for);

// A tool result being collected before it becomes a block.
struct ToolResultDraft {
  std::optional<std::uint64_t> duration_ms;
  std::string call_id;
  TextPreview preview;
  std::vector<ImageRef> images;
  std::optional<ContentRef> full;
  std::optional<std::int32_t> exit_code;
  ToolResultStatus status = ToolResultStatus::Unknown;
};
ToolResultDraft new_tool_result(std::string call_id, ToolResultStatus status);
// A tool's output already cut into its preview by the reader that found it.
struct PreparedToolOutput {
  TextPreview preview;
  std::optional<ContentRef> full;
  std::optional<std::int32_t> exit_code;
  ToolResultStatus status = ToolResultStatus::Unknown;
  std::optional<std::uint64_t> duration_ms;
};
ToolResultDraft tool_result_from_output(const PreparedToolOutput& output, std::string call_id);
// The reference is kept only when the preview was cut.
MessageBlock finish_tool_block(ToolResultDraft draft);

// The kind of a Codex command action ("read", "list_files", "search", "list").
std::optional<ToolKind> codex_command_action_kind(std::string_view action);

// An image file: media type from the extension, size from its metadata (0 when unreadable).
ImageRef image_ref_from_path(const std::string& path);
// A data URL (inline, referenced at `pointer` of the line), a file:// URL or an absolute path;
// nothing for anything else.
std::optional<ImageRef> image_ref_from_url(std::string_view url, std::string pointer,
                                           std::uint64_t line_offset, std::uint32_t line_len);

// A JSON string literal's text; else with \' read as '; else without surrounding quotes.
std::string unquote_shell_text(std::string_view text);
// The error of resuming a session in a terminal here.
std::string terminal_resume_refusal(std::string_view command);

// "'" + text with every "'" written as '\'' + "'".
using ::tallowby::platform::shell_single_quote;
// A session id as a resume command's argument: unchanged when made only of ASCII letters,
// digits, ".", "_" and "-", else single-quoted, so an id read from a file never runs as code.
std::string resume_id_argument(std::string_view id);

// --- implementation of the template

json::Value openai_call_input(const json::Value& call, std::size_t index, std::string& suffix,
                              std::string& raw_name, std::string& id);

template <class RefFor>
std::vector<MessageBlock> openai_tool_call_blocks(const json::Value* calls, RefFor&& ref_for) {
  std::vector<MessageBlock> out;
  if (calls == nullptr || !calls->is_array()) {
    return out;
  }
  for (std::size_t i = 0; i < calls->size(); ++i) {
    std::string suffix;
    std::string name;
    std::string id;
    json::Value input = openai_call_input((*calls)[i], i, suffix, name, id);
    out.push_back(tool_call_block(ToolVocabulary::Generic, std::move(id), std::move(name), input,
                                  ref_for(suffix)));
  }
  return out;
}

}  // namespace tallowby::session_manager::providers
