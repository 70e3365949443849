#pragma once
// The three VS Code mirror commands: thin tasks that run the sync, its status and the profile
// discovery on a blocking worker.

#include <filesystem>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::commands {

// providers.json as the Copilot CLI finds it now.
std::filesystem::path copilot_providers_path();

// {"pending": bool, "error": text or null}
awaitable<Result<json::Value>> get_copilot_vscode_sync_status();
// null
awaitable<Result<json::Value>> sync_copilot_vscode();
// The candidate chatLanguageModels.json paths.
awaitable<Result<std::vector<std::string>>> get_copilot_vscode_targets();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_copilot_vscode_sync_status);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_copilot_vscode);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_copilot_vscode_targets);
