#include "proxy/forwarder/kept_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace tallowby::proxy::forwarder {
namespace {

struct Literal {
  std::size_t offset = 0;  // of the first byte after the opening quote
  std::size_t size = 0;    // up to the closing quote
};

// The string literals of at least `min` bytes (between their quotes, escapes as written) of a
// JSON text, in order. Outside a literal every quote opens one, so the quotes alone delimit them;
// a quote after an odd run of backslashes is part of the literal. An unterminated literal ends
// the scan.
std::vector<Literal> long_literals(std::string_view text, std::size_t min) {
  std::vector<Literal> out;
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto* open = static_cast<const char*>(std::memchr(data + i, '"', n - i));
    if (open == nullptr) {
      break;
    }
    const std::size_t start = static_cast<std::size_t>(open - data) + 1;
    std::size_t j = start;
    std::size_t end = n;
    while (j < n) {
      const auto* close = static_cast<const char*>(std::memchr(data + j, '"', n - j));
      if (close == nullptr) {
        return out;
      }
      const std::size_t at = static_cast<std::size_t>(close - data);
      std::size_t backslashes = 0;
      while (at - backslashes > start && data[at - backslashes - 1] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 0) {
        end = at;
        break;
      }
      j = at + 1;
    }
    if (end == n) {
      break;
    }
    if (end - start >= min) {
      out.push_back({start, end - start});
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

KeptBytes::KeptBytes(std::string bytes) : own_(std::move(bytes)), size_(own_.size()) {}

std::string_view KeptBytes::text(std::string& scratch) const {
  if (!shared_) {
    return own_;
  }
  scratch.clear();
  scratch.reserve(size_);
  std::size_t own_at = 0;
  std::size_t at = 0;
  for (const Span& s : spans_) {
    scratch.append(own_, own_at, s.at - at);
    own_at += s.at - at;
    scratch.append(*shared_, s.from, s.size);
    at = s.at + s.size;
  }
  scratch.append(own_, own_at);
  return scratch;
}

void KeptBytes::share_with(std::shared_ptr<const std::string> sent) {
  if (size_ < kShareFrom) {
    return;
  }
  std::string scratch;
  const std::string_view raw = text(scratch);
  std::vector<Literal> offered;
  if (sent) {
    offered = long_literals(*sent, kLiteralFrom);
  }
  std::ranges::sort(offered, {}, &Literal::size);
  std::vector<Span> spans;
  std::size_t shared_bytes = 0;
  for (const Literal& lit : long_literals(raw, kLiteralFrom)) {
    const auto same_size = std::ranges::equal_range(offered, lit.size, {}, &Literal::size);
    // Literals of one size are rare; a few candidates are compared, byte for byte.
    int tries = 0;
    for (const Literal& o : same_size) {
      if (++tries > 4) {
        break;
      }
      if (std::memcmp(raw.data() + lit.offset, sent->data() + o.offset, lit.size) == 0) {
        spans.push_back({lit.offset, o.offset, lit.size});
        shared_bytes += lit.size;
        break;
      }
    }
  }
  if (shared_bytes * 2 < size_) {
    // Holding the sent body for a small part of the bytes would cost more than it saves.
    if (shared_) {
      own_ = std::string(raw);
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
  own_ = std::move(own);
  spans_ = std::move(spans);
  shared_ = std::move(sent);
}

}  // namespace tallowby::proxy::forwarder
