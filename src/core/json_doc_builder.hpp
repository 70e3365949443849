#pragma once
// What json::Reader::read_node builds a Document with (core only): the elements and members of
// the containers still open, gathered on two stacks and copied into the arena, in one piece,
// when their container closes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_doc.hpp"
#include "core/json_reader.hpp"

namespace tallowby::json {

// A stack of plain records (nodes, members) that grows by doubling; its room is kept from
// document to document on a thread (see DocumentBuilder).
template <class T>
class EntryStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  EntryStack() = default;
  ~EntryStack() { reset(); }
  EntryStack(const EntryStack&) = delete;
  EntryStack& operator=(const EntryStack&) = delete;
  void swap(EntryStack& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(top_, other.top_);
    std::swap(end_, other.end_);
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - base_); }
  T* at(std::size_t i) const { return base_ + i; }
  T* top() const { return top_; }
  void push(const T& v) { *slot() = v; }
  // Room for one more entry on top, counted in.
  T* slot() {
    if (top_ == end_) {
      grow();
    }
    return top_++;
  }
  void resize_down(std::size_t n) { top_ = base_ + n; }
  void clear() { top_ = base_; }
  void reset() {
    if (base_ != nullptr) {
      ::operator delete(static_cast<void*>(base_), capacity() * sizeof(T));
    }
    base_ = top_ = end_ = nullptr;
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t n = size();
    const std::size_t cap = capacity() == 0 ? 64 : capacity() * 2;
    auto* room = static_cast<T*>(::operator new(cap * sizeof(T)));
    if (n != 0) {
      std::memcpy(static_cast<void*>(room), base_, n * sizeof(T));
    }
    reset();
    base_ = room;
    top_ = room + n;
    end_ = room + cap;
  }

  T* base_ = nullptr;
  T* top_ = nullptr;
  T* end_ = nullptr;
};

class DocumentBuilder {
 public:
  DocumentBuilder(Document& doc, std::string_view text);
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  static void set_literal(Node& n, Kind k) { n.kind_ = k; }
  static void set_unsigned(Node& n, std::uint64_t u) {
    n.kind_ = Kind::Unsigned;
    n.u_ = u;
  }
  static void set_signed(Node& n, std::int64_t i) {
    n.kind_ = Kind::Signed;
    n.i_ = i;
  }
  static void set_float(Node& n, double f) {
    n.kind_ = Kind::Float;
    n.f_ = f;
  }
  // A string that lies in the text; an AsRead one's text as read is `extra` bytes longer.
  static void set_text(Node& n, std::string_view s, Spelling spelling = Spelling::Unknown,
                       std::size_t extra = 0) {
    n.kind_ = Kind::String;
    n.spelling_ = spelling;
    n.read_extra_ = static_cast<std::uint16_t>(std::min<std::size_t>(extra, Node::kLongExtra));
    n.chars_ = s.data();
    n.size_ = static_cast<std::uint32_t>(s.size());
  }
  // An OnlyAsRead string of `size` bytes unescaped, whose text as read is `read` (fits_on_demand
  // of the bytes it has beyond them).
  void set_on_demand(Node& n, std::string_view read, std::size_t size) {
    auto* d = new (doc_.take(sizeof(UnescapedOnDemand)))
        UnescapedOnDemand{read.data(), doc_.on_demand_, {nullptr}};
    doc_.on_demand_ = d;
    n.kind_ = Kind::String;
    n.spelling_ = Spelling::OnlyAsRead;
    n.read_extra_ = static_cast<std::uint16_t>(read.size() - size);
    n.on_demand_ = d;
    n.size_ = static_cast<std::uint32_t>(size);
  }
  static constexpr bool fits_on_demand(std::size_t extra) { return extra < Node::kLongExtra; }

  // A string read from the text with nothing to unescape: it needs no escape either.
  static void set_plain_text(Node& n, std::string_view s) { set_text(n, s, Spelling::Plain); }

  // The record an AsRead string keeps after its own bytes (see Node::written): where its text
  // as read starts, then, when that is kLongExtra or more bytes longer than the string, by how
  // much (the node holds a smaller difference). At most kRecord bytes.
  static constexpr std::size_t kRecord = sizeof(const char*) + sizeof(std::size_t);
  // The record of the text read from `read`, `extra` bytes longer than the string, put at `at`,
  // the byte after the string's own.
  static void put_record(char* at, const unsigned char* read, std::size_t extra) {
    const auto* const p = reinterpret_cast<const char*>(read);
    std::memcpy(at, &p, sizeof p);
    if (extra >= Node::kLongExtra) {
      std::memcpy(at + sizeof p, &extra, sizeof extra);
    }
  }
  // Bytes kept after a string spelled so: the record of an AsRead one.
  static std::size_t after_bytes(Spelling spelling, std::size_t extra) {
    if (spelling != Spelling::AsRead) {
      return 0;
    }
    return extra >= Node::kLongExtra ? kRecord : sizeof(const char*);
  }

  // A string read as a view into the reader's scratch, copied into the arena with the
  // `after_bytes` that follow it there.
  void set_string(Node& n, std::string_view s, Spelling spelling, std::size_t extra) {
    const std::size_t after = after_bytes(spelling, extra);
    auto* room = static_cast<char*>(doc_.take(s.size() + after));
    std::memcpy(room, s.data(), s.size() + after);
    set_text(n, {room, s.size()}, spelling, extra);
  }

  // A string unescaped into `room` (its first `size` bytes of `capacity`, the record of an
  // AsRead one after them), which the document then holds.
  void set_string_owned(Node& n, std::unique_ptr<char[]> room, std::size_t capacity,
                        std::size_t size, Spelling spelling, std::size_t extra) {
    set_text(n, {doc_.hold(std::move(room), capacity), size}, spelling, extra);
  }

  // Free room of at least `n` bytes at the end of the arena's current block (the first block is
  // made here if the document has none yet), or null; a string written there is then kept with
  // keep_written. It saves copying a string from the reader's scratch.
  char* free_room(std::size_t n) {
    if (doc_.left_ < n && doc_.blocks_ == nullptr && n <= doc_.next_block_ / 2) {
      doc_.take_block(0);
    }
    return doc_.left_ >= n ? reinterpret_cast<char*>(doc_.at_) : nullptr;
  }
  // The `size` bytes written at free_room (and the `after` bytes after them), kept.
  std::string_view keep_written(std::size_t size, std::size_t after = 0) {
    return {static_cast<const char*>(doc_.take(size + after)), size};
  }

  // `s` itself when it lies in the text, else a copy in the arena (an empty text: none).
  std::string_view keep(std::string_view s) {
    if (s.empty()) {
      return {};
    }
    return s.data() >= text_.data() && s.data() < text_.data() + text_.size() ? s : copy(s);
  }

  // Arrays: each element read is pushed; end_array makes the array of those since `mark`.
  std::size_t items_mark() const { return items_.size(); }
  void push_item(const Node& n) { items_.push(n); }
  void end_array(std::size_t mark, Node& out) {
    const std::size_t n = items_.size() - mark;
    out.kind_ = Kind::Array;
    out.size_ = static_cast<std::uint32_t>(n);
    out.items_ = n == 0 ? nullptr : move_out(items_, mark, n);
  }

  // Objects: add_member adds the member `key` (kept already: see keep) with `value` to the
  // `count` members since `mark` (and counts it), or, when the key stands among them already,
  // gives that member the value.
  std::size_t members_mark() const { return members_.size(); }
  void add_member(std::size_t mark, int depth, std::size_t& count, std::string_view key,
                  const Node& value) {
    if (count + 1 < kScanLimit) {
      NodeMember* const first = members_.at(mark);
      for (NodeMember* m = first; m != first + count; ++m) {
        if (same_key(m->key, key)) {
          m->value = value;
          return;
        }
      }
      NodeMember* const m = members_.slot();
      m->key = key;
      m->value = value;
      ++count;
      return;
    }
    add_member_hashed(mark, depth, key, value);
    count = members_.size() - mark;
  }
  void end_object(std::size_t mark, int depth, Node& out) {
    const std::size_t n = members_.size() - mark;
    out.kind_ = Kind::Object;
    out.size_ = static_cast<std::uint32_t>(n);
    if (n >= kScanLimit) {
      drop_slots(depth);
    }
    out.members_ = n == 0 ? nullptr : move_out(members_, mark, n);
  }

 private:
  // Small objects are scanned for a repeated key; from this many members on, a hash table.
  static constexpr std::size_t kScanLimit = 32;

  // The entries of `stack` from `mark` on, moved into the arena.
  template <class T>
  T* move_out(EntryStack<T>& stack, std::size_t mark, std::size_t n) {
    auto* room = static_cast<T*>(doc_.take(n * sizeof(T)));
    std::memcpy(static_cast<void*>(room), stack.at(mark), n * sizeof(T));
    stack.resize_down(mark);
    return room;
  }
  std::string_view copy(std::string_view s);
  void add_member_hashed(std::size_t mark, int depth, std::string_view key, const Node& value);
  void drop_slots(int depth);
  std::vector<std::uint32_t>& slots_at(int depth);
  void rehash(std::size_t mark, std::vector<std::uint32_t>& slots, std::size_t buckets);

  Document& doc_;
  std::string_view text_;
  EntryStack<Node> items_;
  EntryStack<NodeMember> members_;
  // Per depth, for an object grown large: an open-addressing table of member index - mark + 1.
  std::vector<std::vector<std::uint32_t>> slots_;
};

}  // namespace tallowby::json
