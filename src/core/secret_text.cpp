#include "core/secret_text.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tallowby::core {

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

namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Camel-case names ("apiKey", "authToken") read as their snake-case form for the key rules.
std::string snake_form(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z' && i > 0 && key[i - 1] >= 'a' && key[i - 1] <= 'z') {
      out.push_back('_');
    }
    out.push_back(c == '-' ? '_' : c);
  }
  return out;
}

}  // namespace

bool text_assigns_secret(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!key_char(text[i]) || (i > 0 && key_char(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && key_char(text[end])) {
      ++end;
    }
    const std::string_view key = text.substr(i, end - i);
    std::size_t p = end;
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
      ++p;
    }
    while (p < text.size() && blank(text[p])) {
      ++p;
    }
    i = end;
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) {
      continue;
    }
    ++p;
    while (p < text.size() && blank(text[p])) {
      ++p;
    }
    if (p >= text.size()) {
      continue;
    }
    const char first = text[p];
    bool has_value = false;
    if (first == '"' || first == '\'') {
      has_value = p + 1 < text.size() && text[p + 1] != first && text[p + 1] != '\n';
    } else {
      has_value = first != '\n' && first != '\r' && first != '{' && first != '[' && first != '#' &&
                  first != ',' && first != '}' && !text.substr(p).starts_with("null");
    }
    std::string upper = snake_form(key);
    std::ranges::transform(upper, upper.begin(), [](char c) {
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    if (has_value && upper != "HEADERS" && is_sensitive_key(upper)) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::core
