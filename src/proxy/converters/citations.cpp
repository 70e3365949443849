#include "proxy/converters/citations.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/markdown_regions.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
namespace {

// decode_utf8 with the ASCII byte handled in place.
core::Utf8Char char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  return b < 0x80 ? core::Utf8Char{b, 1, true} : core::decode_utf8(s, i);
}

// core::is_white_space with the ASCII character answered in place.
bool white_space(char32_t c) {
  return c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : core::is_white_space(c);
}

// The texts are the annotation's own (views), and so is the link form of the URL when it is
// the trimmed URL itself; else `link_text` holds it.
struct CitationRecord {
  std::optional<std::size_t> start;  // character indexes
  std::optional<std::size_t> end;
  std::string_view trimmed_url;
  std::string_view plain_link;
  std::string link_text;
  std::string_view title;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;

  std::string_view link_url() const { return link_text.empty() ? plain_link : link_text; }
};

// The record's trimmed URL and link form, from the annotation's URL; false for a URL that
// cannot be linked (sanitize_citation_url gives none).
bool link_form(std::string_view url, CitationRecord& r);

namespace read = responses_stream::read;

// A non-negative integer index, as the value form reads one.
std::optional<std::size_t> index_number(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    return static_cast<std::size_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}
std::optional<std::size_t> index_number(const json::Node* n) {
  if (n == nullptr) {
    return std::nullopt;
  }
  if (n->kind() == json::Kind::Unsigned) {
    return static_cast<std::size_t>(n->unsigned_value());
  }
  if (n->kind() == json::Kind::Signed && n->signed_value() >= 0) {
    return static_cast<std::size_t>(n->signed_value());
  }
  return std::nullopt;
}

// Where one text's citations are worked out: the records, the lists of them and the placed
// text come from a buffer on the stack while they fit, from the heap past it.
class CitationScratch {
 public:
  CitationScratch() = default;
  CitationScratch(const CitationScratch&) = delete;
  CitationScratch& operator=(const CitationScratch&) = delete;
  std::pmr::memory_resource* arena() { return &arena_; }

 private:
  alignas(std::max_align_t) std::byte buffer_[4096];
  std::pmr::monotonic_buffer_resource arena_{buffer_, sizeof buffer_};
};

using CitationRecords = std::pmr::vector<CitationRecord>;

// The annotations' usable url_citations, read alike from values or document nodes.
template <class J>
CitationRecords citation_records(std::span<const J> annotations, CitationScratch& scratch) {
  CitationRecords out(scratch.arena());
  out.reserve(annotations.size());
  for (const J& a : annotations) {
    const auto type = read::string_of(a, "type");
    const auto url = read::string_of(a, "url");
    if (!type || *type != "url_citation" || !url) {
      continue;
    }
    CitationRecord r;
    if (!link_form(*url, r)) {
      continue;
    }
    r.start = index_number(read::member(a, "start_index"));
    r.end = index_number(read::member(a, "end_index"));
    const auto title = read::string_of(a, "title");
    r.title = title && !trim_text(*title).empty() ? *title : *url;
    out.push_back(std::move(r));
  }
  return out;
}

// Not blank, and no white space other than the blank.
bool placeable_span(std::string_view span) {
  bool visible = false;
  for (std::size_t i = 0; i < span.size();) {
    const auto b = static_cast<unsigned char>(span[i]);
    if (b < 0x80) {
      // ASCII in place: the blank passes, other white space ends it.
      if (b >= 0x09 && b <= 0x0D) {
        return false;
      }
      visible = visible || b != ' ';
      ++i;
      continue;
    }
    const auto c = core::decode_utf8(span, i);
    i += c.len;
    if (core::is_white_space(c.code_point)) {
      return false;
    }
    visible = true;
  }
  return visible;
}

bool any_set(const std::vector<bool>& mask, std::size_t begin, std::size_t end) {
  end = std::min(end, mask.size());
  if (begin >= end) {
    return false;
  }
  const auto last = mask.begin() + static_cast<std::ptrdiff_t>(end);
  return std::find(mask.begin() + static_cast<std::ptrdiff_t>(begin), last, true) != last;
}

constexpr bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// What a byte is to the link writers: ASCII written as it is in a URL (kPlainInUrl: visible,
// none of the bytes a link writes as escapes) and in link text (kPlainInText: letters, digits
// and the blank).
enum : unsigned char { kPlainInUrl = 1, kPlainInText = 2 };
struct LinkByteTable {
  unsigned char kind[256] = {};
  constexpr LinkByteTable() {
    for (int b = 0x21; b < 0x7F; ++b) {
      const bool url_escape = b == '\\' || b == '(' || b == ')' || b == '<' || b == '>';
      kind[b] = static_cast<unsigned char>((url_escape ? 0 : kPlainInUrl) |
                                           (is_ascii_punctuation(b) ? 0 : kPlainInText));
    }
    // Link text writes white space as the blank, and so the blank as it is.
    kind[' '] = kPlainInText;
  }
};
constexpr LinkByteTable kLinkBytes;

// Visible ASCII with none of the bytes a link writes as escapes: most URLs, linked as they are.
bool plain_link_url(std::string_view t) {
  return std::ranges::all_of(t, [](char ch) {
    return (kLinkBytes.kind[static_cast<unsigned char>(ch)] & kPlainInUrl) != 0;
  });
}

// The link form of a trimmed http(s) URL that is not plain, appended to `out`; false for a
// control character.
bool append_escaped_url(std::string& out, std::string_view t) {
  out.reserve(out.size() + t.size() + 8);
  for (std::size_t i = 0; i < t.size();) {
    const auto b = static_cast<unsigned char>(t[i]);
    const auto c = b < 0x80 ? core::Utf8Char{b, 1, true} : core::decode_utf8(t, i);
    if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F)) {
      return false;
    }
    switch (c.code_point) {
      case '\\':
        out += "%5C";
        break;
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      default:
        if (c.len == 1) {
          out.push_back(t[i]);
        } else {
          out.append(t.substr(i, c.len));
        }
    }
    i += c.len;
  }
  return true;
}

bool link_form(std::string_view url, CitationRecord& r) {
  const std::string_view t = trim_text(url);
  if (!has_http_scheme(t)) {
    return false;
  }
  r.trimmed_url = t;
  if (plain_link_url(t)) {
    r.plain_link = t;
    return true;
  }
  return append_escaped_url(r.link_text, t);
}

// escape_link_text of `text`, appended to `out` (a std::string or a std::pmr::string).
template <class Text>
void append_link_text(Text& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Letters, digits and blanks: the common case, a run of them written as it is.
    std::size_t run = i;
    while (run < text.size() &&
           (kLinkBytes.kind[static_cast<unsigned char>(text[run])] & kPlainInText) != 0) {
      ++run;
    }
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = char_at(text, i);
    const char32_t cp = c.code_point;
    if (white_space(cp)) {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\xEF\xBF\xBD";
    } else if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (is_ascii_punctuation(cp)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
}

}  // namespace

bool has_http_scheme(std::string_view text) {
  // ASCII letters folded to lower case; ':' and '/' have no case.
  const auto lower = [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
  };
  if (text.size() < 7 || lower(0) != 'h' || lower(1) != 't' || lower(2) != 't' ||
      lower(3) != 'p') {
    return false;
  }
  const std::size_t colon = lower(4) == 's' ? 5 : 4;
  return text.size() >= colon + 3 && text[colon] == ':' && text[colon + 1] == '/' &&
         text[colon + 2] == '/';
}

std::optional<std::string> sanitize_citation_url(std::string_view url) {
  const std::string_view t = trim_text(url);
  if (!has_http_scheme(t)) {
    return std::nullopt;
  }
  if (plain_link_url(t)) {
    return std::string(t);
  }
  std::string out;
  if (!append_escaped_url(out, t)) {
    return std::nullopt;
  }
  return out;
}

std::string escape_link_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_link_text(out, text);
  return out;
}

std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < index; ++n) {
    if (pos >= text.size()) {
      return std::nullopt;
    }
    pos += char_at(text, pos).len;
  }
  return pos;
}

namespace {

// The text with the records' citations placed, appended to the empty `out` (a std::string or
// a std::pmr::string).
template <class Text>
void place_citations(std::string_view text, CitationRecords& records, CitationScratch& scratch,
                     Text& out) {
  if (records.empty()) {
    out.append(text);
    return;
  }
  const MarkdownRegions regions = scan_markdown_regions(text);
  // Views of the records' own link texts, which stay where they are.
  ViewSet linked;
  for (const auto& r : records) {
    if (url_already_linked(text, regions, r.trimmed_url, r.link_url())) {
      linked.insert(r.link_url());
    }
  }
  // The records placed, then those listed as sources (each record is one or the other), by
  // pointer.
  const std::size_t n = records.size();
  std::pmr::vector<CitationRecord*> lists(2 * n, scratch.arena());
  CitationRecord** const placed = lists.data();
  CitationRecord** const unplaced = placed + n;
  std::size_t placed_count = 0;
  std::size_t unplaced_count = 0;
  // char_index_to_byte_offset walking on from the last index asked for (annotations come
  // mostly in text order).
  std::size_t cursor_index = 0;
  std::size_t cursor_pos = 0;
  auto byte_offset = [&](std::size_t index) -> std::optional<std::size_t> {
    if (index < cursor_index) {
      cursor_index = 0;
      cursor_pos = 0;
    }
    // Eight ASCII characters a step while there are so many to go.
    while (index - cursor_index >= 8 && text.size() - cursor_pos >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + cursor_pos, 8);
      if ((w & 0x8080808080808080ULL) != 0) {
        break;
      }
      cursor_index += 8;
      cursor_pos += 8;
    }
    for (; cursor_index < index; ++cursor_index) {
      if (cursor_pos >= text.size()) {
        return std::nullopt;
      }
      cursor_pos += char_at(text, cursor_pos).len;
    }
    return cursor_pos;
  };
  for (auto& r : records) {
    std::optional<std::size_t> b;
    std::optional<std::size_t> e;
    if (r.start && r.end) {
      b = byte_offset(*r.start);
      e = byte_offset(*r.end);
    }
    if (!b || !e || *b >= *e || !placeable_span(text.substr(*b, *e - *b)) ||
        any_set(regions.code_mask, *b, *e) ||
        (any_set(regions.link_mask, *b, *e) && !linked.contains(r.link_url()))) {
      unplaced[unplaced_count++] = &r;
      continue;
    }
    r.byte_start = *b;
    r.byte_end = *e;
    placed[placed_count++] = &r;
  }
  const auto in_text_order = [](const CitationRecord* a, const CitationRecord* b) {
    return a->byte_start != b->byte_start ? a->byte_start < b->byte_start
                                          : a->byte_end < b->byte_end;
  };
  // Both sorts are stable; annotations come mostly in text order already.
  if (placed_count <= 16) {
    one_pass::insertion_sort(placed, placed_count, in_text_order);
  } else {
    std::stable_sort(placed, placed + placed_count, in_text_order);
  }
  out.reserve(text.size() + 64 * n);
  std::size_t copied = 0;
  for (std::size_t k = 0; k < placed_count; ++k) {
    CitationRecord* const r = placed[k];
    if (r->byte_start < copied) {
      unplaced[unplaced_count++] = r;
      continue;
    }
    out.append(text.substr(copied, r->byte_start - copied));
    const std::string_view span = text.substr(r->byte_start, r->byte_end - r->byte_start);
    if (linked.contains(r->link_url())) {
      out.append(span);
    } else {
      out += '[';
      append_link_text(out, span);
      out += "](";
      out += r->link_url();
      out += ')';
      linked.insert(r->link_url());
    }
    copied = r->byte_end;
  }
  out.append(text.substr(copied));
  // The "Sources: " line, after the text (and the fence it ends in, closed) and a blank line.
  bool listed = false;
  for (std::size_t k = 0; k < unplaced_count; ++k) {
    const CitationRecord* const r = unplaced[k];
    if (!linked.insert(r->link_url())) {
      continue;
    }
    if (listed) {
      out += ", ";
    } else {
      if (!out.empty()) {
        if (regions.open_fence) {
          if (!out.ends_with('\n')) {
            out += '\n';
          }
          out.append(regions.open_fence->length, regions.open_fence->ch);
        }
        out += "\n\n";
      }
      out += "Sources: ";
      listed = true;
    }
    out += '[';
    append_link_text(out, r->title);
    out += "](";
    out += r->link_url();
    out += ')';
  }
}

template <class J>
std::string citations_text(std::string_view text, std::span<const J> annotations) {
  CitationScratch scratch;
  CitationRecords records = citation_records(annotations, scratch);
  std::string out;
  place_citations(text, records, scratch, out);
  return out;
}

}  // namespace

std::string annotations_to_citations(std::string_view text,
                                     std::span<const json::Value> annotations) {
  return citations_text(text, annotations);
}

std::string annotations_to_citations(std::string_view text,
                                     std::span<const json::Node> annotations) {
  return citations_text(text, annotations);
}

void write_citations_string(json::Sink& out, std::string_view text,
                            std::span<const json::Node> annotations) {
  CitationScratch scratch;
  CitationRecords records = citation_records(annotations, scratch);
  std::pmr::string placed(scratch.arena());
  place_citations(text, records, scratch, placed);
  json::write_valid_string(out, placed);
}

}  // namespace tallowby::proxy::converters
