#pragma once
// Gemini CLI chats in the session browser: the listing of tmp/<hash>/chats, the transcript with
// thinking, tool calls and file diffs (referenced as "file" content), deletion with a chat's
// legacy ".json" twin, and the thoughts of a reply as a summary and a full text, which the
// content reader also uses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"
#include "tools/gemini/session_file.hpp"

namespace tallowby::session_manager::providers {

using tools::gemini::is_gemini_session_file;
using tools::gemini::read_gemini_session_file;

struct GeminiThoughts {
  std::string summary;  // non-empty subjects joined with " · "
  std::string text;     // one paragraph per thought
};
// Nothing unless `thoughts` is an array of objects with at least one non-blank subject or
// description.
std::optional<GeminiThoughts> format_gemini_thoughts(const json::Value& thoughts);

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
