#pragma once
// Reads one Claude Code (or Qoder CLI) transcript into the session browser's messages: system,
// PR-link and compaction records; user records with tool results paired to their calls, exit
// codes, images, slash commands, user shell commands and injected texts; assistant records
// merged by API message id with per-tool titles, edit statistics and usage. Built on the one
// transcript record reader of models/transcript_records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers::claude {

Result<std::vector<SessionMessage>> load_claude_messages(const std::filesystem::path& path);

// The text between "<tag>" and "</tag>" (or the end); none without the opening tag.
std::optional<std::string_view> extract_tag_text(std::string_view text, std::string_view tag);
// The text without its system-reminder sections (trimmed when any was removed).
std::string strip_system_reminders(std::string_view text);

}  // namespace tallowby::session_manager::providers::claude
