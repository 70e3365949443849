/*
 * Maps a markdown text in one pass per construct, all of them filling the same MarkdownRegions.
 * Block code comes first and code spans second, since every later pass reads the finished code
 * mask to ignore brackets and links inside code. Brackets are then paired and definitions
 * collected, which the search for reference uses needs, and inline links and autolinks come last.
 * url_already_linked afterwards answers from that result together with the text it was made from,
 * as the offsets mean nothing for another text.
 */
#include "proxy/converters/markdown_regions.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.hpp"
#include "proxy/converters/citations.hpp"

namespace tallowby::proxy::converters {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }
// Line feed counts as white, so lines can be tested with their terminator still on. Vertical tab
// is absent here but present in is_ascii_space, so a line holding one is not blank.
bool is_line_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_blank_line(std::string_view line) { return std::ranges::all_of(line, is_line_white); }

// A container a line of a fence must repeat: a block quote, or a list item's content indent.
struct Container {
  // When set, `indent` stays 0 and match_container looks for a ">" instead of counting columns.
  bool quote = false;
  std::size_t indent = 0;
};

// Columns advanced by one blank or tab at column `col`.
std::size_t advance_column(char c, std::size_t col) {
  // Tab stops lie every 4 columns: a tab at column 1 leads to 4, one at column 4 to 8.
  return c == '\t' ? (col / 4 + 1) * 4 : col + 1;
}

// Up to three blanks (in columns) from `pos`; the new position, or none when more follow.
std::size_t skip_up_to_three(std::string_view line, std::size_t pos, std::size_t& col) {
  std::size_t used = 0;
  // Tabs are not taken, and a fourth blank stays unread at the returned position. Callers test for
  // a marker there, so a line indented by 4 fails as container and as fence without a test of its
  // own.
  while (pos < line.size() && line[pos] == ' ' && used < 3) {
    ++pos;
    ++col;
    ++used;
  }
  return pos;
}

// The container prefix at `pos`, when there is one: the position after it and the container.
std::optional<std::pair<std::size_t, Container>> read_container(std::string_view line,
                                                                std::size_t pos, std::size_t col) {
  const std::size_t start_col = col;
  std::size_t p = skip_up_to_three(line, pos, col);
  if (p >= line.size()) {
    return std::nullopt;
  }
  if (line[p] == '>') {
    ++p;
    // One blank after ">" belongs to the marker; further ones are left for the next container or
    // the fence opener.
    if (p < line.size() && is_blank_char(line[p])) {
      ++p;
    }
    return std::pair{p, Container{true, 0}};
  }
  std::size_t q = p;
  if (line[q] == '*' || line[q] == '+' || line[q] == '-') {
    ++q;
  } else {
    std::size_t digits = 0;
    // Reading goes on to a tenth digit so that a number too long for a list marker shows up as
    // digits > 9 and is refused, instead of being cut at nine.
    while (q < line.size() && line[q] >= '0' && line[q] <= '9' && digits < 10) {
      ++q;
      ++digits;
    }
    if (digits == 0 || digits > 9 || q >= line.size() || (line[q] != '.' && line[q] != ')')) {
      return std::nullopt;
    }
    ++q;
  }
  // A marker needs a blank or tab behind it, which keeps "**bold**" and "1.5" from being read as
  // list items.
  if (q >= line.size() || !is_blank_char(line[q])) {
    return std::nullopt;
  }
  col += q - p;
  std::size_t content = q;
  std::size_t content_col = col;
  if (line[q] == '\t') {
    content = q + 1;
    content_col = advance_column('\t', col);
  } else {
    std::size_t blanks = 0;
    while (q + blanks < line.size() && line[q + blanks] == ' ') {
      ++blanks;
    }
    // Up to four blanks belong to the marker; from five on only one does, and the others indent
    // the content. "-   x" gives an indent of 4 (marker 1, blanks 3), while "-" with five blanks
    // gives 2.
    const std::size_t take = blanks <= 4 ? blanks : 1;
    content = q + take;
    content_col = col + take;
  }
  return std::pair{content, Container{false, content_col - start_col}};
}

// Matches one container of a fence's opening line at `pos`; the position after it or none.
std::optional<std::size_t> match_container(std::string_view line, std::size_t pos, std::size_t& col,
                                           const Container& c) {
  if (c.quote) {
    std::size_t p = skip_up_to_three(line, pos, col);
    if (p >= line.size() || line[p] != '>') {
      return std::nullopt;
    }
    ++p;
    ++col;
    if (p < line.size() && is_blank_char(line[p])) {
      col = advance_column(line[p], col);
      ++p;
    }
    return p;
  }
  const std::size_t start = col;
  std::size_t p = pos;
  // A tab is taken whole even when it goes past the needed indent: with an indent of 2, a tab at
  // column 0 moves to column 4 and still matches.
  while (p < line.size() && is_blank_char(line[p]) && col - start < c.indent) {
    col = advance_column(line[p], col);
    ++p;
  }
  if (col - start < c.indent) {
    return std::nullopt;
  }
  return p;
}

std::size_t indent_columns(std::string_view line) {
  std::size_t col = 0;
  for (char c : line) {
    if (!is_blank_char(c)) {
      break;
    }
    col = advance_column(c, col);
  }
  return col;
}

// Reuses the opener test, so a closing fence may also be indented by up to three blanks. It needs
// the same character, at least the opening length and nothing but white space behind: after an
// opening of 3 backticks, 5 close it, but 3 followed by "cpp" do not.
bool closes_fence(std::string_view rest, const CodeFence& open) {
  auto f = code_fence_opener(rest, 0);
  if (!f || f->ch != open.ch || f->length < open.length) {
    return false;
  }
  return std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(f->after), rest.end(),
                     is_line_white);
}

void mark(std::vector<bool>& mask, std::size_t begin, std::size_t end) {
  // Clamping to the mask lets callers pass an end beyond the text; an empty or reversed range
  // marks nothing.
  end = std::min(end, mask.size());
  if (begin < end) {
    // Whole words at a time.
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(begin),
              mask.begin() + static_cast<std::ptrdiff_t>(end), true);
  }
}

// A line starting with this byte is no blank line, has no indent, container or fence opener:
// outside a fence and an indented block it is a paragraph's line, with nothing to mark.
bool starts_plain_line(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '>':
    case '*':
    case '+':
    case '-':
    case '`':
    case '~':
      return false;
    default:
      // Digits are refused too because they may start an ordered list item, which can hold a
      // fence.
      return c < '0' || c > '9';
  }
}

// Goes line by line with three pieces of state: the open fence with its containers, whether an
// indented block is running, and whether the last line was blank. A line is offered to the open
// fence, then to the running indented block, then as the start of such a block, and last as a
// fence opener; `handled` stops it at the first that takes it.
void scan_blocks(std::string_view text, MarkdownRegions& r) {
  // The containers the fence's opening line stood in, outermost first; later lines must repeat
  // them in this order.
  std::vector<Container> fence_containers;
  std::optional<CodeFence> fence;
  bool indented = false;
  bool previous_blank = true;  // the first line counts as following a blank line
  std::size_t ls = 0;
  while (ls < text.size()) {
    std::size_t le = text.find('\n', ls);
    le = le == std::string_view::npos ? text.size() : le + 1;
    if (!fence && !indented && starts_plain_line(text[ls])) {
      // The jump skips the update at the loop's end, so the flag is cleared here; otherwise an
      // indented line after a paragraph would pass for code.
      previous_blank = false;
      ls = le;
      continue;
    }
    const std::string_view line = text.substr(ls, le - ls);
    const bool blank = is_blank_line(line);
    bool handled = false;
    if (fence) {
      std::size_t pos = 0;
      std::size_t col = 0;
      bool matched = true;
      for (const auto& c : fence_containers) {
        auto next = match_container(line, pos, col, c);
        if (!next) {
          matched = false;
          break;
        }
        pos = *next;
      }
      if (matched) {
        // Marked before the closing test, so the closing fence line counts as code as well,
        // container prefix included.
        mark(r.code_mask, ls, le);
        if (closes_fence(line.substr(pos), *fence)) {
          fence.reset();
        }
        handled = true;
      } else {
        // The line has left the quote or list item, which ends the fence without a closing line.
        // It stays unhandled and goes through the tests below, where it may open a fence of its
        // own.
        fence.reset();
      }
    }
    if (!handled && indented) {
      // Blank lines do not end an indented block, so those between and after its lines are marked
      // with it.
      if (blank || indent_columns(line) > 3) {
        mark(r.code_mask, ls, le);
        handled = true;
      } else {
        indented = false;
      }
    }
    // An indented block cannot interrupt a paragraph: without a blank line before it, a deeply
    // indented line is just more of the paragraph.
    if (!handled && !blank && previous_blank && indent_columns(line) > 3) {
      indented = true;
      mark(r.code_mask, ls, le);
      handled = true;
    }
    if (!handled) {
      std::vector<Container> containers;
      std::size_t pos = 0;
      // Peels off nested containers, each taking at least its marker, so the loop ends. For "> - "
      // before a fence it stores a quote and then an item with indent 2 (columns 2 to 4), and the
      // opener is looked for at byte 4.
      while (true) {
        // Columns before `pos` only matter for tabs; the prefixes read here are short.
        auto c = read_container(line, pos, pos);
        if (!c) {
          break;
        }
        pos = c->first;
        containers.push_back(c->second);
      }
      if (auto f = code_fence_opener(line, pos)) {
        fence = *f;
        fence_containers = std::move(containers);
        mark(r.code_mask, ls, le);
      }
    }
    previous_blank = blank;
    ls = le;
  }
  if (fence && fence_containers.empty()) {
    r.open_fence = fence;
  }
}

// Code spans. Closing runs are looked up by length among the maximal backtick runs outside
// block code, each length's list walked once, so many unmatched runs stay linear.
void scan_code_spans(std::string_view text, MarkdownRegions& r) {
  std::unordered_map<std::size_t, std::vector<std::size_t>> closers;  // length → run starts
  for (std::size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == '`') {
      ++n;
    }
    // Backslashes are not looked at here, since inside a code span a backslash is plain text and a
    // run behind one still closes the span.
    if (!r.in_code(i)) {
      closers[n].push_back(i);
    }
    i += n;
  }
  if (closers.empty()) {
    return;
  }
  // Entries passed over are not needed again because the scan only moves forward; this is what
  // bounds the work for each length.
  std::unordered_map<std::size_t, std::size_t> next;  // length → first unused entry
  std::size_t i = text.find('`');
  while (i < text.size()) {
    if (text[i] != '`') {
      // At the end find gives npos, which is not below the size, so the loop stops.
      i = text.find('`', i);
      continue;
    }
    if (r.in_code(i) || is_backslash_escaped(text, i)) {
      // Steps over one byte only: an escaped backtick drops out, and what is left of its run can
      // still open a shorter span.
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == '`') {
      ++n;
    }
    auto list = closers.find(n);
    if (list != closers.end()) {
      std::size_t& k = next[n];
      // Skips earlier runs and the opening run itself, which is in the list too.
      while (k < list->second.size() && list->second[k] < i + n) {
        ++k;
      }
      if (k < list->second.size()) {
        const std::size_t close = list->second[k];
        // Both delimiters are marked with the content. In "``a`b``" the run of 2 at 0 pairs with
        // the one at 5, past the single backtick, and bytes 0 to 6 become code.
        mark(r.code_mask, i, close + n);
        i = close + n;
        continue;
      }
    }
    // Without a closer the whole run is plain text; moving on by one byte would wrongly try its
    // tail as a shorter opener.
    i += n;
  }
}

// An escaped "!" is plain text, so the bracket behind it starts a link and not an image.
bool preceded_by_bang(std::string_view text, std::size_t open) {
  return open > 0 && text[open - 1] == '!' && !is_backslash_escaped(text, open - 1);
}

// Pairs brackets with a stack, so a "]" goes to the nearest open "[". A "]" with nothing open is
// ignored, and a "[" left on the stack at the end yields no pair.
void scan_brackets(std::string_view text, MarkdownRegions& r) {
  if (text.find('[') == std::string_view::npos) {
    return;  // no pair without an opening bracket
  }
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Other bytes mean nothing here, inside code or not: the mask is read for these three only.
    if ((c != '\\' && c != '[' && c != ']') || r.in_code(i)) {
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      stack.push_back(i);
    } else if (c == ']' && !stack.empty()) {
      const std::size_t open = stack.back();
      stack.pop_back();
      r.bracket_pairs.push_back({open, i, preceded_by_bang(text, open)});
    }
  }
  // Pairs are stored when they close, inner before outer: "[a [b] c]" gives (3,5) and then (0,8).
  // Sorting by the opening offset is what permits the binary search in pair_opening_at.
  std::ranges::sort(r.bracket_pairs, {}, &MarkdownBracketPair::open);
}

// The pointer goes into bracket_pairs and holds only while that vector is unchanged; null means
// the "[" has no partner.
const MarkdownBracketPair* pair_opening_at(const MarkdownRegions& r, std::size_t open) {
  auto it = std::ranges::lower_bound(r.bracket_pairs, open, {}, &MarkdownBracketPair::open);
  return it != r.bracket_pairs.end() && it->open == open ? &*it : nullptr;
}

// The "]" matching the "[" at `open` on the same line: nesting counted, escapes skipped.
std::optional<std::size_t> matching_bracket_on_line(std::string_view line, std::size_t open) {
  // `open` must be at a "[", which brings the depth to 1 before any "]" is counted.
  int depth = 0;
  for (std::size_t i = open; i < line.size() && line[i] != '\n'; ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '[') {
      ++depth;
    } else if (line[i] == ']' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// A raw destination from `pos`: up to white space outside parentheses, non-empty, balanced.
std::optional<std::size_t> raw_definition_destination(std::string_view s, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  // White space stops the scan even between parentheses, and the depth left over then refuses the
  // destination: "a(b)c" passes, while "a(b c)", "a(b" and "a)b" do not.
  for (; i < s.size() && !is_ascii_space(s[i]); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')' && --depth < 0) {
      return std::nullopt;
    }
  }
  if (i == pos || depth != 0) {
    return std::nullopt;
  }
  return i;
}

std::optional<std::size_t> unescaped_find(std::string_view s, std::size_t pos, char c) {
  for (std::size_t i = pos; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == c) {
      return i;
    }
  }
  return std::nullopt;
}

void scan_definitions(std::string_view text, MarkdownRegions& r) {
  if (text.find('[') == std::string_view::npos) {
    return;  // a definition starts with a bracket
  }
  std::size_t ls = 0;
  while (ls < text.size()) {
    std::size_t le = text.find('\n', ls);
    le = le == std::string_view::npos ? text.size() : le + 1;
    const std::string_view line = text.substr(ls, le - ls);
    std::size_t col = 0;
    const std::size_t p = skip_up_to_three(line, 0, col);
    // The mask is asked about the line's first byte, which rules out lines of block code and lines
    // that begin inside a code span running over from above.
    if (!r.in_code(ls) && p < line.size() && line[p] == '[') {
      auto close = matching_bracket_on_line(line, p);
      if (close && *close + 1 < line.size() && line[*close + 1] == ':') {
        std::string label = normalize_link_label(line.substr(p + 1, *close - p - 1));
        std::size_t d = *close + 2;
        while (d < line.size() && is_blank_char(line[d])) {
          ++d;
        }
        // Optional, to tell a missing destination from an empty one: "<>" gives an empty string
        // and still defines the label.
        std::optional<std::string> destination;
        if (d < line.size() && line[d] == '<') {
          if (auto gt = unescaped_find(line, d + 1, '>')) {
            destination = std::string(line.substr(d + 1, *gt - d - 1));
          }
        } else if (auto end = raw_definition_destination(line, d)) {
          destination = std::string(line.substr(d, *end - d));
        }
        // A label of white space alone normalises to nothing and defines nothing.
        if (!label.empty() && destination) {
          r.definitions.push_back({std::move(label), std::move(*destination), ls, le});
        }
      }
    }
    ls = le;
  }
}

// Definitions are kept in text order, so their lines are sorted.
bool in_definition_line(const MarkdownRegions& r, std::size_t pos) {
  // Definition lines do not overlap, so the last one beginning at or before `pos` is the only one
  // that can hold it.
  auto it = std::ranges::upper_bound(r.definitions, pos, {}, &MarkdownReferenceDefinition::begin);
  return it != r.definitions.begin() && pos < std::prev(it)->end;
}

void scan_reference_uses(std::string_view text, MarkdownRegions& r) {
  if (r.definitions.empty()) {
    return;  // a use needs a definition, and there are none to mark
  }
  // The views point into the labels stored in r.definitions, which must not change while this set
  // is in use.
  std::unordered_set<std::string_view> labels;
  for (const auto& d : r.definitions) {
    labels.insert(d.label);
  }
  std::size_t i = text.find('[');
  while (i < text.size()) {
    if (text[i] != '[') {
      i = text.find('[', i);
      continue;
    }
    // The bracket that opens a definition would otherwise count as a use of its own label.
    if (r.in_code(i) || is_backslash_escaped(text, i) || in_definition_line(r, i)) {
      ++i;
      continue;
    }
    const MarkdownBracketPair* pair = pair_opening_at(r, i);
    if (pair == nullptr) {
      ++i;
      continue;
    }
    std::string label = normalize_link_label(text.substr(i + 1, pair->close - i - 1));
    std::size_t end = pair->close + 1;
    // A "(" behind the pair makes it a candidate for scan_inline_links, so it is not taken as a
    // reference; the search resumes behind the pair.
    if (end < text.size() && text[end] == '(') {
      i = end;
      continue;
    }
    // In "[a][B]" the second bracket names the label, giving "b" and an end of 6. In "[a][]" the
    // empty second one leaves "a" as the label, but is still part of the construct.
    if (end < text.size() && text[end] == '[') {
      if (const MarkdownBracketPair* second = pair_opening_at(r, end)) {
        std::string second_label =
            normalize_link_label(text.substr(end + 1, second->close - end - 1));
        if (!second_label.empty()) {
          label = std::move(second_label);
        }
        end = second->close + 1;
      }
    }
    if (!label.empty() && labels.contains(label)) {
      const bool image = preceded_by_bang(text, i);
      const std::size_t begin = image ? i - 1 : i;
      r.reference_uses.push_back({std::move(label), begin, end, image});
      mark(r.link_mask, begin, end);
      i = end;
      continue;
    }
    // Goes on by one byte and not past the pair, so that a reference nested in these brackets is
    // still found.
    ++i;
  }
  // Definition lines are marked whether or not anything refers to them.
  for (const auto& d : r.definitions) {
    mark(r.link_mask, d.begin, d.end);
  }
}

// The end (past ")") of an inline link whose destination starts at `pos` (after "(").
std::optional<std::size_t> inline_link_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '<') {
    auto gt = unescaped_find(text, pos + 1, '>');
    if (!gt) {
      return std::nullopt;
    }
    auto used = link_destination_tail(text.substr(*gt + 1));
    return used ? std::optional(*gt + 1 + *used) : std::nullopt;
  }
  // Counts parentheses so that a URL may hold balanced ones: for "(a(b)c)" with `pos` 1, the ")"
  // at 4 closes the inner one and the ")" at 6 ends the link, giving 7.
  int depth = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) {
        return i + 1;
      }
      --depth;
    } else if (depth == 0 && is_ascii_space(c)) {
      // The destination is over; what remains may be only white space, an optional title and the
      // closing parenthesis.
      auto used = link_destination_tail(text.substr(i));
      return used ? std::optional(i + *used) : std::nullopt;
    } else if (depth == 0 && (c == '<' || c == '>')) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void scan_inline_links(std::string_view text, MarkdownRegions& r) {
  for (const auto& pair : r.bracket_pairs) {
    const std::size_t close = pair.close;
    if (r.in_code(close) || close + 1 >= text.size() || text[close + 1] != '(') {
      continue;
    }
    if (auto end = inline_link_end(text, close + 2)) {
      // The marked range starts at the "!" for an image, so the whole construct is covered.
      mark(r.link_mask, pair.image ? pair.open - 1 : pair.open, *end);
    }
  }
}

bool is_autolink_safe(std::string_view url) {
  if (url.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < url.size();) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b < 0x80) {
      // The only ASCII white space are controls and the blank, both refused here.
      if (b <= 0x20 || b == 0x7F || b == '<' || b == '>' || b == '\\') {
        return false;
      }
      ++i;
      continue;
    }
    // Beyond ASCII the character must be decoded, as Unicode white space and the controls up to
    // 0x9F take several bytes in UTF-8.
    const auto c = core::decode_utf8(url, i);
    const char32_t cp = c.code_point;
    if (core::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return false;
    }
    i += c.len;
  }
  return true;
}

void scan_autolinks(std::string_view text, MarkdownRegions& r) {
  r.has_angle_bracket = text.find('<') != std::string_view::npos;
  for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (r.in_code(i) || is_backslash_escaped(text, i)) {
      continue;
    }
    const std::size_t gt = text.find('>', i + 1);
    if (gt == std::string_view::npos) {
      // With no ">" after this "<" there is none after a later one either.
      break;
    }
    const std::string_view url = text.substr(i + 1, gt - i - 1);
    if (has_http_scheme(url) && is_autolink_safe(url)) {
      mark(r.link_mask, i, gt + 1);
    }
  }
}

// A trimmed URL that may stand bare as a destination.
bool bare_destination_ok(std::string_view url) {
  // Unbalanced parentheses would end the destination too early or leave it open, so such a URL can
  // only stand between angle brackets.
  if (!is_autolink_safe(url)) {
    return false;
  }
  int depth = 0;
  for (char c : url) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return false;
    }
  }
  return depth == 0;
}

bool tail_at(std::string_view text, std::size_t pos) {
  // The clamp keeps substr from throwing when `pos` is past the end; the empty rest then has no
  // tail.
  return link_destination_tail(text.substr(std::min(pos, text.size()))).has_value();
}

bool inline_link_to(std::string_view text, const MarkdownRegions& r, std::string_view trimmed,
                    std::string_view sanitized) {
  if (r.bracket_pairs.empty()) {
    return false;
  }
  const bool bare_ok = bare_destination_ok(trimmed);
  for (const auto& pair : r.bracket_pairs) {
    const std::size_t close = pair.close;
    if (pair.image || r.in_code(close) || close + 1 >= text.size() || text[close + 1] != '(') {
      continue;
    }
    const std::size_t d = close + 2;
    // The "(" at close + 1 exists, so `d` is at most the text's size and substr cannot throw.
    const std::string_view rest = text.substr(d);
    if (rest.starts_with(sanitized) && tail_at(text, d + sanitized.size())) {
      return true;
    }
    if (bare_ok && rest.starts_with(trimmed) && tail_at(text, d + trimmed.size())) {
      return true;
    }
    for (std::string_view url : {trimmed, sanitized}) {
      // The size test comes first because the byte behind the URL is read directly; the 2 added
      // below covers both angle brackets.
      if (rest.size() > url.size() + 1 && rest[0] == '<' && rest.substr(1).starts_with(url) &&
          rest[url.size() + 1] == '>' && tail_at(text, d + url.size() + 2)) {
        return true;
      }
    }
  }
  return false;
}

bool reference_link_to(const MarkdownRegions& r, std::string_view trimmed,
                       std::string_view sanitized) {
  for (const auto& d : r.definitions) {
    bool same = d.destination == trimmed || d.destination == sanitized;
    if (!same) {
      // The definition may be written in another form than the two given, so it is brought to the
      // sanitized form before it is ruled out.
      auto s = sanitize_citation_url(d.destination);
      same = s && *s == sanitized;
    }
    // A definition alone shows no link; it counts only with a use of its label that is not an
    // image.
    if (same && std::ranges::any_of(r.reference_uses, [&](const MarkdownReferenceUse& u) {
          return !u.image && u.label == d.label;
        })) {
      return true;
    }
  }
  return false;
}

bool autolink_of(std::string_view text, const MarkdownRegions& r, std::string_view url) {
  if (!r.has_angle_bracket || !is_autolink_safe(url)) {
    return false;
  }
  std::string needle;
  needle.reserve(url.size() + 2);
  needle += '<';
  needle += url;
  needle += '>';
  for (std::size_t i = text.find(needle); i != std::string_view::npos;
       i = text.find(needle, i + 1)) {
    if (!r.in_code(i) && !is_backslash_escaped(text, i)) {
      return true;
    }
  }
  return false;
}

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. It is null when the system
  // lacks the locale; append_lower then leaves characters beyond ASCII as they are.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(core::ascii_lower(static_cast<char>(cp)));
    return;
  }
  if (locale_t loc = utf8_locale(); loc != nullptr) {
    cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
  }
  core::append_utf8(out, cp);
}

}  // namespace

bool is_backslash_escaped(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  // The test on `n` stops at the start of the text. Three backslashes before a "[" give 3, so it
  // is escaped; two give an escaped backslash and a live bracket.
  while (pos > n && text[pos - n - 1] == '\\') {
    ++n;
  }
  return n % 2 == 1;
}

std::optional<CodeFence> code_fence_opener(std::string_view line, std::size_t pos) {
  std::size_t col = 0;
  std::size_t p = skip_up_to_three(line, pos, col);
  if (p >= line.size() || (line[p] != '`' && line[p] != '~')) {
    return std::nullopt;
  }
  const char ch = line[p];
  std::size_t n = 0;
  while (p + n < line.size() && line[p + n] == ch) {
    ++n;
  }
  if (n < 3) {
    return std::nullopt;
  }
  // A further backtick on the line means a code span such as "```a```"; tilde fences have no such
  // limit.
  if (ch == '`' && line.find('`', p + n) != std::string_view::npos) {
    return std::nullopt;
  }
  return CodeFence{ch, n, p + n};
}

std::optional<std::size_t> link_destination_tail(std::string_view rest) {
  if (rest.starts_with(')')) {
    return 1;
  }
  if (rest.empty() || !is_ascii_space(rest[0])) {
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < rest.size() && is_ascii_space(rest[i])) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ')') {
    return i + 1;
  }
  if (i >= rest.size() || (rest[i] != '"' && rest[i] != '\'' && rest[i] != '(')) {
    return std::nullopt;
  }
  const char closer = rest[i] == '(' ? ')' : rest[i];
  // The title ends at the first unescaped closer, so parentheses do not nest in it. For the rest '
  // "t")' the quote closes at 3, the ")" is at 4 and the result is 5.
  auto end = unescaped_find(rest, i + 1, closer);
  if (!end) {
    return std::nullopt;
  }
  i = *end + 1;
  while (i < rest.size() && is_ascii_space(rest[i])) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ')') {
    return i + 1;
  }
  return std::nullopt;
}

std::string normalize_link_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < label.size();) {
    const auto c = core::decode_utf8(label, i);
    i += c.len;
    if (core::is_white_space(c.code_point)) {
      // Leading white space sets nothing because the output is still empty, and a trailing blank
      // stays pending and is not written: " Foo  Bar " becomes "foo bar".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    if (c.valid) {
      append_lower(out, c.code_point);
    } else {
      out.push_back(static_cast<char>(c.code_point));
    }
  }
  return out;
}

MarkdownRegions scan_markdown_regions(std::string_view text) {
  MarkdownRegions r;
  // The masks get their full size up front, since mark() cuts ranges to that size and would record
  // nothing in an empty mask.
  r.code_mask.assign(text.size(), false);
  r.link_mask.assign(text.size(), false);
  scan_blocks(text, r);
  scan_code_spans(text, r);
  scan_brackets(text, r);
  scan_definitions(text, r);
  scan_reference_uses(text, r);
  scan_inline_links(text, r);
  scan_autolinks(text, r);
  return r;
}

bool url_already_linked(std::string_view text, const MarkdownRegions& regions,
                        std::string_view trimmed_url, std::string_view sanitized_url) {
  return inline_link_to(text, regions, trimmed_url, sanitized_url) ||
         reference_link_to(regions, trimmed_url, sanitized_url) ||
         autolink_of(text, regions, trimmed_url) || autolink_of(text, regions, sanitized_url);
}

}  // namespace tallowby::proxy::converters
