#include "app/startup_dialogs.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/desktop_entry.hpp"
#include "shell/dialogs.hpp"

namespace tallowby::app {

namespace {

constexpr const char* kMigrationTitleZh = "配置迁移失败";
constexpr const char* kMigrationTitleEn = "Migration Failed";
constexpr const char* kMigrationBodyZh =
    "从旧版本迁移配置时发生错误：\n\n{}"
    "\n\n您的数据尚未丢失，旧配置文件仍然保留。\n建议回退到旧版本 Tallowby "
    "以保护数据。\n\n点击「重试」重新尝试迁移\n点击「退出」关闭程序（可回退版本后重新打开）";
constexpr const char* kMigrationBodyEn =
    "An error occurred while migrating configuration:\n\n{}\n\nYour data is NOT lost - the old "
    "config file is still preserved.\nConsider rolling back to an older Tallowby version.\n\nClick "
    "'Retry' to attempt migration again\nClick 'Exit' to close the program";
constexpr const char* kDatabaseTitleZh = "数据库初始化失败";
constexpr const char* kDatabaseTitleEn = "Database Initialization Failed";
constexpr const char* kDatabaseBodyZh =
    "初始化数据库或迁移数据库结构时发生错误：\n\n{}\n\n数据库文件路径：\n{}"
    "\n\n您的数据尚未丢失，应用不会自动删除数据库文件。\n常见原因包括：数据库版本过新、文件损坏、权"
    "限不足、磁盘空间不足等。\n\n建议：\n1) 先备份整个配置目录（包含 tallowby.db）\n2) "
    "如果提示“数据库版本过新”，请升级到更新版本\n3) "
    "如果刚升级出现异常，可回退旧版本导出/"
    "备份后再升级\n\n点击「重试」重新尝试初始化\n点击「退出」关闭程序";
constexpr const char* kDatabaseBodyEn =
    "An error occurred while initializing or migrating the database:\n\n{}\n\nDatabase file "
    "path:\n{}\n\nYour data is NOT lost - the app will not delete the database "
    "automatically.\nCommon causes include: newer database version, corrupted file, permission "
    "issues, or low disk space.\n\nSuggestions:\n1) Back up the entire config directory (including "
    "tallowby.db)\n2) If you see “database version is newer”, please upgrade Tallowby\n3) If this "
    "happened right after upgrading, consider rolling back to export/backup then upgrade "
    "again\n\nClick 'Retry' to attempt initialization again\nClick 'Exit' to close the program";
constexpr const char* kRetryZh = "重试";
constexpr const char* kRetryEn = "Retry";
constexpr const char* kExitZh = "退出";
constexpr const char* kExitEn = "Exit";

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string_view(v);
}

bool valid_utf8(std::string_view s) { return platform::lossy_utf8(s) == s; }

}  // namespace

bool locale_prefers_chinese_from(std::optional<std::string_view> lang,
                                 std::optional<std::string_view> lc_all,
                                 std::optional<std::string_view> lc_messages) {
  std::optional<std::string_view> chosen;
  for (const auto& v : {lang, lc_all, lc_messages}) {
    if (v && valid_utf8(*v)) {
      chosen = v;
      break;
    }
  }
  if (!chosen) {
    return false;
  }
  std::string_view code = chosen->substr(0, chosen->find_first_of("-_.@"));
  return code.size() == 2 && (code[0] == 'z' || code[0] == 'Z') &&
         (code[1] == 'h' || code[1] == 'H');
}

bool locale_prefers_chinese() {
  return locale_prefers_chinese_from(env("LANG"), env("LC_ALL"), env("LC_MESSAGES"));
}

RetryExitTexts migration_failure_texts(std::string_view error_text, bool chinese) {
  return RetryExitTexts{
      chinese ? kMigrationTitleZh : kMigrationTitleEn,
      fmt::format(fmt::runtime(chinese ? kMigrationBodyZh : kMigrationBodyEn), error_text),
      chinese ? kRetryZh : kRetryEn, chinese ? kExitZh : kExitEn};
}

RetryExitTexts database_failure_texts(std::string_view error_text, std::string_view db_path,
                                      bool chinese) {
  return RetryExitTexts{
      chinese ? kDatabaseTitleZh : kDatabaseTitleEn,
      fmt::format(fmt::runtime(chinese ? kDatabaseBodyZh : kDatabaseBodyEn), error_text, db_path),
      chinese ? kRetryZh : kRetryEn, chinese ? kExitZh : kExitEn};
}

bool show_migration_failure_dialog(std::string_view error_text) {
  auto t = migration_failure_texts(error_text, locale_prefers_chinese());
  return shell::show_retry_exit_dialog(t.title, t.body, t.retry_label, t.exit_label);
}

bool show_database_failure_dialog(std::string_view error_text, std::string_view db_path) {
  auto t = database_failure_texts(error_text, db_path, locale_prefers_chinese());
  return shell::show_retry_exit_dialog(t.title, t.body, t.retry_label, t.exit_label);
}

}  // namespace tallowby::app
