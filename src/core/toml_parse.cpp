// Reader for TOML 1.0 text that records the layout of everything it reads (see toml_doc.hpp).

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/toml_doc.hpp"
#include "core/toml_internal.hpp"
#include "core/unicode.hpp"

namespace tallowby::toml {

namespace detail {

namespace {

// Also the bounds check for num(): a range that runs past the end gives false.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) {
    return false;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// Reads without a bounds check or a digit check, so call it after digits() has accepted the same
// range.
int num(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// HH:MM:SS(.fraction)? at pos; returns the end or npos.
std::size_t parse_time(std::string_view s, std::size_t pos) {
  // The order of the tests matters: the length is checked before the separators are read by index.
  if (!digits(s, pos, 2) || pos + 8 > s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2) ||
      s[pos + 5] != ':' || !digits(s, pos + 6, 2)) {
    return std::string_view::npos;
  }
  // Seconds go up to 60, so the leap second 23:59:60 passes, while 24:00:00 does not.
  if (num(s, pos, 2) > 23 || num(s, pos + 3, 2) > 59 || num(s, pos + 6, 2) > 60) {
    return std::string_view::npos;
  }
  std::size_t p = pos + 8;
  if (p < s.size() && s[p] == '.') {
    std::size_t f = p + 1;
    while (f < s.size() && s[f] >= '0' && s[f] <= '9') {
      ++f;
    }
    // A dot needs at least one digit after it: `07:32:00.5` is a time, `07:32:00.` is not.
    if (f == p + 1) {
      return std::string_view::npos;
    }
    p = f;
  }
  return p;
}

}  // namespace

// A colon at index 2 marks a time without a date, which must fill the whole string and so cannot
// carry an offset. Anything else has to start with a full YYYY-MM-DD date.
bool is_datetime(std::string_view s) {
  if (digits(s, 0, 2) && s.size() > 2 && s[2] == ':') {
    return parse_time(s, 0) == s.size();
  }
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2)) {
    return false;
  }
  int year = num(s, 0, 4);
  int month = num(s, 5, 2);
  int day = num(s, 8, 2);
  // February has 29 days here; the leap-year test below then turns away 1900-02-29 (divisible by
  // 100 but not by 400) and keeps 2000-02-29.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
    return false;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) {
    return false;
  }
  // A date alone is complete. This return also makes the read of s[10] below valid.
  if (s.size() == 10) {
    return true;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') {
    return false;
  }
  std::size_t p = parse_time(s, 11);
  if (p == std::string_view::npos) {
    return false;
  }
  if (p == s.size()) {
    return true;
  }
  if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
    return true;
  }
  if ((s[p] == '+' || s[p] == '-') && p + 6 == s.size() && digits(s, p + 1, 2) && s[p + 3] == ':' &&
      digits(s, p + 4, 2)) {
    // The offset is exactly six characters, such as `-08:00`, and ends the string. Its hours and
    // minutes have their own limits, so `+24:00` fails.
    return num(s, p + 1, 2) <= 23 && num(s, p + 4, 2) <= 59;
  }
  return false;
}

}  // namespace detail

namespace {

void append_utf8(char32_t cp, std::string& out) { core::append_utf8(out, cp); }

bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A control character that may not appear in strings or comments (tab is allowed).
bool is_forbidden_control(char c) {
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // there and count as below 0x20.
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

// One part of a dotted key. For `a . "b c"` the second part has the name `b c`, the token `"b c"`
// with its quotes, and a raw text that also holds the space before the opening quote. Lookups use
// the name; the other two preserve the spelling.
struct KeySegment {
  std::string name;
  std::string token;  // as written
  std::string raw;    // with the whitespace around it (see parse_key)
};

// Recursive-descent reader for a single run() over one text. Methods start at p_ and leave it
// after what they consumed; on failure they record an error through fail() and return false or
// nullopt, which callers pass straight up. Whitespace, comments and line breaks are not dropped
// but stored as prefix, suffix, line ending or trailing text of the nearest element, so each new
// place that skips text must store it too.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Document, ParseError> run() {
    // Checked once up front, so the string and comment readers can copy bytes from 0x80 up without
    // looking at them again.
    if (std::size_t bad = core::first_invalid_utf8(s_); bad != std::string_view::npos) {
      fail(bad, "invalid UTF-8");
      return error();
    }
    // The mark is skipped by moving p_, not by cutting the text, so error offsets still count from
    // the first byte.
    if (s_.starts_with("\xEF\xBB\xBF")) {
      doc_.set_bom(true);
      p_ = 3;
    }
    // The first line break alone decides the document's newline style. Each line still stores its
    // own ending, so a text with mixed endings keeps them.
    if (std::size_t nl = s_.find('\n');
        nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') {
      doc_.set_newline("\r\n");
    }
    doc_.root().set_position(0);
    cur_ = &doc_.root();
    // Blank lines and comment lines gather here until a header or key line takes them as its
    // prefix. What is left at the end becomes the document's trailing text.
    std::string pending;
    while (p_ < s_.size()) {
      std::size_t line_start = p_;
      skip_ws();
      if (p_ >= s_.size()) {
        pending.append(s_.substr(line_start));
        break;
      }
      char c = s_[p_];
      if (c == '#' || c == '\n' || c == '\r') {
        if (!skip_comment() || !line_end()) {
          return error();
        }
        pending.append(s_.substr(line_start, p_ - line_start));
        continue;
      }
      std::string prefix = std::move(pending);
      // A moved-from string has an unspecified value, so it is cleared before the next lines are
      // gathered in it.
      pending.clear();
      // The line's own indentation joins the prefix, after the comment lines above it.
      prefix.append(s_.substr(line_start, p_ - line_start));
      bool ok = c == '[' ? header(std::move(prefix)) : key_value_line(std::move(prefix));
      if (!ok) {
        return error();
      }
    }
    doc_.set_trailing(std::move(pending));
    return std::move(doc_);
  }

 private:
  // ---- errors ----
  bool fail(std::size_t offset, std::string message) {
    // The first error wins; later calls leave it alone. Line and column are placeholders until
    // error() works them out. The constant false lets a caller write `return fail(...)`.
    if (!err_) {
      err_ = ParseError{std::move(message), offset, 1, 1};
    }
    return false;
  }
  // Requires that fail() has run, since err_ is dereferenced without a test.
  std::unexpected<ParseError> error() {
    const auto [line, column] = core::line_column(s_, err_->offset);
    err_->line = line;
    err_->column = column;
    return std::unexpected(*err_);
  }

  // ---- lexical helpers ----
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) {
      ++p_;
    }
  }
  // A comment up to (not including) the line break, if one starts here.
  bool skip_comment() {
    if (!at('#')) {
      return true;
    }
    while (p_ < s_.size() && s_[p_] != '\n') {
      // Stops before a CRLF pair so that line_end() can take both bytes. A lone carriage return
      // goes on to the control character test and fails there.
      if (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
        break;
      }
      if (is_forbidden_control(s_[p_])) {
        return fail(p_, "invalid control character in comment");
      }
      ++p_;
    }
    return true;
  }
  // Consumes one line break (or accepts the end of the text).
  bool line_end() {
    // The last line needs no line break, so the end of the text counts as a line end.
    if (p_ >= s_.size()) {
      return true;
    }
    if (s_[p_] == '\n') {
      ++p_;
      return true;
    }
    if (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
      p_ += 2;
      return true;
    }
    if (s_[p_] == '\r') {
      return fail(p_, "carriage return without line feed");
    }
    return fail(p_, "expected newline or end of input");
  }
  // Returns "\n", "\r\n", or an empty string at the end of the text. A failure of line_end() shows
  // up just in err_, so callers must test err_ afterwards.
  std::string take_line_end() {
    std::size_t start = p_;
    line_end();
    return std::string(s_.substr(start, p_ - start));
  }
  // Whitespace, comments and line breaks inside an array.
  bool skip_array_ws() {
    // Loops because blank lines and comments can alternate. It ends at the first character that is
    // none of these, or at the end of the text, which the caller then has to handle.
    for (;;) {
      skip_ws();
      if (at('#')) {
        if (!skip_comment()) {
          return false;
        }
        continue;
      }
      if (at('\n') || at('\r')) {
        if (!line_end()) {
          return false;
        }
        continue;
      }
      return true;
    }
  }

  // ---- keys ----
  // Simple key at p_ (bare, basic or literal string).
  bool simple_key(std::string& name) {
    if (p_ >= s_.size()) {
      return fail(p_, "expected a key");
    }
    char c = s_[p_];
    if (c == '"') {
      // Tested before basic_string(), which would take the first two quotes as an empty key and
      // leave the third to cause a less clear error.
      if (s_.substr(p_).starts_with("\"\"\"")) {
        return fail(p_, "multi-line strings are not allowed as keys");
      }
      return basic_string(name);
    }
    if (c == '\'') {
      if (s_.substr(p_).starts_with("'''")) {
        return fail(p_, "multi-line strings are not allowed as keys");
      }
      return literal_string(name);
    }
    std::size_t start = p_;
    while (p_ < s_.size() && is_bare_char(s_[p_])) {
      ++p_;
    }
    if (p_ == start) {
      return fail(p_, "invalid key");
    }
    name.assign(s_.substr(start, p_ - start));
    return true;
  }

  // Dotted key; each raw segment holds the whitespace around its token, except that the
  // whitespace before the first token was consumed by the caller.
  bool parse_key(std::vector<KeySegment>& segs) {
    // Success means at least one segment was added, so callers may use segs.back(). After a dot
    // the loop must find another key: `a.` fails in simple_key().
    for (;;) {
      std::size_t seg_start = p_;
      skip_ws();
      std::size_t tok_start = p_;
      KeySegment seg;
      if (!simple_key(seg.name)) {
        return false;
      }
      seg.token.assign(s_.substr(tok_start, p_ - tok_start));
      skip_ws();
      seg.raw.assign(s_.substr(seg_start, p_ - seg_start));
      segs.push_back(std::move(seg));
      if (!at('.')) {
        return true;
      }
      ++p_;
    }
  }

  // ---- lines ----
  bool header(std::string prefix) {
    std::size_t start = p_;
    // The two brackets must touch: in `[ [a]]` the second one is read as the start of a key and
    // fails.
    bool array = s_.substr(p_).starts_with("[[");
    p_ += array ? 2 : 1;
    std::vector<KeySegment> segs;
    if (!parse_key(segs)) {
      return false;
    }
    if (segs.size() > static_cast<std::size_t>(kMaxDepth)) {
      return fail(start, "nesting too deep");
    }
    if (array ? !s_.substr(p_).starts_with("]]") : !at(']')) {
      return fail(p_, array ? "expected `]]`" : "expected `]`");
    }
    p_ += array ? 2 : 1;
    std::size_t suffix_start = p_;
    skip_ws();
    if (!skip_comment()) {
      return false;
    }
    std::string suffix(s_.substr(suffix_start, p_ - suffix_start));
    std::string eol = take_line_end();
    // Catches what take_line_end() could not return, for example the rest of `[a] b = 1`. Nothing
    // has been added to the document yet at this point.
    if (err_) {
      return false;
    }
    // Raised before the walk, so parents created for this header share its position. Headers count
    // from 1, as the root holds 0.
    ++header_count_;

    // Walks to the parent of the last key. For `[a.b.c]`, missing `a` and `b` are created as
    // implicit tables.
    Table* t = &doc_.root();
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      Item* it = t->get(segs[i].name);
      if (it == nullptr) {
        Table fresh;
        fresh.set_implicit(true);
        fresh.set_position(header_count_);
        it = &append(*t, segs[i], Item(std::move(fresh))).item;
        t = it->as_table();
      } else if (Table* sub = it->as_table()) {
        t = sub;
      } else if (ArrayOfTables* aot = it->as_array_of_tables()) {
        // A path through an array of tables means its newest element: after two `[[x]]` headers,
        // `[x.y]` goes into the second. The array cannot be empty here, because the code that
        // creates one pushes an element right away.
        t = &aot->tables().back();
      } else {
        return fail(start, fmt::format("key `{}` is not a table", segs[i].name));
      }
    }
    const KeySegment& last = segs.back();
    Table* target = nullptr;
    Item* existing = t->get(last.name);
    if (!array) {
      if (existing == nullptr) {
        target = append(*t, last, Item(Table())).item.as_table();
      } else if (Table* sub = existing->as_table();
                 sub != nullptr && sub->implicit() && !sub->dotted()) {
        // `[a.b]` followed by `[a]` is valid: the implicit `a` becomes explicit. Clearing the flag
        // makes a second `[a]` a duplicate. Tables built by dotted keys are refused, as the key
        // lines have already defined them.
        target = sub;
        target->set_implicit(false);
      } else {
        return fail(start, fmt::format("duplicate key `{}`", last.name));
      }
    } else {
      if (existing == nullptr) {
        existing = &append(*t, last, Item(ArrayOfTables())).item;
      }
      ArrayOfTables* aot = existing->as_array_of_tables();
      if (aot == nullptr) {
        // The key exists but holds something other than an array of tables, such as a table or the
        // inline array of `a = []`, which a [[header]] may not extend.
        return fail(start, fmt::format("duplicate key `{}`", last.name));
      }
      aot->push(Table());
      target = &aot->tables().back();
    }
    // Replaces the position an implicit table got from the header that first mentioned it.
    target->set_position(header_count_);
    target->decor().prefix = std::move(prefix);
    target->decor().suffix = std::move(suffix);
    Table::HeaderText& h = target->header_text();
    for (KeySegment& seg : segs) {
      h.raw_names.push_back(seg.name);
      h.raw_segments.push_back(std::move(seg.raw));
    }
    h.eol = std::move(eol);
    // Key lines add to cur_ and the tables beneath it, not to its parents, so this pointer holds
    // until the next header replaces it.
    cur_ = target;
    cur_depth_ = static_cast<int>(segs.size());
    return true;
  }

  // Adds the entry without looking for a duplicate; callers search for the name first. The key
  // keeps its token as its spelling, so `"a"` is not rewritten as `a`.
  TableEntry& append(Table& t, const KeySegment& seg, Item item) {
    TableEntry e;
    e.key = Key(seg.name);
    e.key.set_repr(seg.token);
    e.item = std::move(item);
    e.order = detail::next_order();
    return t.append_entry(std::move(e));
  }

  // key = value, into `t`; `prefix` and `key_suffix` are the key's decor. On return p_ is
  // after the value's own text.
  // `depth` counts the arrays and inline tables around the line's value (0 on a body line);
  // tables along key paths are limited separately: header keys plus dotted keys on a line.
  bool key_value(Table& t, int depth, std::string prefix, TableEntry*& made) {
    std::size_t start = p_;
    std::vector<KeySegment> segs;
    if (!parse_key(segs)) {
      return false;
    }
    // Number of tables the dotted key adds. Under `[a.b]`, the line `c.d.e = 1` has two, so it is
    // checked as 2 + 2 + 1 = 5 levels.
    int extra = static_cast<int>(segs.size()) - 1;
    if (depth == 0 ? cur_depth_ + extra + 1 > kMaxDepth : depth + extra > kMaxDepth) {
      return fail(start, "nesting too deep");
    }
    // Inside an inline table the added levels also count against the value's own nesting. On a
    // body line depth stays 0, so brackets there start counting from 1.
    if (depth > 0) {
      depth += extra;
    }
    // The whitespace after the last token belongs to the key's decor.
    std::string& last_raw = segs.back().raw;
    // A token is never blank, as even an empty key has its quotes, so the search finds a
    // character. Spaces inside quotes stay, since the closing quote stands after them.
    std::size_t trimmed = last_raw.find_last_not_of(" \t") + 1;
    std::string key_suffix = last_raw.substr(trimmed);
    last_raw.resize(trimmed);
    if (!at('=')) {
      return fail(p_, "expected `=`");
    }
    ++p_;
    std::size_t value_prefix_start = p_;
    skip_ws();
    std::string value_prefix(s_.substr(value_prefix_start, p_ - value_prefix_start));
    // The value is read before the key is looked up, so an error in the value is reported ahead of
    // a duplicate key.
    std::optional<Value> v = value(depth);
    if (!v) {
      return false;
    }
    v->decor().prefix = std::move(value_prefix);

    Table* target = &t;
    // Dotted keys may extend only tables that dotted keys made. `a.b = 1` and `a.c = 2` share `a`,
    // but under `[a]`, `b.c = 1` fails if `[a.b]` was given earlier.
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      Item* it = target->get(segs[i].name);
      if (it == nullptr) {
        Table fresh;
        fresh.set_implicit(true);
        fresh.set_dotted(true);
        target = append(*target, segs[i], Item(std::move(fresh))).item.as_table();
      } else if (Table* sub = it->as_table(); sub != nullptr && sub->dotted()) {
        target = sub;
      } else {
        return fail(start, fmt::format("duplicate key `{}`", segs[i].name));
      }
    }
    if (target->contains(segs.back().name)) {
      return fail(start, fmt::format("duplicate key `{}`", segs.back().name));
    }
    TableEntry& e = append(*target, segs.back(), Item(std::move(*v)));
    e.key.decor().prefix = std::move(prefix);
    e.key.decor().suffix = std::move(key_suffix);
    // The names are moved out last, because append() and the duplicate messages above still read
    // them.
    for (KeySegment& seg : segs) {
      e.raw_names.push_back(std::move(seg.name));
      e.raw_segments.push_back(std::move(seg.raw));
    }
    // Points at the entry stored in the table; both callers finish with it before they add
    // another.
    made = &e;
    return true;
  }

  bool key_value_line(std::string prefix) {
    TableEntry* e = nullptr;
    if (!key_value(*cur_, 0, std::move(prefix), e)) {
      return false;
    }
    std::size_t suffix_start = p_;
    skip_ws();
    if (!skip_comment()) {
      return false;
    }
    Value* v = e->item.as_value();
    // Holds the spaces and the comment: for `a = 1  # note` it is `  # note`.
    v->decor().suffix = std::string(s_.substr(suffix_start, p_ - suffix_start));
    // A carriage return is let through, so that take_line_end() can tell a CRLF from a lone one
    // and report the latter.
    if (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') {
      return fail(p_, "expected newline, `#` or end of input after a value");
    }
    e->eol = take_line_end();
    return !err_;
  }

  // ---- values ----
  std::optional<Value> value(int depth) {
    if (p_ >= s_.size()) {
      fail(p_, "expected a value");
      return std::nullopt;
    }
    std::size_t start = p_;
    char c = s_[p_];
    std::string text;
    if (c == '"' || c == '\'') {
      bool ok = false;
      // Three quotes are tested first, since `"""` also begins like the empty string `""`.
      if (s_.substr(p_).starts_with(c == '"' ? "\"\"\"" : "'''")) {
        ok = multiline_string(c, text);
      } else {
        ok = c == '"' ? basic_string(text) : literal_string(text);
      }
      if (!ok) {
        return std::nullopt;
      }
      // The value keeps both forms: its source text with quotes and escapes, and the decoded
      // content.
      return Value::scalar(ValueKind::String, std::string(s_.substr(start, p_ - start)),
                           std::move(text), 0, 0);
    }
    if (c == '[') {
      // Each bracket or brace adds a level, which array() and inline_table() check on entry. That
      // bounds the recursion through value().
      return array(depth + 1);
    }
    if (c == '{') {
      return inline_table(depth + 1);
    }
    return bare_value();
  }

  std::optional<Value> array(int depth) {
    if (depth > kMaxDepth) {
      fail(p_, "nesting too deep");
      return std::nullopt;
    }
    ++p_;
    Array a;
    for (;;) {
      std::size_t ws_start = p_;
      if (!skip_array_ws()) {
        return std::nullopt;
      }
      std::string ws(s_.substr(ws_start, p_ - ws_start));
      // Reached right after `[` or after a comma, so a closing bracket here follows a trailing
      // comma exactly when the array has elements: true for `[1, 2, ]`, false for `[ ]`.
      if (at(']')) {
        ++p_;
        a.set_trailing_comma(!a.empty());
        a.set_trailing(std::move(ws));
        break;
      }
      std::optional<Value> v = value(depth);
      if (!v) {
        return std::nullopt;
      }
      v->decor().prefix = std::move(ws);
      std::size_t suffix_start = p_;
      if (!skip_array_ws()) {
        return std::nullopt;
      }
      std::string after(s_.substr(suffix_start, p_ - suffix_start));
      if (at(',')) {
        ++p_;
        v->decor().suffix = std::move(after);
        a.push(std::move(*v));
        continue;
      }
      if (at(']')) {
        // What stands before the bracket belongs to the array, so that an element added
        // later goes before it.
        ++p_;
        v->decor().suffix = std::string();
        a.push(std::move(*v));
        a.set_trailing(std::move(after));
        break;
      }
      fail(p_, "expected `,` or `]` in array");
      return std::nullopt;
    }
    return Value::array(std::move(a));
  }

  std::optional<Value> inline_table(int depth) {
    if (depth > kMaxDepth) {
      fail(p_, "nesting too deep");
      return std::nullopt;
    }
    ++p_;
    Table t;
    std::size_t ws_start = p_;
    skip_ws();
    std::string ws(s_.substr(ws_start, p_ - ws_start));
    // The empty table is settled before the loop, because key_value() insists on a key.
    if (at('}')) {
      ++p_;
      t.set_closing_space(std::move(ws));
      return Value::inline_table(std::move(t));
    }
    for (;;) {
      TableEntry* e = nullptr;
      if (!key_value(t, depth, std::move(ws), e)) {
        return std::nullopt;
      }
      std::size_t suffix_start = p_;
      skip_ws();
      std::string after(s_.substr(suffix_start, p_ - suffix_start));
      if (at('}')) {
        ++p_;
        // The space before the brace goes to the table's closing space, not to the last value, as
        // array() does with its trailing text.
        e->item.as_value()->decor().suffix = std::string();
        t.set_closing_space(std::move(after));
        break;
      }
      e->item.as_value()->decor().suffix = std::move(after);
      if (at(',')) {
        ++p_;
        ws_start = p_;
        skip_ws();
        // Refills the string that the key_value() call moved from, so the next key gets its own
        // leading space.
        ws.assign(s_.substr(ws_start, p_ - ws_start));
        if (at('}')) {
          fail(p_, "trailing comma in inline table");
          return std::nullopt;
        }
        continue;
      }
      // skip_ws() stops at line breaks, so one that follows a value ends up here and gets its own
      // message.
      if (at('\n') || at('\r')) {
        fail(p_, "newline in inline table");
      } else {
        fail(p_, "expected `,` or `}` in inline table");
      }
      return std::nullopt;
    }
    return Value::inline_table(std::move(t));
  }

  // Numbers, booleans and date-times.
  std::optional<Value> bare_value() {
    std::size_t start = p_;
    // The minus sign and the underscore come in through is_bare_char().
    auto token_char = [](char c) { return is_bare_char(c) || c == '+' || c == '.' || c == ':'; };
    while (p_ < s_.size() && token_char(s_[p_])) {
      ++p_;
    }
    // A date followed by a space and a time is one date-time.
    if (p_ - start == 10 && p_ + 1 < s_.size() && s_[p_] == ' ' && s_[p_ + 1] >= '0' &&
        s_[p_ + 1] <= '9' && s_[start + 4] == '-') {
      // Tries the longer token and backs out if it is no date-time. `1979-05-27 07:32:00` stays
      // whole; with `1979-05-27 7` p_ returns to the space, and the caller rejects the 7.
      std::size_t save = p_;
      ++p_;
      while (p_ < s_.size() && token_char(s_[p_])) {
        ++p_;
      }
      if (!detail::is_datetime(s_.substr(start, p_ - start))) {
        p_ = save;
      }
    }
    std::string_view tok = s_.substr(start, p_ - start);
    std::string repr(tok);
    // Happens when the next character cannot start a value, as with `a = # note` or `a = ,`.
    if (tok.empty()) {
      fail(start, "expected a value");
      return std::nullopt;
    }
    if (tok == "true" || tok == "false") {
      return Value::scalar(ValueKind::Boolean, repr, {}, tok == "true", 0);
    }
    if (detail::is_datetime(tok)) {
      return Value::scalar(ValueKind::Datetime, repr, {}, 0, 0);
    }
    if (std::optional<std::int64_t> i = integer(tok, start)) {
      return Value::scalar(ValueKind::Integer, repr, {}, *i, 0);
    }
    // integer() returns nothing in two cases. For another shape such as `1.5` err_ is unset and
    // the float reader gets its turn; for a number out of range err_ is set and reading stops.
    if (err_) {
      return std::nullopt;
    }
    if (std::optional<double> d = floating(tok, start)) {
      return Value::scalar(ValueKind::Float, repr, {}, 0, *d);
    }
    if (!err_) {
      fail(start, "invalid value");
    }
    return std::nullopt;
  }

  // Digits of `base` with single underscores between them; appends them to `out`.
  static bool digit_run(std::string_view s, int base, std::string& out) {
    if (s.empty() || s.front() == '_' || s.back() == '_') {
      return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_') {
        // The next index exists, because a run that ends in an underscore was refused above.
        // `1_000` appends `1000`, while `1__0` fails.
        if (s[i + 1] == '_') {
          return false;
        }
        continue;
      }
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      // The 99 for other characters is above each base used. In base 10 the `e` of `1e5` has the
      // value 14, so integer() gives up on it.
      if (d >= base) {
        return false;
      }
      out += c;
    }
    return true;
  }

  std::optional<std::int64_t> integer(std::string_view tok, std::size_t start) {
    int base = 10;
    std::string_view body = tok;
    bool negative = false;
    // Prefixed numbers take no sign: in `+0x10` the prefix is not at the start, and the leading
    // zero rule below refuses it.
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'o' || tok[1] == 'b')) {
      base = tok[1] == 'x' ? 16 : tok[1] == 'o' ? 8 : 2;
      body = tok.substr(2);
    } else {
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body = body.substr(1);
      }
      if (body.size() > 1 && body[0] == '0') {
        return std::nullopt;  // leading zeros are not allowed (maybe a float or date)
      }
    }
    std::string clean;
    if (!digit_run(body, base, clean)) {
      return std::nullopt;
    }
    // Read as unsigned so that the magnitude of the lowest signed value fits. It is one above
    // kMax, so -9223372036854775808 passes and 9223372036854775808 fails.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), mag, base);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc() || ptr != clean.data() + clean.size() ||
        mag > kMax + (negative ? 1 : 0)) {
      fail(start, "integer out of range");
      return std::nullopt;
    }
    if (negative) {
      // This magnitude has no positive signed counterpart to negate, so the minimum is returned
      // directly.
      return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(mag);
    }
    return static_cast<std::int64_t>(mag);
  }

  std::optional<double> floating(std::string_view tok, std::size_t start) {
    std::string_view body = tok;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body = body.substr(1);
    }
    if (body == "inf") {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (body == "nan") {
      return negative ? -std::numeric_limits<double>::quiet_NaN()
                      : std::numeric_limits<double>::quiet_NaN();
    }
    // `6.02e+23` splits into `6`, `02` and `+23`. Without an exponent or a dot the position is
    // npos, and substr() then takes everything up to the end.
    std::size_t exp_pos = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exp_pos);
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::string clean = negative ? "-" : "";
    // Digits are required before the dot, so `.5` fails, and `03.5` is refused for its leading
    // zero while `0.5` is fine.
    if (!digit_run(int_part, 10, clean) || (int_part.size() > 1 && int_part[0] == '0')) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos && exp_pos == std::string_view::npos) {
      return std::nullopt;
    }
    if (dot != std::string_view::npos) {
      clean += '.';
      if (!digit_run(mantissa.substr(dot + 1), 10, clean)) {
        return std::nullopt;
      }
    }
    if (exp_pos != std::string_view::npos) {
      std::string_view e = body.substr(exp_pos + 1);
      clean += 'e';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        clean += e[0];
        e = e.substr(1);
      }
      // The exponent has no leading zero rule: `1e06` is valid.
      if (!digit_run(e, 10, clean)) {
        return std::nullopt;
      }
    }
    // strtod() does not reset errno, so an old ERANGE could be mistaken for a new one. Underflow
    // may set it too, hence the isinf() test: `1e999` fails, while `1e-999` gives a tiny value or
    // zero.
    errno = 0;
    double d = std::strtod(clean.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(d)) {
      fail(start, "float out of range");
      return std::nullopt;
    }
    return d;
  }

  // ---- strings ----
  bool escape(std::string& out) {
    // Errors point at the backslash, not at the character that spoiled the sequence.
    std::size_t start = p_;
    ++p_;  // backslash
    if (p_ >= s_.size()) {
      return fail(start, "invalid escape sequence");
    }
    char c = s_[p_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'u':
      case 'U': {
        std::size_t n = c == 'u' ? 4 : 8;
        if (p_ + n > s_.size()) {
          return fail(start, "invalid unicode escape");
        }
        std::uint32_t cp = 0;
        auto [ptr, ec] = std::from_chars(s_.data() + p_, s_.data() + p_ + n, cp, 16);
        if (ec != std::errc() || ptr != s_.data() + p_ + n || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          return fail(start, "invalid unicode escape");
        }
        p_ += n;
        append_utf8(cp, out);
        return true;
      }
      default:
        return fail(start, "invalid escape sequence");
    }
  }

  // Starts on the opening quote and appends to `out`, which callers pass in empty. An unterminated
  // string is reported at that quote, a control character at its own place.
  bool basic_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) {
          return false;
        }
        continue;
      }
      // Comes before the control character test, which would also match a line break but give a
      // less fitting message.
      if (c == '\n' || c == '\r') {
        return fail(start, "unterminated string");
      }
      if (is_forbidden_control(c)) {
        return fail(p_, "invalid control character in string");
      }
      out += c;
      ++p_;
    }
    return fail(start, "unterminated string");
  }

  // Has no escapes: a backslash is copied as it is, so the content cannot contain a single quote.
  bool literal_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (c == '\n' || c == '\r') {
        return fail(start, "unterminated string");
      }
      if (is_forbidden_control(c)) {
        return fail(p_, "invalid control character in string");
      }
      out += c;
      ++p_;
    }
    return fail(start, "unterminated string");
  }

  bool multiline_string(char quote, std::string& out) {
    std::size_t start = p_;
    p_ += 3;
    // A line break right after the opening quotes is not part of the content.
    if (at('\n')) {
      ++p_;
    } else if (s_.substr(p_).starts_with("\r\n")) {
      p_ += 2;
    }
    while (p_ < s_.size()) {
      char c = s_[p_];
      // Up to two quotes may stand directly before the closing three. `"""a"""""` ends in a run of
      // five, so two of them join the content. Shorter runs elsewhere are copied as ordinary
      // characters.
      if (c == quote && s_.substr(p_).starts_with(std::string(3, quote))) {
        std::size_t q = 0;
        while (p_ + q < s_.size() && s_[p_ + q] == quote) {
          ++q;
        }
        if (q > 5) {
          return fail(p_, "too many quotes at the end of a multi-line string");
        }
        out.append(q - 3, quote);
        p_ += q;
        return true;
      }
      if (c == '\\' && quote == '"') {
        // A backslash at the end of a line trims the line break and the whitespace after it.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) {
          ++q;
        }
        if (q < s_.size() &&
            (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          // Goes on over blank lines and indentation to the next content, so an `a`, a backslash
          // at the line end and an indented `b` give `ab`. Spaces before the backslash remain.
          p_ = q;
          while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' ||
                                    (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n'))) {
            ++p_;
          }
          continue;
        }
        if (!escape(out)) {
          return false;
        }
        continue;
      }
      if (c == '\r') {
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
          // The pair is copied unchanged, so decoded text keeps CRLF breaks. It has to be handled
          // before the control character test, which rejects a carriage return.
          out += "\r\n";
          p_ += 2;
          continue;
        }
        return fail(p_, "carriage return without line feed");
      }
      if (c != '\n' && is_forbidden_control(c)) {
        return fail(p_, "invalid control character in string");
      }
      out += c;
      ++p_;
    }
    return fail(start, "unterminated string");
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  std::size_t p_ = 0;
  Document doc_;
  // Table that key lines are added to: the root until the first header, then that of the latest
  // one.
  Table* cur_ = nullptr;
  // Number of keys in the latest header, 0 for the root; key_value() adds dotted keys to it for
  // the depth limit.
  int cur_depth_ = 0;
  std::size_t header_count_ = 0;
  std::optional<ParseError> err_;
};

}  // namespace

// Each call needs a fresh Parser, because run() moves the document out and leaves p_ and err_ as
// they ended.
std::expected<Document, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace tallowby::toml
