/*
 * Turns a tool call's arguments into what a session view shows: a short title, an optional detail
 * and line counts for edits. tool_title_and_detail picks argument keys by tool kind, looks them up
 * through the field helpers and passes the text to one_line_title, which does the trimming and
 * cutting for the other title builders. edit_diff_stats uses the same key lists to find the path
 * and texts, then counts lines with saturating 32-bit sums. The functions keep no state between
 * calls, so they may be called in whatever order.
 */
#include "session_manager/providers/tool_titles.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "core/json_members.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace {

// In these key lists the order is precedence, and the first key that holds a string settles the
// lookup even if that string is blank. With {"file_path": "", "path": "a"} the nonblank lookup
// therefore gives nothing, not "a". Put a new spelling where it should rank.
constexpr std::array<std::string_view, 7> kPathKeys = {
    "file_path", "filePath", "path", "absolute_path", "file", "filename", "dir_path"};
constexpr std::array<std::string_view, 3> kCommandKeys = {"command", "cmd", "script"};
constexpr std::array<std::string_view, 1> kShellDetailKeys = {"description"};
constexpr std::array<std::string_view, 2> kReadOffsetKeys = {"offset", "start_line"};
constexpr std::array<std::string_view, 1> kReadLimitKeys = {"limit"};
constexpr std::array<std::string_view, 4> kSearchPathKeys = {"path", "dir_path", "directory",
                                                             "cwd"};
constexpr std::array<std::string_view, 5> kSearchPatternKeys = {"pattern", "query", "regex", "glob",
                                                                "include"};
constexpr std::array<std::string_view, 3> kWebSingleKeys = {"url", "query", "prompt"};
constexpr std::array<std::string_view, 4> kAgentTitleKeys = {"description", "task_name", "prompt",
                                                             "message"};
constexpr std::array<std::string_view, 3> kAgentDetailKeys = {"subagent_type", "agent", "model"};
constexpr std::array<std::string_view, 2> kAskKeys = {"question", "prompt"};
constexpr std::array<std::string_view, 4> kOldTextKeys = {"old_string", "oldString", "old_str",
                                                          "oldText"};
constexpr std::array<std::string_view, 4> kNewTextKeys = {"new_string", "newString", "new_str",
                                                          "newText"};
constexpr std::array<std::string_view, 3> kWrittenKeys = {"content", "contents", "text"};

constexpr std::uint32_t kMax32 = UINT32_MAX;

// Comparing with kMax32 - b avoids the wrap that testing a + b would suffer: for a = kMax32 and b
// = 1, a exceeds kMax32 - 1, so the sum stays at kMax32.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return a > kMax32 - b ? kMax32 : a + b; }

// Absence turns into an empty string here because the title half of the result is not optional;
// optional_title keeps absence for the detail half.
std::string title_of(const std::optional<std::string>& v) {
  return v ? one_line_title(*v) : std::string();
}
std::optional<std::string> optional_title(const std::optional<std::string>& v) {
  if (!v) {
    return std::nullopt;
  }
  return one_line_title(*v);
}

// Some calls carry numbers as text, so both forms are taken: " +40 " gives 40, while "-1" or "4.5"
// as text gives nothing.
std::optional<std::uint64_t> unsigned_of(const json::Value& v) {
  if (v.is_string()) {
    return parse_unsigned_decimal(trim_white_space(v.get_ref<const std::string&>()));
  }
  return json::non_negative_integer(&v);
}

// The string elements of an array member, in order.
void append_strings(const json::Value& input, std::string_view key, std::vector<std::string>& out) {
  const auto* arr = json::find_member(input, key);
  if (arr == nullptr || !arr->is_array()) {
    return;
  }
  for (const auto& e : *arr) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    }
  }
}

// The tool part comes from splitting the raw name or, failing that, from cutting the server's name
// and the separators after it. If "git_status" does not split, the server "git" makes it
// "git.status". The server part is taken from the argument, not from the split.
std::string mcp_title(std::string_view raw, const std::optional<std::string>& server) {
  std::string tool(raw);
  if (auto split = split_mcp_tool_name(raw)) {
    tool = std::move(split->second);
  } else if (server && raw.starts_with(*server)) {
    auto rest = raw.substr(server->size());
    while (!rest.empty() && (rest.front() == '_' || rest.front() == '/' || rest.front() == '.')) {
      rest.remove_prefix(1);
    }
    // A raw name that is just the server's name, with or without trailing separators, is kept
    // whole so that the tool part does not end up empty.
    if (!rest.empty()) {
      tool = std::string(rest);
    }
  }
  return format_dotted_title(server.value_or(""), tool);
}

// The first element of `questions` stands for the whole list, either as an object with a
// `question` string or as a bare string. The flat keys are tried when neither form is found; a
// blank first question is returned as it is and does not lead to them.
std::optional<std::string> ask_text(const json::Value& input) {
  const auto* qs = json::find_member(input, "questions");
  if (qs != nullptr && qs->is_array() && !qs->empty()) {
    const auto& first = (*qs)[0];
    if (const auto* q = first.is_object() ? json::find_string(first, "question") : nullptr) {
      return *q;
    }
    if (first.is_string()) {
      return first.get<std::string>();
    }
  }
  return first_string_field_nonblank(input, kAskKeys);
}

// The results are views into `text`, which must outlive them. "a\nb\n" gives "a" and "b" with no
// empty last line, "\n" gives one empty line, and a "\r" before the line end stays part of its
// line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::uint32_t sat32(std::size_t n) { return n > kMax32 ? kMax32 : static_cast<std::uint32_t>(n); }

}  // namespace

// White space counts for the blank test but is not removed from the returned copy; the title
// helpers trim later.
std::optional<std::string> first_string_field_nonblank(const json::Value& obj, KeyList keys) {
  const std::string* s = first_string_field(obj, keys);
  if (s == nullptr || trim_white_space(*s).empty()) {
    return std::nullopt;
  }
  return *s;
}

// Returns a pointer rather than a copy, so `obj` must outlive its use. Null means that `obj` is no
// object or that none of the keys holds a string, which callers must tell apart from an empty
// string.
const std::string* first_string_field(const json::Value& obj, KeyList keys) {
  if (!obj.is_object()) {
    return nullptr;
  }
  for (auto k : keys) {
    if (const auto* s = json::find_string(obj, k)) {
      return s;
    }
  }
  return nullptr;
}

// Unlike the string lookup, an unusable value does not end the search: {"offset": "abc",
// "start_line": 5} gives 5.
std::optional<std::uint64_t> json_unsigned_field(const json::Value& obj, KeyList keys) {
  if (!obj.is_object()) {
    return std::nullopt;
  }
  for (auto k : keys) {
    const auto* v = json::find_member(obj, k);
    if (v == nullptr) {
      continue;
    }
    if (auto n = unsigned_of(*v)) {
      return n;
    }
  }
  return std::nullopt;
}

// The text is trimmed before the line break is looked for, so leading blank lines do not produce
// an empty title and trailing ones do not add an ellipsis: "\n a \n\n" gives "a", while "a\nb"
// gives "a…".
std::string one_line_title(std::string_view text) {
  const auto t = trim_white_space(text);
  const auto nl = t.find('\n');
  const auto first = trim_white_space(t.substr(0, nl));
  const bool more_lines =
      nl != std::string_view::npos && !trim_white_space(t.substr(nl + 1)).empty();
  // The limit counts characters, so the cut goes through a byte offset and does not split a
  // multi-byte character. The ellipsis comes on top, giving 201 characters, and a long first line
  // gets one ellipsis whether or not more lines follow.
  if (char_count(first) > 200) {
    return std::string(first.substr(0, byte_offset_of_char(first, 200))) + "…";
  }
  return std::string(first) + (more_lines ? "…" : "");
}

// Null previews as empty text rather than the word null, and a string is shown bare, without JSON
// quotes or escapes; other values appear as compact JSON.
TextPreview json_value_preview(const json::Value& input) {
  if (input.is_null()) {
    return text_preview("", kNoLineLimit, 400);
  }
  if (input.is_string()) {
    return text_preview(input.get_ref<const std::string&>(), kNoLineLimit, 400);
  }
  return text_preview(json::dump_compact(input), kNoLineLimit, 400);
}

std::pair<std::string, std::optional<std::string>> read_range_title(
    std::string_view path, std::optional<std::uint64_t> offset,
    std::optional<std::uint64_t> limit) {
  std::optional<std::string> detail;
  // The order of the branches matters: once this one has failed with an offset present, a limit
  // must exist, so the next may dereference it. Offset 10 alone gives ":10", offset 10 with limit
  // 5 gives ":10-14", and limit 5 alone gives ":1-5". A zero limit describes no lines and gives no
  // detail.
  if (offset && !limit) {
    detail = fmt::format(":{}", *offset);
  } else if (offset && *limit != 0) {
    // offset + limit - 1 without wrapping past the largest count.
    const std::uint64_t end =
        *offset > UINT64_MAX - (*limit - 1) ? UINT64_MAX : *offset + (*limit - 1);
    detail = fmt::format(":{}-{}", *offset, end);
  } else if (!offset && limit && *limit != 0) {
    detail = fmt::format(":1-{}", *limit);
  }
  return {one_line_title(path), std::move(detail)};
}

// Returns the title first and the detail second. The raw name matters to Mcp and to the final
// fallback, and the server to Mcp alone; the other kinds are titled from the arguments.
std::pair<std::string, std::optional<std::string>> tool_title_and_detail(
    ToolKind kind, std::string_view raw_name, const std::optional<std::string>& server,
    const json::Value& input) {
  switch (kind) {
    case ToolKind::Shell:
      return {title_of(first_string_field_nonblank(input, kCommandKeys)),
              optional_title(first_string_field_nonblank(input, kShellDetailKeys))};
    case ToolKind::Read: {
      // A single path wins over a `paths` list, and the offset and limit are applied to it alone,
      // since one range could not describe several files.
      if (auto path = first_string_field_nonblank(input, kPathKeys)) {
        return read_range_title(*path, json_unsigned_field(input, kReadOffsetKeys),
                                json_unsigned_field(input, kReadLimitKeys));
      }
      std::vector<std::string> paths;
      append_strings(input, "paths", paths);
      return {join_paths_title(paths), std::nullopt};
    }
    case ToolKind::Search: {
      // The path is looked up first because it serves twice: as the "in" part beside a pattern,
      // and as the whole title when no pattern is found.
      const auto path = first_string_field_nonblank(input, kSearchPathKeys);
      if (auto pattern = first_string_field_nonblank(input, kSearchPatternKeys)) {
        return {
            search_title(*pattern, path ? std::optional<std::string_view>(*path) : std::nullopt),
            std::nullopt};
      }
      return {title_of(path), std::nullopt};
    }
    case ToolKind::Edit:
    case ToolKind::Write:
      return {title_of(first_string_field_nonblank(input, kPathKeys)), std::nullopt};
    case ToolKind::Web: {
      std::vector<std::string> items;
      append_strings(input, "urls", items);
      append_strings(input, "queries", items);
      // The single keys are a fallback for when neither list gave a string. With `urls` present, a
      // `prompt` beside it therefore stays out of the title.
      if (items.empty()) {
        if (auto single = first_string_field_nonblank(input, kWebSingleKeys)) {
          items.push_back(std::move(*single));
        }
      }
      return {join_paths_title(items), std::nullopt};
    }
    case ToolKind::Mcp:
      return {mcp_title(raw_name, server), first_string_field_title(input)};
    case ToolKind::Agent:
      return {title_of(first_string_field_nonblank(input, kAgentTitleKeys)),
              optional_title(first_string_field_nonblank(input, kAgentDetailKeys))};
    case ToolKind::Ask:
      return {title_of(ask_text(input)), std::nullopt};
    case ToolKind::Todo: {
      const auto* todos = json::find_member(input, "todos");
      if (todos == nullptr || !todos->is_array()) {
        return {std::string(), std::nullopt};
      }
      // Counts the elements of the list whatever their form or state, so three entries give "3 项".
      return {fmt::format("{} 项", todos->size()), std::nullopt};
    }
    case ToolKind::Other:
      break;
  }
  // Reached through ToolKind::Other: with no known argument layout, the tool's name is the title
  // and its first nonblank string argument the detail.
  return {one_line_title(raw_name), first_string_field_title(input)};
}

// The cut is made on the joined text, so the 200 characters cover pattern and path together and a
// long or multi-line pattern can crowd out the path.
std::string search_title(std::string_view pattern, std::optional<std::string_view> path) {
  if (path) {
    return one_line_title(fmt::format("{} in {}", pattern, *path));
  }
  return one_line_title(pattern);
}

std::string format_dotted_title(std::string_view a, std::string_view b) {
  return one_line_title(fmt::format("{}.{}", a, b));
}

// An empty list gives an empty title. The cut falls on the joined line, so a long list loses its
// last parts.
std::string join_paths_title(const std::vector<std::string>& parts) {
  return one_line_title(fmt::format("{}", fmt::join(parts, ", ")));
}

// "First" means the object's iteration order. Blank strings are passed over here, so a later
// member can still supply the title.
std::optional<std::string> first_string_field_title(const json::Value& input) {
  if (!input.is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, value] : input.items()) {
    if (value.is_string() && !trim_white_space(value.get_ref<const std::string&>()).empty()) {
      return one_line_title(value.get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

// The number includes the path that is shown: three paths starting with "a" give "a 等 3 个文件".
std::string files_title(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return std::string();
  }
  if (paths.size() == 1) {
    return one_line_title(paths.front());
  }
  return one_line_title(fmt::format("{} 等 {} 个文件", paths.front(), paths.size()));
}

// Needs a nonblank path and gives nothing for kinds other than Edit and Write. An edit's counts
// are the full sizes of the old and new texts, not their difference: replacing "a\nb" by "a\nc\nd"
// counts 3 added and 2 removed, although "a" is unchanged.
std::optional<DiffSummary> edit_diff_stats(ToolKind kind, const json::Value& input) {
  auto path = first_string_field_nonblank(input, kPathKeys);
  if (!path) {
    return std::nullopt;
  }
  if (kind == ToolKind::Edit) {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    // An `edits` array takes precedence over the flat fields. Elements that are no objects or lack
    // one of the two texts are skipped, so an array with no usable element still gives a summary
    // of 0 and 0, whereas the flat form without both texts gives none.
    if (const auto* edits = json::find_member(input, "edits"); edits && edits->is_array()) {
      for (const auto& e : *edits) {
        const auto* old_text = first_string_field(e, kOldTextKeys);
        const auto* new_text = first_string_field(e, kNewTextKeys);
        if (old_text != nullptr && new_text != nullptr) {
          added = sat_add(added, count_text_lines(*new_text));
          removed = sat_add(removed, count_text_lines(*old_text));
        }
      }
    } else {
      const auto* old_text = first_string_field(input, kOldTextKeys);
      const auto* new_text = first_string_field(input, kNewTextKeys);
      if (old_text == nullptr || new_text == nullptr) {
        return std::nullopt;
      }
      added = count_text_lines(*new_text);
      removed = count_text_lines(*old_text);
    }
    return single_file_diff(std::move(*path), DiffOp::Update, added, removed);
  }
  if (kind == ToolKind::Write) {
    // The arguments do not tell what the file held before, so a write is reported as an added file
    // with no removed lines. Empty content is valid and counts 0.
    const auto* content = first_string_field(input, kWrittenKeys);
    if (content == nullptr) {
      return std::nullopt;
    }
    return single_file_diff(std::move(*path), DiffOp::Add, count_text_lines(*content), 0);
  }
  return std::nullopt;
}

// With one entry the totals equal that entry's counts; code adding further entries must raise the
// totals too.
DiffSummary single_file_diff(std::string path, DiffOp op, std::uint32_t added,
                             std::uint32_t removed) {
  DiffSummary d;
  d.files.push_back(DiffEntry{std::move(path), op, added, removed});
  d.added = added;
  d.removed = removed;
  return d;
}

// "a\nb" and "a\nb\n" both count 2, and the empty text counts 0. Counting the "\n" characters
// covers "\r\n" as well, and the result is clamped once at the end.
std::uint32_t count_text_lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    n += c == '\n' ? 1 : 0;
  }
  if (!text.empty() && text.back() != '\n') {
    ++n;
  }
  return sat32(n);
}

// Context lines and "@@" lines match neither sign and count for nothing: "--- a\n+++ b\n@@ -1 +1
// @@\n-x\n+y\n+z" gives 2 added and 1 removed.
std::pair<std::uint32_t, std::uint32_t> count_diff_lines(std::string_view diff) {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  for (auto line : split_lines(diff)) {
    // The test for an empty line must come before front(), which needs at least one character.
    if (line.empty() || line.starts_with("+++") || line.starts_with("---")) {
      continue;
    }
    if (line.front() == '+') {
      added = sat_add(added, 1);
    } else if (line.front() == '-') {
      removed = sat_add(removed, 1);
    }
  }
  return {added, removed};
}

// The pair holds added first, removed second. Lines a,b,c against a,x,y,c share one leading and
// one trailing line, which leaves 2 added and 1 removed. Equal lines between two separate changes
// count on both sides, because no full comparison is made.
std::pair<std::uint32_t, std::uint32_t> line_change_counts(std::string_view old_text,
                                                           std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t p = 0;
  while (p < common && a[p] == b[p]) {
    ++p;
  }
  std::size_t s = 0;
  // The bound common - p keeps the tail from reusing lines already matched at the head. For "a"
  // against "a\na" the head takes one line and the tail may take none, giving 1 added and 0
  // removed; without the bound the removed count would wrap below zero.
  while (s < common - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) {
    ++s;
  }
  return {sat32(b.size() - p - s), sat32(a.size() - p - s)};
}

// Looks at the first word alone: "/usr/bin/rg foo" is a search, while "cat x | grep y" and "env
// A=1 grep y" stay shell commands. Decoding whole characters lets Unicode white space end the word
// too. An empty command is a shell command.
ToolKind classify_shell_command(std::string_view command) {
  command = core::trim_white_space_start(command);
  std::size_t end = 0;
  while (end < command.size()) {
    const auto c = decode_utf8(command, end);
    if (is_white_space(c.code_point)) {
      break;
    }
    end += c.len;
  }
  auto word = command.substr(0, end);
  if (const auto slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  for (std::string_view s : {"grep", "find", "rg", "fd", "ls"}) {
    if (word == s) {
      return ToolKind::Search;
    }
  }
  return ToolKind::Shell;
}

}  // namespace tallowby::session_manager::providers
