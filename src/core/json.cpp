/*
 * Writes JSON values as text and sorts, compares, edits and searches them. It serves two trees:
 * Writer walks the nlohmann Value, write_node walks the compact Node, and both pass numbers and
 * strings to the same low-level routines over a Sink. Strings and keys of a Node count as UTF-8
 * already checked by the reader and skip the check, while those of a Value are checked and
 * repaired if needed. Functions that write to a std::string open a Sink on it, write and then call
 * finish(). The editing helpers work directly on the vector beneath an ordered object, so they
 * themselves must keep its keys unique.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_scan.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"

// Every member of the document type, for the units that call what they did not inline.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tallowby::json {
namespace {

using Type = Value::value_t;

// Shortest round-trip digits of a finite, non-zero |d|: the digits and the
// decimal exponent kk with 10^(kk-1) <= |d| < 10^kk.
struct Digits {
  char digits[24];
  int count = 0;
  int kk = 0;
};

// Takes the digits from the scientific form of to_chars, which gives the fewest digits that read
// back as the same double. 1500.0 becomes "1.5e+03", so the digits are "15", count is 2 and kk is
// 3 + 1 = 4. The sign of d is dropped, and the caller writes it.
Digits shortest_digits(double d) {
  char buf[40];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  out.digits[out.count++] = *p++;
  // A value with a single digit, such as "1e+20", has no point, and p then already stands on the
  // 'e'.
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) {
      out.digits[out.count++] = *p;
    }
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;
  int e = 0;
  // to_chars writes no terminating zero, so res.ptr is the only end mark. Leading zeros of the
  // exponent, as in "07", vanish in the sum.
  for (; p < res.ptr; ++p) {
    e = e * 10 + (*p - '0');
  }
  out.kk = (negative ? -e : e) + 1;
  return out;
}

// Gives the exponent without a plus sign or padding: 20 becomes "20" and -7 becomes "-7".
template <class Out>
void append_exponent(Out& out, int e) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, res.ptr);
}

// Shortest round-trip decimal form: plain notation with ".0" on whole numbers
// while the value has at most 16 integer digits and is at least 1e-5; an
// exponent ("1e20", "1.5e-7") otherwise. Only finite values come here.
template <class Out>
void append_finite_float(Out& out, double d) {
  // signbit() also recognises negative zero, which d < 0 would miss, so -0.0 is written as "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
  }
  // Zero has no leading non-zero digit and so no kk; it must be handled before the digits are
  // taken.
  if (d == 0.0) {
    out.append("0.0");
    return;
  }
  const Digits dg = shortest_digits(d);
  const int n = dg.count;
  const int kk = dg.kk;
  // k is the number of zeros missing between the last digit and the decimal point; a negative k
  // means that some digits belong after the point.
  const int k = kk - n;
  // Whole numbers: 1500.0 has the digits "15", kk = 4 and k = 2, which gives "15", "00" and ".0".
  // 1e15 has kk = 16 and is the last power of ten written this way; 1e16 gets an exponent.
  if (k >= 0 && kk <= 16) {
    out.append(dg.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has the digits "125" and kk = 2, so two digits go
    // before it and one after.
    out.append(dg.digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(dg.digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00015 has the digits "15" and kk = -3, so three zeros follow "0.". 1e-5
    // has kk = -4 and still fits, while 1e-6 has kk = -5 and moves on to the exponent forms.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(dg.digits, static_cast<std::size_t>(n));
  } else if (n == 1) {
    // A single digit takes no point, as in "1e-6". The exponent is kk - 1 because one digit stands
    // before the point, whereas kk counts from in front of all digits.
    out.push_back(dg.digits[0]);
    out.push_back('e');
    append_exponent(out, kk - 1);
  } else {
    out.push_back(dg.digits[0]);
    out.push_back('.');
    out.append(dg.digits + 1, static_cast<std::size_t>(n - 1));
    out.push_back('e');
    append_exponent(out, kk - 1);
  }
}

// Forms the digits directly in the sink's buffer. The longest 64-bit values, signed or unsigned,
// take 20 characters, so the 24 bytes asked for are enough.
template <class Int>
void append_int(Sink& out, Int v) {
  char* p = out.room(24);
  out.advance_to(std::to_chars(p, p + 24, v).ptr);
}

// Escape letter per byte: 0 = written as is, 'u' = \u00XX, 'x' = the first byte of a
// non-ASCII sequence, else \<letter>.
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    // The whole control range is first set to the long form, and the bytes with a short escape are
    // overwritten below, so this order matters.
    for (int c = 0; c < 0x20; ++c) {
      esc[c] = 'u';
    }
    for (int c = 0x80; c < 0x100; ++c) {
      esc[c] = 'x';
    }
    esc['\b'] = 'b';
    esc['\t'] = 't';
    esc['\n'] = 'n';
    esc['\f'] = 'f';
    esc['\r'] = 'r';
    esc['"'] = '"';
    esc['\\'] = '\\';
  }
};
constexpr EscapeTable kEscape;

// For a word of up to eight bytes of text: the high bit set in the byte of the first '"', '\\' or
// control character (bytes after it may be marked too), zero when there is none. Non-ASCII bytes
// are not marked.
inline std::uint64_t escape_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // XOR turns the bytes that equal the wanted character into zero. Subtracting one from each byte
  // and masking with the inverse then sets the high bit of a zero byte.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // The last term finds control characters: 0x0A - 0x20 borrows and gives 0xEA with the high bit
  // set, while 'a' gives 0x41 without it. Masking with ~w drops bytes of 0x80 and above. A borrow
  // can only spill into higher bytes, which is why the lowest mark is exact and later ones may be
  // false.
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHighs;
}

// Writes `s` quoted: only '"', '\\' and control characters are escaped; everything else,
// non-ASCII text included, is written as it is. Returns false (having written part of the
// text) when `s` is not well-formed UTF-8. Plain text moves sixteen bytes a step: each block is
// stored whole and the cursor advanced to its first byte to escape. Text with non-ASCII bytes
// is checked as UTF-8 after it is written, unless kWellFormed (text the reader has checked).
template <bool kWellFormed = false>
bool put_escaped(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in slices so that the room asked for stays near the text's own size.
  constexpr std::size_t kSlice = 4096;
  // Six bytes out per byte in at most, a block stored past the end, and both quotes.
  constexpr std::size_t kOver = 16 + 2;
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const unsigned char* const end = p + s.size();
  unsigned high = 0;
  // The room covers the worst case of the slice, so the loop below writes without bounds checks.
  // Ten bytes of text ask for 10 * 6 + 18 = 78 bytes.
  char* o = out.room(std::min(s.size(), kSlice) * 6 + kOver);
  *o++ = '"';
  for (;;) {
    const unsigned char* const slice_end =
        end - p > static_cast<std::ptrdiff_t>(kSlice) ? p + kSlice : end;
    while (p < slice_end) {
#if defined(__SSE2__)
      if (end - p >= 16) {
        copy16(o, p);
        if constexpr (!kWellFormed) {
          // The high bits are only collected here; whether they form valid UTF-8 is decided once,
          // at the end.
          high |= high_mask16(p);
        }
        const unsigned bits = escape_mask16(p);
        if (bits == 0) {
          p += 16;
          o += 16;
          continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
        p += k;
        o += k;
        // A block may reach past the slice, so the byte to escape can lie beyond slice_end.
        // Leaving the loop here gets fresh room before that escape is written.
        if (p >= slice_end) {
          break;
        }
      } else
#endif
          if (end - p >= 4) {
        // Fewer than sixteen bytes to the end of the text: two words of four or eight bytes
        // that overlap cover them (the room holds them all), stored whole, and the cursor goes
        // to the first byte to escape. The bytes of a short word past its four are filled with
        // 'a', which needs no escape.
        const auto n = static_cast<std::size_t>(end - p);
        const std::size_t k = n >= 8 ? 8 : 4;
        std::uint64_t a = 0x6161616161616161ULL;
        std::uint64_t b = a;
        if (k == 8) {
          std::memcpy(&a, p, 8);
          std::memcpy(&b, p + n - 8, 8);
        } else {
          std::uint32_t lo;
          std::uint32_t hi;
          std::memcpy(&lo, p, 4);
          std::memcpy(&hi, p + n - 4, 4);
          a = (a & ~0xFFFFFFFFULL) | lo;
          b = (b & ~0xFFFFFFFFULL) | hi;
        }
        // Sizes known at compile time: no call into the library's copy.
        if (k == 8) {
          std::memcpy(o, &a, 8);
          std::memcpy(o + n - 8, &b, 8);
        } else {
          std::memcpy(o, &a, 4);
          std::memcpy(o + n - 4, &b, 4);
        }
        if constexpr (!kWellFormed) {
          high |= static_cast<unsigned>(((a | b) & 0x8080808080808080ULL) != 0);
        }
        // Starts from no hit at all, in which case the cursor moves over all n bytes.
        std::size_t hit = n;
        // The first word is examined first because its bytes come earlier in the text. The second
        // starts at n - k, so its hits are shifted: with n = 11 and k = 8 it starts at byte 3, and
        // a quote at byte 9 is found at 6, giving 3 + 6 = 9.
        if (const std::uint64_t in_a = escape_bytes(a); in_a != 0) {
          hit = first_special(in_a);
        } else if (const std::uint64_t in_b = escape_bytes(b); in_b != 0) {
          hit = n - k + first_special(in_b);
        }
        p += hit;
        o += hit;
        if (p == end) {
          break;
        }
      } else if (kEscape.esc[*p] == 0 || kEscape.esc[*p] == 'x') {
        high |= *p & 0x80;
        *o++ = static_cast<char>(*p++);
        continue;
      }
      const unsigned char c = *p;
      const char e = kEscape.esc[c];
      if (e == 'u') {
        const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(o, seq, 6);
        o += 6;
      } else {
        o[0] = '\\';
        o[1] = e;
        o += 2;
      }
      ++p;
    }
    if (p >= end) {
      break;
    }
    // The finished slice is handed to the sink before more room is requested, and the write
    // pointer is taken anew from that request.
    out.advance_to(o);
    o = out.room(std::min(static_cast<std::size_t>(end - p), kSlice) * 6 + kOver);
  }
  *o++ = '"';
  out.advance_to(o);
  // Text without a high bit is plain ASCII and therefore valid UTF-8, so the full check runs only
  // when a non-ASCII byte was seen.
  return kWellFormed || high == 0 || well_formed_utf8(begin, end);
}

// Ill-formed UTF-8 (a value built from bytes read elsewhere) is written with each bad byte
// replaced by U+FFFD: the reader refuses such text, and a writer must never produce text the
// program cannot read back.
void put_string(Sink& out, std::string_view s) {
  // The position before the opening quote is kept, so that a failed attempt can be taken out
  // completely before the repaired text is written.
  const std::size_t mark = out.used();
  if (!put_escaped(out, s)) {
    out.truncate(mark);
    // The result needs no test, because the replaced text is well-formed.
    put_escaped(out, core::utf8_lossy(s));
  }
}

// A float's text formed on the stack (at most 24 bytes: 17 digits, sign, point, exponent).
struct FloatText {
  // Offers the same append calls as std::string, which lets append_finite_float serve both types.
  // Nothing checks the bounds; the buffer relies on the limited length of a float's text.
  char text[40];
  std::size_t size = 0;
  void push_back(char c) { text[size++] = c; }
  void append(const char* s) { append(s, std::strlen(s)); }
  void append(const char* s, std::size_t n) {
    std::memcpy(text + size, s, n);
    size += n;
  }
  void append(const char* first, const char* last) {
    append(first, static_cast<std::size_t>(last - first));
  }
  void append(std::size_t n, char c) {
    std::memset(text + size, c, n);
    size += n;
  }
};

void put_finite_float(Sink& out, double d) {
  FloatText t;
  append_finite_float(t, d);
  out.put(std::string_view(t.text, t.size));
}

// kSorted writes object members ordered by their keys' bytes (the compact text of sort_keys()).
enum class Style : std::uint8_t { Compact, Pretty, Sorted };

// Writes a Value recursively, one call per nested value. The style is a template parameter, so the
// compact and sorted forms carry no run-time test for line breaks. The level counts open
// containers and has an effect only in the Pretty style.
template <Style kStyle>
class Writer {
 public:
  explicit Writer(Sink& out) : out_(out) {}

  void write(const Value& v, std::size_t level) {
    switch (v.type()) {
      case Type::null:
      case Type::discarded:
      case Type::binary:
        // JSON has no form for binary data or discarded values, so both are written as null.
        out_.put("null");
        return;
      case Type::boolean:
        out_.put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
        return;
      case Type::number_unsigned:
        append_int(out_, v.get<std::uint64_t>());
        return;
      case Type::number_integer:
        append_int(out_, v.get<std::int64_t>());
        return;
      case Type::number_float: {
        const double d = v.get<double>();
        // JSON cannot express NaN or infinity either. They become null, so reading the text back
        // yields null and not a float.
        if (std::isfinite(d)) {
          put_finite_float(out_, d);
        } else {
          out_.put("null");
        }
        return;
      }
      case Type::string:
        put_string(out_, v.get_ref<const std::string&>());
        return;
      case Type::array: {
        const auto& items = v.get_ref<const Value::array_t&>();
        // Empty containers are closed at once, which keeps them on one line in the Pretty style
        // too.
        if (items.empty()) {
          out_.put("[]");
          return;
        }
        out_.put('[');
        bool first = true;
        for (const auto& item : items) {
          if (!first) {
            out_.put(',');
          }
          first = false;
          newline(level + 1);
          write(item, level + 1);
        }
        // The closing bracket goes back to the container's own level: pretty [1] becomes "[", then
        // "  1" on its own line, then "]".
        newline(level);
        out_.put(']');
        return;
      }
      case Type::object: {
        const auto& members = v.get_ref<const Value::object_t&>();
        if (members.empty()) {
          out_.put("{}");
          return;
        }
        out_.put('{');
        if constexpr (kStyle == Style::Sorted) {
          write_sorted_members(members, level);
        } else {
          bool first = true;
          for (const auto& member : members) {
            if (!first) {
              out_.put(',');
            }
            first = false;
            write_member(member, level);
          }
        }
        newline(level);
        out_.put('}');
        return;
      }
    }
  }

 private:
  void write_member(const Value::object_t::value_type& member, std::size_t level) {
    newline(level + 1);
    put_string(out_, member.first);
    if constexpr (kStyle == Style::Pretty) {
      out_.put(": ");
    } else {
      out_.put(':');
    }
    write(member.second, level + 1);
  }

  // Sorts pointers instead of members, so the value stays unchanged and no key or subtree is
  // copied. Objects of up to 16 members need no heap memory.
  void write_sorted_members(const Value::object_t& members, std::size_t level) {
    using Member = const Value::object_t::value_type*;
    constexpr std::size_t kOnStack = 16;
    Member on_stack[kOnStack];
    std::vector<Member> on_heap;
    Member* order = on_stack;
    if (members.size() > kOnStack) {
      on_heap.resize(members.size());
      order = on_heap.data();
    }
    std::size_t n = 0;
    for (const auto& m : members) {
      order[n++] = &m;
    }
    // std::string compares its bytes as unsigned, so "Z" sorts before "a" and ASCII keys sort
    // before those that start with a non-ASCII character.
    std::sort(order, order + n, [](Member a, Member b) { return a->first < b->first; });
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) {
        out_.put(',');
      }
      write_member(*order[i], level);
    }
  }

  void newline(std::size_t level) {
    if constexpr (kStyle == Style::Pretty) {
      out_.put('\n');
      out_.put_repeat(level * 2, ' ');
    }
  }

  Sink& out_;
};

// Appends to whatever out already holds; it does not clear it.
template <Style kStyle>
void write_into(std::string& out, const Value& v) {
  Sink sink(out);
  Writer<kStyle>(sink).write(v, 0);
  sink.finish();
}

// The compact writer over a compact document: Writer<Style::Compact> step for step, or with
// kSorted, Writer<Style::Sorted> (members ordered by their keys' bytes).
template <bool kSorted = false>
void write_node(Sink& out, const Node& n) {
  switch (n.kind()) {
    case Kind::Null:
      out.put("null");
      return;
    case Kind::False:
      out.put("false");
      return;
    case Kind::True:
      out.put("true");
      return;
    case Kind::Unsigned:
      append_int(out, n.unsigned_value());
      return;
    case Kind::Signed:
      append_int(out, n.signed_value());
      return;
    case Kind::Float:
      // Same treatment as in Writer: a float that is not finite is written as null.
      if (std::isfinite(n.float_value())) {
        put_finite_float(out, n.float_value());
      } else {
        out.put("null");
      }
      return;
    case Kind::String:
      write_valid_string(out, n);
      return;
    case Kind::Array: {
      const auto items = n.items();
      if (items.empty()) {
        out.put("[]");
        return;
      }
      out.put('[');
      bool first = true;
      for (const Node& item : items) {
        if (!first) {
          out.put(',');
        }
        first = false;
        write_node<kSorted>(out, item);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      const auto members = n.members();
      if (members.empty()) {
        out.put("{}");
        return;
      }
      out.put('{');
      // The comma is written before every member but the first, so the caller passes its position
      // in the output order, which is not the position in the object when sorting.
      const auto put_member = [&](const NodeMember& m, bool first) {
        if (!first) {
          out.put(',');
        }
        put_escaped<true>(out, m.key);
        out.put(':');
        write_node<kSorted>(out, m.value);
      };
      if constexpr (kSorted) {
        // The order of a small object is made on the stack.
        constexpr std::size_t kOnStack = 16;
        const NodeMember* on_stack[kOnStack];
        std::vector<const NodeMember*> on_heap;
        const std::size_t n = members.size();
        // The vector stays empty and allocates nothing while the object fits in the stack array.
        if (n > kOnStack) {
          on_heap.resize(n);
        }
        const NodeMember** const order = n > kOnStack ? on_heap.data() : on_stack;
        for (std::size_t i = 0; i < n; ++i) {
          order[i] = &members[i];
        }
        std::sort(order, order + n, [](const NodeMember* a, const NodeMember* b) {
          return key_less(a->key, b->key);
        });
        for (std::size_t i = 0; i < n; ++i) {
          put_member(*order[i], i == 0);
        }
      } else {
        for (std::size_t i = 0; i < members.size(); ++i) {
          put_member(members[i], i == 0);
        }
      }
      out.put('}');
      return;
    }
  }
}

bool is_integer(Type t) { return t == Type::number_integer || t == Type::number_unsigned; }

// nlohmann keeps integers in a signed or an unsigned form, and the same number may arrive in
// either. A signed 5 and an unsigned 5 are equal here.
bool integers_equal(const Value& a, const Value& b) {
  const bool a_neg = a.type() == Type::number_integer && a.get<std::int64_t>() < 0;
  const bool b_neg = b.type() == Type::number_integer && b.get<std::int64_t>() < 0;
  // Signs are compared before any cast. Otherwise -1 turned into unsigned would equal
  // 18446744073709551615.
  if (a_neg != b_neg) {
    return false;
  }
  if (a_neg) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const auto magnitude = [](const Value& v) {
    return v.type() == Type::number_unsigned ? v.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(v.get<std::int64_t>());
  };
  return magnitude(a) == magnitude(b);
}

// Decodes one UTF-8 sequence at s[i]; an ill-formed byte stands for itself.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  // The lead byte gives the number n of continuation bytes and the top bits of the code point. For
  // 0xC3 0xA9, n is 1 and cp starts at 3; adding the low six bits of 0xA9 gives 0xE9.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = c;
  if (c >= 0xC0 && c < 0xE0) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 3;
    cp = c & 0x07;
  }
  // A stray byte, or a sequence cut off by the end of the text, is consumed as one byte, so i
  // moves forward in every call and the caller's loop ends.
  if (n == 0 || i + n >= s.size()) {
    ++i;
    return c;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped; the byte that broke the sequence is decoded afresh on the
      // next call.
      ++i;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n + 1;
  return cp;
}

// Writers' texts from this size on give back what their doubling buffer overshot.
constexpr std::size_t kTrimDumpsFrom = 64 * 1024;

// Builds a sorted copy in out and leaves v alone. Arrays keep their order, and only the objects
// inside them are sorted.
void sort_into(const Value& v, Value& out) {
  if (v.is_object()) {
    const auto& members = v.get_ref<const Value::object_t&>();
    std::vector<const Value::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) {
      order.push_back(&m);
    }
    // A stable sort keeps members with equal keys in their original order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    out = Value::value_t::object;
    auto& sorted = *out.get_ptr<Value::object_t*>();
    sorted.reserve(order.size());
    for (const auto* m : order) {
      // The member is added as null and filled in place, so the sorted subtree is built where it
      // will stay. emplace_back is the vector's own function and does not search for an existing
      // key, which is fine because the keys come from one object.
      sorted.emplace_back(m->first, Value());
      sort_into(m->second, sorted.back().second);
    }
  } else if (v.is_array()) {
    const auto& items = v.get_ref<const Value::array_t&>();
    out = Value::value_t::array;
    auto& sorted = *out.get_ptr<Value::array_t*>();
    sorted.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      sort_into(items[i], sorted[i]);
    }
  } else {
    out = v;
  }
}

// Removes member i; the last member takes its place.
void swap_remove(Value::object_t& members, std::size_t i) {
  // i must be a valid index, so members is not empty here.
  const std::size_t last = members.size() - 1;
  if (i == last) {
    members.pop_back();
    return;
  }
  // Keys are const inside the map, so the order is rebuilt around the move.
  Value::object_t rebuilt;
  rebuilt.reserve(members.capacity());
  // Slot i takes the last member and the others keep their places: removing index 1 from a, b, c,
  // d leaves a, d, c. Values are moved and keys are copied.
  for (std::size_t j = 0; j < last; ++j) {
    auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(j == i ? last : j));
    rebuilt.emplace_back(source.first, std::move(source.second));
  }
  members = std::move(rebuilt);
}

// Returns whether v is an empty object afterwards, which tells the level above to remove it as
// well. Removing a, b from {"a":{"b":1}} therefore leaves {}, while {"a":{"b":1,"c":2}} keeps a
// with c in it.
bool remove_from(Value& v, const std::vector<std::string>& path, std::size_t at) {
  if (!v.is_object()) {
    return false;
  }
  auto& members = *v.get_ptr<Value::object_t*>();
  // Reached only with an empty path, since the recursion below stops one step before the end.
  // Nothing is removed.
  if (at == path.size()) {
    return members.empty();
  }
  const auto it = std::find_if(members.begin(), members.end(),
                               [&](const auto& m) { return m.first == path[at]; });
  if (it == members.end()) {
    // The step does not exist, but an object on the path that was empty before is still reported
    // as empty and removed by its parent.
    return members.empty();
  }
  const auto index = static_cast<std::size_t>(it - members.begin());
  // The last step is removed whatever it holds; an earlier one only when its object has become
  // empty.
  if (at + 1 == path.size() || remove_from(it->second, path, at + 1)) {
    swap_remove(members, index);
  }
  return members.empty();
}

}  // namespace

std::string ParseError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string dump_compact(const Value& v) {
  std::string out;
  write_into<Style::Compact>(out, v);
  // The writer grows its buffer by doubling; a large text that is kept (a request body waiting
  // on its upstream) would otherwise hold up to twice its size.
  if (out.size() >= kTrimDumpsFrom && out.capacity() - out.size() > out.size() / 4) {
    // A text of 80 KiB in a buffer of 128 KiB has 48 KiB to spare, more than a quarter of its
    // size, and is shrunk. A smaller surplus is not worth another copy.
    out.shrink_to_fit();
  }
  return out;
}

void append_compact(std::string& out, const Value& v) { write_into<Style::Compact>(out, v); }

namespace {

// Writer<Style::Compact>'s text, handed on whenever `out` holds a piece or more.
void write_compact_piecewise(const Value& v, std::size_t piece, std::string& out,
                             const std::function<void(std::string_view)>& take) {
  // The view given to take is valid only during that call, because out is cleared right after it.
  // The size is tested after whole elements, so a piece may be longer than the limit.
  auto hand_on = [&] {
    if (out.size() >= piece) {
      take(out);
      out.clear();
    }
  };
  // Empty containers and scalars fall through to append_compact at the end, which writes them in
  // one go.
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.get_ref<const Value::array_t&>()) {
      if (!first) {
        out += ',';
      }
      first = false;
      write_compact_piecewise(item, piece, out, take);
      hand_on();
    }
    out += ']';
    return;
  }
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (const auto& member : v.get_ref<const Value::object_t&>()) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_string(out, member.first);
      out += ':';
      write_compact_piecewise(member.second, piece, out, take);
      hand_on();
    }
    out += '}';
    return;
  }
  // Only valid UTF-8 can be cut here. Ill-formed text goes through append_compact as a whole, so
  // its bad bytes are replaced with their neighbours in view.
  if (v.is_string() && v.get_ref<const std::string&>().size() > piece &&
      core::is_valid_utf8(v.get_ref<const std::string&>())) {
    // A long string in parts cut between characters: each part escapes as it does within the
    // whole.
    const std::string_view s = v.get_ref<const std::string&>();
    std::string part;
    out += '"';
    for (std::size_t at = 0; at < s.size();) {
      std::size_t end = std::min(s.size(), at + piece);
      // The cut moves forward past continuation bytes. With a piece of 4, the text "abc€d" would
      // be cut inside the three-byte sign, so the part grows to 6 bytes and ends before the "d".
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        ++end;
      }
      part.clear();
      append_string(part, s.substr(at, end - at));
      // append_string puts quotes around each part; they are left out here because the whole
      // string gets a single pair.
      out.append(part, 1, part.size() - 2);
      hand_on();
      at = end;
    }
    out += '"';
    return;
  }
  append_compact(out, v);
}

}  // namespace

// Empties the value from the inside outwards and leaves it null. Each child is released before it
// is popped, and working from the back means no element has to be shifted.
void release(Value& v) {
  // Containers are emptied in place down to this depth; anything deeper (never a parsed value)
  // is left to the value's own destruction.
  constexpr int kDeepest = 64;
  struct Releaser {
    static void run(Value& v, int depth) {
      if (v.is_array()) {
        auto& items = *v.get_ptr<Value::array_t*>();
        while (!items.empty()) {
          if (depth < kDeepest) {
            run(items.back(), depth + 1);
          }
          items.pop_back();
        }
      } else if (v.is_object()) {
        auto& members = *v.get_ptr<Value::object_t*>();
        while (!members.empty()) {
          if (depth < kDeepest) {
            run(members.back().second, depth + 1);
          }
          members.pop_back();
        }
      }
      v = nullptr;
    }
  };
  Releaser::run(v, 0);
}

void write_compact_in_pieces(const Value& v, std::size_t piece,
                             const std::function<void(std::string_view)>& take) {
  std::string out;
  // The extra half leaves room for the element that takes the text past the limit before it is
  // handed on.
  out.reserve(piece + piece / 2);
  write_compact_piecewise(v, piece, out, take);
  // The closing brackets are added after the last size test, so there is usually a remainder; take
  // is never called with empty text from here.
  if (!out.empty()) {
    take(out);
  }
}

std::string dump_compact(const Node& node, std::size_t size_hint) {
  std::string out;
  // The hint only sets the first allocation. A wrong one costs time or memory but does not change
  // the text.
  out.reserve(size_hint);
  append_compact(out, node);
  if (out.size() >= kTrimDumpsFrom && out.capacity() - out.size() > out.size() / 4) {
    out.shrink_to_fit();
  }
  return out;
}

void append_compact(std::string& out, const Node& node) {
  Sink sink(out);
  write_node(sink, node);
  sink.finish();
}

void append_sorted(std::string& out, const Node& node) {
  Sink sink(out);
  write_node<true>(sink, node);
  sink.finish();
}

// Makes a deep copy that owns all its strings. Members are appended in the node's order without
// searching for an earlier member of the same name.
Value to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::False:
      return false;
    case Kind::True:
      return true;
    case Kind::Unsigned:
      return node.unsigned_value();
    case Kind::Signed:
      return node.signed_value();
    case Kind::Float:
      return node.float_value();
    case Kind::String:
      if (node.spelling() == Spelling::OnlyAsRead) {
        std::string s;
        // The string s is lent as working space. When the returned view starts at s itself, the
        // text is already there and copying it would be wasted.
        if (const std::string_view text = node.string(s); text.data() != s.data()) {
          s.assign(text);
        }
        return s;
      }
      return std::string(node.string());
    case Kind::Array: {
      Value out = Value::value_t::array;
      auto& array = *out.get_ptr<Value::array_t*>();
      array.reserve(node.size());
      for (const Node& item : node.items()) {
        array.push_back(to_value(item));
      }
      return out;
    }
    case Kind::Object: {
      Value out = Value::value_t::object;
      auto& object = *out.get_ptr<Value::object_t*>();
      object.reserve(node.size());
      for (const NodeMember& m : node.members()) {
        object.emplace_back(std::string(m.key), to_value(m.value));
      }
      return out;
    }
  }
  return nullptr;
}

// Copies a node but leaves out what the path names, so the dropped part is never built. In the
// path, "*" stands for each element of an array: a, *, b turns {"a":[{"b":1,"c":2}]} into
// {"a":[{"c":2}]}.
Value to_value_without(const Node& node, std::span<const std::string_view> path) {
  // The removal happens one level up, at the member named by the last step. A path that ends in
  // "*" thus reaches this point for each element and copies them all.
  if (path.empty()) {
    return to_value(node);
  }
  const std::string_view step = path.front();
  const auto rest = path.subspan(1);
  if (node.is_array() && step == "*") {
    Value out = Value::value_t::array;
    auto& array = *out.get_ptr<Value::array_t*>();
    array.reserve(node.size());
    for (const Node& item : node.items()) {
      array.push_back(to_value_without(item, rest));
    }
    return out;
  }
  if (node.is_object() && step != "*") {
    Value out = Value::value_t::object;
    auto& object = *out.get_ptr<Value::object_t*>();
    object.reserve(node.size());
    for (const NodeMember& m : node.members()) {
      // Members off the path are copied whole. The named one is skipped if this is the last step
      // and otherwise copied with the rest of the path applied.
      if (m.key != step) {
        object.emplace_back(std::string(m.key), to_value(m.value));
      } else if (!rest.empty()) {
        object.emplace_back(std::string(m.key), to_value_without(m.value, rest));
      }
    }
    return out;
  }
  // The step does not suit this kind of node, for example a name applied to an array, so nothing
  // is left out.
  return to_value(node);
}

// The text must be well-formed UTF-8: there is no check, and bad bytes would be written as they
// are.
void write_valid_string(Sink& out, std::string_view s) { put_escaped<true>(out, s); }
void write_valid_string(Sink& out, const Node& s) {
  if (std::string_view text; s.written(text)) {
    put_quoted(out, text, escaping_room(s.string_size()));
  } else {
    put_escaped<true>(out, s.string());
  }
}
void write_string(Sink& out, std::string_view s) { put_string(out, s); }
void write_compact(Sink& out, const Node& node) { write_node(out, node); }
void write_sorted(Sink& out, const Node& node) { write_node<true>(out, node); }
void write_compact(Sink& out, const Value& v) { Writer<Style::Compact>(out).write(v, 0); }
void write_sorted(Sink& out, const Value& v) { Writer<Style::Sorted>(out).write(v, 0); }

// Adds the quotes as well as the escapes, and replaces ill-formed bytes, so any byte string may be
// passed.
void append_string(std::string& out, std::string_view s) {
  Sink sink(out);
  put_string(sink, s);
  sink.finish();
}

// For text known to be valid UTF-8; unlike append_string it neither checks nor repairs.
void append_valid_string(std::string& out, std::string_view s) {
  Sink sink(out);
  put_escaped<true>(sink, s);
  sink.finish();
}

std::string dump_pretty(const Value& v) {
  std::string out;
  write_into<Style::Pretty>(out, v);
  return out;
}

// Two values that differ only in the order of their object members give the same text, which makes
// it usable for comparing.
std::string dump_sorted(const Value& v) {
  std::string out;
  write_into<Style::Sorted>(out, v);
  return out;
}

// For messages rather than JSON: values that are not finite are named here instead of becoming
// null.
std::string format_float(double d) {
  std::string out;
  if (std::isnan(d)) {
    out = "NaN";
  } else if (std::isinf(d)) {
    out = d < 0 ? "-inf" : "inf";
  } else {
    append_finite_float(out, d);
  }
  return out;
}

Value sort_keys(const Value& v) {
  Value out;
  sort_into(v, out);
  return out;
}

void sort_keys_in_place(Value& v) {
  if (v.is_object()) {
    auto& members = v.get_ref<Value::object_t&>();
    // The children are sorted before the early return below, because an object in order can still
    // hold unsorted ones.
    for (auto& m : members) {
      sort_keys_in_place(m.second);
    }
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Objects that are already in order are left untouched, which saves rebuilding them.
    if (std::is_sorted(members.begin(), members.end(), by_key)) {
      return;
    }
    std::vector<Value::object_t::value_type*> order;
    order.reserve(members.size());
    for (auto& m : members) {
      order.push_back(&m);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    // Keys are const inside the map: the members are rebuilt with their values moved.
    Value::object_t sorted;
    sorted.reserve(members.size());
    for (auto* m : order) {
      sorted.emplace_back(m->first, std::move(m->second));
    }
    members = std::move(sorted);
  } else if (v.is_array()) {
    for (auto& item : v.get_ref<Value::array_t&>()) {
      sort_keys_in_place(item);
    }
  }
}

// Compares by content: the order of object members is ignored and that of array elements counts.
// An integer never equals a float, so 1 and 1.0 differ.
bool equal(const Value& a, const Value& b) {
  if (is_integer(a.type()) && is_integer(b.type())) {
    return integers_equal(a, b);
  }
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Type::object: {
      const auto& am = a.get_ref<const Value::object_t&>();
      const auto& bm = b.get_ref<const Value::object_t&>();
      // With equal sizes and unique keys it is enough to find each member of one object in the
      // other.
      if (am.size() != bm.size()) {
        return false;
      }
      for (const auto& [key, value] : am) {
        const auto it = bm.find(key);
        if (it == bm.end() || !equal(value, it->second)) {
          return false;
        }
      }
      return true;
    }
    case Type::array: {
      const auto& ai = a.get_ref<const Value::array_t&>();
      const auto& bi = b.get_ref<const Value::array_t&>();
      if (ai.size() != bi.size()) {
        return false;
      }
      for (std::size_t i = 0; i < ai.size(); ++i) {
        if (!equal(ai[i], bi[i])) {
          return false;
        }
      }
      return true;
    }
    case Type::number_float:
      // Ordinary floating-point comparison: 0.0 equals -0.0, and NaN is not equal even to itself.
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

// Names the kind of a value for an error message, with the value itself for scalars, as in integer
// `5`. Arrays and objects are named without their content.
std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Type::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Type::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Type::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string out = "string \"";
      for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        // decode_utf8 advances i past the character, so start and i enclose its bytes for copying
        // them unchanged below.
        const std::uint32_t cp = decode_utf8(s, i);
        switch (cp) {
          case 0:
            out.append("\\0");
            break;
          case '\t':
            out.append("\\t");
            break;
          case '\r':
            out.append("\\r");
            break;
          case '\n':
            out.append("\\n");
            break;
          case '"':
            out.append("\\\"");
            break;
          case '\\':
            out.append("\\\\");
            break;
          default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
              fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
            } else {
              out.append(s, start, i - start);
            }
        }
      }
      out.push_back('"');
      return out;
    }
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    default:
      return "null";
  }
}

// Objects along the path that end up empty are removed too. The result says whether v itself is
// now an empty object, not whether something was removed.
bool remove_json_path(Value& v, const std::vector<std::string>& key_path) {
  return remove_from(v, key_path, 0);
}

// Returns a null pointer both for a missing key and for a value that is not an object. A member
// holding JSON null gives a valid pointer, so callers can tell the two apart. The pointer lasts
// until the object's members change.
const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Value* find_member(Value& object, std::string_view key) {
  // Casting const away is allowed because the object was passed in as non-const.
  return const_cast<Value*>(find_member(std::as_const(object), key));
}

const std::string* find_string(const Value& object, std::string_view key) {
  const Value* v = find_member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const Value* find_object(const Value& object, std::string_view key) {
  const Value* v = find_member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Value* find_array(const Value& object, std::string_view key) {
  const Value* v = find_member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::optional<std::uint64_t> find_unsigned(const Value& object, std::string_view key) {
  const Value* v = find_member(object, key);
  // Accepts only numbers stored as unsigned; a positive number stored as signed is refused here,
  // while non_negative_integer takes both.
  if (v == nullptr || !v->is_number_unsigned()) {
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

const std::string* find_nonempty_string(const Value& object, std::string_view key) {
  const std::string* s = find_string(object, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

// Accepts a time in seconds or milliseconds and returns milliseconds. Values below 1e12 count as
// seconds: 1700000000 becomes 1700000000000, and 1700000000000 stays as it is. Fractions survive
// the scaling, so 1.5 gives 1500.
std::optional<std::int64_t> json_epoch_number_ms(const Value* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  const double d = v->get<double>();
  if (!std::isfinite(d) || d <= 0) {
    return std::nullopt;
  }
  const double ms = std::trunc(d < 1e12 ? d * 1000.0 : d);
  // The limit is 2 to the power 63, the first double too large for int64_t; casting it would be
  // undefined. No lower limit is needed because d is positive.
  if (ms >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> signed_integer(const Value* v) {
  // is_number_integer() is true for signed and unsigned storage alike, but not for floats, so 1.0
  // is refused.
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  // An unsigned value above the signed maximum is refused, since converting it would give a
  // negative number.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// Answers true for everything that is not clearly marked, including values that are no object and
// a type that is missing or not a string.
bool is_not_tool_result(const Value& value) {
  if (!value.is_object()) {
    return true;
  }
  auto it = value.find("type");
  return it == value.end() || !it->is_string() ||
         it->get_ref<const std::string&>() != "tool_result";
}

// Follows a JSON Pointer one step at a time. An empty pointer gives v itself, and any other must
// start with '/'. A step that leads nowhere ends the search with a null pointer.
const Value* find_pointer(const Value& v, std::string_view pointer) {
  const Value* at = &v;
  while (!pointer.empty()) {
    if (pointer.front() != '/') {
      return nullptr;
    }
    pointer.remove_prefix(1);
    // find() returns npos for the last step, and min() turns that into the rest of the text.
    const auto end = std::min(pointer.find('/'), pointer.size());
    std::string token;
    for (std::size_t i = 0; i < end; ++i) {
      // Both escapes are decoded in a single pass, so a decoded character is not read again: "~01"
      // gives "~1" and not "/". A '~' followed by anything else is kept.
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token.push_back(pointer[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(pointer[i]);
      }
    }
    pointer.remove_prefix(end);
    if (at->is_object()) {
      at = find_member(*at, token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // An array index must consist of digits alone, without a leading zero, and must exist: "0"
      // and "10" can match, while "01", "-" and "1x" cannot. An index too large for size_t fails
      // through ec.
      if (token.empty() || ec != std::errc{} || p != token.data() + token.size() ||
          (token.size() > 1 && token[0] == '0') || index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) {
      return nullptr;
    }
  }
  return at;
}

// Reserving in advance keeps up to that many appended members from moving the ones already there.
Value object_with_room(std::size_t members) {
  Value out = Value::value_t::object;
  out.get_ptr<Value::object_t*>()->reserve(members);
  return out;
}

// The extra count reserves room for members the caller appends later. Keys are taken as given, so
// the list must not name one twice.
Value make_object(std::initializer_list<Member> members, std::size_t extra) {
  Value out = object_with_room(members.size() + extra);
  auto& object = *out.get_ptr<Value::object_t*>();
  for (const Member& m : members) {
    object.emplace_back(std::string(m.key), std::move(m.value));
  }
  return out;
}

std::vector<std::string> member_names(const Value& object) {
  std::vector<std::string> out;
  if (object.is_object()) {
    for (const auto& [key, _] : object.items()) {
      out.push_back(key);
    }
  }
  return out;
}

// The target must already be an object, since its storage is used without a test. No search for
// the key is made, so the caller has to know that it is new.
void append_member(Value& object, std::string_view key, Value value) {
  object.get_ptr<Value::object_t*>()->emplace_back(std::string(key), std::move(value));
}

bool remove_member(Value& object, std::string_view key) {
  if (!object.is_object()) {
    return false;
  }
  auto& members = *object.get_ptr<Value::object_t*>();
  const auto it =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (it == members.end()) {
    return false;
  }
  // The last member moves into the gap, so the order of the members can change, and pointers to
  // members found earlier must not be used afterwards.
  swap_remove(members, static_cast<std::size_t>(it - members.begin()));
  return true;
}

}  // namespace tallowby::json
