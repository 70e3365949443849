#pragma once
// The JSON writers' output, for writers outside core that put their own text together from
// pieces (the one-pass request converters): bytes go straight into a string's storage, grown by
// doubling without clearing the new room, so a piece costs no resize of the string;
// finish() trims the string to what was written. Until then the string's size is its room, not
// its text.
//
// The write_* functions write exactly what the writers of core/json.hpp and core/json_doc.hpp
// write for the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::json {

class Node;

// A long text a writer copied unchanged from its source (the text its document was read from):
// the `size` bytes at `source_at` in the source are those at `written_at` in what it wrote.
struct SourceCopy {
  std::uint32_t source_at = 0;
  std::uint32_t size = 0;
  std::uint32_t written_at = 0;
  bool operator==(const SourceCopy&) const = default;
};

// The copies of `least` bytes and more (and more than 16) a writer makes from `source` through
// one Sink (Sink::note_copies), in the order they were written; put_quoted notes them. The room
// is taken once, for as many texts of that size as the source has room for; a copy past it (a
// text copied more than once) goes unnoted, as does any text that lies elsewhere.
class SourceCopies {
 public:
  SourceCopies(std::string_view source, std::size_t least)
      : source_(source), least_(source.size() < kMost ? std::max<std::size_t>(least, 17) : kMost) {
    if (least_ < kMost) {
      copies_.reserve(source.size() / (least_ + 2) + 1);
    }
  }
  std::size_t least() const { return least_; }
  // `n` bytes copied from `p` to `at` in what is written.
  void note(const char* p, std::size_t n, std::size_t at) {
    const std::size_t in_source =
        reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(source_.data());
    if (n >= least_ && in_source <= source_.size() && n <= source_.size() - in_source &&
        at <= kMost - n && copies_.size() < copies_.capacity()) {
      copies_.push_back({static_cast<std::uint32_t>(in_source), static_cast<std::uint32_t>(n),
                         static_cast<std::uint32_t>(at)});
    }
  }
  std::vector<SourceCopy> take() && { return std::move(copies_); }

 private:
  static constexpr std::size_t kMost = UINT32_MAX;
  std::string_view source_;
  std::size_t least_;
  std::vector<SourceCopy> copies_;
};

class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more bytes, from the cursor on (advance_to() moves the cursor past what was
  // written there).
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) {
      grow(n);
    }
    return out_.data() + used_;
  }
  void advance_to(const char* p) { used_ = static_cast<std::size_t>(p - out_.data()); }
  [[gnu::always_inline]] void put(char c) { *room(1) = c, ++used_; }
  [[gnu::always_inline]] void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void put_repeat(std::size_t n, char c) {
    std::memset(room(n), c, n);
    used_ += n;
  }
  std::size_t used() const { return used_; }
  // The text written so far (used() bytes).
  char* data() { return out_.data(); }
  void truncate(std::size_t used) { used_ = used; }
  void finish() { out_.resize(used_); }
  // Where long texts of a source copied through this sink are noted; none by default.
  void note_copies(SourceCopies* copies) { copies_ = copies; }
  SourceCopies* copies() const { return copies_; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    // The room the text already has first (a caller that reserved it appends without moving
    // its text), else twice the text.
    const std::size_t want = out_.capacity() - used_ >= n
                                 ? out_.capacity()
                                 : std::max({out_.size() * 2, used_ + n, std::size_t{256}});
    out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
  }

  std::string& out_;
  std::size_t used_;
  SourceCopies* copies_ = nullptr;
};

// The sorted writers' order of keys, a < b by their bytes (std::string_view's order), with the
// first bytes compared in place: most keys of one object differ there.
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// `s` quoted and escaped; `s` must be well-formed UTF-8 (json::append_valid_string).
void write_valid_string(Sink& out, std::string_view s);
// A document's string node, as write_valid_string writes its string(): where the node knows the
// text between the quotes (json::Node::written), that text is copied as it stands.
void write_valid_string(Sink& out, const Node& s);

// The `n` bytes at `from` copied to `to` as two words that overlap (sizeof(Word) <= n <= twice
// that): sizes known at compile time, so no call into the library's copy.
template <class Word>
inline void copy_as_two_words(char* to, const char* from, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// The room write_valid_string asks for a string of `n` bytes: six bytes a byte, by slices of
// 4 KiB, and the quotes.
inline std::size_t escaping_room(std::size_t n) { return std::min<std::size_t>(n, 4096) * 6 + 18; }

// `s` quoted as it stands: text with nothing to escape, or text escaped already (as
// json::Node::written gives it). Short texts are copied in words, without a call. `room`: the
// room to ask for at least (that of the writer the text stands in for, so that the text grows in
// the same steps, with the same allocations).
inline void put_quoted(Sink& out, std::string_view s, std::size_t room = 0) {
  const std::size_t n = s.size();
  const char* const p = s.data();
  char* const o = out.room(std::max(n + 2, room));
  if (n >= 8 && n <= 16) {
    copy_as_two_words<std::uint64_t>(o + 1, p, n);
  } else if (n >= 4 && n < 8) {
    copy_as_two_words<std::uint32_t>(o + 1, p, n);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      o[1 + i] = p[i];
    }
  } else {
    std::memcpy(o + 1, p, n);
    if (SourceCopies* copies = out.copies()) {
      copies->note(p, n, static_cast<std::size_t>(o + 1 - out.data()));
    }
  }
  o[0] = '"';
  o[n + 1] = '"';
  out.advance_to(o + n + 2);
}

// `s` quoted and escaped, ill-formed UTF-8 written as U+FFFD (json::append_string).
void write_string(Sink& out, std::string_view s);
// json::append_compact and json::append_sorted of a document's node.
void write_compact(Sink& out, const Node& node);
void write_sorted(Sink& out, const Node& node);
// json::append_compact and json::dump_sorted of a value.
void write_compact(Sink& out, const nlohmann::ordered_json& v);
void write_sorted(Sink& out, const nlohmann::ordered_json& v);

}  // namespace tallowby::json
