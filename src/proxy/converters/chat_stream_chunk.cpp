#include "proxy/converters/chat_stream_chunk.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tallowby::proxy::converters {
namespace {

std::optional<std::string_view> string_member(const json::Value& o, std::string_view key) {
  const std::string* s = json::find_string(o, key);
  return s != nullptr ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The pull reader over the text as the chunk readers use it: json::Reader, with the key it
// read and each string value given as a view.
class FullReader {
 public:
  FullReader(std::string_view text, std::string& key) : r_(text), key_(key) {}
  void text_is_utf8() { r_.text_is_utf8(); }
  bool unsure() const { return false; }
  json::Next peek() { return r_.peek(); }
  bool skip_value() { return r_.skip_value(); }
  bool read_null() { return r_.read_null(); }
  bool read_number(json::Number& n) { return r_.read_number(n); }
  // A string value into `room`, viewed by `out`.
  bool read_text(std::string& room, std::string_view& out) {
    if (!r_.read_string(room)) {
      return false;
    }
    out = room;
    return true;
  }
  bool read_owned_text(std::string& out) { return r_.read_string(out); }
  bool begin_object() { return r_.begin_object(); }
  bool next_key(bool& more) { return r_.next_key(key_, more); }
  std::string_view key() const { return key_; }
  bool read_colon() { return r_.read_colon(); }
  bool end_object() { return r_.end_object(); }
  bool begin_array() { return r_.begin_array(); }
  bool next_element(bool& more) { return r_.next_element(more); }
  bool end_array() { return r_.end_array(); }
  bool finish() { return r_.finish(); }
  std::size_t offset() const { return r_.offset(); }
  // Whether the last string read is written_as_read: not known here.
  signed char last_as_read() const { return -1; }

 private:
  json::Reader r_;
  std::string& key_;
};

// The byte each two-byte escape stands for, by the byte after the backslash; 0 for the rest.
struct ChunkEscapeTable {
  char of[256];
  constexpr ChunkEscapeTable() : of() {
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
    of[static_cast<unsigned char>('/')] = '/';
    of[static_cast<unsigned char>('b')] = '\b';
    of[static_cast<unsigned char>('f')] = '\f';
    of[static_cast<unsigned char>('n')] = '\n';
    of[static_cast<unsigned char>('r')] = '\r';
    of[static_cast<unsigned char>('t')] = '\t';
  }
};
inline constexpr ChunkEscapeTable kChunkEscapes{};

// Bytes that end a run of a string's text once its UTF-8 is left for later (or known good): '"',
// '\\' and control characters.
struct ChunkStopTable {
  bool stop[256];
  constexpr ChunkStopTable() : stop() {
    for (int c = 0; c < 0x20; ++c) {
      stop[c] = true;
    }
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
inline constexpr ChunkStopTable kChunkStops{};

// The next sixteen bytes of a string's text at `p` (fewer at the end of the text, `len`): a mask
// of its '"', '\\' and control bytes and one of its non-ASCII bytes. Near the end the block is
// read from the text's last sixteen bytes (from `begin` on) and shifted, rather than byte by
// byte: most strings of a chunk end a few bytes before it does.
struct ChunkBlock {
  unsigned stops = 0, highs = 0, len = 0;
};
[[gnu::always_inline]] inline ChunkBlock chunk_block(const unsigned char* p,
                                                     const unsigned char* end,
                                                     const unsigned char* begin) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    return {json::escape_mask16(p), json::high_mask16(p), 16};
  }
  const auto n = static_cast<unsigned>(end - p);
  if (end - begin >= 16) {
    const unsigned shift = 16 - n;
    return {json::escape_mask16(end - 16) >> shift, json::high_mask16(end - 16) >> shift, n};
  }
#else
  const auto n = static_cast<unsigned>(std::min<std::ptrdiff_t>(end - p, 16));
#endif
  ChunkBlock b;
  b.len = n;
  for (unsigned i = 0; i < n; ++i) {
    b.stops |= static_cast<unsigned>(kChunkStops.stop[p[i]]) << i;
    b.highs |= static_cast<unsigned>(p[i] >> 7) << i;
  }
  return b;
}

// Copies the `n` (< 16) bytes at `from` to `to`.
inline void copy_short(char* to, const unsigned char* from, unsigned n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (unsigned i = 0; i < n; ++i) {
      to[i] = static_cast<char>(from[i]);
    }
  }
}

// The byte the two-byte escape at `q` (in a text ending at `e`) stands for; 0 when `q` holds no
// such escape (not a backslash, a \u, an unknown escape, or the text ends).
inline char escape_at(const unsigned char* q, const unsigned char* e) {
  return *q == '\\' && e - q >= 2 ? kChunkEscapes.of[q[1]] : '\0';
}

#if defined(__x86_64__)
// The bytes of `v` equal to `c`, one bit each.
[[gnu::target("avx2")]] inline std::uint32_t chunk_bytes_equal(__m256i v, char c) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

// chunk_string_end's walk thirty-two bytes a step while that many are left, each block taken
// whole however many escapes it holds: the escaped bytes are found from the runs of backslashes
// (a byte after a run of odd length), and every one of them must be one of the two-byte escapes
// escape_at knows. A block never starts at an escaped byte: one whose last byte escapes the next
// is left at that backslash. Returns the byte after the closing quote, null as chunk_string_end
// gives null, or `p` where it stopped (fewer than 32 bytes left) with `high`, `slash` and
// `escaped` carried on. With `kUtf8Known` the text is well-formed UTF-8 and its non-ASCII bytes
// are not tracked (`high` stays as it was).
template <bool kUtf8Known>
[[gnu::target("avx2")]] const unsigned char* wide_string_end(const unsigned char* s,
                                                             const unsigned char*& p,
                                                             const unsigned char* e, unsigned& high,
                                                             bool& slash, bool& escaped) {
  while (e - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const std::uint32_t backslashes = chunk_bytes_equal(v, '\\');
    const std::uint32_t quotes = chunk_bytes_equal(v, '"');
    const std::uint32_t controls = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F))));
    const auto highs = kUtf8Known ? 0u : static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    if ((backslashes | quotes | controls) == 0) {
      high |= highs;
      p += 32;
      continue;
    }
    // The escaping backslashes and the bytes they escape (the block starts unescaped).
    constexpr std::uint32_t kOdd = 0xAAAAAAAAu;
    const std::uint32_t codes = (((backslashes << 1) | kOdd) - backslashes) ^ kOdd;
    const std::uint32_t escaping = codes & backslashes;
    const std::uint32_t escaped_bytes = codes ^ backslashes;  // within the block
    const std::uint32_t closing = quotes & ~escaped_bytes;
    unsigned step = 32;
    std::uint32_t below = ~0u;
    if (closing != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctz(closing));
      below = (1u << k) - 1;
      step = k;
    } else if ((escaping >> 31) != 0) {
      below = 0x7FFFFFFFu;  // the last byte escapes the next block's first
      step = 31;
    }
    if ((controls & below) != 0) {
      return nullptr;
    }
    // The few escaped bytes of a block, each looked up.
    bool slashed = false;
    for (std::uint32_t in = escaped_bytes & below; in != 0; in &= in - 1) {
      const char decoded = kChunkEscapes.of[p[__builtin_ctz(in)]];
      if (decoded == 0) {
        return nullptr;
      }
      slashed |= decoded == '/';
    }
    slash = slash || slashed;
    escaped = escaped || (backslashes & below) != 0;
    high |= highs & below;
    if (closing != 0) {
      const unsigned char* const q = p + step;
      if (!kUtf8Known && high != 0 && !json::well_formed_utf8(s, q)) {
        return nullptr;
      }
      return q + 1;
    }
    p += step;
  }
  return p;
}
#endif

// The byte after the closing quote of a JSON string whose text starts at `start`, as
// chunk_string_body finds it when it does not keep the text (null where that gives null), taking
// each block of sixteen bytes once however many escapes it holds. `slash` tells whether the
// string held a \/, `escaped` whether it held any escape.
const char* chunk_string_end(const char* begin, const char* start, const char* end, bool& slash,
                             bool& escaped, bool utf8_known) {
  const auto* const b = reinterpret_cast<const unsigned char*>(begin);
  const auto* const s = reinterpret_cast<const unsigned char*>(start);
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  const auto* p = s;
  unsigned high = 0;  // non-zero when a byte of the string is non-ASCII
  slash = escaped = false;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && e - p >= 32) {
    const unsigned char* const past = utf8_known
                                          ? wide_string_end<true>(s, p, e, high, slash, escaped)
                                          : wide_string_end<false>(s, p, e, high, slash, escaped);
    if (past != p) {
      return reinterpret_cast<const char*>(past);
    }
  }
#endif
  for (;;) {
    const ChunkBlock block = chunk_block(p, e, b);
    unsigned stops = block.stops;
    unsigned next = block.len;  // past the block, or past an escape that ends beyond it
    while (stops != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctz(stops));
      const unsigned char* const q = p + k;
      if (*q == '"') {
        high |= block.highs & ((1u << k) - 1);
        if (high != 0 && !utf8_known && !json::well_formed_utf8(s, q)) {
          return nullptr;
        }
        return reinterpret_cast<const char*>(q + 1);
      }
      const char decoded = escape_at(q, e);
      if (decoded == 0) {
        return nullptr;
      }
      slash = slash || decoded == '/';
      escaped = true;
      stops &= ~(3u << k);  // the escaped byte is text, whatever it is
      next = std::max(next, k + 2);
    }
    if (block.len < 16) {
      return nullptr;  // the text ends inside the string
    }
    high |= block.highs;
    p += next;
  }
}

// The rest of a JSON string whose text starts at `start` (just after its opening quote, in a text
// that starts at `begin` and ends at `end`), as the in-place reader takes it: the byte after its
// closing quote, or null when the string is left to json::Reader (a \u or unknown escape, a
// control character, ill-formed UTF-8 unless `utf8_known`, no closing quote). With `room` and
// `out`, `out` is its text: a view into the text, or into `room` (holding exactly the text) when
// it held an escape. `slash` tells whether it held a \/.
const char* chunk_string_body(const char* begin, const char* start, const char* end,
                              std::string* room, std::string_view* out, bool& slash,
                              bool utf8_known) {
  const auto* const b = reinterpret_cast<const unsigned char*>(begin);
  const auto* const s = reinterpret_cast<const unsigned char*>(start);
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  const auto* p = s;
  unsigned high = 0;  // non-zero when a byte of the string is non-ASCII
  slash = false;
  // Most strings hold no escape: their text is the bytes up to the closing quote.
  for (;;) {
    const ChunkBlock block = chunk_block(p, e, b);
    if (block.stops == 0) {
      if (block.len < 16) {
        return nullptr;  // the text ends inside the string
      }
      high |= block.highs;
      p += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(__builtin_ctz(block.stops));
    high |= block.highs & ((1u << k) - 1);
    p += k;
    break;
  }
  if (*p == '"') {
    if (high != 0 && !utf8_known && !json::well_formed_utf8(s, p)) {
      return nullptr;
    }
    if (out != nullptr) {
      *out = std::string_view(start, static_cast<std::size_t>(p - s));
    }
    return reinterpret_cast<const char*>(p + 1);
  }
  // From the first escape on, a kept string is written into `room` at `o`. No byte read gives
  // more than one byte written, so room is made once per slice of the text: the slice and what
  // its last step may write past it (a block stored whole).
  const bool keep = room != nullptr && out != nullptr;
  constexpr std::size_t kSlice = 4096;
  constexpr std::size_t kOver = 64;
  std::size_t used = 0;
  const auto make_room = [&](std::size_t n) {
    if (room->size() < used + n) {
      room->resize_and_overwrite(std::max(room->size() * 2, used + n),
                                 [](char*, std::size_t size) { return size; });
    }
    return room->data() + used;
  };
  if (keep) {
    room->clear();
    used = static_cast<std::size_t>(p - s);
    std::memcpy(make_room(std::min(static_cast<std::size_t>(e - p), kSlice) + kOver) - used, s,
                used);
  }
  for (;;) {
    const unsigned char* const slice_end =
        e - p > static_cast<std::ptrdiff_t>(kSlice) ? p + kSlice : e;
    char* o = keep ? make_room(static_cast<std::size_t>(slice_end - p) + kOver) : nullptr;
    while (p < slice_end) {
      // The run up to the next stop, copied a block at a time.
      const ChunkBlock block = chunk_block(p, e, b);
      if (block.stops == 0) {
        if (block.len < 16) {
          return nullptr;
        }
        high |= block.highs;
        if (keep) {
          json::copy16(o, p);
          o += 16;
        }
        p += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(block.stops));
      high |= block.highs & ((1u << k) - 1);
      if (keep) {
        if (block.len == 16) {
          json::copy16(o, p);
        } else {
          copy_short(o, p, k);
        }
        o += k;
      }
      p += k;
      // At a '"', '\\' or control byte.
      if (*p == '"') {
        if (high != 0 && !utf8_known && !json::well_formed_utf8(s, p)) {
          return nullptr;
        }
        if (keep) {
          room->resize(static_cast<std::size_t>(o - room->data()));
          *out = *room;
        }
        return reinterpret_cast<const char*>(p + 1);
      }
      const char decoded = escape_at(p, e);
      if (decoded == 0) {
        return nullptr;
      }
      slash = slash || decoded == '/';
      if (keep) {
        *o++ = decoded;
      }
      p += 2;
    }
    if (p >= e) {
      return nullptr;
    }
    if (keep) {
      used = static_cast<std::size_t>(o - room->data());
    }
  }
}

// The same reader for the JSON that streamed chunks are made of, read in place: strings
// without \u escapes (views into the text unless they hold an escape), integers, the three
// literals, nesting to a modest depth. At anything else, or at a fault, it fails and says it
// is unsure: the chunk is then read again with json::Reader, which decides. What it accepts is
// valid JSON read as json::Reader reads it, so a chunk it reads to the end needs no second look.
class InPlaceReader {
 public:
  InPlaceReader(std::string_view text, std::string& key_room, std::size_t at = 0,
                bool utf8_known = false)
      : begin_(text.data()),
        p_(text.data() + at),
        end_(text.data() + text.size()),
        key_room_(key_room),
        utf8_known_(utf8_known) {}
  bool unsure() const { return unsure_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Whether the last string read is written_as_read: it held no \/ (a \u leaves it unread).
  signed char last_as_read() const { return slash_ ? 0 : 1; }

  json::Next peek() {
    skip_ws();
    if (p_ == end_) {
      return json::Next::End;
    }
    switch (*p_) {
      case 'n':
        return json::Next::Null;
      case 't':
        return json::Next::True;
      case 'f':
        return json::Next::False;
      case '"':
        return json::Next::String;
      case '[':
        return json::Next::Array;
      case '{':
        return json::Next::Object;
      case ']':
        return json::Next::ArrayEnd;
      case '}':
        return json::Next::ObjectEnd;
      case ',':
        return json::Next::Comma;
      case ':':
        return json::Next::Colon;
      default:
        return *p_ == '-' || is_digit(*p_) ? json::Next::Number : json::Next::Other;
    }
  }

  bool skip_value() {
    switch (peek()) {
      case json::Next::String:
        ++p_;
        return string_body(nullptr, nullptr);
      case json::Next::Null:
        return literal("null");
      case json::Next::True:
        return literal("true");
      case json::Next::False:
        return literal("false");
      case json::Next::Number: {
        json::Number n;
        return read_number(n);
      }
      case json::Next::Array: {
        if (!begin_array()) {
          return false;
        }
        for (bool more = true;;) {
          if (!next_element(more)) {
            return false;
          }
          if (!more) {
            return end_array();
          }
          if (!skip_value()) {
            return false;
          }
        }
      }
      case json::Next::Object: {
        if (!begin_object()) {
          return false;
        }
        for (bool more = true;;) {
          if (!next_key(more)) {
            return false;
          }
          if (!more) {
            return end_object();
          }
          if (!read_colon() || !skip_value()) {
            return false;
          }
        }
      }
      default:
        return unsure_here();
    }
  }

  bool read_null() { return peek() == json::Next::Null ? literal("null") : unsure_here(); }

  // Integers only; a fraction, an exponent, -0 or a value past 64 bits is left to json::Reader.
  bool read_number(json::Number& out) {
    if (peek() != json::Next::Number) {
      return unsure_here();
    }
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
    }
    if (p_ == end_ || !is_digit(*p_) || (*p_ == '0' && p_ + 1 != end_ && is_digit(p_[1]))) {
      return unsure_here();
    }
    std::uint64_t n = 0;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return unsure_here();
      }
      n = n * 10 + digit;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      return unsure_here();
    }
    if (!negative) {
      out.kind = json::NumberKind::Unsigned;
      out.u = n;
      return true;
    }
    if (n == 0 || n > std::uint64_t{1} << 62) {
      return unsure_here();
    }
    out.kind = json::NumberKind::Signed;
    out.i = -static_cast<std::int64_t>(n);
    return true;
  }

  bool read_text(std::string& room, std::string_view& out) {
    if (peek() != json::Next::String) {
      return unsure_here();
    }
    ++p_;
    return string_body(&room, &out);
  }
  bool read_owned_text(std::string& out) {
    std::string_view view;
    if (!read_text(out, view)) {
      return false;
    }
    if (view.data() != out.data()) {
      out.assign(view);
    }
    return true;
  }

  bool begin_object() { return enter('{'); }
  bool next_key(bool& more) {
    if (!next_member('}', more) || !more) {
      return !unsure_;
    }
    if (*p_ != '"') {
      return unsure_here();
    }
    ++p_;
    return string_body(&key_room_, &key_);
  }
  std::string_view key() const { return key_; }
  bool read_colon() {
    skip_ws();
    if (p_ == end_ || *p_ != ':') {
      return unsure_here();
    }
    ++p_;
    return true;
  }
  bool end_object() { return leave('}'); }
  bool begin_array() { return enter('['); }
  bool next_element(bool& more) {
    if (!next_member(']', more)) {
      return false;
    }
    return !more || *p_ != ']' || unsure_here();
  }
  bool end_array() { return leave(']'); }
  bool finish() {
    skip_ws();
    return p_ == end_ || unsure_here();
  }

 private:
  static constexpr int kDepth = 32;

  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  bool unsure_here() {
    unsure_ = true;
    return false;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return unsure_here();
    }
    p_ += word.size();
    return true;
  }
  bool enter(char open) {
    skip_ws();
    if (p_ == end_ || *p_ != open || depth_ + 1 >= kDepth) {
      return unsure_here();
    }
    ++p_;
    first_[++depth_] = true;
    return true;
  }
  bool leave(char close) {
    skip_ws();
    if (p_ == end_ || *p_ != close) {
      return unsure_here();
    }
    ++p_;
    --depth_;
    return true;
  }
  // Before a member or element: `more` false at the closing bracket; else past its comma.
  bool next_member(char close, bool& more) {
    skip_ws();
    if (p_ == end_) {
      return unsure_here();
    }
    if (*p_ == close) {
      more = false;
      return true;
    }
    if (first_[depth_]) {
      first_[depth_] = false;
    } else {
      if (*p_ != ',') {
        return unsure_here();
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        return unsure_here();
      }
    }
    more = true;
    return true;
  }
  // The rest of a string after its opening quote. With `out`, the text: a view into the chunk,
  // or, when it holds escapes, into `room`.
  bool string_body(std::string* room, std::string_view* out) {
    bool slash = false;
    const char* const past = chunk_string_body(begin_, p_, end_, room, out, slash, utf8_known_);
    slash_ = slash;
    if (past == nullptr) {
      return unsure_here();
    }
    p_ = past;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string& key_room_;
  std::string_view key_;
  int depth_ = 0;
  std::array<bool, kDepth> first_{};
  bool unsure_ = false;
  bool slash_ = false;  // the last string read held a \/
  const bool utf8_known_;  // the text is well-formed UTF-8: strings are not checked again
};

// A member read once per object: a repeated one (the last value would win) is left to the
// whole parse.
bool first_time(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) {
    return false;
  }
  seen |= bit;
  return true;
}

// A string member, kept; any other value is read past and leaves the member absent.
template <class R>
bool read_text(R& r, std::string& into, std::optional<std::string_view>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  std::string_view text;
  if (!r.read_text(into, text)) {
    return false;
  }
  out = text;
  return true;
}

// A string or null; any other value makes the chunk not plain. A string's place goes to
// `at`/`end`.
template <class R>
bool read_text_or_null(R& r, std::string& into, std::optional<std::string_view>& out,
                       std::size_t& at, std::size_t& end, signed char& as_read) {
  const json::Next next = r.peek();
  if (next == json::Next::Null) {
    return r.read_null();
  }
  const std::size_t open = r.offset();
  if (next != json::Next::String || !read_text(r, into, out)) {
    return false;
  }
  at = open + 1;
  end = r.offset() - 1;
  as_read = r.last_as_read();
  return true;
}

// A string member kept in `out`; any other value is read past.
template <class R>
bool read_owned_text(R& r, std::optional<std::string>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  out.emplace();
  return r.read_owned_text(*out);
}

// A non-negative integer kept in `out`; any other value is read past.
template <class R>
bool read_index(R& r, std::optional<std::uint64_t>& out) {
  if (r.peek() != json::Next::Number) {
    return r.skip_value();
  }
  json::Number n;
  if (!r.read_number(n)) {
    return false;
  }
  if (n.kind == json::NumberKind::Unsigned) {
    out = n.u;
  }
  return true;
}

// Reads the object at `r` member by member: with each member's name in r.key(), `member()`
// reads its value and says whether the chunk can still be read here.
template <class R, class Member>
bool read_members(R& r, Member member) {
  if (!r.begin_object()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_key(more)) {
      return false;
    }
    if (!more) {
      return r.end_object();
    }
    if (!r.read_colon() || !member(r.key())) {
      return false;
    }
  }
}

// `place`, when set, takes the place of an arguments string.
template <class R>
bool read_function(R& r, ChatToolCallDelta& call, ChatChunkScratch::Place* place) {
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "name") {
      return first_time(seen, 1) && read_owned_text(r, call.name);
    }
    if (key == "arguments") {
      if (!first_time(seen, 2)) {
        return false;
      }
      const bool text = r.peek() == json::Next::String;
      const std::size_t open = r.offset();
      if (!read_owned_text(r, call.arguments)) {
        return false;
      }
      if (text && place != nullptr) {
        *place = {open + 1, r.offset() - 1, r.last_as_read()};
      }
      return true;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_tool_call(R& r, ChatToolCallDelta& call, ChatChunkScratch::Place* place) {
  if (r.peek() != json::Next::Object) {
    return false;
  }
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "index") {
      return first_time(seen, 1) && read_index(r, call.index);
    }
    if (key == "id") {
      return first_time(seen, 2) && read_owned_text(r, call.id);
    }
    if (key == "function") {
      return first_time(seen, 4) &&
             (r.peek() == json::Next::Object ? read_function(r, call, place) : r.skip_value());
    }
    if (key == "extra_content") {
      return false;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_tool_calls(R& r, ChatChunk& out, ChatChunkScratch& s) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  out.has_tool_calls = true;
  if (!r.begin_array()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    ChatChunkScratch::Place* place = out.tool_calls.empty() ? &s.arguments_place : nullptr;
    if (!read_tool_call(r, out.tool_calls.emplace_back(), place)) {
      return false;
    }
  }
}

template <class R>
bool read_delta(R& r, ChatChunk& out, ChatChunkScratch& s) {
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "content") {
      if (!first_time(seen, 1)) {
        return false;
      }
      return read_text_or_null(r, s.content, out.content, s.content_at, s.content_end,
                               s.content_as_read);
    }
    if (key == "reasoning_content") {
      ChatChunkScratch::Place& p = s.reasoning_content_place;
      return first_time(seen, 2) &&
             read_text_or_null(r, s.reasoning_content, out.reasoning_content, p.at, p.end,
                               p.as_read);
    }
    if (key == "reasoning") {
      ChatChunkScratch::Place& p = s.reasoning_place;
      return first_time(seen, 4) &&
             read_text_or_null(r, s.reasoning, out.reasoning, p.at, p.end, p.as_read);
    }
    if (key == "tool_calls") {
      return first_time(seen, 8) && read_tool_calls(r, out, s);
    }
    if (key.starts_with("reasoning")) {
      // Other reasoning forms (text, details) are read from the tree.
      return false;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_choice(R& r, ChatChunk& out, ChatChunkScratch& s) {
  out.first_choice_object = true;
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "delta") {
      const json::Next next = r.peek();
      return first_time(seen, 1) &&
             (next == json::Next::Null ? r.read_null()
                                       : next == json::Next::Object && read_delta(r, out, s));
    }
    if (key == "finish_reason") {
      return first_time(seen, 2) && read_text(r, s.finish_reason, out.finish_reason);
    }
    return r.skip_value();
  });
}

template <class R>
bool read_choices(R& r, ChatChunk& out, ChatChunkScratch& s) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  bool more = false;
  if (!r.begin_array() || !r.next_element(more)) {
    return false;
  }
  if (!more) {
    return r.end_array();
  }
  out.has_choices = true;
  if (r.peek() != json::Next::Object || !read_choice(r, out, s)) {
    return false;
  }
  for (;;) {
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    if (!r.skip_value()) {
      return false;
    }
  }
}

// Empties `out` for the next chunk, keeping its list and the room of its list (its entries go
// unless `keep_calls`), and forgets the places of the last chunk's strings.
void reset_chunk(ChatChunk& out, ChatChunkScratch& s, bool keep_calls = false) {
  if (!keep_calls) {
    out.tool_calls.clear();
  }
  // Member by member: the list stays where it is.
  out.id.reset();
  out.model.reset();
  out.created.reset();
  out.has_choices = out.first_choice_object = out.has_tool_calls = false;
  out.reasoning_content.reset();
  out.reasoning.reset();
  out.content.reset();
  out.finish_reason.reset();
  s.content_at = s.content_end = 0;
  s.content_as_read = -1;
  s.content_raw = false;
  s.reasoning_content_place = s.reasoning_place = s.arguments_place = {};
}

template <class R>
bool read_chunk(R& r, ChatChunk& out, ChatChunkScratch& s) {
  reset_chunk(out, s);
  if (r.peek() != json::Next::Object) {
    return false;
  }
  unsigned seen = 0;
  return read_members(r,
                      [&](std::string_view key) {
                        if (key == "id") {
                          return first_time(seen, 1) && read_text(r, s.id, out.id);
                        }
                        if (key == "model") {
                          return first_time(seen, 2) && read_text(r, s.model, out.model);
                        }
                        if (key == "created") {
                          return first_time(seen, 4) && read_index(r, out.created);
                        }
                        if (key == "choices") {
                          return first_time(seen, 8) && read_choices(r, out, s);
                        }
                        if (key == "usage") {
                          return r.peek() == json::Next::Null && r.read_null();
                        }
                        if (key == "error") {
                          return false;
                        }
                        return r.skip_value();
                      }) &&
         r.finish();
}

}  // namespace

ChatChunk chat_chunk_of(const json::Value& chunk) {
  ChatChunk out;
  if (!chunk.is_object()) {
    return out;
  }
  out.id = string_member(chunk, "id");
  out.model = string_member(chunk, "model");
  out.created = json::find_unsigned(chunk, "created");
  const json::Value* choices = json::find_array(chunk, "choices");
  out.has_choices = choices != nullptr && !choices->empty();
  if (!out.has_choices || !(*choices)[0].is_object()) {
    return out;
  }
  const json::Value& choice = (*choices)[0];
  out.first_choice_object = true;
  out.finish_reason = string_member(choice, "finish_reason");
  if (const json::Value* delta = json::find_object(choice, "delta")) {
    out.reasoning_content = string_member(*delta, "reasoning_content");
    out.reasoning = string_member(*delta, "reasoning");
    out.content = string_member(*delta, "content");
    if (const json::Value* calls = json::find_array(*delta, "tool_calls")) {
      out.has_tool_calls = true;
      out.tool_calls.reserve(calls->size());
      for (const auto& entry : *calls) {
        ChatToolCallDelta& call = out.tool_calls.emplace_back();
        call.entry = &entry;
        call.index = json::find_unsigned(entry, "index");
        if (const std::string* id = json::find_string(entry, "id")) {
          call.id = *id;
        }
        if (const json::Value* f = json::find_object(entry, "function")) {
          if (const std::string* name = json::find_string(*f, "name")) {
            call.name = *name;
          }
          if (const std::string* args = json::find_string(*f, "arguments")) {
            call.arguments = *args;
          }
        }
      }
    }
  }
  return out;
}

namespace {

using Varying = ChatChunkScratch::Varying;

// The chunk as `shape` with another string, when it is one: `out` then holds it.
bool read_as_shape(std::string_view text, const ChatChunkScratch::Shape& shape, ChatChunk& out,
                   ChatChunkScratch& s) {
  if (text.size() < shape.head.size() + shape.tail.size() || !text.starts_with(shape.head) ||
      !text.ends_with(shape.tail)) {
    return false;
  }
  // The one tool call keeps its arguments' room from chunk to chunk.
  ChatToolCallDelta* call = nullptr;
  if (shape.varying == Varying::Arguments) {
    if (out.tool_calls.empty()) {
      out.tool_calls.emplace_back();
    }
    out.tool_calls.resize(1);
    call = &out.tool_calls.front();
    call->id.reset();
    call->name.reset();
    call->entry = nullptr;
    if (!call->arguments) {
      call->arguments.emplace();
    }
  }
  std::string& room = call != nullptr ? *call->arguments
                      : shape.varying == Varying::Content          ? s.content
                      : shape.varying == Varying::ReasoningContent ? s.reasoning_content
                                                                   : s.reasoning;
  const std::size_t at = shape.head.size();
  const std::size_t end = text.size() - shape.tail.size();
  std::size_t close = 0;
  bool as_read_ = false;
  bool raw = false;
  std::optional<std::string_view> string;
  if (shape.varying == Varying::Content && s.defer_escapes) {
    // Found, not decoded: a string with escapes is left as its JSON text.
    bool slash = false;
    const char* const past = chunk_string_end(text.data(), text.data() + at,
                                              text.data() + text.size(), slash, raw, s.utf8_known);
    if (past != nullptr) {
      close = static_cast<std::size_t>(past - text.data()) - 1;
      as_read_ = !slash;
      string = text.substr(at, close - at);
    }
  } else {
    string = read_string_at(text, at, room, close, &as_read_, s.utf8_known);
  }
  if (!string || close != end) {
    return false;
  }
  const signed char as_read = as_read_ ? 1 : 0;
  reset_chunk(out, s, call != nullptr);
  // Views into the shape's own texts.
  out.id = shape.id;
  out.model = shape.model;
  out.created = shape.created;
  out.has_choices = out.first_choice_object = true;
  switch (shape.varying) {
    case Varying::Content:
      out.content = string;
      s.content_at = at;
      s.content_end = end;
      s.content_as_read = as_read;
      s.content_raw = raw;
      break;
    case Varying::ReasoningContent:
      out.reasoning_content = string;
      s.reasoning_content_place = {at, end, as_read};
      break;
    case Varying::Reasoning:
      out.reasoning = string;
      s.reasoning_place = {at, end, as_read};
      break;
    case Varying::Arguments:
      if (string->data() != room.data()) {
        room.assign(*string);
      }
      call->index = shape.call_index;
      out.has_tool_calls = true;
      s.arguments_place = {at, end, as_read};
      break;
  }
  return true;
}

bool read_as_a_shape(std::string_view text, ChatChunk& out, ChatChunkScratch& s) {
  for (const ChatChunkScratch::Shape& shape : s.shapes) {
    if (read_as_shape(text, shape, out, s)) {
      return true;
    }
  }
  return false;
}

// Keeps a plain chunk's shape when it has one text that is not null: its content, its
// reasoning, or the arguments of its one tool call, which has nothing else but an index.
void keep_shape(std::string_view text, const ChatChunk& c, ChatChunkScratch& s) {
  if (!c.first_choice_object || c.finish_reason) {
    return;
  }
  const int texts = (c.content ? 1 : 0) + (c.reasoning_content ? 1 : 0) + (c.reasoning ? 1 : 0) +
                    (c.has_tool_calls ? 1 : 0);
  if (texts != 1) {
    return;
  }
  Varying varying = Varying::Content;
  ChatChunkScratch::Place place{s.content_at, s.content_end, s.content_as_read};
  if (c.reasoning_content) {
    varying = Varying::ReasoningContent;
    place = s.reasoning_content_place;
  } else if (c.reasoning) {
    varying = Varying::Reasoning;
    place = s.reasoning_place;
  } else if (c.has_tool_calls) {
    if (c.tool_calls.size() != 1 || !c.tool_calls[0].arguments || c.tool_calls[0].id ||
        c.tool_calls[0].name) {
      return;
    }
    varying = Varying::Arguments;
    place = s.arguments_place;
  }
  if (place.at == 0 || place.end < place.at || place.end >= text.size() ||
      text.size() - (place.end - place.at) > ChatChunkScratch::kShapeBytes) {
    return;
  }
  // The oldest shape gives way once all slots are used.
  ChatChunkScratch::Shape* slot = nullptr;
  if (s.shapes.size() < ChatChunkScratch::kShapes) {
    s.shapes.reserve(ChatChunkScratch::kShapes);
    slot = &s.shapes.emplace_back();
  } else {
    slot = &s.shapes[s.next_shape];
    s.next_shape = (s.next_shape + 1) % ChatChunkScratch::kShapes;
  }
  ChatChunkScratch::Shape& shape = *slot;
  shape.head.assign(text.substr(0, place.at));
  shape.tail.assign(text.substr(place.end));
  shape.varying = varying;
  shape.id = c.id ? std::optional<std::string>(*c.id) : std::nullopt;
  shape.model = c.model ? std::optional<std::string>(*c.model) : std::nullopt;
  shape.created = c.created;
  shape.call_index = c.has_tool_calls ? c.tool_calls[0].index : std::nullopt;
}

}  // namespace

std::optional<std::string_view> read_string_at(std::string_view text, std::size_t at,
                                               std::string& room, std::size_t& close,
                                               bool* as_read, bool utf8_known) {
  std::string_view string;
  bool slash = false;
  const char* const past = chunk_string_body(text.data(), text.data() + at,
                                             text.data() + text.size(), &room, &string, slash,
                                             utf8_known);
  if (past == nullptr) {
    return std::nullopt;
  }
  close = static_cast<std::size_t>(past - text.data()) - 1;
  if (as_read != nullptr) {
    *as_read = !slash;
  }
  return string;
}

std::string_view decoded_content(std::string_view text, ChatChunkScratch& scratch) {
  std::size_t close = 0;
  return read_string_at(text, scratch.content_at, scratch.content, close, nullptr,
                        scratch.utf8_known)
      .value_or(std::string_view());
}

std::optional<std::string_view> quoted_in(std::string_view s, std::string_view text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  if (at <= begin || at + s.size() >= begin + text.size()) {
    return std::nullopt;
  }
  const std::string_view quoted(s.data() - 1, s.size() + 2);
  if (quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  return quoted;
}

std::optional<std::string_view> written_text_in(std::string_view s, std::string_view text,
                                                const ChatChunk& chunk,
                                                const ChatChunkScratch& scratch) {
  if (auto quoted = quoted_in(s, text)) {
    return quoted;
  }
  // Which of the chunk's strings `s` is (the very bytes, not an equal text).
  const auto is = [&](const auto& member) {
    return member && s.data() == member->data() && s.size() == member->size();
  };
  ChatChunkScratch::Place place;
  if (is(chunk.content)) {
    place = {scratch.content_at, scratch.content_end, scratch.content_as_read};
  } else if (is(chunk.reasoning_content)) {
    place = scratch.reasoning_content_place;
  } else if (is(chunk.reasoning)) {
    place = scratch.reasoning_place;
  } else if (!chunk.tool_calls.empty() && is(chunk.tool_calls.front().arguments)) {
    place = scratch.arguments_place;
  }
  if (place.at == 0 || place.end < place.at || place.end >= text.size()) {
    return std::nullopt;
  }
  const std::string_view quoted = text.substr(place.at - 1, place.end - place.at + 2);
  if (quoted.front() != '"' || quoted.back() != '"' || place.as_read == 0 ||
      (place.as_read < 0 && !written_as_read(quoted))) {
    return std::nullopt;
  }
  return quoted;
}

std::optional<std::string_view> read_string_between(std::string_view text, std::string_view head,
                                                    std::string_view tail, std::string& room) {
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  std::size_t close = 0;
  const auto string = read_string_at(text, head.size(), room, close);
  if (!string || close != text.size() - tail.size()) {
    return std::nullopt;
  }
  return string;
}

std::uint64_t white_space_run_after(std::uint64_t run, std::string_view text) {
  const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  // Most texts end in ASCII: the run is the ASCII white space after their last other byte.
  std::size_t end = text.size();
  while (end > 0 && ascii_space(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  if (end == 0) {
    return run + text.size();
  }
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
    return text.size() - end;
  }
  // A non-ASCII character may be white space: counted from the start.
  for (std::size_t i = 0; i < text.size();) {
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
      run = ascii_space(b) ? run + 1 : 0;
      ++i;
      continue;
    }
    const auto c = core::decode_utf8(text, i);
    run = core::is_white_space(c.code_point) ? run + 1 : 0;
    i += c.len;
  }
  return run;
}

bool read_plain_chat_chunk(std::string_view text, ChatChunk& out, ChatChunkScratch& s) {
  if (read_as_a_shape(text, out, s)) {
    return true;
  }
  InPlaceReader in_place(text, s.key, 0, s.utf8_known);
  if (read_chunk(in_place, out, s)) {
    keep_shape(text, out, s);
    return true;
  }
  if (!in_place.unsure()) {
    return false;
  }
  FullReader full(text, s.key);
  if (s.utf8_known) {
    full.text_is_utf8();
  }
  return read_chunk(full, out, s);
}

}  // namespace tallowby::proxy::converters
