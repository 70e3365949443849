#pragma once
// The line grammar of .env texts (KEY=VALUE lines, optional "export " prefix) shared by the
// live .env patcher and the readers that list a file's variables.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowby::env_text {

// The key of an assignment line: after leading white space and an optional "export ", the
// trimmed text before the first "="; non-empty ASCII letters, digits and "_". None for blank
// lines, comments, lines without "=" and invalid keys.
std::optional<std::string_view> env_line_key(std::string_view line);

// The trimmed text after the first "=" (empty when there is none).
std::string_view env_line_value(std::string_view line);

// The text between matching double (else single) quotes around the value; else the value.
std::string_view env_unquote(std::string_view value);

// (key, value) pairs of the assignments in order of first appearance; a repeated key keeps its
// first position and takes the later value. Values stay as written (quotes included).
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// True when `key` is a valid variable name of the grammar above.
bool is_env_key(std::string_view key);

// Variables that change how a program and the programs it runs start (loader and runtime
// options, search paths, shell start-up files, proxies, trust roots): names beginning "LD_" or
// "DYLD_" and a fixed list, compared without regard to ASCII case.
bool is_startup_hijack_env_name(std::string_view name);

// True when writing `value` on one line cannot end the line or start another assignment
// (no carriage return, line feed or NUL).
bool is_single_line_value(std::string_view value);

// The value of the first line whose text before its first "=" (after trimming the line and
// dropping one "export " prefix) is exactly `key`: the trimmed rest, quotes and any "#" comment
// kept. Nothing when no line matches.
std::optional<std::string_view> find_env_file_value(std::string_view text, std::string_view key);

// True when the line, after leading white space, begins with "export ".
bool has_export_prefix(std::string_view line);

}  // namespace tallowby::env_text
