#pragma once
// Where a model's markdown text holds code (fences, indented blocks, code spans) and existing
// links (inline links and images, reference definitions and their uses, autolinks), so that the
// citation rewrite leaves those bytes alone and links a URL only once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::proxy::converters {

struct MarkdownBracketPair {
  std::size_t open = 0;   // byte offset of "["
  std::size_t close = 0;  // byte offset of the matching "]"
  bool image = false;     // the "[" follows an unescaped "!"
};

struct MarkdownReferenceDefinition {
  std::string label;        // normalised
  std::string destination;  // as written, without angle brackets
  std::size_t begin = 0;    // the definition's line, line feed included
  std::size_t end = 0;
};

struct MarkdownReferenceUse {
  std::string label;      // normalised
  std::size_t begin = 0;  // the "[" (or the "!" before it)
  std::size_t end = 0;    // just past the construct
  bool image = false;
};

struct CodeFence {
  char ch = '`';
  std::size_t length = 0;
  std::size_t after = 0;  // position just past the fence characters
};

// All positions are byte offsets into the scanned text.
struct MarkdownRegions {
  std::vector<bool> code_mask;
  std::vector<bool> link_mask;
  std::vector<MarkdownBracketPair> bracket_pairs;  // in order of their "["
  std::vector<MarkdownReferenceDefinition> definitions;
  std::vector<MarkdownReferenceUse> reference_uses;
  // The fence the text ends inside, when it is not nested in a block quote or list item.
  std::optional<CodeFence> open_fence;
  // The text holds a "<" (without one it holds no autolink).
  bool has_angle_bracket = false;

  bool in_code(std::size_t pos) const { return pos < code_mask.size() && code_mask[pos]; }
  bool in_link(std::size_t pos) const { return pos < link_mask.size() && link_mask[pos]; }
};

MarkdownRegions scan_markdown_regions(std::string_view text);

// True when the text already links the URL: an inline link (not an image) to it, a reference
// link whose definition points to it, or an autolink of it. `trimmed_url` is the URL without
// surrounding white space, `sanitized_url` its link form.
bool url_already_linked(std::string_view text, const MarkdownRegions& regions,
                        std::string_view trimmed_url, std::string_view sanitized_url);

// A fence opener at `pos` of `line`: up to 3 blanks, then 3 or more backticks or tildes (a
// backtick fence whose rest of line holds another backtick is none).
std::optional<CodeFence> code_fence_opener(std::string_view line, std::size_t pos);
// What follows a link destination: the bytes used up to and including the closing ")" (an
// optional quoted or parenthesised title between), or none when it does not close the link.
std::optional<std::size_t> link_destination_tail(std::string_view rest);
// White-space runs as one blank, ends trimmed, lower case.
std::string normalize_link_label(std::string_view label);
// An odd number of backslashes directly before `pos`.
bool is_backslash_escaped(std::string_view text, std::size_t pos);

}  // namespace tallowby::proxy::converters
