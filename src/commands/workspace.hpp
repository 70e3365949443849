#pragma once
// The workspace panel's commands: OpenClaw's nine workspace files and its daily memory notes
// read, written, listed, searched and deleted, and either folder opened in the file manager.
// The file rules are tools/openclaw/workspace; every failure is a plain message text.

#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "tools/openclaw/workspace.hpp"

namespace tallowby::commands {

awaitable<Result<std::optional<std::string>>> read_workspace_file(std::string filename);
awaitable<Status> write_workspace_file(std::string filename, std::string content);
awaitable<Result<std::vector<tools::openclaw::DailyMemoryFile>>> list_daily_memory_files();
awaitable<Result<std::optional<std::string>>> read_daily_memory_file(std::string filename);
awaitable<Status> write_daily_memory_file(std::string filename, std::string content);
awaitable<Status> delete_daily_memory_file(std::string filename);
awaitable<Result<std::vector<tools::openclaw::DailyMemorySearchHit>>> search_daily_memory_files(
    std::string query);
// "memory": the memory folder; anything else: the workspace folder. Created when missing.
awaitable<Status> open_workspace_directory(std::string subdir);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::read_workspace_file, "filename");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::write_workspace_file, "filename", "content");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_daily_memory_files);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::read_daily_memory_file, "filename");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::write_daily_memory_file, "filename", "content");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_daily_memory_file, "filename");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::search_daily_memory_files, "query");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_workspace_directory, "subdir");
