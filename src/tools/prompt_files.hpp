#pragma once
// Where each managed tool reads its global instructions ("prompt") from, and the one size limit
// on prompt content.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::tools {

// The tool's prompt file (whether it exists is not checked). Claude Desktop has none:
// "app.prompts_unsupported". Pi's and Oh My Pi's folder lookups pass their failures on.
Result<std::filesystem::path> prompt_file_path(models::AppType app);

// WorkBuddy's instructions folder: its configuration folder, or the signed-in account's
// "user-<uid>-<enterprise id or personal>" folder inside it, as the desktop application's
// "workbuddy-desktop.info" in `desktop_data_dir` names it (no marker of a sign-out beside it).
// Anything unreadable or unsafe gives the configuration folder. Never fails.
std::filesystem::path workbuddy_prompt_dir(const std::filesystem::path& config_dir,
                                           const std::filesystem::path& desktop_data_dir);
// The desktop application's data folder: "CodeBuddyExtension/Data/Public" in the user's data
// folder.
std::filesystem::path workbuddy_desktop_data_dir();

// MCode takes at most 32 KiB (UTF-8 bytes) of instructions; other tools have no limit here.
Status validate_prompt_content(models::AppType app, std::string_view content);

// The path's parent folder, else `fallback` in the home directory.
std::filesystem::path parent_or_home_dir(const std::filesystem::path& path,
                                         std::string_view fallback);

}  // namespace tallowby::tools
