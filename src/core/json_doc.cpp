#include "core/json_doc.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "core/json_doc_builder.hpp"
#include "core/json_reader.hpp"

namespace tallowby::json {
namespace {

constexpr std::size_t kMinBlock = 512;
constexpr std::size_t kMaxBlock = 14336;
// Bytes of a block's head; the room after it is aligned for a Node.
constexpr std::size_t kHead = 16;

// The stacks of the builder that ran last on this thread, so that a run of small documents
// (stream events) reuses their room; large ones are given back.
struct Spare {
  EntryStack<Node> items;
  EntryStack<NodeMember> members;
};
Spare& spare() {
  thread_local Spare s;
  return s;
}
constexpr std::size_t kKeepEntries = 4096;

// Full-size arena blocks freed on this thread, kept for its next documents: a large document
// takes a score of them, and each one taken from or given back to jemalloc (which serves this
// size from its one arena, past the thread caches) takes the arena's lock. The list is plain
// data, so documents freed while the thread ends still find it; once the thread's guard has
// given its blocks back, `closed` sends later ones straight to the allocator.
struct FreeBlock {
  FreeBlock* next;
};
struct SpareBlocks {
  FreeBlock* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
// A 200 KB request takes some 18 blocks. Keeping 8 takes about 1% of a 200 KB request's
// instructions (the allocator's lock path) for about 1 MiB more peak resident memory at 32
// connections; what that saves in time showed on one machine (3% of the CPU) and stayed inside
// the spread on another. 16 saved no more. 8 bounds what an idle thread holds to 112 KiB.
constexpr std::size_t kKeepBlocks = 8;

SpareBlocks& spare_blocks() {
  thread_local constinit SpareBlocks list;
  return list;
}

struct SpareBlocksGuard {
  ~SpareBlocksGuard() {
    SpareBlocks& list = spare_blocks();
    for (FreeBlock* b = std::exchange(list.head, nullptr); b != nullptr;) {
      FreeBlock* const next = b->next;
      ::operator delete(static_cast<void*>(b), kMaxBlock);
      b = next;
    }
    list.count = 0;
    list.closed = true;
  }
};

// Keeps a freed full-size block for the thread's next document when the list has room.
bool keep_spare_block(void* block) {
  SpareBlocks& list = spare_blocks();
  if (list.count >= kKeepBlocks || list.closed) {
    return false;
  }
  if (list.head == nullptr) {
    // Set up once, when a block is first kept: the hand-back at thread exit.
    thread_local SpareBlocksGuard guard;
    (void)guard;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = list.head;
  list.head = b;
  ++list.count;
  return true;
}

void* take_spare_block() {
  SpareBlocks& list = spare_blocks();
  FreeBlock* const b = list.head;
  if (b != nullptr) {
    list.head = b->next;
    --list.count;
  }
  return b;
}

}  // namespace

Document::Document() = default;
Document::~Document() { release(); }

Document::Document(Document&& other) noexcept
    : blocks_(std::exchange(other.blocks_, nullptr)),
      held_texts_(std::move(other.held_texts_)),
      at_(std::exchange(other.at_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      next_block_(std::exchange(other.next_block_, 0)),
      held_(std::exchange(other.held_, 0)),
      on_demand_(std::exchange(other.on_demand_, nullptr)),
      root_(std::exchange(other.root_, Node())) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::exchange(other.blocks_, nullptr);
    held_texts_ = std::move(other.held_texts_);
    other.held_texts_.clear();
    at_ = std::exchange(other.at_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_block_ = std::exchange(other.next_block_, 0);
    held_ = std::exchange(other.held_, 0);
    on_demand_ = std::exchange(other.on_demand_, nullptr);
    root_ = std::exchange(other.root_, Node());
  }
  return *this;
}

void Document::release() {
  // The records lie in the blocks.
  for (UnescapedOnDemand* d = on_demand_; d != nullptr; d = d->next) {
    delete[] d->unescaped.load(std::memory_order_acquire);
  }
  on_demand_ = nullptr;
  for (Block* b = blocks_; b != nullptr;) {
    Block* const next = b->next;
    if (b->size != kMaxBlock || !keep_spare_block(b)) {
      ::operator delete(static_cast<void*>(b), b->size);
    }
    b = next;
  }
  blocks_ = nullptr;
}

std::size_t Document::held_bytes() const { return held_; }

// Made once: a thread that loses the race to keep its copy gives it back and takes the winner's.
std::string_view Node::unescaped_on_demand() const {
  const UnescapedOnDemand& d = *on_demand_;
  const char* copy = d.unescaped.load(std::memory_order_acquire);
  if (copy == nullptr) {
    auto made = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size_, 1));
    unescape_own_escapes({d.read, std::size_t{size_} + read_extra_}, made.get(), size_);
    const char* expected = nullptr;
    if (d.unescaped.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      copy = made.release();
    } else {
      copy = expected;
    }
  }
  return {copy, size_};
}

std::string_view Node::string(std::string& room) const {
  if (spelling_ != Spelling::OnlyAsRead) {
    return string();
  }
  if (const char* copy = on_demand_->unescaped.load(std::memory_order_acquire)) {
    return {copy, size_};
  }
  const std::string_view read(on_demand_->read, std::size_t{size_} + read_extra_);
  room.resize_and_overwrite(
      size_, [&](char* o, std::size_t n) { return unescape_own_escapes(read, o, n); });
  return room;
}

std::string_view Node::string_start(char* room, std::size_t n) const {
  if (spelling_ != Spelling::OnlyAsRead) {
    return string();
  }
  if (const char* copy = on_demand_->unescaped.load(std::memory_order_acquire)) {
    return {copy, size_};
  }
  const std::string_view read(on_demand_->read, std::size_t{size_} + read_extra_);
  return {room, unescape_own_escapes(read, room, std::min<std::size_t>(n, size_))};
}

// Arena blocks grow by doubling from a first block sized by the text, up to kMaxBlock; a piece
// larger than a quarter of the next block gets a block of its own. kMaxBlock is the largest size
// jemalloc serves from its bins: the blocks of large documents are reused from the bins' slabs
// by the next document, where blocks of hundreds of KiB took page runs of their own, which
// lingered as dirty pages once freed and raised the peak resident memory of many concurrent
// requests. Each block starts with its head (counted in its size).
void* Document::take_block(std::size_t n) {
  static_assert(sizeof(Block) <= kHead && kHead % alignof(Node) == 0);
  next_block_ = std::max(next_block_, kMinBlock);
  const bool own = n > next_block_ / 4;
  const std::size_t size = own ? n + kHead : next_block_;
  void* kept = size == kMaxBlock ? take_spare_block() : nullptr;
  auto* block = static_cast<Block*>(kept != nullptr ? kept : ::operator new(size));
  block->size = size;
  held_ += size;
  block->next = blocks_;
  blocks_ = block;
  std::byte* const room = reinterpret_cast<std::byte*>(block) + kHead;
  if (own) {
    // The current block stays in use.
    return room;
  }
  next_block_ = std::min(next_block_ * 2, kMaxBlock);
  at_ = room + n;
  left_ = size - kHead - n;
  return room;
}

const char* Document::hold(std::unique_ptr<char[]> text, std::size_t capacity) {
  held_ += capacity;
  held_texts_.push_back(std::move(text));
  return held_texts_.back().get();
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  return read(text, false);
}

std::expected<Document, ParseError> Document::parse(std::string_view text, KnownUtf8) {
  return read(text, true);
}

std::expected<Document, ParseError> Document::parse(std::string_view text, LongStringsAsRead) {
  return read(text, false, true);
}

std::expected<Document, ParseError> Document::read(std::string_view text, bool utf8_known,
                                                   bool long_as_read) {
  Document doc;
  doc.next_block_ = std::clamp(text.size() * 2, kMinBlock, kMaxBlock);
  Reader reader(text);
  // The whole text checked at once costs less than each string on its own; text that fails is
  // read with its strings checked one by one, which tells where the reader fails.
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (utf8_known || well_formed_utf8_text(bytes, bytes + text.size())) {
    reader.text_is_utf8();
  }
  if (long_as_read) {
    reader.long_strings_as_read();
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
    std::size_t i = std::hash<std::string_view>{}(members_.at(k)->key) & mask;
    while (slots[i] != 0) {
      i = (i + 1) & mask;
    }
    slots[i] = static_cast<std::uint32_t>(k - mark + 1);
  }
}

// add_member for an object of kScanLimit - 1 members or more: the last scan, after which the
// object's members are looked up in a hash table.
void DocumentBuilder::add_member_hashed(std::size_t mark, int depth, std::string_view key,
                                        const Node& value) {
  const std::size_t count = members_.size() - mark;
  if (count < kScanLimit) {
    for (NodeMember* m = members_.at(mark); m != members_.top(); ++m) {
      if (same_key(m->key, key)) {
        m->value = value;
        return;
      }
    }
    members_.push({key, value});
    rehash(mark, slots_at(depth), kScanLimit * 4);
    return;
  }
  auto& slots = slots_at(depth);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots[i];
    if (s == 0) {
      members_.push({key, value});
      slots[i] = static_cast<std::uint32_t>(members_.size() - mark);
      if ((members_.size() - mark) * 2 > slots.size()) {
        rehash(mark, slots, slots.size() * 2);
      }
      return;
    }
    if (NodeMember* m = members_.at(mark + s - 1); same_key(m->key, key)) {
      m->value = value;
      return;
    }
  }
}

// The table is not needed once its object is closed; a large one is given back.
void DocumentBuilder::drop_slots(int depth) {
  auto& slots = slots_at(depth);
  if (slots.size() > 1024) {
    slots = {};
  }
}

}  // namespace tallowby::json
