/*
 * Picks single values out of a header parameter, a configuration line or a JSON entry, and answers
 * nullopt when the input does not fit. The two text readers split at the first '=' and trim both
 * sides. The JSON readers first make sure they hold an object, then fetch members through
 * string_member, which treats a missing key and a value of another type alike.
 */
#include "models/value_readers.hpp"

#include <limits>

#include "core/unicode.hpp"

namespace tallowby::models {

namespace {

std::optional<std::string> string_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::optional<std::uint64_t> keep_alive_timeout_param(std::string_view param) {
  const auto eq = param.find('=');
  if (eq == std::string_view::npos ||
      !core::ascii_iequals(trim_ascii_space(param.substr(0, eq)), "timeout")) {
    return std::nullopt;
  }
  auto value = trim_ascii_space(param.substr(eq + 1));
  // One leading plus is dropped, so "+30" gives 30. A lone "+" becomes empty and is refused below,
  // and the second plus of "++30" fails the digit test.
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit 5 still fits and gives the maximum, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (kMax - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> wire_api_from_line(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)) != "wire_api") {
    return std::nullopt;
  }
  auto value = trim_ascii_space(line.substr(eq + 1));
  auto quote = [](char c) { return c == '"' || c == '\''; };
  // Each end loses its whole run of quotes, of either kind and without pairing. A value of just ""
  // therefore yields an empty string, not nullopt.
  while (!value.empty() && quote(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && quote(value.back())) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

std::optional<std::string> reasoning_part_text(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  auto type = string_member(part, "type");
  if (!type || (*type != "reasoning_text" && *type != "summary_text")) {
    return std::nullopt;
  }
  return string_member(part, "text");
}

std::optional<std::string> content_part_text(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  // A part without a string "type" skips this filter and may still give its text;
  // reasoning_part_text, by contrast, requires the type.
  if (auto type = string_member(part, "type")) {
    if (*type != "text" && *type != "input_text" && *type != "output_text" &&
        *type != "reasoning_text") {
      return std::nullopt;
    }
  }
  return string_member(part, "text");
}

std::optional<std::string> model_id_from_entry(const json::Value& entry, bool allow_plain_names) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  // "slug" wins over "id", and an empty string in either falls through to the next candidate.
  for (const char* key : {"slug", "id"}) {
    auto v = string_member(entry, key);
    if (v && !v->empty()) {
      return v;
    }
  }
  auto name = string_member(entry, "name");
  if (!name) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "models/";
  std::string id;
  // "models/abc" gives "abc". A bare "models/", or an unprefixed name when plain names are not
  // allowed, leaves `id` empty and ends as nullopt.
  if (name->starts_with(kPrefix)) {
    id = name->substr(kPrefix.size());
  } else if (allow_plain_names) {
    id = std::move(*name);
  }
  if (id.empty()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace tallowby::models
