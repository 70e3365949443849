#pragma once
// Gemini CLI chat files: which files of a project's "chats" folder are chats, and the one JSON
// document a chat file holds, from either the single-object form or the record-per-line form
// (replayed with "$set" and "$rewindTo"). The session browser, its content reader and the
// usage import all read chats through these.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::tools::gemini {

// The chat as one object with a "messages" array; nothing when the text is neither a JSON object
// nor holds a single JSON object line. Bytes that are not UTF-8 read as U+FFFD.
std::optional<json::Value> read_gemini_session_file(std::string_view text);
// A chat file: "*.jsonl", or "*.json" with no "*.jsonl" of the same stem beside it.
bool is_gemini_session_file(const std::filesystem::path& path);

}  // namespace tallowby::tools::gemini
