#include "tools/settings_keys.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/unicode.hpp"

namespace tallowby::tools {

bool is_sensitive_key(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kExact = {
      "APIKEY", "API_KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIALS", "HEADERS"};
  static constexpr std::array<std::string_view, 18> kSuffixes = {
      "_KEY",    "_API_KEY",   "_ACCESS_KEY", "_ACCESS_KEY_ID", "_KEY_ID",     "_PRIVATE_KEY",
      "_APIKEY", "_ACCESSKEY", "_SECRETKEY",  "_APITOKEN",      "_AUTH_TOKEN", "_TOKEN",
      "_PAT",    "_PWD",       "_PASS",       "_PASSPHRASE",    "_CREDS",      "_CUSTOM_HEADERS"};
  static constexpr std::array<std::string_view, 8> kParts = {
      "SECRET",      "PASSWORD",     "PASSWD", "CREDENTIAL",
      "PRIVATE_KEY", "BEARER_TOKEN", "COOKIE", "AUTHORIZATION"};
  std::string upper(key);
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const std::string_view u = upper;
  return std::ranges::any_of(kExact, [&](std::string_view s) { return u == s; }) ||
         std::ranges::any_of(kSuffixes, [&](std::string_view s) { return u.ends_with(s); }) ||
         std::ranges::any_of(kParts,
                             [&](std::string_view s) { return u.find(s) != std::string::npos; });
}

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
