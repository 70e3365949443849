#pragma once
// Line-level helpers for the YAML files of other tools that are edited as text (Hermes'
// config.yaml, Oh My Pi's models.yml, the DeepSeek harness profiles): splitting into lines that
// keep their line feeds, the line ending a file already uses, and the test for the constructs a
// line edit cannot carry safely (tags, anchors, aliases, merge keys).

#include <string>
#include <string_view>
#include <vector>

namespace tallowby::live {

// The text cut after every "\n"; each line keeps its "\n" (and a "\r" before it), the last one
// may have none. An empty text has no lines.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

// The line without its "\n" and a "\r" before it.
std::string_view strip_line_end(std::string_view line);

// "\r\n" when the text's first line break is a CRLF, else "\n".
std::string_view detect_line_ending(std::string_view text);

// `lf_text` (lines ending in "\n") with every "\n" written as `eol`.
std::string with_line_ending(std::string_view lf_text, std::string_view eol);

// Whether the line uses a YAML tag ("!"), anchor ("&") or alias ("*") at the start of a token,
// or a merge key ("<<:"), outside quotes and before a comment. Block scalars and flow
// collections are not refused here.
bool has_unsupported_yaml_construct(std::string_view line);

}  // namespace tallowby::live
