#include "database/dao/dao_text.hpp"

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"

namespace tallowby::database::dao {

std::string_view trim_unicode_space(std::string_view s) { return core::trim_white_space(s); }

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  return core::format_rfc3339_utc(when, core::UtcSuffix::PlusZero);
}

}  // namespace tallowby::database::dao
