#include "commands/workspace.hpp"

#include <fmt/format.h>

#include <system_error>

#include "shell/opener.hpp"

namespace tallowby::commands {
namespace {

namespace ws = tools::openclaw;
namespace fs = std::filesystem;

}  // namespace

// The file work is short and runs in the task itself.

awaitable<Result<std::optional<std::string>>> read_workspace_file(std::string filename) {
  CO_TRY_VOID(ws::validate_workspace_filename(filename));
  co_return ws::read_workspace_text(ws::workspace_dir() / filename, "workspace file", filename);
}

awaitable<Status> write_workspace_file(std::string filename, std::string content) {
  CO_TRY_VOID(ws::validate_workspace_filename(filename));
  co_return ws::write_workspace_text(ws::workspace_dir(), filename, content, "workspace",
                                     "workspace file");
}

awaitable<Result<std::vector<ws::DailyMemoryFile>>> list_daily_memory_files() {
  co_return ws::list_daily_memory_files(ws::memory_dir());
}

awaitable<Result<std::optional<std::string>>> read_daily_memory_file(std::string filename) {
  CO_TRY_VOID(ws::validate_daily_memory_filename(filename));
  co_return ws::read_workspace_text(ws::memory_dir() / filename, "daily memory file", filename);
}

awaitable<Status> write_daily_memory_file(std::string filename, std::string content) {
  CO_TRY_VOID(ws::validate_daily_memory_filename(filename));
  co_return ws::write_workspace_text(ws::memory_dir(), filename, content, "memory",
                                     "daily memory file");
}

awaitable<Status> delete_daily_memory_file(std::string filename) {
  CO_TRY_VOID(ws::validate_daily_memory_filename(filename));
  const fs::path path = ws::memory_dir() / filename;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec || !fs::exists(fs::symlink_status(path, ec))) {
    co_return Status{};
  }
  if (!fs::remove(path, ec) && ec) {
    co_return fail(AppError::message(fmt::format("Failed to delete daily memory file {}: {}",
                                                 filename, os_error_text(ec))));
  }
  co_return Status{};
}

awaitable<Result<std::vector<ws::DailyMemorySearchHit>>> search_daily_memory_files(
    std::string query) {
  co_return ws::search_daily_memory_files(ws::memory_dir(), query);
}

awaitable<Status> open_workspace_directory(std::string subdir) {
  const fs::path target = subdir == "memory" ? ws::memory_dir() : ws::workspace_dir();
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    co_return fail(
        AppError::message(fmt::format("Failed to create directory: {}", os_error_text(ec))));
  }
  if (auto opened = shell::open_with_default_handler(target.string()); !opened) {
    co_return fail(AppError::message(
        fmt::format("Failed to open directory: {}", opened.error().display())));
  }
  co_return Status{};
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::read_workspace_file, "filename");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::write_workspace_file, "filename", "content");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_daily_memory_files);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::read_daily_memory_file, "filename");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::write_daily_memory_file, "filename",
                                 "content");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_daily_memory_file, "filename");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::search_daily_memory_files, "query");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_workspace_directory, "subdir");
