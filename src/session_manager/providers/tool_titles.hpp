#pragma once
// How every session reader titles and measures a tool call: the one-line title and optional
// detail taken from the call's arguments by its kind, the input preview, line statistics of
// edits and writes, and the shell-command classification. Pure functions over the arguments;
// a missing or mistyped field gives an empty title, no detail or no diff, never an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

struct TextPreview;

using KeyList = std::span<const std::string_view>;

// The first key holding a JSON string decides: that string unless it is blank.
std::optional<std::string> first_string_field_nonblank(const json::Value& obj, KeyList keys);
// The first key holding a JSON string, blank or not.
const std::string* first_string_field(const json::Value& obj, KeyList keys);
// The first key holding a non-negative integer or a decimal text of one ("+" allowed).
std::optional<std::uint64_t> json_unsigned_field(const json::Value& obj, KeyList keys);

// The first line of the trimmed text, at most 200 characters, with "…" when more followed.
std::string one_line_title(std::string_view text);
TextPreview json_value_preview(const json::Value& input);

std::pair<std::string, std::optional<std::string>> tool_title_and_detail(
    ToolKind kind, std::string_view raw_name, const std::optional<std::string>& server,
    const json::Value& input);
std::pair<std::string, std::optional<std::string>> read_range_title(
    std::string_view path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
std::string search_title(std::string_view pattern, std::optional<std::string_view> path);
std::string format_dotted_title(std::string_view a, std::string_view b);
std::string join_paths_title(const std::vector<std::string>& parts);
std::optional<std::string> first_string_field_title(const json::Value& input);
// "" for no path, the path for one, "{first} 等 {n} 个文件" for several.
std::string files_title(const std::vector<std::string>& paths);

std::optional<DiffSummary> edit_diff_stats(ToolKind kind, const json::Value& input);
DiffSummary single_file_diff(std::string path, DiffOp op, std::uint32_t added,
                             std::uint32_t removed);
// Lines ending at "\n" or "\r\n"; a final line end opens no further line; saturating.
std::uint32_t count_text_lines(std::string_view text);
// Added and removed lines of a unified diff (header lines "+++" and "---" skipped).
std::pair<std::uint32_t, std::uint32_t> count_diff_lines(std::string_view diff);
// Added and removed lines between two texts, after their common leading and trailing lines.
std::pair<std::uint32_t, std::uint32_t> line_change_counts(std::string_view old_text,
                                                           std::string_view new_text);

// Search when the command's program (its first word's last path segment) is grep, find, rg,
// fd or ls; shell otherwise.
ToolKind classify_shell_command(std::string_view command);

}  // namespace tallowby::session_manager::providers
