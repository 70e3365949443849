#pragma once
// The interface language: the setting, else what the system locale asks for. Read by the
// parts of the back end that write texts in the user's language (the privacy filter's masks).

#include <string>

namespace tallowby::settings {

// "zh", "zh-TW", "ja", "ko", "tr", "ru", "de" or "en" from the locale variables (LC_ALL,
// LC_MESSAGES, LANG; POSIX names such as "zh_TW.UTF-8" read as language tags). No locale
// gives "zh".
std::string system_ui_language();
// The `language` setting when set, else `system_ui_language()`.
std::string effective_ui_language();

}  // namespace tallowby::settings
