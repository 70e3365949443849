#pragma once
// Gemini CLI chat files as the session browser reads them: one JSON document per chat, from
// either the single-object form or the record-per-line form (replayed with "$set" and
// "$rewindTo"), and the thoughts of a reply as a summary and a full text. The content reader
// resolves "file" references of Gemini sessions through these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

// The chat as one object with a "messages" array; nothing when the text is neither a JSON object
// nor holds a single JSON object line.
std::optional<json::Value> read_gemini_session_file(std::string_view text);

struct GeminiThoughts {
  std::string summary;  // non-empty subjects joined with " · "
  std::string text;     // one paragraph per thought
};
// Nothing unless `thoughts` is an array of objects with at least one non-blank subject or
// description.
std::optional<GeminiThoughts> format_gemini_thoughts(const json::Value& thoughts);

// A chat file: "*.jsonl", or "*.json" with no "*.jsonl" of the same stem beside it.
bool is_gemini_session_file(const std::filesystem::path& path);
// A string as it is; the "text" strings of an array's objects joined by "\n"; else "".
std::string gemini_content_text(const json::Value* content);
bool is_injected_gemini_context(std::string_view text);
// Blank, a "/" or "?" command, or injected context: no title.
bool is_skipped_gemini_prompt(std::string_view text);

// tmp/<project hash>/chats/ under the Gemini folder; ".project_root" names the project.
std::vector<SessionMeta> scan_gemini_sessions(const std::filesystem::path& tmp_root,
                                              bool& incomplete);
std::optional<SessionMeta> parse_gemini_session_meta(const std::filesystem::path& path,
                                                     bool& incomplete);
Result<std::vector<SessionMessage>> load_gemini_messages(const std::filesystem::path& path);
// Removes the chat (with the legacy ".json" of a ".jsonl" chat) after checking its id.
Result<bool> delete_gemini_session(const std::string& session_id,
                                   const std::filesystem::path& path);

}  // namespace tallowby::session_manager::providers
