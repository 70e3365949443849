#pragma once
// The interface languages as language tags name them: the one rule that turns a tag (a locale
// variable, a browser's Accept-Language) into one of the eight interface languages. Used by
// the settings (the system's language) and the bridge (pages served before the interface runs).

#include <optional>
#include <string_view>

namespace tallowby::core {

// "zh", "zh-TW", "en", "de", "ja", "ko", "ru" or "tr" for a tag of that language, compared
// without regard to case and with "_" read as "-" ("de-AT" → "de", "zh-Hant-HK" → "zh-TW",
// "zh_hk" → "zh-TW"); nothing for a tag of another language or an empty one.
std::optional<std::string_view> interface_language_of_tag(std::string_view tag);

// The interface language an HTTP Accept-Language header asks for: the tags in the order of
// their quality (ties in the written order, "q=0" meaning not wanted), the first one the
// interface has; nothing when it names none of them. A malformed entry is skipped.
std::optional<std::string_view> interface_language_of_accept_language(std::string_view header);

}  // namespace tallowby::core
