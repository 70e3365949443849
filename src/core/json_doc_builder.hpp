#pragma once
// What json::Reader::read_node builds a Document with (core only): the elements and members of
// the containers still open, gathered on two stacks and copied into the arena, in one piece,
// when their container closes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_doc.hpp"

namespace tallowby::json {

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
  // A string read as a view into the text, or into the reader's scratch (then copied).
  void set_string(Node& n, std::string_view s) {
    const std::string_view kept = keep(s);
    n.kind_ = Kind::String;
    n.chars_ = kept.data();
    n.size_ = static_cast<std::uint32_t>(kept.size());
  }

  // A string unescaped into `room` (its first `size` bytes), which the document then holds.
  void set_string_owned(Node& n, std::string&& room, std::size_t size) {
    n.kind_ = Kind::String;
    n.chars_ = doc_.hold(std::move(room));
    n.size_ = static_cast<std::uint32_t>(size);
  }

  // Arrays: each element read is pushed; end_array makes the array of those since `mark`.
  std::size_t items_mark() const { return items_.size(); }
  void push_item(const Node& n) { items_.push_back(n); }
  void end_array(std::size_t mark, Node& out);

  // Objects: member_slot gives the index of the member `key` among those since `mark` (added
  // when new, with its key kept), and the value read is then set at that index.
  std::size_t members_mark() const { return members_.size(); }
  std::size_t member_slot(std::size_t mark, int depth, std::string_view key);
  void set_member_value(std::size_t index, const Node& v) { members_[index].value = v; }
  void end_object(std::size_t mark, int depth, Node& out);

 private:
  // `s` itself when it lies in the text, else a copy in the arena (an empty text: none).
  std::string_view keep(std::string_view s) {
    if (s.empty()) {
      return {};
    }
    return s.data() >= text_.data() && s.data() < text_.data() + text_.size() ? s : copy(s);
  }
  std::string_view copy(std::string_view s);
  std::vector<std::uint32_t>& slots_at(int depth);
  void rehash(std::size_t mark, std::vector<std::uint32_t>& slots, std::size_t buckets);

  Document& doc_;
  std::string_view text_;
  std::vector<Node> items_;
  std::vector<NodeMember> members_;
  // Per depth, for an object grown large: an open-addressing table of member index - mark + 1.
  std::vector<std::vector<std::uint32_t>> slots_;
};

}  // namespace tallowby::json
