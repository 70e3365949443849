#include "commands/config_folders.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "settings/app_paths.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {

namespace {

namespace fs = std::filesystem;

Status ensure_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    return {};
  }
  if (auto st = core::fs::create_dir_all_checked(dir); !st) {
    return fail(AppError::message(fmt::format("创建目录失败: {}", st.error().display())));
  }
  return {};
}

}  // namespace

awaitable<Result<bool>> open_app_config_folder() {
  const fs::path dir = settings::app_config_dir();
  if (auto st = ensure_folder(dir); !st) {
    co_return fail(std::move(st.error()));
  }
  if (auto st = shell::open_with_default_handler(dir.string()); !st) {
    co_return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  co_return true;
}

awaitable<Result<bool>> reveal_app_log_file() {
  const fs::path logs = settings::app_config_dir() / "logs";
  const fs::path file = logs / "tallowby.log";
  std::error_code ec;
  fs::path target = file;
  if (!fs::exists(file, ec)) {
    if (auto st = ensure_folder(logs); !st) {
      co_return fail(std::move(st.error()));
    }
    target = logs;
  }
  fs::path canonical = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (auto st = shell::reveal_in_file_manager(canonical.empty() ? target : canonical); !st) {
    co_return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  co_return true;
}

awaitable<Result<std::optional<std::string>>> pick_directory(
    std::optional<std::string> default_path) {
  shell::FileDialogOptions options;
  options.directory = true;
  if (default_path) {
    options.default_path = core::trim_ascii_space(*default_path);
  }
  auto pick = [options] { return shell::show_open_dialog(options); };
  auto picked = co_await runtime::blocking(std::move(pick));
  if (!picked) {
    co_return fail(
        AppError::message(fmt::format("弹出目录选择器失败: {}", picked.error().display())));
  }
  if (!*picked || (*picked)->empty()) {
    co_return std::optional<std::string>();
  }
  std::string chosen = (**picked).front();
  // A picker may answer with a file URL.
  if (chosen.starts_with("file://")) {
    chosen.erase(0, 7);
  }
  co_return std::optional<std::string>(std::move(chosen));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_app_config_folder);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::reveal_app_log_file);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::pick_directory, "defaultPath");
