#include "commands/app_store.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "settings/app_paths.hpp"
#include "shell/kv_store.hpp"

namespace tallowby::commands {

namespace {

constexpr const char* kAppStoreLog = "tallowby_lib::app_store";

}  // namespace

std::filesystem::path expand_override_path(std::string_view trimmed,
                                           const std::filesystem::path& home) {
  if (trimmed == "~") {
    return home;
  }
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    return home / std::string(trimmed.substr(2));
  }
  return std::filesystem::path(std::string(trimmed));
}

std::optional<std::filesystem::path> read_app_config_dir_override() {
  std::optional<std::filesystem::path> result;
  auto store = shell::KvStore::open(kAppPathsStore);
  if (!store) {
    TLOG_WARN(kAppStoreLog, "无法创建 Store: {}", store.error().display());
  } else if (auto value = store->get(kAppConfigDirOverrideKey)) {
    if (!value->is_string()) {
      TLOG_WARN(kAppStoreLog, "Store 中的 {} 类型不正确，应为字符串", kAppConfigDirOverrideKey);
    } else {
      const auto& text = value->get_ref<const std::string&>();
      std::string_view trimmed = core::trim_white_space(text);
      if (!trimmed.empty()) {
        std::filesystem::path path = expand_override_path(trimmed, core::get_home_dir());
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          TLOG_WARN(kAppStoreLog, "Store 中配置的 app_config_dir 不存在: {}\n将使用默认路径。",
                    path.string());
        } else {
          TLOG_INFO(kAppStoreLog, "使用 Store 中的 app_config_dir: {}", path.string());
          result = std::move(path);
        }
      }
    }
  }
  settings::remember_app_config_dir_override(result);
  return result;
}

Status store_app_config_dir_override(const std::optional<std::string>& path) {
  auto store = shell::KvStore::open(kAppPathsStore);
  if (!store) {
    return fail(AppError::message("创建 Store 失败: " + store.error().display()));
  }
  std::string_view trimmed = path ? core::trim_white_space(*path) : std::string_view{};
  if (!trimmed.empty()) {
    store->set(kAppConfigDirOverrideKey, std::string(trimmed));
    TLOG_INFO(kAppStoreLog, "已将 app_config_dir 写入 Store: {}", trimmed);
  } else {
    store->erase(kAppConfigDirOverrideKey);
    TLOG_INFO(kAppStoreLog, "已从 Store 中删除 app_config_dir 配置");
  }
  if (auto st = store->save(); !st) {
    return fail(AppError::message("保存 Store 失败: " + st.error().display()));
  }
  read_app_config_dir_override();
  return {};
}

Status retired_app_config_dir_migration() {
  TLOG_INFO(kAppStoreLog, "app_config_dir 迁移功能已移除，请在设置中重新配置");
  read_app_config_dir_override();
  return {};
}

}  // namespace tallowby::commands
