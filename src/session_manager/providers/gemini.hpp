#pragma once
// Gemini CLI chat files as the session browser reads them: one JSON document per chat, from
// either the single-object form or the record-per-line form (replayed with "$set" and
// "$rewindTo"), and the thoughts of a reply as a summary and a full text. The content reader
// resolves "file" references of Gemini sessions through these.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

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

}  // namespace tallowby::session_manager::providers
