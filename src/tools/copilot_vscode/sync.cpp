#include "tools/copilot_vscode/sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/reverse_search.hpp"
#include "core/unicode.hpp"
#include "live/jsonc_editor.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/copilot/providers_transaction.hpp"
#include "tools/copilot_vscode/groups.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::copilot_vscode {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncKey = "copilot.vscode.sync";
constexpr std::string_view kFileName = "chatLanguageModels.json";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

AppError sync_error(std::string zh, std::string en) {
  return AppError::localized(std::string(kSyncKey), std::move(zh), std::move(en));
}

struct Target {
  fs::path path;
  bool from_next = false;
};

Result<fs::path> normalise_target(const std::string& text) {
  const fs::path path(text);
  bool ok = path.is_absolute() && path.filename() == kFileName;
  for (const fs::path& part : path) {
    ok = ok && part != "..";
  }
  if (!ok) {
    return fail(sync_error("同步目标必须是 chatLanguageModels.json 的完整路径",
                           "The sync target must be an absolute path to chatLanguageModels.json"));
  }
  std::error_code ec;
  if (fs::path canonical = fs::canonical(path, ec); !ec) {
    return canonical;
  }
  if (fs::path parent = fs::canonical(path.parent_path(), ec); !ec) {
    return parent / kFileName;
  }
  return path;
}

// The new text of one file, or none when it already holds the desired groups. The file is read
// once into its lossless tree; the user's groups are looked at one by one and stay in the tree
// untouched, so no copy of the whole document is made.
Result<std::optional<std::string>> plan_file(const std::optional<std::string>& current,
                                             const json::Value& groups) {
  std::string_view text = "[]";
  if (current) {
    if (!core::is_valid_utf8(*current)) {
      return fail(sync_error("VS Code 配置不是 UTF-8", "VS Code configuration is not UTF-8"));
    }
    text = *current;
    while (text.starts_with(kBom)) {
      text.remove_prefix(kBom.size());
    }
  }
  auto tree = jsonc::read(text);
  if (!tree || tree->root.kind != jsonc::NodeKind::Array) {
    return fail(sync_error(
        "VS Code 模型配置必须是有效的 JSONC 数组，请修复该文件后重试",
        "The VS Code model configuration must be a valid JSONC array. Fix the file and retry"));
  }
  jsonc::Node& root = tree->root;
  // The program's own groups with their positions; the file is up to date when they are
  // exactly `groups`, in order, after every user group.
  std::vector<std::size_t> owned;
  std::vector<json::Value> owned_values;
  for (std::size_t i = 0; i < root.elements.size(); ++i) {
    json::Value item = jsonc::to_value(root.elements[i].value);
    if (is_managed_vscode_group(item)) {
      owned.push_back(i);
      owned_values.push_back(std::move(item));
      continue;
    }
    if (!groups.empty()) {
      const json::Value* name = json::find_member(item, "name");
      for (const json::Value& group : groups) {
        if (name != nullptr && json::equal(*name, group["name"])) {
          return fail(
              sync_error("VS Code 中已有同名的非联动分组，请先重命名",
                         "VS Code already has an unlinked group with this name. Rename it first"));
        }
      }
    }
  }
  const std::size_t user_groups = root.elements.size() - owned.size();
  bool up_to_date = owned.size() == groups.size() && (owned.empty() || owned[0] == user_groups);
  for (std::size_t k = 0; up_to_date && k < owned.size(); ++k) {
    up_to_date = json::equal(owned_values[k], groups[k]);
  }
  if (up_to_date) {
    return std::nullopt;
  }
  owned_values.clear();
  const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  for (std::size_t k = owned.size(); k-- > 0;) {
    live::jsonc_remove_array_element(root.elements, root.after_open, owned[k]);
  }
  const live::JsoncLayout layout = live::jsonc_array_layout(root.elements, root.after_open, "");
  for (const json::Value& group : groups) {
    TRY_VOID(live::jsonc_append_array_element(root.elements, root.after_open, group, layout,
                                              line_break));
  }
  // The edit must express exactly the user's groups followed by `groups`.
  bool expressed = root.elements.size() == user_groups + groups.size();
  for (std::size_t k = 0; expressed && k < groups.size(); ++k) {
    expressed = json::equal(jsonc::to_value(root.elements[user_groups + k].value), groups[k]);
  }
  if (!expressed) {
    return fail(AppError::config(
        "Refusing to write JSONC config: serialized output does not match the intended state"));
  }
  std::string rendered;
  if (current && current->size() > 2 && current->starts_with(kBom)) {
    rendered = kBom;
  }
  rendered += jsonc::render(*tree);
  // The plan keeps this text until the commit: not in a buffer grown to twice its size.
  rendered.shrink_to_fit();
  return rendered;
}

std::optional<ContentStamp> stamp_of(const std::optional<std::string>& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return content_stamp(*bytes);
}

// A committed file: what it held before (none: it did not exist) and what was written.
struct CommittedFile {
  fs::path path;
  std::optional<std::string> old_content;
  ContentStamp written;
};

// One written file's way back: its old content unless someone changed it since.
Status restore_entry(const CommittedFile& done) {
  const fs::path& committed = done.path;
  if (fs::path again = core::fs::resolve_symlink_target(committed); again != committed) {
    return fail(vscode_changed_error(committed));
  }
  const auto now = TRY(read_vscode_config_file(committed));
  if (!now || content_stamp(*now) != done.written) {
    return fail(vscode_changed_error(committed));
  }
  if (!done.old_content) {
    std::error_code ec;
    if (!fs::remove(committed, ec) && ec) {
      return fail(AppError::io(committed.string(), ec));
    }
    return {};
  }
  return core::fs::write_file_atomic(committed, *done.old_content);
}

}  // namespace

ContentStamp content_stamp(std::string_view bytes) {
  return {.size = bytes.size(), .digest = core::crypto::sha256(bytes)};
}

AppError vscode_changed_error(const fs::path& path) {
  return sync_error(
      fmt::format("{} 已被其他程序修改，请重试同步", path.string()),
      fmt::format("{} was changed by another program. Retry synchronization", path.string()));
}

Result<std::optional<std::string>> read_vscode_config_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    return fail(AppError::io(path.string(), ec));
  }
  const auto own = fs::symlink_status(path, ec);
  const auto size = fs::is_regular_file(own) ? fs::file_size(path, ec) : 0;
  if (ec || !fs::is_regular_file(own) || size > kMaxVsCodeFileBytes) {
    return fail(
        sync_error(fmt::format("{} 不是可同步的配置文件（上限 8 MiB）", path.string()),
                   fmt::format("{} is not a supported config file (8 MiB limit)", path.string())));
  }
  auto bytes = core::fs::read_file_bytes(path, kMaxVsCodeFileBytes);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return std::move(*bytes);
}

Result<std::vector<VsCodeSyncPlanEntry>> plan_vscode_sync(const SyncSettings& previous,
                                                          const SyncSettings& next,
                                                          const json::Value& providers) {
  if (next.targets.size() > kMaxVsCodeTargets) {
    return fail(sync_error("最多选择 64 个同步目标", "Select at most 64 sync targets"));
  }
  json::Value groups = json::Value::array();
  if (next.enabled) {
    if (next.targets.empty()) {
      return fail(sync_error("请先选择 VS Code 同步目标", "Select a VS Code sync target first"));
    }
    groups = TRY(build_vscode_model_groups(providers));
  }
  // Ordered by the lower-cased text, told apart by the exact text.
  std::map<std::pair<std::string, std::string>, Target> targets;
  for (const SyncSettings* list : {&previous, &next}) {
    for (const std::string& text : list->targets) {
      const fs::path path = TRY(normalise_target(text));
      if (list->enabled) {
        targets[{core::ascii_lower(path.string()), path.string()}] = {path, list == &next};
      }
    }
  }
  const bool unchanged = previous == next;
  bool found = false;
  std::vector<VsCodeSyncPlanEntry> plan;
  for (const auto& [key, target] : targets) {
    if (target.from_next) {
      const fs::path folder = target.path.parent_path();
      std::error_code ec;
      const auto status = fs::status(folder, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(AppError::io(folder.string(), ec));
      }
      if (!fs::exists(status) && unchanged) {
        continue;
      }
      if (!fs::is_directory(status)) {
        return fail(
            sync_error(fmt::format("同步目录不存在：{}", folder.string()),
                       fmt::format("The sync directory does not exist: {}", folder.string())));
      }
      found = true;
    }
    const auto current = TRY(read_vscode_config_file(target.path));
    auto text = plan_file(current, target.from_next ? groups : json::Value::array());
    if (!text) {
      const std::string inner = text.error().display();
      return fail(
          sync_error(fmt::format("无法同步 {}：{}", target.path.string(), inner),
                     fmt::format("Cannot synchronize {}: {}", target.path.string(), inner)));
    }
    if (!*text) {
      continue;
    }
    if ((*text)->size() > kMaxVsCodeFileBytes) {
      return fail(sync_error(
          fmt::format("{} 的生成配置超过 8 MiB，请减少同步的模型数据", target.path.string()),
          fmt::format("The generated configuration for {} exceeds 8 MiB. Reduce the model data",
                      target.path.string())));
    }
    plan.push_back({target.path, stamp_of(current), std::move(**text)});
  }
  if (next.enabled && !found) {
    return fail(sync_error(
        "已保存的 VS Code 同步目录均不存在。请关闭并重新开启联动以刷新目标",
        "All saved VS Code sync directories are missing. Turn sync off and on to refresh targets"));
  }
  return plan;
}

Result<bool> vscode_sync_pending(const SyncSettings& settings, const json::Value& providers) {
  return !TRY(plan_vscode_sync(settings, settings, providers)).empty();
}

Status backup_vscode_config_once(const fs::path& target, std::string_view old_content) {
  const fs::path backup =
      target.parent_path() / (target.filename().string() + std::string(kBackupSuffix));
  std::error_code ec;
  if (fs::exists(backup, ec)) {
    return {};
  }
  std::string temp = (target.parent_path() / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return fail(AppError::io(backup.string(), std::error_code(errno, std::generic_category())));
  }
  // mkstemp creates the copy 0600: it holds the same keys and tokens as the file.
  std::size_t written = 0;
  int error = 0;
  while (written < old_content.size()) {
    const ssize_t n = ::write(fd, old_content.data() + written, old_content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error == 0 && ::link(temp.c_str(), backup.c_str()) != 0 && errno != EEXIST) {
    error = errno;
  }
  ::unlink(temp.c_str());
  if (error != 0) {
    return fail(AppError::io(backup.string(), std::error_code(error, std::generic_category())));
  }
  return {};
}

namespace {

Status providers_still(const fs::path& providers_path, const json::Value& expected) {
  const json::Value now = TRY(copilot::parse_copilot_providers_file(providers_path));
  if (!json::equal(now, expected)) {
    return fail(copilot::copilot_changed_error(providers_path));
  }
  return {};
}

// Plans, stages and commits every file, then runs `final_step`; any failure from the first
// commit on puts the written files back.
Status write_plan(const SyncSettings& previous, const SyncSettings& next,
                  const json::Value& providers, const std::function<Status()>& final_step) {
  std::vector<VsCodeSyncPlanEntry> plan = TRY(plan_vscode_sync(previous, next, providers));
  std::vector<core::fs::StagedFile> staged;
  staged.reserve(plan.size());
  core::fs::WriteOptions options = tools::owner_only_new_file();
  options.flush_to_disk = false;
  for (const VsCodeSyncPlanEntry& entry : plan) {
    staged.push_back(TRY(core::fs::atomic_write_file(entry.path, entry.new_content, options)));
  }
  // Each file's old bytes are read again at its commit (and must match what was planned); once
  // committed, its new bytes are let go, so the old and new contents of all files are never
  // held at once.
  std::vector<CommittedFile> committed;
  committed.reserve(plan.size());
  const auto commit_all = [&]() -> Status {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      VsCodeSyncPlanEntry& entry = plan[i];
      const fs::path target = staged[i].target_path();
      if (core::fs::resolve_symlink_target(entry.path) != target) {
        return fail(vscode_changed_error(entry.path));
      }
      auto current = TRY(read_vscode_config_file(target));
      if (stamp_of(current) != entry.old_content) {
        return fail(vscode_changed_error(entry.path));
      }
      if (current) {
        TRY_VOID(backup_vscode_config_once(target, *current));
      }
      TRY_VOID(core::fs::commit_temp_file(std::move(staged[i])));
      committed.push_back({target, std::move(current), content_stamp(entry.new_content)});
      const auto after = read_vscode_config_file(entry.path);
      if (!after || !*after || **after != entry.new_content) {
        return fail(vscode_changed_error(entry.path));
      }
      std::string().swap(entry.new_content);
    }
    return final_step();
  };
  Status cause = commit_all();
  if (cause) {
    return {};
  }
  const auto failures = core::restore_last_first(
      committed, [](const CommittedFile& done) { return restore_entry(done); });
  if (failures.empty()) {
    return cause;
  }
  const std::string first = cause.error().display();
  const std::string rest = fmt::format("{}", fmt::join(failures, "; "));
  return fail(sync_error(
      fmt::format("同步失败：{}；部分文件无法回滚：{}", first, rest),
      fmt::format("Sync failed: {}; some files could not be restored: {}", first, rest)));
}

}  // namespace

Status sync_vscode_after_cli_save(const SyncSettings& previous, const SyncSettings& next,
                                  const json::Value& providers, const fs::path& providers_path,
                                  const json::Value& expected) {
  return write_plan(previous, next, providers,
                    [&] { return providers_still(providers_path, expected); });
}

Status sync_vscode_settings_change(const SyncSettings& previous, const SyncSettings& next,
                                   const json::Value& providers, const fs::path& providers_path,
                                   const settings::AppSettings& record) {
  return write_plan(previous, next, providers, [&]() -> Status {
    if (next.enabled) {
      TRY_VOID(providers_still(providers_path, providers));
    }
    return settings::update_settings(record);
  });
}

}  // namespace tallowby::tools::copilot_vscode
