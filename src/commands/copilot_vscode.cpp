/*
 * Runs the VS Code mirror's work as jobs on a blocking worker, so the coroutines wait without
 * doing it themselves. Each command wraps its work in an erased job, awaits it through
 * runtime::blocking and passes the nested result to settle, which leaves the caller a single
 * Result. The sync and its status work out the providers path inside the job, so the settings
 * override is read when the job runs.
 */
#include "commands/copilot_vscode.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/copilot_vscode/status.hpp"
#include "tools/copilot_vscode/targets.hpp"

namespace tallowby::commands {

std::filesystem::path copilot_providers_path() {
  std::optional<std::string> override_dir;
  if (auto dir = settings::config_dir_override(models::AppType::Copilot)) {
    override_dir = dir->string();
  }
  return tools::copilot::copilot_providers_path(
      tools::copilot::copilot_home(core::fs::get_home_dir(), override_dir));
}

namespace {

// The worker's own failure named after the task; the work's error as it is.
template <class T>
Result<T> settle(Result<Result<T>> outcome, std::string_view task) {
  // The outer Result fails when the job itself could not deliver: with the task "VS Code sync
  // status" the text becomes "VS Code sync status task failed: " and the worker's error. An error
  // in the inner Result gets no such prefix.
  if (!outcome) {
    return fail(
        AppError::message(fmt::format("{} task failed: {}", task, outcome.error().display())));
  }
  return std::move(*outcome);
}

}  // namespace

awaitable<Result<json::Value>> get_copilot_vscode_sync_status() {
  auto pool_job = runtime::erased_job([]() -> Result<json::Value> {
    auto status = TRY(tools::copilot_vscode::get_copilot_vscode_sync_status(copilot_providers_path()));
    return tools::copilot_vscode::to_json(status);
  });
  auto outcome = co_await runtime::blocking(std::move(pool_job));
  co_return settle(std::move(outcome), "VS Code sync status");
}

awaitable<Result<json::Value>> sync_copilot_vscode() {
  auto pool_job = runtime::erased_job([]() -> Result<json::Value> {
    // A failed sync leaves the lambda here with its own error; success has no data to report, so
    // it becomes JSON null.
    TRY_VOID(tools::copilot_vscode::sync_copilot_vscode(copilot_providers_path()));
    return json::Value(nullptr);
  });
  auto outcome = co_await runtime::blocking(std::move(pool_job));
  co_return settle(std::move(outcome), "VS Code synchronization");
}

awaitable<Result<std::vector<std::string>>> get_copilot_vscode_targets() {
  auto pool_job = runtime::erased_job([]() -> Result<std::vector<std::string>> {
    return tools::copilot_vscode::list_vscode_sync_targets();
  });
  auto outcome = co_await runtime::blocking(std::move(pool_job));
  co_return settle(std::move(outcome), "VS Code profile discovery");
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_copilot_vscode_sync_status);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_copilot_vscode);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_copilot_vscode_targets);
