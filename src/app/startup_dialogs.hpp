#pragma once
// The two blocking Retry/Exit dialogs of start-up (legacy configuration migration and
// database initialisation) and the language rule they use. Called by the start-up
// sequence on the main thread before the main window is shown.

#include <optional>
#include <string>
#include <string_view>

namespace tallowby::app {

// LANG, else LC_ALL, else LC_MESSAGES (the first one set to valid UTF-8): whether its
// text before the first '-', '_', '.' or '@' is "zh", ignoring ASCII case.
bool locale_prefers_chinese();
// The same rule over given values (none = not set).
bool locale_prefers_chinese_from(std::optional<std::string_view> lang,
                                 std::optional<std::string_view> lc_all,
                                 std::optional<std::string_view> lc_messages);

struct RetryExitTexts {
  std::string title;
  std::string body;
  std::string retry_label;
  std::string exit_label;
};

RetryExitTexts migration_failure_texts(std::string_view error_text, bool chinese);
RetryExitTexts database_failure_texts(std::string_view error_text, std::string_view db_path,
                                      bool chinese);

// Show the dialog and block; true for "Retry", false for "Exit" or a closed dialog.
bool show_migration_failure_dialog(std::string_view error_text);
bool show_database_failure_dialog(std::string_view error_text, std::string_view db_path);

}  // namespace tallowby::app
