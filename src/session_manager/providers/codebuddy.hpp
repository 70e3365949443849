#pragma once
// CodeBuddy sessions: projects/<project>/*.jsonl under CodeBuddy's folder, listed from the head
// and tail of each log and titled by its "ai-title" entries. They are not deleted from here.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

// `config_dir_override`: the settings' CodeBuddy folder, for the resume line.
std::vector<SessionMeta> scan_codebuddy_sessions(const std::filesystem::path& projects_dir,
                                                 const std::optional<std::string>& config_dir_override);
std::optional<SessionMeta> parse_codebuddy_session_meta(
    const std::filesystem::path& path, const std::optional<std::string>& config_dir_override);
Result<std::vector<SessionMessage>> load_codebuddy_messages(const std::filesystem::path& path);
std::optional<std::string> codebuddy_user_prompt_text(const json::Value& entry);
std::optional<std::string> codebuddy_ai_title(const json::Value& entry);
// "CODEBUDDY_CONFIG_DIR='<dir>' codebuddy --resume <id>" (plain without a folder); nothing for
// an id other than ASCII letters, digits, "_" and "-".
std::optional<std::string> codebuddy_resume_command(const std::string& session_id,
                                                    const std::optional<std::string>& config_dir);

}  // namespace tallowby::session_manager::providers
