#include "proxy/forwarder/kept_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tallowby::proxy::forwarder {
namespace {

struct Literal {
  std::size_t offset = 0;  // of the first byte after the opening quote
  std::size_t size = 0;    // up to the closing quote
};

// The string literals of at least `min` bytes (between their quotes, escapes as written) of a
// JSON text, in order. Outside a literal every quote opens one, so the quotes alone delimit them;
// inside one a backslash takes the next byte with it (JSON has no backslash outside a literal).
// An unterminated literal ends the scan. Sixty-four bytes are looked at a step: the quotes and
// backslashes found as bit masks, the escaped bytes derived from the runs of backslashes (with
// the escape a run carries into the next step), and the quotes left over toggle the literal.
class LiteralScan {
 public:
  LiteralScan(std::string_view text, std::size_t min) : data_(text.data()), min_(min) {}

  std::vector<Literal> run(std::size_t n, KeptBytes::Scan scan) && {
    std::size_t i = 0;
#if defined(__x86_64__)
    static const bool avx2 = [] {
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    }();
    i = avx2 && scan == KeptBytes::Scan::fastest ? steps_avx2(n) : steps(n);
#elif defined(__SSE2__)
    (void)scan;
    i = steps(n);
#else
    (void)scan;
#endif
    for (; i < n; ++i) {
      byte_at(i);
    }
    return std::move(out_);
  }

 private:
#if defined(__SSE2__)
  // The whole steps of the text; where the bytes left start.
  std::size_t steps(std::size_t n) {
    std::size_t i = 0;
    std::uint64_t carry = 0;  // 1 when the step's first byte is escaped
    for (; i + 64 <= n; i += 64) {
      std::uint64_t quotes = 0;
      std::uint64_t slashes = 0;
      masks_at(data_ + i, quotes, slashes);
      step(i, quotes, slashes, carry);
    }
    escaped_ = carry != 0;
    return i;
  }
#endif

  // The quotes of the step at `i` that no backslash escapes open or close a literal.
  void step(std::size_t i, std::uint64_t quotes, std::uint64_t slashes, std::uint64_t& carry) {
    if ((quotes | slashes | carry) == 0) {
      return;
    }
    quotes &= ~escaped_bytes(slashes, carry);
    for (; quotes != 0; quotes &= quotes - 1) {
      quote_at(i + static_cast<std::size_t>(__builtin_ctzll(quotes)));
    }
  }

#if defined(__x86_64__)
  [[gnu::target("avx2")]] static std::uint64_t mask(__m256i block, __m256i byte) {
    return static_cast<std::uint64_t>(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, byte))));
  }

  // The same steps with the masks of 32 bytes at a time.
  [[gnu::target("avx2")]] std::size_t steps_avx2(std::size_t n) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    std::size_t i = 0;
    std::uint64_t carry = 0;  // as in steps()
    for (; i + 64 <= n; i += 64) {
      const auto* block = reinterpret_cast<const __m256i*>(data_ + i);
      const __m256i lo = _mm256_loadu_si256(block);
      const __m256i hi = _mm256_loadu_si256(block + 1);
      step(i, mask(lo, quote) | (mask(hi, quote) << 32),
           mask(lo, backslash) | (mask(hi, backslash) << 32), carry);
    }
    escaped_ = carry != 0;
    return i;
  }
#endif

#if defined(__SSE2__)
  // The quotes and the backslashes of the 64 bytes at `at`, a bit per byte.
  static void masks_at(const char* at, std::uint64_t& quotes, std::uint64_t& slashes) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const auto* block = reinterpret_cast<const __m128i*>(at);
    const __m128i b0 = _mm_loadu_si128(block);
    const __m128i b1 = _mm_loadu_si128(block + 1);
    const __m128i b2 = _mm_loadu_si128(block + 2);
    const __m128i b3 = _mm_loadu_si128(block + 3);
    const auto mask = [](__m128i block, __m128i byte) {
      return static_cast<std::uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, byte))));
    };
    quotes = mask(b0, quote) | (mask(b1, quote) << 16) | (mask(b2, quote) << 32) |
             (mask(b3, quote) << 48);
    slashes = mask(b0, backslash) | (mask(b1, backslash) << 16) | (mask(b2, backslash) << 32) |
              (mask(b3, backslash) << 48);
  }
#endif

  // The bytes that follow an odd run of backslashes; `carry` in and out: whether the first byte
  // of this step, and of the next one, is escaped.
  static std::uint64_t escaped_bytes(std::uint64_t slashes, std::uint64_t& carry) {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    slashes &= ~carry;  // an escaped backslash starts no escape
    const std::uint64_t follows = (slashes << 1) | carry;
    const std::uint64_t odd_starts = slashes & ~kEven & ~follows;
    std::uint64_t even_ends = 0;
    carry = __builtin_add_overflow(odd_starts, slashes, &even_ends) ? 1 : 0;
    return (kEven ^ (even_ends << 1)) & follows;
  }

  void quote_at(std::size_t at) {
    if (!inside_) {
      inside_ = true;
      start_ = at + 1;
    } else {
      inside_ = false;
      if (at - start_ >= min_) {
        out_.push_back({start_, at - start_});
      }
    }
  }

  void byte_at(std::size_t at) {
    const char c = data_[at];
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      quote_at(at);
    }
  }

  const char* data_;
  std::size_t min_;
  bool inside_ = false;
  bool escaped_ = false;
  std::size_t start_ = 0;
  std::vector<Literal> out_;
};

std::vector<Literal> long_literals(std::string_view text, std::size_t min, KeptBytes::Scan scan) {
  return LiteralScan(text, min).run(text.size(), scan);
}

// The bytes outside the spans are the request's structure (keys, punctuation, ids, short values),
// which repeats from message to message; they are held packed as runs of bytes and copies of
// earlier bytes. A packed text is a sequence of: the run's length (base 128, low digits first),
// the run, then a copy's length (0 ends the text) and how far back it starts.
void put_count(std::string& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t take_count(std::string_view in, std::size_t& at) {
  std::size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::size_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) {
      return v;
    }
  }
}

// Whether the six bytes at `earlier` are the low six of `next` (eight bytes read from the text,
// in memory order); both eight-byte reads lie inside the text.
bool same_start(const char* earlier, std::uint64_t next) {
  std::uint64_t e = 0;
  std::memcpy(&e, earlier, sizeof e);
  if constexpr (std::endian::native == std::endian::little) {
    return ((e ^ next) << 16) == 0;
  } else {
    return ((e ^ next) >> 16) == 0;
  }
}

// How many bytes from the start `a` and `b` have in common, at most `most`; `a` lies before `b`
// in one text, and `b + most` is its end.
std::size_t common_length(const char* a, const char* b, std::size_t most) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= most; k += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a + k, sizeof x);
      std::memcpy(&y, b + k, sizeof y);
      if (x != y) {
        return k + static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8;
      }
    }
  }
  while (k < most && a[k] == b[k]) {
    ++k;
  }
  return k;
}

// Copies are looked up by the next eight bytes in a table of the last position each hash was
// seen at; a copy is at least six bytes long.
std::string pack_bytes(std::string_view in) {
  constexpr int kHashBits = 12;
  constexpr std::size_t kShortest = 6;
  std::uint32_t last[1u << kHashBits] = {};  // position + 1; 0 for none
  std::string out;
  out.reserve(in.size() / 8 + 16);
  const std::size_t n = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t next = 0;
    std::memcpy(&next, in.data() + i, sizeof next);
    const auto h =
        static_cast<std::uint32_t>(((next << 16) * 0x9E3779B97F4A7C15ULL) >> (64 - kHashBits));
    const std::size_t seen = last[h];
    last[h] = static_cast<std::uint32_t>(i + 1);
    if (seen == 0 || !same_start(in.data() + seen - 1, next)) {
      ++i;
      continue;
    }
    const std::size_t from = seen - 1;
    const std::size_t length = kShortest + common_length(in.data() + from + kShortest,
                                                         in.data() + i + kShortest,
                                                         n - i - kShortest);
    put_count(out, i - run);
    out.append(in.data() + run, i - run);
    put_count(out, length);
    put_count(out, i - from);
    i += length;
    run = i;
  }
  put_count(out, n - run);
  out.append(in.data() + run, n - run);
  put_count(out, 0);
  return out;
}

std::string unpack_bytes(std::string_view in, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  while (true) {
    const std::size_t run = take_count(in, at);
    out.append(in.data() + at, run);
    at += run;
    const std::size_t length = take_count(in, at);
    if (length == 0) {
      return out;
    }
    // A copy may overlap the bytes it makes.
    const std::size_t from = out.size() - take_count(in, at);
    for (std::size_t k = 0; k < length; ++k) {
      out.push_back(out[from + k]);
    }
  }
}

}  // namespace

KeptBytes::KeptBytes(std::string bytes) : own_(std::move(bytes)), size_(own_.size()) {}

std::string_view KeptBytes::text(std::string& scratch) const {
  if (!shared_) {
    return own_;
  }
  std::string unpacked;
  if (packed_) {
    unpacked = unpack_bytes(own_, own_size_);
  }
  const std::string_view own = packed_ ? std::string_view(unpacked) : std::string_view(own_);
  scratch.clear();
  scratch.reserve(size_);
  std::size_t own_at = 0;
  std::size_t at = 0;
  for (const Span& s : spans_) {
    scratch.append(own, own_at, s.at - at);
    own_at += s.at - at;
    scratch.append(*shared_, s.from, s.size);
    at = s.at + s.size;
  }
  scratch.append(own.substr(own_at));
  return scratch;
}

// The spans of the literals `raw` has in common with `sent`, found by scanning both.
std::vector<KeptBytes::Span> KeptBytes::scanned_spans(std::string_view raw, const std::string* sent,
                                                      Scan scan, std::size_t& shared_bytes) {
  // The sent body's literals by size and first and last eight bytes, mixed into one key:
  // literals of one size are common, ones that also begin and end alike rare, so a few
  // candidates are compared whole (the size first, as two keys may meet by chance).
  struct Offer {
    std::uint64_t key = 0;
    std::size_t size = 0;
    std::size_t offset = 0;
  };
  const auto offer_of = [](std::string_view text, const Literal& lit) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, text.data() + lit.offset, sizeof head);
    std::memcpy(&tail, text.data() + lit.offset + lit.size - sizeof tail, sizeof tail);
    std::uint64_t key = head * 0x9E3779B97F4A7C15ULL ^
                        std::rotl(tail * 0xC2B2AE3D27D4EB4FULL, 31) ^
                        static_cast<std::uint64_t>(lit.size) * 0x165667B19E3779F9ULL;
    key ^= key >> 29;
    return Offer{key, lit.size, lit.offset};
  };
  const auto by_key = [](const Offer& a, const Offer& b) { return a.key < b.key; };
  static_assert(kLiteralFrom >= 2 * sizeof(std::uint64_t));
  std::vector<Offer> offered;
  if (sent != nullptr) {
    const std::vector<Literal> literals = long_literals(*sent, kLiteralFrom, scan);
    offered.reserve(literals.size());
    for (const Literal& lit : literals) {
      offered.push_back(offer_of(*sent, lit));
    }
  }
  std::sort(offered.begin(), offered.end(), by_key);
  const std::vector<Literal> own_literals = long_literals(raw, kLiteralFrom, scan);
  // Held while the upstream answers: room for every literal, not a doubling's worth more.
  std::vector<Span> spans;
  spans.reserve(own_literals.size());
  shared_bytes = 0;
  for (const Literal& lit : own_literals) {
    const Offer wanted = offer_of(raw, lit);
    auto o = std::lower_bound(offered.begin(), offered.end(), wanted, by_key);
    for (int tries = 0; o != offered.end() && o->key == wanted.key && tries < 4; ++o) {
      if (o->size != lit.size) {
        continue;
      }
      ++tries;
      if (std::memcmp(raw.data() + lit.offset, sent->data() + o->offset, lit.size) == 0) {
        spans.push_back({lit.offset, o->offset, lit.size});
        shared_bytes += lit.size;
        break;
      }
    }
  }
  return spans;
}

namespace {

// Whether `n` bytes at `at` of `text` stand between two quotes of it.
bool quoted_at(std::string_view text, std::size_t at, std::size_t n) {
  return at >= 1 && at < text.size() && n < text.size() - at && text[at - 1] == '"' &&
         text[at + n] == '"';
}

}  // namespace

// The spans of the literals the writer of `sent` says it copied from `raw` unchanged, each
// checked against both texts: in each it stands between quotes, and its bytes are the same.
// False where one is not so (notes of other texts, or of a body changed after it was written);
// a text copied more than once is held once.
bool KeptBytes::noted_spans(std::string_view raw, std::string_view sent,
                            std::vector<json::SourceCopy>& copies, std::vector<Span>& spans,
                            std::size_t& shared_bytes) {
  const auto before = [](const json::SourceCopy& a, const json::SourceCopy& b) {
    return a.source_at < b.source_at;
  };
  // The writers put a request's members in another order than the client's: a sorted Chat or
  // Responses body has the conversation before the tools, so the notes come as two runs in the
  // order of their places here. Those are merged as they are read; more runs are sorted first.
  const json::SourceCopy* const first = copies.data();
  const json::SourceCopy* const last = first + copies.size();
  const json::SourceCopy* mid = std::is_sorted_until(first, last, before);
  if (!std::is_sorted(mid, last, before)) {
    std::sort(copies.begin(), copies.end(), before);
    mid = last;
  }
  // Held while the upstream answers: room for these spans only.
  spans.reserve(copies.size());
  std::size_t end = 0;  // of the last one taken, in `raw`
  shared_bytes = 0;
  for (const json::SourceCopy *a = first, *b = mid; a != mid || b != last;) {
    const json::SourceCopy& c = b == last || (a != mid && !before(*b, *a)) ? *a++ : *b++;
    const std::size_t at = c.source_at;
    const std::size_t from = c.written_at;
    const std::size_t n = c.size;
    if (at < end) {
      continue;
    }
    if (n < kLiteralFrom || !quoted_at(raw, at, n) || !quoted_at(sent, from, n) ||
        std::memcmp(raw.data() + at, sent.data() + from, n) != 0) {
      return false;
    }
    spans.push_back({at, from, n});
    end = at + n;
    shared_bytes += n;
  }
  return true;
}

void KeptBytes::share_with(std::shared_ptr<const std::string> sent, Scan scan) {
  if (size_ < kShareFrom) {
    return;
  }
  std::string scratch;
  const std::string_view raw = text(scratch);
  std::size_t shared_bytes = 0;
  std::vector<Span> spans = scanned_spans(raw, sent.get(), scan, shared_bytes);
  hold(raw, std::move(sent), std::move(spans), shared_bytes);
}

bool KeptBytes::share_with(std::shared_ptr<const std::string> sent,
                           std::vector<json::SourceCopy> copies, Scan scan) {
  if (size_ < kShareFrom) {
    return false;
  }
  std::string scratch;
  const std::string_view raw = text(scratch);
  std::size_t shared_bytes = 0;
  std::vector<Span> spans;
  // Notes that would share less than half the bytes leave it to the scan, which may find more.
  const bool noted = sent != nullptr && !copies.empty() &&
                     noted_spans(raw, *sent, copies, spans, shared_bytes) &&
                     shared_bytes * 2 >= size_;
  copies = {};
  if (!noted) {
    spans = scanned_spans(raw, sent.get(), scan, shared_bytes);
  }
  hold(raw, std::move(sent), std::move(spans), shared_bytes);
  return noted;
}

void KeptBytes::hold(std::string_view raw, std::shared_ptr<const std::string> sent,
                     std::vector<Span> spans, std::size_t shared_bytes) {
  if (shared_bytes * 2 < size_) {
    // Holding the sent body for a small part of the bytes would cost more than it saves.
    if (shared_) {
      own_ = std::string(raw);
      packed_ = false;
      spans_.clear();
      shared_.reset();
    }
    return;
  }
  std::string own;
  own.reserve(size_ - shared_bytes);
  std::size_t at = 0;
  for (const Span& s : spans) {
    own.append(raw.data() + at, s.at - at);
    at = s.at + s.size;
  }
  own.append(raw.data() + at, raw.size() - at);
  own_size_ = own.size();
  packed_ = false;
  if (own.size() >= kPackFrom) {
    std::string packed = pack_bytes(own);
    if (packed.size() * 4 <= own.size() * 3) {
      packed.shrink_to_fit();
      own = std::move(packed);
      packed_ = true;
    }
  }
  own_ = std::move(own);
  spans_ = std::move(spans);
  shared_ = std::move(sent);
}

}  // namespace tallowby::proxy::forwarder
