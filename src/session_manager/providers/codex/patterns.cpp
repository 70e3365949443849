/*
 * Turns loosely formed Codex text into plain values: a status, a bare script, a time in
 * milliseconds, a user's request, a session id, or the calls inside a piece of code. The functions
 * keep no state of their own between calls; the two that search with RE2 share one set of compiled
 * patterns, built on first use. Missing input and text without a match give an empty optional or
 * empty fields, not an error. Returned strings are copies, so the input may be released after the
 * call.
 */
#include "session_manager/providers/codex/patterns.hpp"

#include <re2/re2.h>

#include <chrono>

#include "core/rfc3339.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::codex {

namespace {

// The quoted part of the command and workdir patterns steps over backslash pairs, so an escaped
// quote does not end the match early. The capture includes the outer quotes, which the unquoting
// step receives too.
struct Patterns {
  RE2 uuid{"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"};
  RE2 exec_command{R"re(exec_command\(\s*\{\s*"?cmd"?\s*:\s*("(?:[^"\\]|\\.)*"))re"};
  RE2 workdir{R"re("?workdir"?\s*:\s*("(?:[^"\\]|\\.)*"))re"};
  RE2 mcp_call{R"re(tools\.(mcp__[A-Za-z0-9_\-]+)\s*\()re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The joined form "-l -c" can come only from a list element; a string cut at spaces would give it
// as two words.
bool is_shell_flag(std::string_view s, bool allow_split_login) {
  return s == "-c" || s == "-lc" || (allow_split_login && s == "-l -c");
}

// Removes one matching pair and leaves inner quotes and escapes alone. The size test keeps a lone
// quote, which is both first and last character, from counting as a pair.
std::string strip_enclosing_quotes(std::string_view s) {
  for (char q : {'\'', '"'}) {
    if (s.size() >= 2 && s.front() == q && s.back() == q) {
      return std::string(s.substr(1, s.size() - 2));
    }
  }
  return std::string(s);
}

}  // namespace

// Matching is case-sensitive. An unlisted word gives Unknown, so callers can tell it from a
// missing status.
std::optional<ToolResultStatus> codex_result_status(std::optional<std::string_view> status) {
  if (!status) {
    return std::nullopt;
  }
  const auto s = *status;
  if (s == "success" || s == "completed" || s == "succeeded") {
    return ToolResultStatus::Success;
  }
  if (s == "error" || s == "failed" || s == "declined" || s == "rejected") {
    return ToolResultStatus::Error;
  }
  if (s == "aborted" || s == "canceled" || s == "cancelled" || s == "interrupted") {
    return ToolResultStatus::Interrupted;
  }
  if (s == "pending" || s == "running" || s == "in_progress") {
    return ToolResultStatus::Pending;
  }
  return ToolResultStatus::Unknown;
}

bool is_posix_shell_name(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base == "sh" || base == "bash" || base == "zsh" || base == "fish" || base == "dash";
}

// Null gives no command, while a number, boolean or object gives an empty string.
std::optional<std::string> codex_command_text(const json::Value* command) {
  if (command == nullptr || command->is_null()) {
    return std::nullopt;
  }
  if (command->is_string()) {
    const auto& whole = command->get_ref<const std::string&>();
    const std::string_view s = trim_white_space_start(whole);
    const auto first_end = s.find(' ');
    if (first_end != std::string_view::npos) {
      const auto second_end = s.find(' ', first_end + 1);
      if (second_end != std::string_view::npos) {
        const auto first = s.substr(0, first_end);
        const auto second = s.substr(first_end + 1, second_end - first_end - 1);
        // For bash -lc 'ls -la' the spaces at 4 and 8 cut out "bash" and "-lc", and the rest loses
        // its quotes to give ls -la. With two spaces after the shell name the second word is
        // empty, so the string is not unwrapped.
        if (is_posix_shell_name(first) && is_shell_flag(second, false)) {
          return strip_enclosing_quotes(trim_white_space(s.substr(second_end + 1)));
        }
      }
    }
    // The untrimmed original is returned; trimming served the shell test alone.
    return whole;
  }
  if (command->is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : *command) {
      if (e.is_string()) {
        parts.push_back(e.get<std::string>());
      }
    }
    // Non-string elements are already dropped, so the count covers strings alone. Other lists are
    // joined without quoting, which loses the borders of arguments that contain spaces.
    if (parts.size() == 3 && is_posix_shell_name(parts[0]) && is_shell_flag(parts[1], true)) {
      return parts[2];
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        out += ' ';
      }
      out += parts[i];
    }
    return out;
  }
  return std::string();
}

std::optional<std::int64_t> parse_rfc3339_millis(std::optional<std::string_view> text) {
  if (!text) {
    return std::nullopt;
  }
  auto t = core::parse_rfc3339(*text);
  if (!t) {
    return std::nullopt;
  }
  // floor rounds towards the past also for times before 1970, where a cast would round towards
  // zero.
  return std::chrono::floor<std::chrono::milliseconds>(*t).time_since_epoch().count();
}

std::optional<std::string> extract_ide_request(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  // Drops the carriage return of a CRLF pair, but keeps a lone one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    normal += text[i];
  }
  std::vector<std::string_view> lines;
  std::string_view rest = normal;
  for (;;) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  // Takes everything below line i to the end of the text, later headings included.
  auto following = [&](std::size_t i) -> std::optional<std::string> {
    std::string joined;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (j > i + 1) {
        joined += '\n';
      }
      joined += lines[j];
    }
    auto t = trim_white_space(joined);
    if (t.empty()) {
      return std::nullopt;
    }
    return std::string(t);
  };
  constexpr std::string_view kHeading = "my request for codex";
  std::optional<std::string> result;
  // The loop does not stop at a match, so the last matching heading decides the result, even when
  // nothing follows it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = trim_white_space(lines[i]);
    if (!line.starts_with('#')) {
      continue;
    }
    while (line.starts_with('#')) {
      line.remove_prefix(1);
    }
    line = trim_white_space(line);
    if (line.size() < kHeading.size() || ascii_lower(line.substr(0, kHeading.size())) != kHeading) {
      continue;
    }
    auto after = trim_white_space_start(line.substr(kHeading.size()));
    if (after.empty()) {
      result = following(i);
      continue;
    }
    // After the heading words must come nothing or a mark; "My request for Codex app" is passed
    // over. The long dash and the full-width colon take three bytes each in UTF-8, hence the 3. "#
    // My request for Codex: fix it" gives "fix it".
    std::size_t mark = 0;
    if (after.front() == '-' || after.front() == ':') {
      mark = 1;
    } else if (after.starts_with("\u2014") || after.starts_with("\uFF1A")) {
      mark = 3;
    }
    if (mark == 0) {
      continue;
    }
    const auto tail = trim_white_space(after.substr(mark));
    result = tail.empty() ? following(i) : std::optional<std::string>(std::string(tail));
  }
  return result;
}

std::optional<std::string> find_codex_uuid(std::string_view text) {
  re2::StringPiece m;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns().uuid, &m)) {
    return std::string(m.data(), m.size());
  }
  return std::nullopt;
}

// FindAndConsume moves input past each command, while whole stays put, so the workdir and tool
// searches cover the full code and need not match the same call.
ExecCodeCalls scan_exec_code(std::string_view code) {
  ExecCodeCalls out;
  const auto& p = patterns();
  const re2::StringPiece whole(code.data(), code.size());
  re2::StringPiece input = whole;
  re2::StringPiece literal;
  auto view = [](re2::StringPiece s) { return std::string_view(s.data(), s.size()); };
  while (RE2::FindAndConsume(&input, p.exec_command, &literal)) {
    auto cmd = unquote_shell_text(view(literal));
    if (!trim_white_space(cmd).empty()) {
      out.commands.push_back(std::move(cmd));
    }
  }
  if (RE2::PartialMatch(whole, p.workdir, &literal)) {
    out.workdir = unquote_shell_text(view(literal));
  }
  re2::StringPiece tool;
  if (RE2::PartialMatch(whole, p.mcp_call, &tool)) {
    out.mcp_tool = std::string(view(tool));
  }
  return out;
}

}  // namespace tallowby::session_manager::providers::codex
