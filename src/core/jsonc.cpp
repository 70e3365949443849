/*
 * Turns JSON5 text into a tree and turns that tree back into text or into a plain JSON value.
 * Reading takes two passes: the whole text is first cut into adjoining tokens, then a recursive
 * descent builder walks the token list with one index and copies token text into the tree, so the
 * result does not depend on the input buffer. Escapes are checked while tokens are cut but stay
 * undecoded in the tree; the same routine decodes them later, when a key or a plain value is asked
 * for. Brackets, colons and commas are not stored as text, so rendering writes them again from the
 * structure.
 */
#include "core/jsonc.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/unicode.hpp"

namespace tallowby::jsonc {
namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8 helpers. The reader validates the whole text first, so later decoding may assume
// well-formed sequences.

bool is_unicode_space(char32_t cp) {
  // The ASCII blanks are missing here because space_at tests them before it decodes a character. A
  // code point in this list separates tokens and can therefore not be part of an unescaped
  // identifier.
  return cp == 0xA0 || cp == 0xFEFF || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character: whatever is neither a digit nor a lower-case letter
// is treated as A to F. Decimal digits give their usual value, which number_value relies on for
// both bases.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits are left out since they may not begin an identifier; ident_part_at adds them for the
// later positions.
bool is_ascii_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

// "<line> column <column>": lines from 1, columns in characters from 1.
std::string position_text(std::string_view s, std::size_t offset) {
  const auto [line, column] = core::line_column(s, offset);
  return fmt::format("line {} column {}", line, column);
}

std::string at(std::string_view s, std::size_t offset, std::string_view what) {
  return fmt::format("{} at {}", what, position_text(s, offset));
}

// Resolves the escapes of a string body (the text between the quotes) or of an identifier
// (where only \uXXXX may occur). With `out` null it only validates. On failure `err_off`
// is the offset of the offending escape within `body`.
bool unescape(std::string_view body, bool identifier, std::string* out, std::size_t& err_off,
              std::string& err) {
  std::size_t p = 0;
  // A high surrogate waits here until the next escape shows whether it is half of a pair. Zero can
  // mean "none waiting" because surrogates start at 0xD800.
  char32_t pending_high = 0;
  std::size_t pending_off = 0;
  // Has to run before anything other than a low surrogate is accepted. It reports the offset of
  // the waiting escape, not of the character that revealed the missing half.
  auto flush_high = [&]() -> bool {
    if (pending_high != 0) {
      err_off = pending_off;
      err = "lone surrogate in unicode escape";
      return false;
    }
    return true;
  };
  while (p < body.size()) {
    const char c = body[p];
    if (c != '\\') {
      if (!flush_high()) {
        return false;
      }
      const std::size_t start = p;
      const std::size_t len = core::decode_utf8(body, p).len;
      p += len;
      if (out != nullptr) {
        out->append(body.substr(start, len));
      }
      continue;
    }
    const std::size_t esc = p;
    if (p + 1 >= body.size()) {
      err_off = esc;
      err = "invalid escape";
      return false;
    }
    const char e = body[p + 1];
    if (e == 'u') {
      // The length test comes first so that the four digit reads stay inside the body: the escape
      // takes six bytes, p to p + 5.
      if (p + 6 > body.size() || !is_hex(body[p + 2]) || !is_hex(body[p + 3]) ||
          !is_hex(body[p + 4]) || !is_hex(body[p + 5])) {
        err_off = esc;
        err = "invalid unicode escape";
        return false;
      }
      char32_t cp = 0;
      for (std::size_t k = 2; k < 6; ++k) {
        cp = (cp << 4) | static_cast<char32_t>(hex_value(body[p + k]));
      }
      p += 6;
      // A second high surrogate in a row makes the first one lone, hence the flush before the new
      // one is stored. Nothing is written yet, as the code point is known only once the low half
      // arrives.
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!flush_high()) {
          return false;
        }
        pending_high = cp;
        pending_off = esc;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (pending_high == 0) {
          err_off = esc;
          err = "lone surrogate in unicode escape";
          return false;
        }
        cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
        pending_high = 0;
      } else if (!flush_high()) {
        return false;
      }
      if (out != nullptr) {
        core::append_utf8(*out, cp);
      }
      continue;
    }
    if (!flush_high()) {
      return false;
    }
    if (identifier) {
      err_off = esc;
      err = "invalid escape in identifier";
      return false;
    }
    // From here p is past the backslash and the character after it, so the cases below look at
    // body[p] for what follows the escape.
    p += 2;
    char32_t cp = 0;
    bool emit = true;
    switch (e) {
      case '\'':
        cp = '\'';
        break;
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'v':
        cp = '\v';
        break;
      case '0':
        // \0 means NUL only when no digit follows, so \01 is refused and cannot be taken for an
        // octal escape. The digits 1 to 9 are refused in the default case.
        if (p < body.size() && is_digit(body[p])) {
          err_off = esc;
          err = "invalid escape";
          return false;
        }
        cp = 0;
        break;
      case 'x':
        if (p + 2 > body.size() || !is_hex(body[p]) || !is_hex(body[p + 1])) {
          err_off = esc;
          err = "invalid hex escape";
          return false;
        }
        cp = static_cast<char32_t>(hex_value(body[p]) * 16 + hex_value(body[p + 1]));
        p += 2;
        break;
      case '\n':
        emit = false;
        break;
      case '\r':
        // CR LF after a backslash is one line break. Without this step the LF would stay behind as
        // a character of the string.
        if (p < body.size() && body[p] == '\n') {
          ++p;
        }
        emit = false;
        break;
      default: {
        if (e >= '1' && e <= '9') {
          err_off = esc;
          err = "invalid escape";
          return false;
        }
        // Any other character stands for itself; U+2028/U+2029 continue the line.
        const core::Utf8Char ch = core::decode_utf8(body, p - 1);
        cp = ch.code_point;
        // The first byte was already counted by the p += 2 above, so only the remaining bytes of
        // the sequence are added.
        p += ch.len - 1;
        if (cp == 0x2028 || cp == 0x2029) {
          emit = false;
        }
        break;
      }
    }
    if (emit && out != nullptr) {
      core::append_utf8(*out, cp);
    }
  }
  // A high surrogate at the very end has no following character to trigger the check inside the
  // loop.
  return flush_high();
}

// ---------------------------------------------------------------------------------------------
// Tokenizer.

enum class Tok : std::uint8_t {
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Colon,
  Comma,
  Trivia,  // a maximal run of white space and comments
  Scalar,  // strings, numbers, true/false/null
  Identifier,
  End,
};

// A half-open byte range [start, end) of the source text; `scalar` has a meaning only when `kind`
// is Scalar. Quotes and signs lie inside the range, so the builder can copy a literal exactly.
struct Token {
  Tok kind = Tok::End;
  ScalarKind scalar = ScalarKind::Null;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Serves a single run: pos_ only moves forward and is not reset. The token functions scan with a
// local index and leave pos_ alone; run moves it to the end of the token they return.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::expected<std::vector<Token>, std::string> run() {
    // This pass must come before any token is cut, since the code below decodes characters without
    // checking them. It also means that an encoding error late in the text is reported ahead of a
    // syntax error near its start.
    for (std::size_t k = 0; k < s_.size();) {
      const std::size_t len = core::utf8_sequence_len(s_, k);
      if (len == 0) {
        return std::unexpected(at(s_, k, "invalid UTF-8"));
      }
      k += len;
    }
    std::vector<Token> out;
    out.reserve(s_.size() / 2 + 16);
    while (pos_ < s_.size()) {
      const std::size_t start = pos_;
      if (trivia_ahead()) {
        // Takes blanks and comments together until something else begins, so two Trivia tokens
        // never stand side by side. Builder::trivia depends on this, because it consumes at most
        // one token.
        while (pos_ < s_.size() && trivia_ahead()) {
          if (auto r = skip_trivia_piece(); !r) {
            return std::unexpected(r.error());
          }
        }
        out.push_back({Tok::Trivia, ScalarKind::Null, start, pos_});
        continue;
      }
      const char c = s_[pos_];
      // Starts as a one-byte token, which is right for punctuation. Strings, numbers and
      // identifiers replace it completely with their own range.
      Token t{Tok::End, ScalarKind::Null, start, start + 1};
      switch (c) {
        case '{':
          t.kind = Tok::LBrace;
          break;
        case '}':
          t.kind = Tok::RBrace;
          break;
        case '[':
          t.kind = Tok::LBracket;
          break;
        case ']':
          t.kind = Tok::RBracket;
          break;
        case ':':
          t.kind = Tok::Colon;
          break;
        case ',':
          t.kind = Tok::Comma;
          break;
        case '"':
        case '\'': {
          auto r = string_token(c);
          if (!r) {
            return std::unexpected(r.error());
          }
          t = *r;
          break;
        }
        default: {
          // A sign sends Infinity and NaN to number_token, while the unsigned words go to
          // identifier_token. Both paths end in the same scalar kinds; the builder later tells
          // them apart by the sign.
          auto r = (c == '+' || c == '-' || c == '.' || is_digit(c)) ? number_token()
                                                                     : identifier_token();
          if (!r) {
            return std::unexpected(r.error());
          }
          t = *r;
          break;
        }
      }
      pos_ = t.end;
      out.push_back(t);
    }
    // The closing End token lets the builder look at the current token without a bounds check. Its
    // empty range at the end of the text also gives the position for "unexpected end of input".
    out.push_back({Tok::End, ScalarKind::Null, s_.size(), s_.size()});
    return out;
  }

 private:
  // Needs p inside the text. `len` may be set even when the answer is false, so callers use it
  // only after true.
  bool space_at(std::size_t p, std::size_t& len) const {
    const char c = s_[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      len = 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
    const core::Utf8Char ch = core::decode_utf8(s_, p);
    len = ch.len;
    return is_unicode_space(ch.code_point);
  }

  bool trivia_ahead() const {
    std::size_t len = 0;
    if (space_at(pos_, len)) {
      return true;
    }
    // A slash that opens no comment is not trivia. It falls through to identifier_token, which
    // refuses it as an unexpected character.
    return s_[pos_] == '/' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '/' || s_[pos_ + 1] == '*');
  }

  // May be called only after trivia_ahead returned true: what is not a blank is taken to be a
  // comment opener, and the second character is read without a bounds check.
  std::expected<void, std::string> skip_trivia_piece() {
    std::size_t len = 0;
    if (space_at(pos_, len)) {
      pos_ += len;
      return {};
    }
    const std::size_t start = pos_;
    if (s_[pos_ + 1] == '/') {
      pos_ += 2;
      while (pos_ < s_.size()) {
        const char c = s_[pos_];
        // The line break is left in place; the next round in run takes it as white space, so it
        // still lands in the same Trivia token. A line comment may also end with the text.
        if (c == '\n' || c == '\r') {
          break;
        }
        const core::Utf8Char ch = core::decode_utf8(s_, pos_);
        if (ch.code_point == 0x2028 || ch.code_point == 0x2029) {
          break;
        }
        pos_ += ch.len;
      }
      return {};
    }
    const std::size_t close = s_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(at(s_, start, "unterminated block comment"));
    }
    pos_ = close + 2;
    return {};
  }

  std::expected<Token, std::string> string_token(char quote) {
    const std::size_t start = pos_;
    std::size_t p = pos_ + 1;
    while (true) {
      if (p >= s_.size()) {
        return std::unexpected(at(s_, start, "unterminated string"));
      }
      const char c = s_[p];
      if (c == quote) {
        break;
      }
      if (c == '\n' || c == '\r') {
        return std::unexpected(at(s_, p, "unescaped line break in string"));
      }
      if (c == '\\') {
        if (p + 1 >= s_.size()) {
          return std::unexpected(at(s_, start, "unterminated string"));
        }
        // Steps onto the escaped character so that the decode below skips it whole. That is how an
        // escaped quote does not end the string and an escaped line break escapes the check above.
        // CR LF needs its own branch because it is two characters.
        p += 1;
        if (s_[p] == '\r' && p + 1 < s_.size() && s_[p + 1] == '\n') {
          p += 2;
          continue;
        }
      }
      p += core::decode_utf8(s_, p).len;
    }
    const std::string_view body = s_.substr(start + 1, p - start - 1);
    std::size_t err_off = 0;
    std::string err;
    // Only validates, since the tree keeps the raw text. The offset is relative to the body, so
    // the opening quote is added back to point at the escape in the full text.
    if (!unescape(body, false, nullptr, err_off, err)) {
      return std::unexpected(at(s_, start + 1 + err_off, err));
    }
    return Token{Tok::Scalar, quote == '"' ? ScalarKind::DoubleString : ScalarKind::SingleString,
                 start, p + 1};
  }

  // Length of an identifier-part character at `p` (0 when there is none).
  std::size_t ident_part_at(std::size_t p) const {
    if (p >= s_.size()) {
      return 0;
    }
    const char c = s_[p];
    if (is_ascii_ident_start(c) || is_digit(c)) {
      return 1;
    }
    if (c == '\\') {
      return 1;  // validated as an escape by the caller
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      return 0;
    }
    const core::Utf8Char ch = core::decode_utf8(s_, p);
    // Accepts any non-ASCII character that is not white space, without consulting letter
    // categories.
    return is_unicode_space(ch.code_point) ? 0 : ch.len;
  }

  std::expected<Token, std::string> identifier_token() {
    const std::size_t start = pos_;
    const char c = s_[pos_];
    if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_ident_start(c) && c != '\\') {
      const std::string what = (c >= 0x20 && c < 0x7F)
                                   ? fmt::format("unexpected character `{}`", c)
                                   : fmt::format("unexpected character U+{:04X}", int(c));
      return std::unexpected(at(s_, start, what));
    }
    std::size_t p = start;
    while (std::size_t len = ident_part_at(p)) {
      if (s_[p] == '\\') {
        // Checks only the length and the `u`; the hex digits and surrogate pairs are left to
        // unescape, which runs over the whole identifier afterwards.
        if (p + 6 > s_.size() || s_[p + 1] != 'u') {
          return std::unexpected(at(s_, p, "invalid escape in identifier"));
        }
        p += 6;
        continue;
      }
      p += len;
    }
    const std::string_view text = s_.substr(start, p - start);
    std::size_t err_off = 0;
    std::string err;
    if (!unescape(text, true, nullptr, err_off, err)) {
      return std::unexpected(at(s_, start + err_off, err));
    }
    Token t{Tok::Identifier, ScalarKind::Null, start, p};
    if (text == "true" || text == "false") {
      t.kind = Tok::Scalar;
      t.scalar = ScalarKind::Bool;
    } else if (text == "null") {
      t.kind = Tok::Scalar;
      t.scalar = ScalarKind::Null;
    } else if (text == "Infinity") {
      t.kind = Tok::Scalar;
      t.scalar = ScalarKind::Infinity;
    } else if (text == "NaN") {
      t.kind = Tok::Scalar;
      t.scalar = ScalarKind::NaN;
    }
    return t;
  }

  std::expected<Token, std::string> number_token() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    auto bad = [&](std::size_t off) { return std::unexpected(at(s_, off, "invalid number")); };
    if (s_[p] == '+' || s_[p] == '-') {
      ++p;
    }
    Token t{Tok::Scalar, ScalarKind::Integer, start, p};
    auto word_at = [&](std::string_view w) { return s_.substr(p, w.size()) == w; };
    if (word_at("Infinity")) {
      p += 8;
      t.scalar = ScalarKind::Infinity;
    } else if (word_at("NaN")) {
      p += 3;
      t.scalar = ScalarKind::NaN;
    } else if (p + 1 < s_.size() && s_[p] == '0' && (s_[p + 1] == 'x' || s_[p + 1] == 'X')) {
      p += 2;
      const std::size_t digits = p;
      while (p < s_.size() && is_hex(s_[p])) {
        ++p;
      }
      if (p == digits) {
        return bad(start);
      }
      t.scalar = ScalarKind::Hex;
    } else {
      std::size_t int_digits = 0;
      // A leading zero stands alone as the integer part. In 012 the scan stops after the 0, and
      // the check at the end of the function refuses the number because a digit follows.
      if (p < s_.size() && s_[p] == '0') {
        ++p;
        int_digits = 1;
      } else {
        while (p < s_.size() && is_digit(s_[p])) {
          ++p;
          ++int_digits;
        }
      }
      std::size_t frac_digits = 0;
      bool dot = false;
      if (p < s_.size() && s_[p] == '.') {
        dot = true;
        ++p;
        while (p < s_.size() && is_digit(s_[p])) {
          ++p;
          ++frac_digits;
        }
      }
      // One side of the dot may be empty but not both: 5. and .5 pass, while a lone dot or a lone
      // sign is refused here.
      if (int_digits == 0 && frac_digits == 0) {
        return bad(start);
      }
      t.scalar = dot ? ScalarKind::Float : ScalarKind::Integer;
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        ++p;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
          ++p;
        }
        const std::size_t exp_digits = p;
        while (p < s_.size() && is_digit(s_[p])) {
          ++p;
        }
        if (p == exp_digits) {
          return bad(start);
        }
        // An exponent overrides the Float kind, so 1.5e3 is Exponent.
        t.scalar = ScalarKind::Exponent;
      }
    }
    // A number must not run straight into a digit or an identifier.
    if (p < s_.size() && (is_digit(s_[p]) || ident_part_at(p) != 0)) {
      return bad(start);
    }
    t.end = p;
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Tree builder.

class Builder {
 public:
  Builder(std::string_view s, const std::vector<Token>& toks) : s_(s), t_(toks) {}

  std::expected<Document, std::string> document() {
    Document doc;
    doc.before = trivia();
    if (auto r = value(doc.root, 0); !r) {
      return std::unexpected(r.error());
    }
    doc.after = trivia();
    // Just one root value is allowed. In "1 2" the 2 is found here and refused.
    if (cur().kind != Tok::End) {
      return std::unexpected(unexpected_here("after the document"));
    }
    return doc;
  }

 private:
  const Token& cur() const { return t_[i_]; }

  std::string trivia() {
    if (cur().kind != Tok::Trivia) {
      return {};
    }
    const Token& t = t_[i_++];
    return std::string(s_.substr(t.start, t.end - t.start));
  }

  std::string unexpected_here(std::string_view context) const {
    const Token& t = cur();
    if (t.kind == Tok::End) {
      return at(s_, t.start, "unexpected end of input");
    }
    const std::string_view text = s_.substr(t.start, std::min<std::size_t>(t.end - t.start, 40));
    return at(s_, t.start, fmt::format("unexpected `{}` {}", text, context));
  }

  std::expected<void, std::string> value(Node& out, int depth) {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Scalar:
        out.kind = NodeKind::Scalar;
        out.scalar = t.scalar;
        out.text.assign(s_.substr(t.start, t.end - t.start));
        ++i_;
        return {};
      case Tok::LBrace:
      case Tok::LBracket:
        // The outermost container arrives with depth 0, so 128 nested containers are accepted and
        // the 129th is refused. The limit bounds the recursion here, and with it that of
        // render_node and to_value on a tree that was read.
        if (depth >= kMaxDepth) {
          return std::unexpected(
              at(s_, t.start, fmt::format("nesting deeper than {} levels", kMaxDepth)));
        }
        return t.kind == Tok::LBrace ? object(out, depth + 1) : array(out, depth + 1);
      default:
        return std::unexpected(unexpected_here("where a value was expected"));
    }
  }

  std::expected<void, std::string> object(Node& out, int depth) {
    out.kind = NodeKind::Object;
    ++i_;  // "{"
    out.after_open = trivia();
    // A trailing comma needs no special case: after the comma the loop sees the closing brace and
    // ends. For {a:1,} the member has an empty but present after_comma. A comma with no member
    // before it fails as a missing key.
    while (cur().kind != Tok::RBrace) {
      Member m;
      const Token& k = cur();
      std::string_view raw = s_.substr(k.start, k.end - k.start);
      if (k.kind == Tok::Scalar && k.scalar == ScalarKind::DoubleString) {
        m.key = {KeyKind::DoubleQuoted, std::string(raw.substr(1, raw.size() - 2))};
      } else if (k.kind == Tok::Scalar && k.scalar == ScalarKind::SingleString) {
        m.key = {KeyKind::SingleQuoted, std::string(raw.substr(1, raw.size() - 2))};
      } else if (k.kind == Tok::Identifier ||
                 (k.kind == Tok::Scalar &&
                  (k.scalar == ScalarKind::Null || k.scalar == ScalarKind::Bool ||
                   ((k.scalar == ScalarKind::Infinity || k.scalar == ScalarKind::NaN) &&
                    raw[0] != '+' && raw[0] != '-')))) {
        // Reserved words are valid identifier names in key position.
        m.key = {KeyKind::Identifier, std::string(raw)};
      } else {
        return std::unexpected(unexpected_here("where a key was expected"));
      }
      ++i_;
      m.after_key = trivia();
      if (cur().kind != Tok::Colon) {
        return std::unexpected(unexpected_here("where `:` was expected"));
      }
      ++i_;
      m.after_colon = trivia();
      if (auto r = value(m.value, depth); !r) {
        return std::unexpected(r.error());
      }
      m.after_value = trivia();
      if (cur().kind == Tok::Comma) {
        ++i_;
        m.after_comma = trivia();
        out.members.push_back(std::move(m));
        continue;
      }
      out.members.push_back(std::move(m));
      if (cur().kind != Tok::RBrace) {
        return std::unexpected(unexpected_here("where `,` or `}` was expected"));
      }
    }
    ++i_;  // "}"
    return {};
  }

  std::expected<void, std::string> array(Node& out, int depth) {
    out.kind = NodeKind::Array;
    ++i_;  // "["
    out.after_open = trivia();
    while (cur().kind != Tok::RBracket) {
      Element e;
      // Since value refuses a comma, an array cannot have holes: [1,,2] fails at the second comma,
      // while [1,] is accepted.
      if (auto r = value(e.value, depth); !r) {
        return std::unexpected(r.error());
      }
      e.after_value = trivia();
      if (cur().kind == Tok::Comma) {
        ++i_;
        e.after_comma = trivia();
        out.elements.push_back(std::move(e));
        continue;
      }
      out.elements.push_back(std::move(e));
      if (cur().kind != Tok::RBracket) {
        return std::unexpected(unexpected_here("where `,` or `]` was expected"));
      }
    }
    ++i_;  // "]"
    return {};
  }

  std::string_view s_;
  // A reference, so the token list must outlive the builder. The tokens must come from the same
  // text as s_, because their offsets are used to cut it.
  const std::vector<Token>& t_;
  // Stays within the list because no step consumes the End token.
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Values.

std::string decode_quoted_body(std::string_view body, bool identifier) {
  std::string out;
  out.reserve(body.size());
  std::size_t err_off = 0;
  std::string err;
  // The result is not looked at: text from the reader has passed this same check with the same
  // flag. Text put into the tree by other means must hold valid escapes too, since decoding stops
  // at the first bad one and returns what came before.
  unescape(body, identifier, &out, err_off, err);
  return out;
}

// Expects the sign to be stripped already, as std::from_chars does not accept a leading plus. When
// the number is out of range from_chars leaves d unchanged, so a result has to be chosen here;
// 1e400 becomes infinity.
double parse_double(std::string_view unsigned_text) {
  double d = 0;
  const auto r =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero.
    bool tiny = false;
    for (char c : unsigned_text) {
      if (c == '-') {
        tiny = true;
      }
    }
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return d;
}

json::Value number_value(const Node& n) {
  std::string_view text = n.text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  switch (n.scalar) {
    case ScalarKind::Infinity:
      return json::Value(sign * std::numeric_limits<double>::infinity());
    case ScalarKind::NaN:
      return json::Value(std::numeric_limits<double>::quiet_NaN());
    case ScalarKind::Float:
    case ScalarKind::Exponent:
      return json::Value(sign * parse_double(text));
    case ScalarKind::Integer:
    case ScalarKind::Hex: {
      const int base = n.scalar == ScalarKind::Hex ? 16 : 10;
      if (base == 16) {
        // Drops the 0x, which std::from_chars does not accept in base 16.
        text.remove_prefix(2);
      }
      std::uint64_t mag = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), mag, base);
      if (r.ec == std::errc::result_out_of_range) {
        double d = 0;
        // More than 64 bits: the digits are summed again in floating point, so the result is
        // approximate. 18446744073709551616, which is 2^64, comes this way as a double.
        for (char c : text) {
          d = d * base + hex_value(c);
        }
        return json::Value(sign * d);
      }
      if (!negative) {
        // Signed storage is preferred, unsigned is used only above its range: 9223372036854775807
        // becomes int64 and 9223372036854775808 becomes uint64.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return json::Value(static_cast<std::int64_t>(mag));
        }
        return json::Value(mag);
      }
      // The negative side reaches one further, to 2^63. The sum is done in unsigned arithmetic, so
      // it cannot overflow, and 0 - mag wraps to the bit pattern of the negative number: 3 gives
      // -3 and 2^63 gives the smallest int64. Larger magnitudes become doubles.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return json::Value(static_cast<std::int64_t>(0 - mag));
      }
      return json::Value(-static_cast<double>(mag));
    }
    default:
      return json::Value();
  }
}

}  // namespace

std::expected<Document, ReadError> read(std::string_view text) {
  // The token list is complete before building starts, so an unterminated string at the end is
  // reported in preference to a misplaced bracket earlier on.
  auto toks = Tokenizer(text).run();
  if (!toks) {
    return std::unexpected(ReadError{ReadError::Stage::Tokenize, std::move(toks.error())});
  }
  auto doc = Builder(text, *toks).document();
  if (!doc) {
    return std::unexpected(ReadError{ReadError::Stage::Parse, std::move(doc.error())});
  }
  return std::move(*doc);
}

// Success means that the text could be read; nothing is rendered or compared here. The stage of
// the error decides which of the two messages is used.
Result<Document> verify_jsonc_round_trip(std::string_view text) {
  auto doc = read(text);
  if (!doc) {
    const auto& e = doc.error();
    return fail(AppError::config(
        e.stage == ReadError::Stage::Tokenize
            ? fmt::format("Failed to tokenize JSONC config: {}", e.message)
            : fmt::format("Failed to parse round-trip JSONC config: {}", e.message)));
  }
  return std::move(*doc);
}

// Adds the quotes but escapes nothing, so the key text must already be written for its quote
// style.
std::string render_key(const Key& key) {
  switch (key.kind) {
    case KeyKind::Identifier:
      return key.text;
    case KeyKind::SingleQuoted:
      return "'" + key.text + "'";
    case KeyKind::DoubleQuoted:
      break;
  }
  return "\"" + key.text + "\"";
}

// Appends to `out` and copies the slots unchecked, so whoever edits a tree must keep them valid. A
// slot that ends in a line comment needs its line break, or the punctuation written next becomes
// part of the comment.
void render_node(const Node& node, std::string& out) {
  switch (node.kind) {
    case NodeKind::Scalar:
      out += node.text;
      return;
    case NodeKind::Object:
      out += '{';
      out += node.after_open;
      for (const Member& m : node.members) {
        out += render_key(m.key);
        out += m.after_key;
        out += ':';
        out += m.after_colon;
        render_node(m.value, out);
        out += m.after_value;
        // The optional itself stands for the comma: an empty string still writes one, as in [1,].
        // Each item but the last must have it set, or two items run together.
        if (m.after_comma) {
          out += ',';
          out += *m.after_comma;
        }
      }
      out += '}';
      return;
    case NodeKind::Array:
      out += '[';
      out += node.after_open;
      for (const Element& e : node.elements) {
        render_node(e.value, out);
        out += e.after_value;
        if (e.after_comma) {
          out += ',';
          out += *e.after_comma;
        }
      }
      out += ']';
      return;
  }
}

std::string render(const Document& doc) {
  std::string out;
  out.reserve(doc.before.size() + doc.after.size() + 256);
  out += doc.before;
  render_node(doc.root, out);
  out += doc.after;
  return out;
}

std::expected<std::string, std::string> decode_key(const Key& key) {
  std::size_t err_off = 0;
  std::string err;
  std::string out;
  const bool identifier = key.kind == KeyKind::Identifier;
  if (identifier && key.text.empty()) {
    return std::unexpected(std::string("empty identifier"));
  }
  if (!unescape(key.text, identifier, &out, err_off, err)) {
    // A key does not know its place in the document, so the offset counts bytes within the key
    // text rather than a line and column.
    return std::unexpected(fmt::format("{} at offset {}", err, err_off));
  }
  // A quoted key must not hold its own unescaped quote or a raw line break.
  if (!identifier) {
    // Only the key's own quote style matters: a"b is refused at offset 1 when double-quoted and
    // accepted when single-quoted. The character after a backslash is stepped over, so an escaped
    // quote passes.
    const char quote = key.kind == KeyKind::DoubleQuoted ? '"' : '\'';
    for (std::size_t k = 0; k < key.text.size(); ++k) {
      if (key.text[k] == '\\') {
        ++k;
      } else if (key.text[k] == quote || key.text[k] == '\n' || key.text[k] == '\r') {
        return std::unexpected(fmt::format("unexpected character at offset {}", k));
      }
    }
  }
  return out;
}

// Builds a separate value and drops the comments, blanks and the way literals were written.
json::Value to_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::Object: {
      json::Value obj = json::Value::object();
      auto& items =
          static_cast<json::Value::object_t::Container&>(obj.get_ref<json::Value::object_t&>());
      // The ordered map looks keys up linearly; an index keeps large objects linear.
      std::unordered_map<std::string, std::size_t> index;
      const bool indexed = node.members.size() > 16;
      items.reserve(node.members.size());
      for (const Member& m : node.members) {
        std::string key = decode_quoted_body(m.key.text, m.key.kind == KeyKind::Identifier);
        std::size_t at = items.size();
        if (indexed) {
          // A new key is recorded with the position it is about to get, a known one returns its
          // old position; a result below items.size() therefore means a repeat. The key is copied
          // into the index because the original is moved into the object below.
          at = index.try_emplace(key, items.size()).first->second;
        } else {
          for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].first == key) {
              at = k;
              break;
            }
          }
        }
        if (at < items.size()) {
          items[at].second = to_value(m.value);  // a repeated key: first position, last value
        } else {
          items.emplace_back(std::move(key), to_value(m.value));
        }
      }
      return obj;
    }
    case NodeKind::Array: {
      json::Value arr = json::Value::array();
      for (const Element& e : node.elements) {
        arr.push_back(to_value(e.value));
      }
      return arr;
    }
    case NodeKind::Scalar:
      break;
  }
  switch (node.scalar) {
    case ScalarKind::Null:
      return json::Value();
    case ScalarKind::Bool:
      // The tokenizer gives the Bool kind to the exact words true and false only, so one
      // comparison settles it.
      return json::Value(node.text == "true");
    case ScalarKind::DoubleString:
    case ScalarKind::SingleString:
      // Cuts off the first and last character as quotes, so a string node placed in the tree must
      // carry its quotes in `text`.
      return json::Value(
          decode_quoted_body(std::string_view(node.text).substr(1, node.text.size() - 2), false));
    default:
      return number_value(node);
  }
}

}  // namespace tallowby::jsonc
