/*
 * Splits .env text into lines and each line at its first "=", trimming around both halves.
 * parse_env_text builds on env_line_key and env_line_value and returns copies, whereas the
 * functions that return a string_view point into the caller's text, which must outlive the result.
 * For a repeated key parse_env_text keeps the last value, but find_env_file_value stops at the
 * first.
 */
#include "core/env_text.hpp"

#include "core/unicode.hpp"

namespace tallowby::env_text {
namespace {

constexpr std::string_view kExport = "export ";

}  // namespace

// A leading digit is accepted, so 1A counts as a key.
bool is_env_key(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool is_single_line_value(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_export_prefix(std::string_view line) {
  return core::trim_white_space_start(line).starts_with(kExport);
}

std::optional<std::string_view> env_line_key(std::string_view line) {
  std::string_view rest = core::trim_white_space_start(line);
  if (rest.starts_with(kExport)) {
    rest.remove_prefix(kExport.size());
  }
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  // Trimming again allows extra blanks after "export " and before "=". A comment such as "# A=1"
  // drops out below, because "# A" is not a valid key.
  const std::string_view key = core::trim_white_space(rest.substr(0, eq));
  if (!is_env_key(key)) {
    return std::nullopt;
  }
  return key;
}

// Needs no handling of "export ", which holds no "=". Later signs stay in the value: A=b=c gives
// b=c.
std::string_view env_line_value(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return {};
  }
  return core::trim_white_space(line.substr(eq + 1));
}

std::string_view env_unquote(std::string_view value) {
  for (char q : {'"', '\''}) {
    // The size test keeps a lone quote from counting as both the opening and the closing one. At
    // most one pair is removed.
    if (value.size() >= 2 && value.front() == q && value.back() == q) {
      return value.substr(1, value.size() - 2);
    }
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The bound includes text.size(), so text ending in a line feed yields one last empty line,
  // which has no key and adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (auto key = env_line_key(line)) {
      const std::string_view value = env_line_value(line);
      bool found = false;
      // Overwriting in place keeps the key's first position: A=1, B=2, A=3 gives A=3, B=2.
      for (auto& [k, v] : out) {
        if (k == *key) {
          v.assign(value);
          found = true;
          break;
        }
      }
      if (!found) {
        out.emplace_back(std::string(*key), std::string(value));
      }
    }
    if (last) {
      break;
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> find_env_file_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = core::trim_white_space(text.substr(0, nl));
    // Moves on before the line is examined; emptying text after the last line is what ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with(kExport)) {
      line.remove_prefix(kExport.size());
    }
    const auto eq = line.find('=');
    // The name is compared as it stands, without is_env_key, so a name that parse_env_text would
    // skip can still be found.
    if (eq != std::string_view::npos && core::trim_white_space(line.substr(0, eq)) == key) {
      return core::trim_white_space(line.substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool is_startup_hijack_env_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "NODE_OPTIONS",     "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE",     "SSL_CERT_DIR",
      "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",    "PYTHONPATH",        "PYTHONSTARTUP",
      "RUBYOPT",          "PERL5OPT",            "JAVA_TOOL_OPTIONS", "GIT_SSH_COMMAND",
      "GIT_EXEC_PATH",    "BASH_ENV",            "ZDOTDIR",           "PROMPT_COMMAND",
      "ENV",              "IFS",                 "PATH",              "COMSPEC",
      "PATHEXT",          "HTTP_PROXY",          "HTTPS_PROXY",       "ALL_PROXY"};
  auto starts_with_ci = [name](std::string_view prefix) {
    return name.size() >= prefix.size() && core::ascii_iequals(name.substr(0, prefix.size()), prefix);
  };
  if (starts_with_ci("LD_") || starts_with_ci("DYLD_")) {
    return true;
  }
  // These must match in full, unlike the two prefixes above: path matches PATH, but MYPATH does
  // not.
  for (std::string_view n : kNames) {
    if (core::ascii_iequals(name, n)) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::env_text
