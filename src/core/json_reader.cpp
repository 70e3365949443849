#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json_doc_builder.hpp"
#include "core/unicode.hpp"

namespace tallowby::json {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

// The byte a one-letter escape stands for, by the letter after the backslash; 0 for 'u' and
// for letters that are no escape.
struct UnescapeTable {
  char byte[256];
  constexpr UnescapeTable() : byte() {
    byte['"'] = '"';
    byte['\\'] = '\\';
    byte['/'] = '/';
    byte['b'] = '\b';
    byte['f'] = '\f';
    byte['n'] = '\n';
    byte['r'] = '\r';
    byte['t'] = '\t';
  }
};
constexpr UnescapeTable kUnescape;

// The same for a document's strings: \/ is left to the escapes read one by one, which note it
// (the writers write '/' as itself), so that the one-letter escapes read in the string loop are
// all the writers' own and that loop notes nothing.
struct OwnUnescapeTable : UnescapeTable {
  constexpr OwnUnescapeTable() { byte['/'] = 0; }
};
constexpr OwnUnescapeTable kOwnUnescape;

// For a document's strings: what an escape read one by one tells of the string's spelling.
constexpr unsigned kEscapedByte = 1;    // it stands for a byte the writers escape
constexpr unsigned kForeignEscape = 2;  // the writers would not write it so

// Bytes that stop the reading of a string: '"', '\\' and control characters.
struct StopTable {
  bool stop[256];
  constexpr StopTable() : stop() {
    for (int c = 0; c < 0x20; ++c) {
      stop[c] = true;
    }
    stop['"'] = true;
    stop['\\'] = true;
  }
};
constexpr StopTable kEscaped;

// The first '"', '\\' or control character in [p, end), or `end`; `high` is made non-zero when
// a byte looked at on the way (or beside it in its block) is non-ASCII.
inline const unsigned char* escape_run_end(const unsigned char* p, const unsigned char* end,
                                           unsigned& high) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    high |= high_mask16(p);
    if (const unsigned bits = escape_mask16(p); bits != 0) {
      return p + __builtin_ctz(bits);
    }
    p += 16;
  }
#endif
  while (p < end && !kEscaped.stop[*p]) {
    high |= *p & 0x80;
    ++p;
  }
  return p;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The white space skip_ws passes over.
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }


inline int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'f') {
    return l - 'a' + 10;
  }
  return -1;
}

// The closing quote of the string whose first byte is at `p`, when no byte before it is an
// escape, a control character or (unless `known`: the text is well-formed UTF-8) non-ASCII: the
// string is then a view into the text with nothing to unescape or check. Sixteen bytes a step;
// null when the string needs the string loop, with `stop` at the first byte that does or where
// fewer than sixteen bytes are left (every byte before it is plain ASCII).
[[gnu::always_inline]] inline const unsigned char* plain_string_end(const unsigned char* p,
                                                                    const unsigned char* end,
                                                                    bool known,
                                                                    const unsigned char*& stop) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (const unsigned bits = known ? escape_mask16(p) : special_mask16(p); bits != 0) {
      p += __builtin_ctz(bits);
      if (*p == '"') {
        return p;
      }
      break;
    }
    p += 16;
  }
#endif
  stop = p;
  return nullptr;
}

#if defined(__SSE2__)
// A step of a document string's loop from its first escape on, over the 32 bytes at `p` (at
// least 64 are left in the text): the bytes are copied to `o` (which has room for 32 more than
// the step moves it), and the one-letter escapes among them (`table`'s) are taken, each followed
// by a copy of the 32 bytes after it, so that one look at the block serves all of them. False when
// the block is done (p and o then stand after it); true when p stands at a byte the loop takes
// itself (a quote, a control character, any other escape or one whose letter lies past the block),
// o at its place in the output. `high` as in escape_run_end, unless the text is `known` UTF-8.
[[gnu::always_inline]] inline bool escapes_in_block(const unsigned char*& p, char*& o,
                                                    const UnescapeTable& table, bool known,
                                                    unsigned& high) {
  const unsigned char* const block = p;
  std::uint64_t bits = escape_mask16(block) | (escape_mask16(block + 16) << 16);
  if (!known) {
    high |= high_mask16(block) | high_mask16(block + 16);
  }
  copy16(o, block);
  copy16(o + 16, block + 16);
  // Byte j of the block goes to at[j]: each escape taken moves what follows it one byte back.
  char* at = o;
  while (bits != 0) {
    const auto k = static_cast<unsigned>(__builtin_ctzll(bits));
    const char plain = block[k] == '\\' ? table.byte[block[k + 1]] : 0;
    if (plain == 0 || k == 31) {
      p = block + k;
      o = at + k;
      return true;
    }
    at[k] = plain;
    --at;
    copy16(at + k + 2, block + k + 2);
    copy16(at + k + 18, block + k + 18);
    // The escape's letter (a quote or backslash itself, perhaps) is taken with it.
    bits &= ~(std::uint64_t{3} << k);
  }
  p = block + 32;
  o = at + 32;
  return false;
}
#endif

inline std::string_view text_between(const unsigned char* from, const unsigned char* to) {
  return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

inline unsigned hex_digit_value(unsigned char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
}

// Whether the text at `q` (a backslash) is \u00xx as the writers write it: lower case, for a
// control character that has no one-letter escape.
inline bool own_unicode_escape(const unsigned char* q, const unsigned char* end) {
  if (end - q < 6 || q[1] != 'u' || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1')) {
    return false;
  }
  const unsigned char x = q[5];
  if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f'))) {
    return false;
  }
  const unsigned c = (q[4] == '1' ? 16U : 0U) + hex_digit_value(x);
  return c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t';
}

// From `p` in a string of text known to be well-formed UTF-8: the first byte that is neither
// plain text nor an escape of the writers' own (kOwnUnescape's one-letter escapes, and
// own_unicode_escape's), which is the closing quote when all of the rest are such, or `end`.
// The escapes passed are counted: `shorts` one-letter ones, `units` \u00xx ones. Nothing is
// written: thirty-two bytes a step, each escape in a block taken from one look at it.
inline const unsigned char* own_escapes_end(const unsigned char* p, const unsigned char* end,
                                            std::size_t& shorts, std::size_t& units) {
#if defined(__SSE2__)
  while (end - p >= 32) {
    std::uint64_t bits = escape_mask16(p) | (escape_mask16(p + 16) << 16);
    // Where the next block starts: past the last escape taken, which may reach past this one.
    const unsigned char* next = p + 32;
    while (bits != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctzll(bits));
      const unsigned char* const q = p + k;
      if (*q != '\\' || end - q < 2) {
        return q;
      }
      if (kOwnUnescape.byte[q[1]] != 0) {
        ++shorts;
        next = std::max(next, q + 2);
        // The letter (a quote or backslash itself, perhaps) is taken with it.
        bits &= ~(std::uint64_t{3} << k);
      } else if (own_unicode_escape(q, end)) {
        ++units;
        next = std::max(next, q + 6);
        bits &= ~(std::uint64_t{0x3F} << k);
      } else {
        return q;
      }
    }
    p = next;
  }
#endif
  while (p < end) {
    if (!kEscaped.stop[*p]) {
      ++p;
    } else if (*p != '\\' || end - p < 2) {
      return p;
    } else if (kOwnUnescape.byte[p[1]] != 0) {
      ++shorts;
      p += 2;
    } else if (own_unicode_escape(p, end)) {
      ++units;
      p += 6;
    } else {
      return p;
    }
  }
  return p;
}

// What an escape read one by one (\/ or \u), the text [from, to), which stands for the `n` bytes
// at `decoded`, tells of the string's spelling: the writers write the control characters without
// a short escape as \u00xx in lower case, every other character as itself.
inline unsigned unicode_escape_form(const unsigned char* from, const unsigned char* to,
                                    const char* decoded, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(decoded[0]);
  if (n != 1 || (c >= 0x20 && c != '"' && c != '\\')) {
    return kForeignEscape;  // a character they write as itself
  }
  const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' ||
                            c == '\r' || c == '\t';
  return !short_escape && to - from == 6 && from[5] == kHex[c & 0xF]
             ? kEscapedByte
             : kEscapedByte | kForeignEscape;
}

// A string value read for a document: the string, and whether it lies in the text or in the
// document's arena already (else it lies in the reader's scratch: see Reader::string_node).
struct DocString {
  DocumentBuilder* builder;
  std::string_view text;
  bool kept = false;
  // How the writers' text for it is known (see Node::written); an AsRead string's record lies
  // after its bytes, and its text as read is `extra` bytes longer.
  Spelling spelling = Spelling::Unknown;
  std::size_t extra = 0;
};

// A document's string whose text as read is at least this long, and whose escapes are all the
// writers' own, is kept as that text only (Spelling::OnlyAsRead) where that is asked for. Below
// it, the looks of an answer's writer at the start of its text cost more than the copy saves (an
// answer of a few KB); a long answer's content lies far above it.
constexpr std::size_t kOnDemandFrom = 4096;

}  // namespace

std::size_t unescape_own_escapes(std::string_view read, char* out, std::size_t most) {
  const auto* p = reinterpret_cast<const unsigned char*>(read.data());
  const unsigned char* const end = p + read.size();
  char* o = out;
  char* const o_end = out + std::min(most, read.size());
  while (p < end && o < o_end) {
    if (*p == '\\') {
      if (p[1] == 'u') {
        *o++ = static_cast<char>((p[4] == '1' ? 16U : 0U) + hex_digit_value(p[5]));
        p += 6;
      } else {
        *o++ = kOwnUnescape.byte[p[1]];
        p += 2;
      }
      continue;
    }
#if defined(__SSE2__)
    // Sixteen bytes copied a step, up to the next backslash (the text has nothing else to take).
    if (end - p >= 16 && o_end - o >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const auto bits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const unsigned k = bits == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(bits));
      p += k;
      o += k;
      continue;
    }
#endif
    *o++ = static_cast<char>(*p++);
  }
  return static_cast<std::size_t>(o - out);
}

std::expected<Value, ParseError> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  if (!reader.read_value(value) || !reader.finish()) {
    return std::unexpected(reader.take_error());
  }
  return value;
}

struct Reader::Spare {
  std::vector<Level> levels;
  std::unique_ptr<char[]> scratch;
  std::size_t scratch_size = 0;
};

Reader::Spare& Reader::spare() {
  thread_local Spare spare;
  return spare;
}

Reader::Reader(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {
  Spare& s = spare();
  levels_.swap(s.levels);
  text_scratch_.swap(s.scratch);
  std::swap(scratch_size_, s.scratch_size);
}

Reader::~Reader() {
  // Room kept for the next reader: levels and scratch of ordinary size only.
  constexpr std::size_t kKeepMembers = 256;
  constexpr std::size_t kKeepScratch = 16384;
  for (auto& level : levels_) {
    level.members.clear();
    level.items.clear();
    if (level.members.capacity() > kKeepMembers || level.items.capacity() > kKeepMembers) {
      level = Level();
    }
  }
  Spare& s = spare();
  if (s.levels.size() < levels_.size()) {
    s.levels.swap(levels_);
  }
  if (scratch_size_ <= kKeepScratch && scratch_size_ > s.scratch_size) {
    s.scratch.swap(text_scratch_);
    std::swap(s.scratch_size, scratch_size_);
  }
}

[[gnu::always_inline]] inline Reader::Level& Reader::level_at(int depth) {
  const auto d = static_cast<std::size_t>(depth);
  if (levels_.size() <= d) {
    levels_.resize(d + 1);
  }
  return levels_[d];
}

Position Reader::position_of(std::size_t index) const {
  const void* nl = index == 0 ? nullptr : memrchr(data_, '\n', index);
  const std::size_t start =
      nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - data_) + 1;
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(data_, data_ + start, '\n'));
  p.column = index - start;
  return p;
}

bool Reader::fail_at(std::size_t index, const char* message) {
  const Position p = position_of(index);
  error_.message = message;
  error_.line = p.line;
  error_.column = p.column;
  return false;
}

bool Reader::fail(std::string message) {
  const Position p = position();
  error_.message = std::move(message);
  error_.line = p.line;
  error_.column = p.column;
  return false;
}

bool Reader::fail_at_peek(std::string message) {
  const Position p = peek_position();
  error_.message = std::move(message);
  error_.line = p.line;
  error_.column = p.column;
  return false;
}

inline void Reader::skip_ws() {
  while (pos_ < size_) {
    const char c = data_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return;
    }
  }
}

Next Reader::peek() {
  skip_ws();
  if (pos_ == size_) {
    return Next::End;
  }
  switch (data_[pos_]) {
    case 'n':
      return Next::Null;
    case 't':
      return Next::True;
    case 'f':
      return Next::False;
    case '"':
      return Next::String;
    case '[':
      return Next::Array;
    case '{':
      return Next::Object;
    case ']':
      return Next::ArrayEnd;
    case '}':
      return Next::ObjectEnd;
    case ',':
      return Next::Comma;
    case ':':
      return Next::Colon;
    case '-':
      return Next::Number;
    default:
      return is_digit(data_[pos_]) ? Next::Number : Next::Other;
  }
}

// Skips white space and checks that the value starts with `c` (a digit
// stands for any number start).
bool Reader::expect_value_start(char c) {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofValue);
  }
  const char got = data_[pos_];
  const bool ok = c == '0' ? (got == '-' || is_digit(got)) : got == c;
  return ok ? true : fail_peek(kExpectedValue);
}

bool Reader::ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (pos_ == size_) {
      return fail_here(kEofValue);
    }
    if (data_[pos_++] != *rest) {
      return fail_here("expected ident");
    }
  }
  return true;
}

bool Reader::read_null() {
  if (!expect_value_start('n')) {
    return false;
  }
  ++pos_;
  return ident("ull");
}

bool Reader::read_bool(bool& out) {
  skip_ws();
  if (pos_ < size_ && data_[pos_] == 't') {
    ++pos_;
    out = true;
    return ident("rue");
  }
  if (!expect_value_start('f')) {
    return false;
  }
  ++pos_;
  out = false;
  return ident("alse");
}

bool Reader::read_number(Number& out) {
  if (!expect_value_start('0')) {
    return false;
  }
  const std::size_t start = pos_;
  bool positive = true;
  if (data_[pos_] == '-') {
    positive = false;
    ++pos_;
  }
  if (pos_ == size_) {
    return fail_here(kEofValue);
  }
  const char first = data_[pos_++];
  std::uint64_t significand = 0;
  bool as_float = false;
  if (first == '0') {
    // Only one leading zero.
    if (pos_ < size_ && is_digit(data_[pos_])) {
      return fail_peek(kInvalidNumber);
    }
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < size_ && is_digit(data_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        // Too large for 64 bits: the rest is read as a floating-point number.
        as_float = true;
        while (pos_ < size_ && is_digit(data_[pos_])) {
          ++pos_;
        }
        break;
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }

  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      ++pos_;
    }
    if (pos_ == digits) {
      return fail_peek(pos_ < size_ ? kInvalidNumber : kEofValue);
    }
    as_float = true;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == size_) {
      return fail_here(kEofValue);
    }
    if (!is_digit(data_[pos_++])) {
      return fail_here(kInvalidNumber);
    }
    while (pos_ < size_ && is_digit(data_[pos_])) {
      ++pos_;
    }
    as_float = true;
  }

  if (!as_float) {
    if (positive) {
      out.kind = NumberKind::Unsigned;
      out.u = significand;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (significand != 0 && significand <= kMinMagnitude) {
      out.kind = NumberKind::Signed;
      out.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
      return true;
    }
    // -0 and integers below i64's range are held as floating point.
    out.kind = NumberKind::Float;
    out.f = -static_cast<double>(significand);
    return true;
  }
  out.kind = NumberKind::Float;
  return float_from_text(start, positive, out.f);
}

// Converts the already validated number text [start, pos_) with correct
// rounding. A value too large for a double fails; one too small becomes zero.
bool Reader::float_from_text(std::size_t start, bool positive, double& out) {
  const char* first = data_ + start;
  const char* last = data_ + pos_;
  double value = 0.0;
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc{}) {
    out = value;
    return true;
  }
  // Out of range: decide between overflow and underflow from the decimal
  // magnitude of the first significant digit.
  const char* p = positive ? first : first + 1;
  std::int64_t magnitude = 0;
  bool seen_nonzero = false;
  for (; p < last && is_digit(*p); ++p) {
    if (*p != '0') {
      seen_nonzero = true;
    }
    if (seen_nonzero) {
      ++magnitude;
    }
  }
  if (p < last && *p == '.') {
    for (++p; p < last && is_digit(*p); ++p) {
      if (seen_nonzero) {
        continue;
      }
      if (*p == '0') {
        --magnitude;
      } else {
        seen_nonzero = true;
      }
    }
  }
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exp = false;
    if (*p == '+' || *p == '-') {
      negative_exp = *p == '-';
      ++p;
    }
    std::int64_t exp = 0;
    for (; p < last; ++p) {
      exp = std::min<std::int64_t>(exp * 10 + (*p - '0'), 1'000'000'000'000LL);
    }
    magnitude += negative_exp ? -exp : exp;
  }
  if (magnitude > 0) {
    return fail_here("number out of range");
  }
  out = positive ? 0.0 : -0.0;
  return true;
}

bool Reader::hex4(std::uint32_t& out) {
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here(kEofString);
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(data_[pos_ + static_cast<std::size_t>(k)]);
    ok = ok && h >= 0;
    n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
  }
  pos_ += 4;
  if (!ok) {
    return fail_here("invalid escape");
  }
  out = n;
  return true;
}

// The reader stands just after a backslash. The unescaped bytes (at most four) are written at
// `o` unless it is null; `n` tells how many.
bool Reader::escape(char* o, std::size_t& n) {
  if (pos_ == size_) {
    return fail_here(kEofString);
  }
  char c = data_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(cp)) {
        return false;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return fail_here("lone leading surrogate in hex escape");
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        for (char want : {'\\', 'u'}) {
          if (pos_ == size_) {
            return fail_here(kEofString);
          }
          if (data_[pos_++] != want) {
            return fail_here("unexpected end of hex escape");
          }
        }
        std::uint32_t low = 0;
        if (!hex4(low)) {
          return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
          return fail_here("lone leading surrogate in hex escape");
        }
        cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
      }
      if (cp < 0x80) {
        n = 1;
      } else if (cp < 0x800) {
        n = 2;
      } else if (cp < 0x10000) {
        n = 3;
      } else {
        n = 4;
      }
      if (o != nullptr) {
        if (n == 1) {
          o[0] = static_cast<char>(cp);
        } else if (n == 2) {
          o[0] = static_cast<char>(0xC0 | (cp >> 6));
          o[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (n == 3) {
          o[0] = static_cast<char>(0xE0 | (cp >> 12));
          o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          o[2] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          o[0] = static_cast<char>(0xF0 | (cp >> 18));
          o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          o[3] = static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      return true;
    }
    default:
      return fail_here("invalid escape");
  }
  n = 1;
  if (o != nullptr) {
    *o = c;
  }
  return true;
}

// The reader stands just after the opening quote. Raw bytes must be UTF-8;
// ill-formed bytes are reported once the string has been read whole, at the
// position after its closing quote. A kept string is assigned once, whole: from
// the text itself, or when it has escapes, from text_scratch_, into which the text is
// unescaped as it is read (plain runs sixteen bytes a step).
template <class Out>
bool Reader::scan_string(Out* out, const unsigned char* from) {
  constexpr bool kKeep = !std::is_same_v<Out, void>;
  constexpr bool kDoc = std::is_same_v<Out, DocString>;
  const auto* const base = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* const end = base + size_;
  const unsigned char* const start = base + pos_;
  const unsigned char* p = from != nullptr ? from : start;
  const bool known = utf8_known_;
  // Some block read had a non-ASCII byte: the string is checked as UTF-8 once it is closed.
  // (No byte of a sequence is a quote, backslash or control character, so where the string
  // ends and which failure comes first do not depend on it.)
  unsigned high = 0;
  const auto close = [&] {
    pos_ = static_cast<std::size_t>(p - base) + 1;
    if (high != 0 && !utf8_known_ && !well_formed_utf8(start, p)) {
      return fail_here("invalid unicode code point");
    }
    return true;
  };
  const auto fail_control = [&] {
    pos_ = static_cast<std::size_t>(p - base) + 1;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  };
  // Up to the first escape, the string is the text itself.
  for (;;) {
    p = escape_run_end(p, end, high);
    if (p == end) {
      pos_ = size_;
      return fail_here(kEofString);
    }
    const unsigned char c = *p;
    if (c == '"') {
      if constexpr (kKeep) {
        const auto* text = reinterpret_cast<const char*>(start);
        const auto size = static_cast<std::size_t>(p - start);
        if constexpr (kDoc) {
          out->text = std::string_view(text, size);
          out->kept = true;
          out->spelling = Spelling::Plain;
        } else if constexpr (std::is_same_v<Out, std::string_view>) {
          *out = std::string_view(text, size);
        } else {
          out->assign(text, size);
        }
      }
      return close();
    }
    if (c == '\\') {
      break;
    }
    return fail_control();
  }
  // From the first escape on, a kept string is written into text_scratch_ at `o`. No byte
  // read gives more than one byte written, so room is made once per chunk of the text: the
  // chunk, what its last step may read past it (a block or an escape) and a block stored whole.
  // A string that outgrows its first room is long: the room then grows to cover the rest of
  // the text (up to kRest) at once, since the string cannot be longer, rather than by doubling,
  // which copies what the scratch holds each time. A document's string is written straight into
  // the arena instead when the room left in its current block covers the rest of the text (small
  // documents): no room is made then, and nothing is copied once the string is read.
  constexpr std::size_t kChunk = 4096;
  constexpr std::size_t kOver = 64;
  constexpr std::size_t kRest = std::size_t{1} << 20;
  char* o = nullptr;
  char* in_arena = nullptr;
  // A document's string: what the escapes read one by one told (kEscapedByte, kForeignEscape),
  // and the bytes of text they took beyond the bytes they stand for.
  unsigned forms = 0;
  std::size_t slow_saved = 0;
  if constexpr (kKeep) {
    const auto size = static_cast<std::size_t>(p - start);
    if constexpr (kDoc) {
      in_arena = out->builder->free_room(static_cast<std::size_t>(end - start) + kOver);
    }
    o = in_arena != nullptr
            ? in_arena
            : scratch_room(0, size + std::min(static_cast<std::size_t>(end - p), kChunk) + kOver);
    std::memcpy(o, start, size);
    o += size;
  }
  // A document's string in text known to be UTF-8, when long ones are asked to be kept as read,
  // is read as above up to kOnDemandFrom bytes; one
  // that goes on past them is looked at without being written from there: if every escape of
  // the rest is the writers' own too, the document keeps only its text as read. Else what was
  // looked at is unescaped and the loop goes on where the look stopped.
  bool on_demand = kDoc && known && long_as_read_;
  for (;;) {
    if constexpr (kDoc) {
      if (on_demand && p - start >= static_cast<std::ptrdiff_t>(kOnDemandFrom)) {
        on_demand = false;
        if ((forms & kForeignEscape) == 0) {
          std::size_t shorts = 0;
          std::size_t units = 0;
          const unsigned char* const q = own_escapes_end(p, end, shorts, units);
          const auto decoded =
              static_cast<std::size_t>(o - (in_arena != nullptr ? in_arena : text_scratch_.get()));
          if (q != end && *q == '"') {
            const std::size_t size = decoded + static_cast<std::size_t>(q - p) - shorts - 5 * units;
            if (DocumentBuilder::fits_on_demand(static_cast<std::size_t>(q - start) - size)) {
              out->text = text_between(start, q);
              out->spelling = Spelling::OnlyAsRead;
              out->extra = static_cast<std::size_t>(q - start) - size;
              pos_ = static_cast<std::size_t>(q - base) + 1;
              return true;
            }
          }
          if (in_arena == nullptr) {
            o = scratch_room(decoded, static_cast<std::size_t>(q - p) + kOver);
          }
          o += unescape_own_escapes(text_between(p, q), o, static_cast<std::size_t>(q - p));
          if (units != 0) {
            // As the escapes read one by one note them.
            forms |= kEscapedByte;
            slow_saved += 5 * units;
          }
          p = q;
        }
      }
    }
    const unsigned char* chunk_end =
        end - p > static_cast<std::ptrdiff_t>(kChunk) ? p + kChunk : end;
    if (kDoc && on_demand) {
      chunk_end = std::min(chunk_end, start + kOnDemandFrom);
    }
    if (kKeep && in_arena == nullptr) {
      const auto used = static_cast<std::size_t>(o - text_scratch_.get());
      const auto need = static_cast<std::size_t>(chunk_end - p) + kOver;
      if (scratch_size_ < used + need) {
        const std::size_t rest = std::min(static_cast<std::size_t>(end - p), kRest) + kOver;
        o = scratch_room(used, std::max(need, rest));
      }
    }
    while (p < chunk_end) {
#if defined(__SSE2__)
      if (kDoc && end - p >= 64) {
        if (!escapes_in_block(p, o, kOwnUnescape, known, high)) {
          continue;
        }
      } else if (end - p >= 16) {
        const unsigned bits = escape_mask16(p);
        if (!utf8_known_) {
          high |= high_mask16(p);
        }
        if constexpr (kKeep) {
          copy16(o, p);
        }
        if (bits == 0) {
          p += 16;
          if constexpr (kKeep) {
            o += 16;
          }
          continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
        p += k;
        if constexpr (kKeep) {
          o += k;
        }
        // A one-letter escape inside the block (its letter is then in the text too), the most
        // common stop, is taken here.
        if (k < 15 && *p == '\\') {
          if (const char plain = (kDoc ? kOwnUnescape : kUnescape).byte[p[1]]; plain != 0) {
            if constexpr (kKeep) {
              *o++ = plain;
            }
            p += 2;
            continue;
          }
        }
      } else
#endif
          if (!kEscaped.stop[*p]) {
        high |= *p & 0x80;
        if constexpr (kKeep) {
          *o++ = static_cast<char>(*p);
        }
        ++p;
        continue;
      }
      const unsigned char c = *p;
      if (c == '"') {
        if constexpr (kDoc) {
          // Every escape in the writers' form (all of them, when the loop took them all): they
          // write the text as read. None of theirs: the string holds nothing they escape. Each
          // escape the loop took (the writers' own, for a byte they escape) took one byte
          // beyond the byte it stands for.
          const auto decoded = static_cast<std::size_t>(
              o - (in_arena != nullptr ? in_arena : text_scratch_.get()));
          const auto extra = static_cast<std::size_t>(p - start) - decoded;
          Spelling spelling = Spelling::AsRead;
          if (forms != 0) {
            const bool own_escapes = extra != slow_saved;
            spelling = (forms & kForeignEscape) == 0                 ? Spelling::AsRead
                       : (forms & kEscapedByte) == 0 && !own_escapes ? Spelling::Plain
                                                                     : Spelling::Unknown;
          }
          out->spelling = spelling;
          if (spelling == Spelling::AsRead) {
            // The record after the string's bytes: the room made holds it (kOver).
            DocumentBuilder::put_record(o, start, extra);
            out->extra = extra;
          }
          if (in_arena != nullptr) {
            out->text = out->builder->keep_written(static_cast<std::size_t>(o - in_arena),
                                                   DocumentBuilder::after_bytes(spelling, extra));
            out->kept = true;
          } else {
            out->text = std::string_view(text_scratch_.get(),
                                         static_cast<std::size_t>(o - text_scratch_.get()));
          }
        } else if constexpr (kKeep) {
          const auto size = static_cast<std::size_t>(o - text_scratch_.get());
          if constexpr (std::is_same_v<Out, std::string_view>) {
            // A view into text_scratch_, valid until the next string.
            *out = std::string_view(text_scratch_.get(), size);
          } else {
            out->assign(text_scratch_.get(), size);
          }
        }
        return close();
      }
      if (c != '\\') {
        return fail_control();
      }
      // The one-letter escapes here; \u and failures in escape().
      if (end - p >= 2) {
        if (const char plain = (kDoc ? kOwnUnescape : kUnescape).byte[p[1]]; plain != 0) {
          if constexpr (kKeep) {
            *o++ = plain;
          }
          p += 2;
          continue;
        }
      }
      pos_ = static_cast<std::size_t>(p - base) + 1;
      std::size_t n = 0;
      if (!escape(kKeep ? o : nullptr, n)) {
        return false;
      }
      if constexpr (kDoc) {
        forms |= unicode_escape_form(p, base + pos_, o, n);
        slow_saved += static_cast<std::size_t>(base + pos_ - p) - n;
      }
      if constexpr (kKeep) {
        o += n;
      }
      p = base + pos_;
    }
    if (p == end) {
      pos_ = size_;
      return fail_here(kEofString);
    }
  }
}

// text_scratch_ with room for `n` bytes after its first `used`; the cursor at `used`.
char* Reader::scratch_room(std::size_t used, std::size_t n) {
  if (scratch_size_ < used + n) {
    const std::size_t want = std::max(scratch_size_ * 2, used + n);
    auto room = std::make_unique_for_overwrite<char[]>(want);
    if (used != 0) {
      std::memcpy(room.get(), text_scratch_.get(), used);
    }
    text_scratch_ = std::move(room);
    scratch_size_ = want;
  }
  return text_scratch_.get() + used;
}

bool Reader::read_string(std::string& out) {
  if (!expect_value_start('"')) {
    return false;
  }
  ++pos_;
  out.clear();
  return scan_string<std::string>(&out);
}

bool Reader::enter(char open) {
  if (!expect_value_start(open)) {
    return false;
  }
  if (depth_ >= kMaxDepth) {
    return fail_peek("recursion limit exceeded");
  }
  ++depth_;
  ++pos_;
  first_.set(static_cast<std::size_t>(depth_));
  return true;
}

bool Reader::begin_array() { return enter('['); }
bool Reader::begin_object() { return enter('{'); }

bool Reader::next_element(bool& more) {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofList);
  }
  char c = data_[pos_];
  if (c == ']') {
    more = false;
    return true;
  }
  const auto level = static_cast<std::size_t>(depth_);
  if (first_.test(level)) {
    first_.reset(level);
  } else {
    if (c != ',') {
      return fail_peek("expected `,` or `]`");
    }
    ++pos_;
    skip_ws();
    if (pos_ == size_) {
      return fail_peek(kEofValue);
    }
    if (data_[pos_] == ']') {
      return fail_peek(kTrailingComma);
    }
  }
  more = true;
  return true;
}

bool Reader::end_array() {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofList);
  }
  const char c = data_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    return fail_peek(pos_ < size_ && data_[pos_] == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_peek(kTrailingCharacters);
}

bool Reader::next_key(std::string& key, bool& more) {
  if (!key_start(more)) {
    return false;
  }
  if (!more) {
    return true;
  }
  key.clear();
  return scan_string<std::string>(&key);
}

// Up to a key's opening quote (consumed); more = false at the object's `}`.
bool Reader::key_start(bool& more) {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofObject);
  }
  char c = data_[pos_];
  if (c == '}') {
    more = false;
    return true;
  }
  const auto level = static_cast<std::size_t>(depth_);
  if (first_.test(level)) {
    first_.reset(level);
  } else {
    if (c != ',') {
      return fail_peek("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    if (pos_ == size_) {
      return fail_peek(kEofValue);
    }
    c = data_[pos_];
    if (c == '}') {
      return fail_peek(kTrailingComma);
    }
  }
  if (c != '"') {
    return fail_peek("key must be a string");
  }
  ++pos_;
  more = true;
  return true;
}

bool Reader::read_colon() {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofObject);
  }
  if (data_[pos_] != ':') {
    return fail_peek("expected `:`");
  }
  ++pos_;
  return true;
}

bool Reader::end_object() {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofObject);
  }
  const char c = data_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return true;
  }
  return fail_peek(c == ',' ? kTrailingComma : kTrailingCharacters);
}

bool Reader::finish() {
  skip_ws();
  return pos_ == size_ ? true : fail_peek(kTrailingCharacters);
}

bool Reader::read_value(Value& out) {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofValue);
  }
  switch (data_[pos_]) {
    case 'n':
      ++pos_;
      out = nullptr;
      return ident("ull");
    case 't':
      ++pos_;
      out = true;
      return ident("rue");
    case 'f':
      ++pos_;
      out = false;
      return ident("alse");
    case '"': {
      ++pos_;
      // Read as a view (into the text or text_scratch_), then made the value's string at once.
      std::string_view text;
      if (!scan_string<std::string_view>(&text)) {
        return false;
      }
      out = Value::string_t(text);
      return true;
    }
    case '[':
      return read_array_value(out);
    case '{':
      return read_object_value(out);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!read_number(n)) {
        return false;
      }
      switch (n.kind) {
        case NumberKind::Unsigned:
          out = n.u;
          break;
        case NumberKind::Signed:
          out = n.i;
          break;
        case NumberKind::Float:
          out = n.f;
          break;
      }
      return true;
    }
    default:
      return fail_peek(kExpectedValue);
  }
}

// A string read for a document. One unescaped into text_scratch_ that is long and fills most of
// it is handed to the document with the scratch itself, which saves copying it; the reader
// makes a new scratch for the next. Any other string is kept by the builder (a view into the
// text, or a copy).
inline void Reader::string_node(DocumentBuilder& b, Node& n, std::string_view text,
                                Spelling spelling, std::size_t extra) {
  constexpr std::size_t kHandOverFrom = 8192;
  if (text.size() >= kHandOverFrom && text.data() == text_scratch_.get() &&
      text.size() >= scratch_size_ / 2) {
    b.set_string_owned(n, std::move(text_scratch_), std::exchange(scratch_size_, 0), text.size(),
                       spelling, extra);
    return;
  }
  b.set_string(n, text, spelling, extra);
}

// read_value's twin for compact documents: the same steps, hence the same failures at the same
// places; containers gather on the builder's stacks. What compact text has most (a string or
// number right where a value starts, a comma right before the next element or key, no white
// space) is taken without the pull interface's calls; anything else goes through them at the
// byte where it stands.
bool Reader::read_node(DocumentBuilder& b, Node& out) {
  if (pos_ < size_ && is_ws(data_[pos_])) {
    skip_ws();
  }
  if (pos_ == size_) {
    return fail_peek(kEofValue);
  }
  switch (data_[pos_]) {
    case 'n':
      DocumentBuilder::set_literal(out, Kind::Null);
      if (size_ - pos_ >= 4 && std::memcmp(data_ + pos_, "null", 4) == 0) {
        pos_ += 4;
        return true;
      }
      ++pos_;
      return ident("ull");
    case 't':
      DocumentBuilder::set_literal(out, Kind::True);
      if (size_ - pos_ >= 4 && std::memcmp(data_ + pos_, "true", 4) == 0) {
        pos_ += 4;
        return true;
      }
      ++pos_;
      return ident("rue");
    case 'f':
      DocumentBuilder::set_literal(out, Kind::False);
      if (size_ - pos_ >= 5 && std::memcmp(data_ + pos_, "false", 5) == 0) {
        pos_ += 5;
        return true;
      }
      ++pos_;
      return ident("alse");
    case '"':
      ++pos_;
      return string_value_node(b, out);
    case '[':
      return array_node(b, out);
    case '{':
      return object_node(b, out);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return number_node(out);
    default:
      return fail_peek(kExpectedValue);
  }
}

// The reader stands just after a string value's opening quote.
inline bool Reader::string_value_node(DocumentBuilder& b, Node& out) {
  const auto* const base = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* const p = base + pos_;
  const unsigned char* stop = nullptr;
  if (const unsigned char* q = plain_string_end(p, base + size_, utf8_known_, stop)) {
    DocumentBuilder::set_plain_text(out, text_between(p, q));
    pos_ = static_cast<std::size_t>(q - base) + 1;
    return true;
  }
  DocString text{&b, {}, false};
  if (!scan_string<DocString>(&text, stop)) {
    return false;
  }
  if (text.spelling == Spelling::OnlyAsRead) {
    b.set_on_demand(out, text.text, text.text.size() - text.extra);
  } else if (text.kept) {
    DocumentBuilder::set_text(out, text.text, text.spelling, text.extra);
  } else {
    string_node(b, out, text.text, text.spelling, text.extra);
  }
  return true;
}

// The reader stands at a '-' or a digit. An integer without fraction or exponent of at most 19
// digits (which always fit 64 bits), other than -0 and those below i64's range, is read here;
// any other number, and every failure, by read_number.
[[gnu::always_inline]] inline bool Reader::number_node(Node& out) {
  const char* const end = data_ + size_;
  const char* const digits = data_ + pos_ + (data_[pos_] == '-' ? 1 : 0);
  const char* const stop = end - digits > 19 ? digits + 19 : end;
  const char* p = digits;
  std::uint64_t v = 0;
  while (p < stop && is_digit(*p)) {
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  const auto n = static_cast<std::size_t>(p - digits);
  if (n != 0 && (n == 1 || *digits != '0') &&
      (p == end || !(is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E'))) {
    if (digits == data_ + pos_) {
      DocumentBuilder::set_unsigned(out, v);
      pos_ = static_cast<std::size_t>(p - data_);
      return true;
    }
    if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      DocumentBuilder::set_signed(out, -static_cast<std::int64_t>(v));
      pos_ = static_cast<std::size_t>(p - data_);
      return true;
    }
  }
  Number number;
  if (!read_number(number)) {
    return false;
  }
  switch (number.kind) {
    case NumberKind::Unsigned:
      DocumentBuilder::set_unsigned(out, number.u);
      break;
    case NumberKind::Signed:
      DocumentBuilder::set_signed(out, number.i);
      break;
    case NumberKind::Float:
      DocumentBuilder::set_float(out, number.f);
      break;
  }
  return true;
}

// An element or member value at the cursor `p` (pos_ need not be set), in the text [base, end)
// (`known`: well-formed UTF-8): a plain string is taken here, a number by number_node, anything
// else by scan_string or read_node, with pos_ set from the cursor; the cursor then stands after
// the value. Stores through `out` could stand for the reader's members, so the loops below keep
// their place and the text's bounds in locals.
[[gnu::always_inline]] inline bool Reader::node_value(DocumentBuilder& b, Node& out,
                                                      const unsigned char*& p,
                                                      const unsigned char* base,
                                                      const unsigned char* end, bool known) {
  if (p < end && *p == '"') {
    const unsigned char* stop = nullptr;
    if (const unsigned char* q = plain_string_end(p + 1, end, known, stop)) {
      DocumentBuilder::set_plain_text(out, text_between(p + 1, q));
      p = q + 1;
      return true;
    }
    pos_ = static_cast<std::size_t>(p - base) + 1;
    DocString text{&b, {}, false};
    if (!scan_string<DocString>(&text, stop)) {
      return false;
    }
    if (text.spelling == Spelling::OnlyAsRead) {
      b.set_on_demand(out, text.text, text.text.size() - text.extra);
    } else if (text.kept) {
      DocumentBuilder::set_text(out, text.text, text.spelling, text.extra);
    } else {
      string_node(b, out, text.text, text.spelling, text.extra);
    }
  } else if (p < end && is_digit(static_cast<char>(*p))) {
    pos_ = static_cast<std::size_t>(p - base);
    if (!number_node(out)) {
      return false;
    }
  } else {
    pos_ = static_cast<std::size_t>(p - base);
    if (!read_node(b, out)) {
      return false;
    }
  }
  p = base + pos_;
  return true;
}

// The reader stands at '['. The first element or the closing bracket right after it, and a
// comma right before an element, are taken here; white space, the end of the text and anything
// else between elements go through next_element (with first_ telling it where it stands).
bool Reader::array_node(DocumentBuilder& b, Node& out) {
  if (depth_ >= kMaxDepth) {
    return fail_peek("recursion limit exceeded");
  }
  const auto level = static_cast<std::size_t>(++depth_);
  const auto* const base = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* const end = base + size_;
  const bool known = utf8_known_;
  const unsigned char* p = base + pos_ + 1;
  const std::size_t mark = b.items_mark();
  bool more = true;
  if (p < end && *p == ']') {
    more = false;
  } else if (p == end || is_ws(static_cast<char>(*p))) {
    pos_ = static_cast<std::size_t>(p - base);
    first_.set(level);
    if (!next_element(more)) {
      return false;
    }
    p = base + pos_;
  }
  while (more) {
    Node item;
    if (!node_value(b, item, p, base, end, known)) {
      return false;
    }
    b.push_item(item);
    if (end - p >= 2 && p[0] == ',' && p[1] != ']' && !is_ws(static_cast<char>(p[1]))) {
      ++p;
      continue;
    }
    if (p < end && *p == ']') {
      break;
    }
    pos_ = static_cast<std::size_t>(p - base);
    first_.reset(level);
    if (!next_element(more)) {
      return false;
    }
    p = base + pos_;
  }
  pos_ = static_cast<std::size_t>(p - base) + 1;
  --depth_;
  b.end_array(mark, out);
  return true;
}

// The reader stands at '{'. As for arrays: the first key's quote or the closing brace right after
// it, a comma and quote before the next key and the colon after a key are taken here, anything
// else by key_start and read_colon. A member is added once its value is read (its key kept
// first: a key unescaped into the scratch would not outlive the value's strings).
bool Reader::object_node(DocumentBuilder& b, Node& out) {
  if (depth_ >= kMaxDepth) {
    return fail_peek("recursion limit exceeded");
  }
  const int depth = ++depth_;
  const auto level = static_cast<std::size_t>(depth);
  const auto* const base = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* const end = base + size_;
  const bool known = utf8_known_;
  const unsigned char* p = base + pos_ + 1;
  const std::size_t mark = b.members_mark();
  std::size_t count = 0;
  bool more = true;
  if (p < end && *p == '"') {
    ++p;
  } else if (p < end && *p == '}') {
    more = false;
  } else {
    pos_ = static_cast<std::size_t>(p - base);
    first_.set(level);
    if (!key_start(more)) {
      return false;
    }
    p = base + pos_;
  }
  while (more) {
    // The cursor stands after the key's opening quote.
    std::string_view key;
    const unsigned char* stop = nullptr;
    if (const unsigned char* q = plain_string_end(p, end, known, stop)) {
      key = text_between(p, q);
      p = q + 1;
    } else {
      pos_ = static_cast<std::size_t>(p - base);
      std::string_view scanned;
      if (!scan_string<std::string_view>(&scanned, stop)) {
        return false;
      }
      key = b.keep(scanned);
      p = base + pos_;
    }
    if (p < end && *p == ':') {
      ++p;
    } else {
      pos_ = static_cast<std::size_t>(p - base);
      if (!read_colon()) {
        return false;
      }
      p = base + pos_;
    }
    Node value;
    if (!node_value(b, value, p, base, end, known)) {
      return false;
    }
    b.add_member(mark, depth, count, key, value);
    if (end - p >= 2 && p[0] == ',' && p[1] == '"') {
      p += 2;
      continue;
    }
    if (p < end && *p == '}') {
      break;
    }
    pos_ = static_cast<std::size_t>(p - base);
    first_.reset(level);
    if (!key_start(more)) {
      return false;
    }
    p = base + pos_;
  }
  pos_ = static_cast<std::size_t>(p - base) + 1;
  --depth_;
  b.end_object(mark, depth, out);
  return true;
}

bool Reader::read_array_value(Value& out) {
  if (!enter('[')) {
    return false;
  }
  // Elements gather in the level's vector (its room is reused from document to document); the
  // array is allocated once at the end with its final size. A deeper level may grow levels_,
  // which moves the Level records but never their vectors' elements: the level is looked up
  // afresh after each element, while the element being read stays where it is.
  const int depth = depth_;
  bool more = false;
  for (;;) {
    if (!next_element(more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (!read_value(level_at(depth).items.emplace_back())) {
      return false;
    }
  }
  ++pos_;
  --depth_;
  auto& items = level_at(depth).items;
  out = Value::value_t::array;
  auto& array = *out.get_ptr<Value::array_t*>();
  // A long array takes the level's vector itself: a copy of its values would be held beside it
  // at the moment the document is largest, and the reader would not keep that room anyway.
  constexpr std::size_t kTakenFrom = 4096;
  if (items.size() >= kTakenFrom) {
    array.swap(items);
    return true;
  }
  array.reserve(items.size());
  for (auto& item : items) {
    array.push_back(std::move(item));
  }
  items.clear();
  return true;
}

// Finds the slot for `key` among the members read so far, adding a member
// when the key is new (a repeated key keeps its first position and takes the
// last value). Small objects are scanned; large ones switch to a hash table so
// that an object with very many keys stays linear.
Value* Reader::member_slot(Level& level, std::string& key) {
  constexpr std::size_t kScanLimit = 32;
  Members& members = level.members;
  if (members.size() < kScanLimit) {
    for (auto& m : members) {
      if (same_key(m.first, key)) {
        return &m.second;
      }
    }
    members.emplace_back(std::move(key), Value());
    if (members.size() == kScanLimit) {
      rehash(level, kScanLimit * 4);
    }
    return &members.back().second;
  }
  const std::size_t mask = level.slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
    const std::uint32_t s = level.slots[i];
    if (s == 0) {
      members.emplace_back(std::move(key), Value());
      level.slots[i] = static_cast<std::uint32_t>(members.size());
      if (members.size() * 2 > level.slots.size()) {
        rehash(level, level.slots.size() * 2);
      }
      return &members.back().second;
    }
    if (same_key(members[s - 1].first, key)) {
      return &members[s - 1].second;
    }
  }
}

void Reader::rehash(Level& level, std::size_t buckets) {
  level.slots.assign(buckets, 0);
  const std::size_t mask = buckets - 1;
  for (std::size_t k = 0; k < level.members.size(); ++k) {
    std::size_t i = std::hash<std::string_view>{}(level.members[k].first) & mask;
    while (level.slots[i] != 0) {
      i = (i + 1) & mask;
    }
    level.slots[i] = static_cast<std::uint32_t>(k + 1);
  }
}

bool Reader::read_object_value(Value& out) {
  if (!enter('{')) {
    return false;
  }
  // As for arrays: members gather in the level (looked up afresh after each value, since a
  // deeper level may grow levels_), and the object is allocated once at the end.
  const int depth = depth_;
  level_at(depth).members.clear();
  bool more = false;
  for (;;) {
    if (!next_key(key_scratch_, more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (!read_colon()) {
      return false;
    }
    if (!read_value(*member_slot(level_at(depth), key_scratch_))) {
      return false;
    }
  }
  ++pos_;
  --depth_;
  Level& level = level_at(depth);
  out = Value::value_t::object;
  auto& object = *out.get_ptr<Value::object_t*>();
  // A document's top object is often edited (a member added) before it is written again; growing
  // an object copies its members deeply, so it gets a little room.
  constexpr std::size_t kRootRoom = 4;
  object.reserve(level.members.size() + (depth == 1 ? kRootRoom : 0));
  for (auto& m : level.members) {
    object.emplace_back(std::move(m.first), std::move(m.second));
  }
  level.members.clear();
  return true;
}

bool Reader::skip_value() {
  skip_ws();
  if (pos_ == size_) {
    return fail_peek(kEofValue);
  }
  switch (data_[pos_]) {
    case 'n':
      ++pos_;
      return ident("ull");
    case 't':
      ++pos_;
      return ident("rue");
    case 'f':
      ++pos_;
      return ident("alse");
    case '"':
      ++pos_;
      return scan_string<void>(nullptr);
    case '[': {
      if (!enter('[')) {
        return false;
      }
      bool more = false;
      for (;;) {
        if (!next_element(more)) {
          return false;
        }
        if (!more) {
          break;
        }
        if (!skip_value()) {
          return false;
        }
      }
      ++pos_;
      --depth_;
      return true;
    }
    case '{': {
      if (!enter('{')) {
        return false;
      }
      bool more = false;
      for (;;) {
        if (!next_key(key_scratch_, more)) {
          return false;
        }
        if (!more) {
          break;
        }
        if (!read_colon() || !skip_value()) {
          return false;
        }
      }
      ++pos_;
      --depth_;
      return true;
    }
    default: {
      if (data_[pos_] != '-' && !is_digit(data_[pos_])) {
        return fail_peek(kExpectedValue);
      }
      Number n;
      return read_number(n);
    }
  }
}

#if defined(__x86_64__)
namespace {

// UTF-8 checked by table look-ups on each byte's pair with the one before it: the high nibble
// of the earlier byte, its low nibble and the high nibble of the later byte each index a table
// of the faults the pair may show; a fault stands when all three agree on it. Third and fourth
// bytes of a sequence are told from the two or three bytes before them.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead byte (or ASCII) then a lead byte or ASCII
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII then a continuation byte
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 then 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 then 90..BF, or F5..FF then 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED then A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0 or C1 then a continuation byte
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF then 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 then 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation byte then another
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

[[gnu::target("avx2")]] inline __m256i utf8_table(std::uint8_t t0, std::uint8_t t1,
                                                  std::uint8_t t2, std::uint8_t t3,
                                                  std::uint8_t t4, std::uint8_t t5,
                                                  std::uint8_t t6, std::uint8_t t7,
                                                  std::uint8_t t8, std::uint8_t t9,
                                                  std::uint8_t t10, std::uint8_t t11,
                                                  std::uint8_t t12, std::uint8_t t13,
                                                  std::uint8_t t14, std::uint8_t t15) {
  const auto c = [](std::uint8_t v) { return static_cast<char>(v); };
  return _mm256_setr_epi8(c(t0), c(t1), c(t2), c(t3), c(t4), c(t5), c(t6), c(t7), c(t8), c(t9),
                          c(t10), c(t11), c(t12), c(t13), c(t14), c(t15), c(t0), c(t1), c(t2),
                          c(t3), c(t4), c(t5), c(t6), c(t7), c(t8), c(t9), c(t10), c(t11),
                          c(t12), c(t13), c(t14), c(t15));
}

struct Utf8Tables {
  __m256i first_high;
  __m256i first_low;
  __m256i second_high;
};

[[gnu::target("avx2")]] Utf8Tables utf8_tables() {
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  return {
      utf8_table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                 kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                 kTooShort | kOverlong3 | kSurrogate,
                 kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      utf8_table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                 kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                 kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      utf8_table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                 kTooShort,
                 kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                 kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                 kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                 kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                 kTooShort, kTooShort),
  };
}

// The faults of the 32 bytes `in`, `prev` being the 32 before them (zeros before the text).
[[gnu::target("avx2")]] inline __m256i utf8_block_faults(const Utf8Tables& t, __m256i in,
                                                         __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i joined = _mm256_permute2x128_si256(prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, joined, 15);
  const __m256i prev2 = _mm256_alignr_epi8(in, joined, 14);
  const __m256i prev3 = _mm256_alignr_epi8(in, joined, 13);
  const __m256i first_high = _mm256_shuffle_epi8(
      t.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i first_low = _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, nibble));
  const __m256i second_high =
      _mm256_shuffle_epi8(t.second_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
  const __m256i pair = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  // A third byte follows an E0..FF two bytes back, a fourth an F0..FF three back: such a byte
  // must be a continuation, and the pair tables mark one as kTwoConts (0x80).
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                                 _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, pair);
}

// Non-zero when the last bytes of `in` start a sequence that needs bytes after them.
[[gnu::target("avx2")]] inline __m256i utf8_unfinished(__m256i in) {
  const __m256i limit = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
      static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(in, limit);
}

// The faults seen so far, and what the last block read leaves to the next.
struct Utf8Scan {
  Utf8Tables tables;
  __m256i prev;
  __m256i unfinished;
  __m256i faults;

  [[gnu::target("avx2")]] void step(__m256i in) {
    if (_mm256_movemask_epi8(in) == 0) {
      // All ASCII: only a sequence left open by the block before is a fault.
      faults = _mm256_or_si256(faults, unfinished);
      unfinished = _mm256_setzero_si256();
    } else {
      faults = _mm256_or_si256(faults, utf8_block_faults(tables, in, prev));
      unfinished = utf8_unfinished(in);
    }
    prev = in;
  }
  [[gnu::target("avx2")]] bool clean() const { return _mm256_testz_si256(faults, faults) != 0; }
};

[[gnu::target("avx2")]] bool well_formed_utf8_avx2(const unsigned char* p,
                                                   const unsigned char* end) {
  Utf8Scan scan{utf8_tables(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                _mm256_setzero_si256()};
  // Faults are gathered over a few KiB, then looked at: ill-formed text is rare.
  constexpr std::ptrdiff_t kStretch = 4096;
  while (end - p >= 32) {
    const unsigned char* const stop = end - p >= kStretch ? p + kStretch : end - (end - p) % 32;
    for (; p < stop; p += 32) {
      scan.step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    if (!scan.clean()) {
      return false;
    }
  }
  if (p < end) {
    // The tail, padded with zeros (ASCII): a sequence cut by the end is then too short.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    scan.step(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  scan.faults = _mm256_or_si256(scan.faults, scan.unfinished);
  return scan.clean();
}

}  // namespace
#endif

bool well_formed_utf8_text(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
  // Initialised here, so that a read from another unit's static initialiser asks rightly too.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    return well_formed_utf8_avx2(p, end);
  }
#endif
  return well_formed_utf8(p, end);
}

}  // namespace tallowby::json
