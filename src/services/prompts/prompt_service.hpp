#pragma once
// The prompt library of every tool and its projection into the tool's instructions file
// (CLAUDE.md, AGENTS.md, ...). Listing and enabling first pull hand edits of that file back
// (into the enabled prompt, else into a backup prompt) so nothing written by hand is lost.
// Four kinds of tool: Pi (enabled state derived from AGENTS.md, revision-checked writes),
// MCode (32 KiB cap, file and rows written together), Claude Desktop (no file) and the rest.
// Callers: the prompt commands, profiles, start-up and the sync restore.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/prompt_record.hpp"
#include "models/record.hpp"

namespace tallowby::runtime {
class AsyncMutex;
}

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::prompts {

using PromptList = models::OrderedMap<models::Prompt>;

struct PromptDeps {
  const database::Database& db;
  // Held by sync uploads, downloads and restores; the list only tries it. Null: never busy.
  runtime::AsyncMutex* sync_lock = nullptr;
};

// The prompt service's collaborators in the program: its database and sync lock (both outlive
// the context's users).
PromptDeps prompt_deps(const AppContext& context);

Result<PromptList> prompt_service_list(const PromptDeps& deps, models::AppType app);
Status prompt_service_upsert(const PromptDeps& deps, models::AppType app, std::string_view id,
                             const models::Prompt& prompt);
Status prompt_service_delete(const PromptDeps& deps, models::AppType app, std::string_view id);
Status prompt_service_enable(const PromptDeps& deps, models::AppType app, std::string_view id);
// The id of the new, disabled prompt holding the file's text.
Result<std::string> import_prompt_from_live_file(const PromptDeps& deps, models::AppType app);
// The live file's text; none when there is no file.
Result<std::optional<std::string>> read_live_prompt_content(models::AppType app);
// Writes the first enabled prompt into the tool's file.
Status project_enabled_prompt(const PromptDeps& deps, models::AppType app);
Status project_enabled_prompts_all(const PromptDeps& deps);
// 1 when the tool had no prompt and its file was imported, else 0.
Result<std::size_t> import_prompts_on_first_launch(const PromptDeps& deps, models::AppType app);

// The tools whose files start-up imports into an empty table, in that order.
std::span<const models::AppType> first_launch_import_order();

// `path` with the home folder shown as "~" ("/" between the parts).
std::string home_relative_display_path(const std::filesystem::path& path,
                                       const std::filesystem::path& home);

}  // namespace tallowby::services::prompts
