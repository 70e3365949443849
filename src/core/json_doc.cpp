#include "core/json_doc.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/json_doc_builder.hpp"
#include "core/json_reader.hpp"

namespace tallowby::json {
namespace {

// Arena blocks grow by doubling from a first block sized by the text, up to kMaxBlock; a piece
// larger than a quarter of the next block gets a block of its own. kMaxBlock is the largest size
// jemalloc serves from its bins: the blocks of large documents are reused from the bins' slabs
// by the next document, where blocks of hundreds of KiB took page runs of their own, which
// lingered as dirty pages once freed and raised the peak resident memory of many concurrent
// requests.
constexpr std::size_t kMinBlock = 512;
constexpr std::size_t kMaxBlock = 14336;
constexpr std::size_t kAlign = alignof(Node);

// Small objects are scanned for a repeated key; from this many members on, a hash table.
constexpr std::size_t kScanLimit = 32;

// The stacks of the builder that ran last on this thread, so that a run of small documents
// (stream events) reuses their room; large ones are given back.
struct Spare {
  std::vector<Node> items;
  std::vector<NodeMember> members;
};
Spare& spare() {
  thread_local Spare s;
  return s;
}
constexpr std::size_t kKeepEntries = 4096;

}  // namespace

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::size_t Document::held_bytes() const { return held_; }

void* Document::take(std::size_t n) {
  n = (n + kAlign - 1) & ~(kAlign - 1);
  next_block_ = std::max(next_block_, kMinBlock);
  if (n <= left_) {
    void* p = at_;
    at_ += n;
    left_ -= n;
    return p;
  }
  if (n > next_block_ / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(n));
    held_ += n;
    return blocks_.back().get();
  }
  const std::size_t size = next_block_;
  next_block_ = std::min(next_block_ * 2, kMaxBlock);
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  held_ += size;
  at_ = blocks_.back().get() + n;
  left_ = size - n;
  return blocks_.back().get();
}

const char* Document::hold(std::string&& text) {
  held_ += text.capacity();
  held_texts_.push_back(std::move(text));
  return held_texts_.back().data();
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  return read(text, false);
}

std::expected<Document, ParseError> Document::parse(std::string_view text, KnownUtf8) {
  return read(text, true);
}

std::expected<Document, ParseError> Document::read(std::string_view text, bool utf8_known) {
  Document doc;
  doc.next_block_ = std::clamp(text.size() * 2, kMinBlock, kMaxBlock);
  Reader reader(text);
  // The whole text checked at once costs less than each string on its own; text that fails is
  // read with its strings checked one by one, which tells where the reader fails.
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (utf8_known || well_formed_utf8_text(bytes, bytes + text.size())) {
    reader.text_is_utf8();
  }
  {
    DocumentBuilder builder(doc, text);
    if (!reader.read_node(builder, doc.root_) || !reader.finish()) {
      return std::unexpected(reader.take_error());
    }
  }
  return doc;
}

DocumentBuilder::DocumentBuilder(Document& doc, std::string_view text) : doc_(doc), text_(text) {
  items_.swap(spare().items);
  members_.swap(spare().members);
  items_.clear();
  members_.clear();
}

DocumentBuilder::~DocumentBuilder() {
  if (items_.capacity() <= kKeepEntries) {
    items_.clear();
    spare().items.swap(items_);
  }
  if (members_.capacity() <= kKeepEntries) {
    members_.clear();
    spare().members.swap(members_);
  }
}

// Unescaped text lives in the reader's scratch, outside the text: it is copied.
std::string_view DocumentBuilder::copy(std::string_view s) {
  auto* room = static_cast<char*>(doc_.take(s.size()));
  std::memcpy(room, s.data(), s.size());
  return {room, s.size()};
}

void DocumentBuilder::end_array(std::size_t mark, Node& out) {
  const std::size_t n = items_.size() - mark;
  out.kind_ = Kind::Array;
  out.size_ = static_cast<std::uint32_t>(n);
  if (n == 0) {
    out.items_ = nullptr;
    return;
  }
  auto* room = static_cast<Node*>(doc_.take(n * sizeof(Node)));
  std::memcpy(static_cast<void*>(room), items_.data() + mark, n * sizeof(Node));
  out.items_ = room;
  items_.resize(mark);
}

std::vector<std::uint32_t>& DocumentBuilder::slots_at(int depth) {
  const auto d = static_cast<std::size_t>(depth);
  if (slots_.size() <= d) {
    slots_.resize(d + 1);
  }
  return slots_[d];
}

void DocumentBuilder::rehash(std::size_t mark, std::vector<std::uint32_t>& slots,
                             std::size_t buckets) {
  slots.assign(buckets, 0);
  const std::size_t mask = buckets - 1;
  for (std::size_t k = mark; k < members_.size(); ++k) {
    std::size_t i = std::hash<std::string_view>{}(members_[k].key) & mask;
    while (slots[i] != 0) {
      i = (i + 1) & mask;
    }
    slots[i] = static_cast<std::uint32_t>(k - mark + 1);
  }
}

std::size_t DocumentBuilder::member_slot(std::size_t mark, int depth, std::string_view key) {
  const std::size_t count = members_.size() - mark;
  if (count < kScanLimit) {
    for (std::size_t k = mark; k < members_.size(); ++k) {
      if (same_key(members_[k].key, key)) {
        return k;
      }
    }
    members_.emplace_back().key = keep(key);
    if (count + 1 == kScanLimit) {
      rehash(mark, slots_at(depth), kScanLimit * 4);
    }
    return members_.size() - 1;
  }
  auto& slots = slots_at(depth);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots[i];
    if (s == 0) {
      members_.emplace_back().key = keep(key);
      slots[i] = static_cast<std::uint32_t>(members_.size() - mark);
      if ((members_.size() - mark) * 2 > slots.size()) {
        rehash(mark, slots, slots.size() * 2);
      }
      return members_.size() - 1;
    }
    if (same_key(members_[mark + s - 1].key, key)) {
      return mark + s - 1;
    }
  }
}

void DocumentBuilder::end_object(std::size_t mark, int depth, Node& out) {
  const std::size_t n = members_.size() - mark;
  out.kind_ = Kind::Object;
  out.size_ = static_cast<std::uint32_t>(n);
  if (n >= kScanLimit) {
    // The table is not needed once the object is closed; a large one is given back.
    auto& slots = slots_at(depth);
    if (slots.size() > 1024) {
      slots = {};
    }
  }
  if (n == 0) {
    out.members_ = nullptr;
    return;
  }
  auto* room = static_cast<NodeMember*>(doc_.take(n * sizeof(NodeMember)));
  std::memcpy(static_cast<void*>(room), members_.data() + mark, n * sizeof(NodeMember));
  out.members_ = room;
  members_.resize(mark);
}

}  // namespace tallowby::json
