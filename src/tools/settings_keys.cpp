#include "tools/settings_keys.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/unicode.hpp"

namespace tallowby::tools {

bool is_truthy_env_value(const json::Value& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                      : value.get<std::int64_t>() != 0;
  }
  if (value.is_number_float()) {
    return value.get<double>() != 0.0;
  }
  if (value.is_string()) {
    const std::string v =
        core::ascii_lower(core::trim_white_space(value.get_ref<const std::string&>()));
    return v == "1" || v == "on" || v == "yes" || v == "true";
  }
  return false;
}

}  // namespace tallowby::tools
