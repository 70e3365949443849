#include "proxy/converters/responses_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "core/json_reader.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/codex_anthropic_stream.hpp"
#include "proxy/converters/responses_stream_handlers.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters {
// A flat event object read where it stands, as the delta events come: members whose values are
// strings, unsigned integers (as the reader takes them), literals or empty arrays, and no white
// space. Any other text is left to the document reader; what is read is what
// the document gives of those members. The text read is well-formed UTF-8 (the event buffer
// gives no other), so a string is only looked at for its quote, escapes and control characters,
// and one with escapes is decoded when its text is asked for.
class FlatEventReader {
 public:
  struct Member {
    std::string_view key;
    std::string_view text;    // a string's text; its JSON text's inside while `escaped`
    std::string_view quoted;  // a string's JSON text, quotes included
    std::uint64_t number = 0;
    json::Kind kind = json::Kind::Null;
    bool escaped = false;  // `text` is still to be decoded
    bool written = true;   // `quoted` is what the string writer writes for the text
  };

  bool read(std::string_view data) {
    count_ = 0;
    if (data.size() < 2 || data.front() != '{') {
      return false;
    }
    std::size_t at = 1;
    if (data[at] == '}') {
      return at + 1 == data.size();
    }
    const auto* const begin = reinterpret_cast<const unsigned char*>(data.data());
    const auto* const end = begin + data.size();
    while (true) {
      if (count_ == kMembers || at >= data.size() || data[at] != '"') {
        return false;
      }
      // A key of plain bytes: its closing quote is the first special byte.
      const auto* q = json::special_run_end(begin + at + 1, end);
      if (q == end || *q != '"') {
        return false;
      }
      const auto key_end = static_cast<std::size_t>(q - begin);
      Member& m = members_[count_];
      m.key = std::string_view(data.data() + at + 1, key_end - at - 1);
      at = key_end + 1;
      if (at + 1 >= data.size() || data[at] != ':') {
        return false;
      }
      ++at;
      const char c = data[at];
      if (c == '"') {
        std::size_t close = 0;
        if (!read_string(data, at + 1, m, count_, close)) {
          return false;
        }
        m.kind = json::Kind::String;
        m.quoted = std::string_view(data.data() + at, close + 1 - at);
        at = close + 1;
      } else if (c >= '0' && c <= '9') {
        const std::size_t from = at;
        std::uint64_t n = 0;
        while (at < data.size() && data[at] >= '0' && data[at] <= '9' && at - from < 18) {
          n = n * 10 + static_cast<std::uint64_t>(data[at] - '0');
          ++at;
        }
        if ((c == '0' && at - from > 1) || at >= data.size() ||
            (data[at] != ',' && data[at] != '}')) {
          return false;
        }
        m.kind = json::Kind::Unsigned;
        m.number = n;
      } else if (at_word(data, at, "null") || at_word(data, at, "true")) {
        m.kind = json::Kind::Null;  // present, neither a string nor a number
        at += 4;
      } else if (at_word(data, at, "false")) {
        m.kind = json::Kind::Null;
        at += 5;
      } else if (at_word(data, at, "[]")) {
        m.kind = json::Kind::Array;
        at += 2;
      } else {
        return false;
      }
      ++count_;
      if (at >= data.size()) {
        return false;
      }
      if (data[at] == '}') {
        return at + 1 == data.size();
      }
      if (data[at] != ',') {
        return false;
      }
      ++at;
    }
  }

  // A repeated key is the last of its members, as the document keeps its last value.
  Member* find(std::string_view key) {
    for (std::size_t i = count_; i-- > 0;) {
      if (same_key(members_[i].key, key)) {
        return &members_[i];
      }
    }
    return nullptr;
  }

  // A string member's text (one of members_), decoded on the first call.
  std::string_view text_of(Member& m) {
    if (!m.escaped) {
      return m.text;
    }
    std::string& room = rooms_[static_cast<std::size_t>(&m - members_.data())];
    const std::string_view in = m.text;
    // The text is never longer than its JSON text: sixteen bytes are copied at a time, of which
    // those before an escape are kept.
    room.resize_and_overwrite(in.size(), [&](char* out, std::size_t) {
      char* o = out;
      const char* p = in.data();
      const char* const end = p + in.size();
      const auto unescape = [&] {
        switch (const char e = p[1]) {
          case 'b': *o++ = '\b'; break;
          case 'f': *o++ = '\f'; break;
          case 'n': *o++ = '\n'; break;
          case 'r': *o++ = '\r'; break;
          case 't': *o++ = '\t'; break;
          default: *o++ = e; break;  // '"', '\\' and '/'
        }
        p += 2;
      };
#if defined(__SSE2__)
      const __m128i slash = _mm_set1_epi8('\\');
      while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);  // o is never past p's place
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
        if (bits == 0) {
          o += 16;
          p += 16;
          continue;
        }
        const auto run = static_cast<std::size_t>(__builtin_ctz(bits));
        o += run;
        p += run;
        unescape();
      }
#endif
      // Only the short escapes stay for here (read_string takes the others to the full reader).
      while (p < end) {
        if (*p == '\\') {
          unescape();
        } else {
          *o++ = *p++;
        }
      }
      return static_cast<std::size_t>(o - out);
    });
    m.text = room;
    m.escaped = false;
    return m.text;
  }

 private:
  // Lengths tell most keys apart; keys of 4 to 16 bytes are then compared as two words each
  // (overlapping for the shorter ones).
  static bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) {
      return false;
    }
    const auto words_equal = [&]<class W>(W) {
      W a0, a1, b0, b1;
      std::memcpy(&a0, a.data(), sizeof(W));
      std::memcpy(&b0, b.data(), sizeof(W));
      std::memcpy(&a1, a.data() + n - sizeof(W), sizeof(W));
      std::memcpy(&b1, b.data() + n - sizeof(W), sizeof(W));
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    };
    if (n >= 8 && n <= 16) {
      return words_equal(std::uint64_t{});
    }
    if (n >= 4 && n < 8) {
      return words_equal(std::uint32_t{});
    }
    return n == 0 || (a[0] == b[0] && std::memcmp(a.data(), b.data(), n) == 0);
  }

  // The text at `at` starts with `word`.
  static bool at_word(std::string_view data, std::size_t at, std::string_view word) {
    return data.size() - at >= word.size() &&
           std::memcmp(data.data() + at, word.data(), word.size()) == 0;
  }

  // The first quote, backslash or control character from `p` on, else `end`; the text from
  // `begin` to `end` is read sixteen bytes at a time, its last bytes as the sixteen that end it.
  static const unsigned char* next_special(const unsigned char* p, const unsigned char* begin,
                                           const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      if (const unsigned bits = json::escape_mask16(p); bits != 0) {
        return p + __builtin_ctz(bits);
      }
      p += 16;
    }
    if (p < end && end - begin >= 16) {
      const unsigned char* const last = end - 16;
      const unsigned bits = json::escape_mask16(last) >> (p - last);
      return bits != 0 ? p + __builtin_ctz(bits) : end;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) {
      ++p;
    }
    return p;
  }

  // The string whose text starts at `at`, just after its opening quote; `close` is then the place
  // of its closing quote. Short escapes are only checked here; a \u escape, a control character
  // or a bad escape sends the string to the full string reader, which decodes it or refuses it.
  bool read_string(std::string_view data, std::size_t at, Member& m, std::size_t index,
                   std::size_t& close) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(data.data());
    const auto* const end = begin + data.size();
    const auto* p = begin + at;
    m.escaped = false;
    m.written = true;
    while (true) {
      p = next_special(p, begin, end);
      if (p == end) {
        return false;
      }
      if (*p == '"') {
        close = static_cast<std::size_t>(p - begin);
        m.text = std::string_view(data.data() + at, close - at);
        return true;
      }
      if (*p == '\\' && end - p > 1) {
        const unsigned char e = p[1];
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
            e == 't') {
          m.escaped = true;
          m.written = m.written && e != '/';
          p += 2;
          continue;
        }
      }
      break;
    }
    const auto text = read_string_at(data, at, rooms_[index], close);
    if (!text) {
      return false;
    }
    m.text = *text;
    m.escaped = false;
    m.written = written_as_read(data.substr(at - 1, close + 2 - at));
    return true;
  }

  static constexpr std::size_t kMembers = 12;
  std::array<Member, kMembers> members_{};
  std::array<std::string, kMembers> rooms_;  // escaped strings unescaped (reused)
  std::size_t count_ = 0;
};

namespace {

using namespace responses_stream;

// Past this, the event held open is completed through the buffer, which gives its room back
// once the event is read (reading in place would copy it whole first).
constexpr std::size_t kInPlaceOpenEventLimit = 64 * 1024;
// Reads shorter than this seldom hold a whole event: they go through the buffer, which costs
// them less.
constexpr std::size_t kInPlaceReadFrom = 256;

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::streaming_responses";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kStopPrefix = "event: content_block_stop\n";

// A visible ASCII byte, which no white space is.
bool visible_ascii(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

// Not file-local: the stream's state holds one.
namespace responses_stream {

// Block indexes as the client sees them. The conversion numbers a block when the upstream
// announces its item, and some never reach the client (a reasoning item that stays empty, a
// result reserved for a search that never ends); the client must see its blocks counted from 0
// in the order they start, with no gap. So each block is given its client index when its start
// frame leaves, and every frame of the block carries that index.
class ClientBlockIndexes {
 public:
  static constexpr std::string_view kBlockFrame = "event: content_block_";

  // A frame leaving for the client, `at` its first byte in `text`, renumbered in place.
  void renumber(std::string& text, std::size_t at) {
    const std::string_view frame = std::string_view(text).substr(at);
    if (!frame.starts_with(kBlockFrame)) {
      return;
    }
    const bool start = frame.substr(kBlockFrame.size()).starts_with("start\n");
    const auto digits = index_digits(frame);
    if (!digits) {
      return;
    }
    const std::uint32_t client = client_index(digits->value, start);
    if (client != digits->value) {
      text.replace(at + digits->begin, digits->end - digits->begin, fmt::format("{}", client));
    }
  }

  // Whether a delta frame of block `index` leaves with that index unchanged: the usual case,
  // told without reading the frame.
  bool unchanged(std::uint32_t index) const {
    return index < client_.size() && client_[index] == index;
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  struct Digits {
    std::size_t begin = 0, end = 0;
    std::uint32_t value = 0;
  };

  // The digits of the frame's first "index" member (the writers put it right after "type").
  static std::optional<Digits> index_digits(std::string_view frame) {
    constexpr std::string_view kIndex = "\"index\":";
    const std::size_t found = frame.substr(0, std::min<std::size_t>(frame.size(), 128)).find(kIndex);
    if (found == std::string_view::npos) {
      return std::nullopt;
    }
    Digits d;
    d.begin = d.end = found + kIndex.size();
    std::uint64_t n = 0;
    while (d.end < frame.size() && frame[d.end] >= '0' && frame[d.end] <= '9' && n <= kNone) {
      n = n * 10 + static_cast<std::uint64_t>(frame[d.end] - '0');
      ++d.end;
    }
    if (d.end == d.begin || n >= kNone) {
      return std::nullopt;
    }
    d.value = static_cast<std::uint32_t>(n);
    return d;
  }

  std::uint32_t client_index(std::uint32_t index, bool start) {
    if (index >= client_.size()) {
      client_.resize(static_cast<std::size_t>(index) + 1, kNone);
    }
    // A frame of a block that never started (none is written so) gets a number of its own
    // rather than one a started block has.
    if (start || client_[index] == kNone) {
      client_[index] = next_++;
    }
    return client_[index];
  }

  std::vector<std::uint32_t> client_;  // by conversion index; kNone: not started
  std::uint32_t next_ = 0;
};

}  // namespace responses_stream

namespace {

// core::trim_white_space of an event's name (the text after "event:"), without a call for the
// usual one blank and a name of visible bytes at both ends.
std::string_view trim_event_name(std::string_view text) {
  if (text.size() > 1 && text.front() == ' ') {
    text.remove_prefix(1);
  }
  if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) {
    return text;
  }
  return core::trim_white_space(text);
}

std::string_view skip_space_and_boms(std::string_view text) {
  while (true) {
    if (text.starts_with(kBom)) {
      text.remove_prefix(kBom.size());
    } else if (const auto n = core::white_space_len_front(text); n > 0) {
      text.remove_prefix(n);
    } else {
      return text;
    }
  }
}

// The events the delta handling takes, told by their type.
enum class DeltaType : std::uint8_t { none, text, thinking, arguments, text_done, arguments_done };

DeltaType delta_type(std::string_view type) {
  static constexpr std::pair<std::string_view, DeltaType> kTypes[] = {
      {"response.output_text.delta", DeltaType::text},
      {"response.reasoning_summary_text.delta", DeltaType::thinking},
      {"response.reasoning_text.delta", DeltaType::thinking},
      {"response.reasoning.delta", DeltaType::thinking},
      {"response.function_call_arguments.delta", DeltaType::arguments},
      {"response.output_text.done", DeltaType::text_done},
      {"response.function_call_arguments.done", DeltaType::arguments_done}};
  for (const auto& [name, kind] : kTypes) {
    if (type.size() == name.size() && std::memcmp(type.data(), name.data(), name.size()) == 0) {
      return kind;
    }
  }
  return DeltaType::none;
}

// A delta's piece: whether the member is there, its text when a string, and its JSON text when
// that is what the writer writes for it.
struct EventPiece {
  bool present = false;
  std::optional<std::string_view> text;
  std::optional<std::string_view> written;
};

// What the delta handling reads of an event, from the document or the flat reader.
struct NodeEventView {
  const json::Node& root;
  bool has(std::string_view key) const { return root.find(key) != nullptr; }
  bool has_string(std::string_view key) const {
    const json::Node* n = root.find(key);
    return n != nullptr && n->is_string();
  }
  std::optional<std::string_view> string_of(std::string_view key) const {
    const json::Node* n = root.find(key);
    return n != nullptr && n->is_string() ? std::optional(n->string()) : std::nullopt;
  }
  EventPlace place() const { return event_place(root); }
  EventPiece piece_of(std::string_view key) const {
    const json::Node* n = root.find(key);
    if (n == nullptr) {
      return {};
    }
    return {.present = true,
            .text = n->is_string() ? std::optional(n->string()) : std::nullopt,
            .written = std::nullopt};
  }
};
struct FlatEventView {
  FlatEventReader& flat;
  bool has(std::string_view key) const { return flat.find(key) != nullptr; }
  bool has_string(std::string_view key) const {
    const auto* m = flat.find(key);
    return m != nullptr && m->kind == json::Kind::String;
  }
  std::optional<std::string_view> string_of(std::string_view key) const {
    auto* m = flat.find(key);
    return m != nullptr && m->kind == json::Kind::String ? std::optional(flat.text_of(*m))
                                                         : std::nullopt;
  }
  std::optional<std::uint64_t> index_of(std::string_view key) const {
    auto* m = flat.find(key);
    return m != nullptr && m->kind == json::Kind::Unsigned ? std::optional(m->number)
                                                           : std::nullopt;
  }
  EventPlace place() const {
    return {.content_index = index_of("content_index"),
            .output_index = index_of("output_index"),
            .item_id = string_of("item_id")};
  }
  EventPiece piece_of(std::string_view key) const {
    auto* m = flat.find(key);
    if (m == nullptr) {
      return {};
    }
    EventPiece piece{.present = true, .text = std::nullopt, .written = std::nullopt};
    if (m->kind == json::Kind::String) {
      piece.text = flat.text_of(*m);
      if (m->written) {
        piece.written = m->quoted;
      }
    }
    return piece;
  }
};

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_stream_detail {

// What the ordering reads of a frame the conversion built (event name = "type", compact data on
// one line): its type, its "index", and for a block start the started block.
enum class FrameType : std::uint8_t { other, block_start, block_delta, block_stop, error, ping };

}  // namespace responses_stream_detail

namespace {

using responses_stream_detail::FrameType;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_stream_detail {

struct FrameView {
  FrameType type = FrameType::other;
  std::optional<std::uint64_t> index;
  // Of a content_block_start: its "content_block" (when the data has one) and those of the
  // block's members the ordering reads that are strings.
  struct Block {
    std::optional<std::string> type, name, id, tool_use_id;
  };
  std::optional<Block> block;
};

}  // namespace responses_stream_detail

namespace {

using responses_stream_detail::FrameView;

// The text holds `part` somewhere.
bool holds(std::string_view text, std::string_view part) {
  return memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

FrameView view_frame(std::string_view frame, bool with_block) {
  FrameView v;
  constexpr std::string_view kEvent = "event: ";
  if (frame.starts_with(kEvent)) {
    const std::string_view name = frame.substr(kEvent.size(), frame.find('\n') - kEvent.size());
    constexpr std::pair<std::string_view, FrameType> kKnown[] = {
        {"content_block_start", FrameType::block_start},
        {"content_block_delta", FrameType::block_delta},
        {"content_block_stop", FrameType::block_stop},
        {"error", FrameType::error},
        {"ping", FrameType::ping}};
    for (const auto& [known, type] : kKnown) {
      if (name == known) {
        v.type = type;
      }
    }
  }
  constexpr std::string_view kIndex = "\"index\":";
  if (const std::size_t at = frame.find(kIndex); at != std::string_view::npos) {
    std::uint64_t n = 0;
    std::size_t i = at + kIndex.size();
    const std::size_t digits_from = i;
    while (i < frame.size() && frame[i] >= '0' && frame[i] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(frame[i] - '0');
      ++i;
    }
    if (i > digits_from) {
      v.index = n;
    }
  }
  // Only a server_tool_use or web_search_tool_result block is looked at, and the writers put
  // those type names in the text as they are: any other start is not read further.
  if (with_block && v.type == FrameType::block_start &&
      (holds(frame, "\"server_tool_use\"") || holds(frame, "\"web_search_tool_result\""))) {
    const std::size_t data = frame.find("\ndata: ");
    if (data != std::string_view::npos) {
      if (auto doc = json::Document::parse(core::trim_white_space(frame.substr(data + 7)))) {
        if (const json::Node* b = doc->root().find("content_block")) {
          const auto string_of = [&](std::string_view key) -> std::optional<std::string> {
            const json::Node* n = b->find(key);
            return n != nullptr && n->is_string() ? std::optional<std::string>(n->string())
                                                  : std::nullopt;
          };
          v.block = FrameView::Block{.type = string_of("type"),
                                     .name = string_of("name"),
                                     .id = string_of("id"),
                                     .tool_use_id = string_of("tool_use_id")};
        }
      }
    }
  }
  return v;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_stream_detail {

// What the order tells the outer layer before it lets held frames go: room for their bytes.
struct OutputRoom {
  std::size_t bytes = 0;
};

}  // namespace responses_stream_detail

namespace {

using responses_stream_detail::OutputRoom;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_stream_detail {

// Holds frames back while a hosted web search has not delivered its result block, so that the
// search's blocks reach the client together and in order; a ping stands in for each held frame.
// Held frames lie one after the other in one text; a large one keeps its own string, so that it
// leaves as it came.
class WebSearchOrder {
 public:
  explicit WebSearchOrder(std::string tool_name) : tool_name_(std::move(tool_name)) {}

  // Every frame goes on as it comes: no search is pending and the order has not ended.
  bool idle() const { return !pending_id_ && !ended_; }

  // Whether a content_block_delta frame of block `index` would now be held (and let no held
  // frame go), or dropped once the order has ended.
  bool keeps_delta(std::uint32_t index) const {
    return ended_ || (pending_id_ && !may_release(FrameType::block_delta, index, nullptr));
  }

  // The same frame, written by `write` into the held text: held, with a ping in its place
  // (nothing once the order has ended). Only for a frame keeps_delta holds.
  template <class Write, class Deliver>
  void hold_delta(std::uint32_t index, Write&& write, Deliver&& deliver) {
    if (ended_) {
      return;
    }
    if (held_.capacity() < kFirstRoom) {
      first_room();
    }
    const std::size_t begin = held_.size();
    write(held_);
    queued_bytes_ += held_.size() - begin;
    Held h;
    h.begin = begin;
    h.end = held_.size();
    h.type = FrameType::block_delta;
    h.index = index;
    if (h.end - begin >= EventOutput::kOwnChunkBytes) {
      h.own.assign(held_, begin);
      held_.resize(begin);
      h.end = begin;
    }
    queue_.push_back(std::move(h));
    deliver(ping_);
  }

  // A content_block_delta frame of block `index` (its view known).
  template <class Deliver>
  void push_delta(std::string&& frame, std::uint32_t index, Deliver&& deliver) {
    if (ended_) {
      return;
    }
    if (!pending_id_) {
      deliver(std::move(frame));
      return;
    }
    release_or_hold(std::move(frame),
                    FrameView{.type = FrameType::block_delta, .index = index, .block = std::nullopt},
                    deliver);
  }

  // One frame from the conversion; what may go now is given to `deliver` (a frame's text).
  template <class Deliver>
  void push(std::string&& frame, Deliver&& deliver) {
    if (ended_) {
      return;
    }
    if (frame.starts_with("event: error\n")) {
      clear_held();
      deliver(std::move(frame));
      ended_ = true;
      return;
    }
    if (frame.starts_with("event: ping\n")) {
      deliver(std::string_view(frame));
      return;
    }
    // Without a pending search only a server_tool_use start matters.
    const bool may_start = frame.starts_with("event: content_block_start\n") &&
                           holds(frame, "\"server_tool_use\"");
    if (!pending_id_ && !may_start) {
      deliver(std::move(frame));
      return;
    }
    FrameView v = view_frame(frame, true);
    release_or_hold(std::move(frame), std::move(v), deliver);
  }

  // A ping, which no search holds back.
  template <class Deliver>
  void push_ping(Deliver&& deliver) {
    if (!ended_) {
      deliver(ping_);
    }
  }

  // The conversion ended: a search still waiting for its result cannot be ordered.
  template <class Deliver>
  void finish(Deliver&& deliver) {
    if (ended_) {
      return;
    }
    ended_ = true;
    if (pending_id_) {
      deliver(
          error_event("Responses upstream ended before a hosted web-search result could be ordered",
                      "stream_truncated"));
      clear_held();
    }
  }

  std::size_t held_bytes() const { return queued_bytes_; }

 private:
  // A held frame: held_[begin, end), or `own` when that is not empty.
  struct Held {
    std::string own;
    std::size_t begin = 0;
    std::size_t end = 0;
    FrameType type = FrameType::other;
    std::optional<std::uint64_t> index;
    std::optional<std::size_t> block;  // in blocks_
  };

  // The held text's first room; past kKeptRoom its room is given back once nothing is held.
  static constexpr std::size_t kFirstRoom = 32 * 1024;
  static constexpr std::size_t kFirstFrames = 128;
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  void first_room() {
    held_.reserve(kFirstRoom);
    queue_.reserve(kFirstFrames);
  }

  void clear_held() {
    queue_.clear();
    queue_head_ = 0;
    blocks_.clear();
    held_.clear();
    if (held_.capacity() > kKeptRoom) {
      std::string().swap(held_);
    }
    queued_bytes_ = 0;
  }

  // A frame goes with the held ones it lets go, or is held with a ping in its place.
  template <class Deliver>
  void release_or_hold(std::string&& frame, FrameView&& v, Deliver& deliver) {
    const FrameView::Block* block = v.block ? &*v.block : nullptr;
    if (may_release(v.type, v.index, block)) {
      note_released(v.type, v.index, block);
      deliver(std::move(frame));
      drain(deliver);
      return;
    }
    queued_bytes_ += frame.size();
    Held h;
    h.type = v.type;
    h.index = v.index;
    if (v.block) {
      h.block = blocks_.size();
      blocks_.push_back(std::move(*v.block));
    }
    if (frame.size() >= EventOutput::kOwnChunkBytes) {
      h.own = std::move(frame);
    } else {
      if (held_.capacity() < kFirstRoom) {
        first_room();
      }
      h.begin = held_.size();
      held_.append(frame);
      h.end = held_.size();
    }
    queue_.push_back(std::move(h));
    deliver(ping_);
  }

  // Held frames leave in order once the search's result block has passed.
  template <class Deliver>
  void drain(Deliver& deliver) {
    if (queue_head_ < queue_.size()) {
      const Held& h = queue_[queue_head_];
      if (may_release(h.type, h.index, h.block ? &blocks_[*h.block] : nullptr)) {
        deliver(OutputRoom{queued_bytes_});
      }
    }
    while (queue_head_ < queue_.size()) {
      Held& h = queue_[queue_head_];
      const FrameView::Block* block = h.block ? &blocks_[*h.block] : nullptr;
      if (!may_release(h.type, h.index, block)) {
        return;
      }
      note_released(h.type, h.index, block);
      ++queue_head_;
      if (!h.own.empty()) {
        queued_bytes_ -= h.own.size();
        deliver(std::move(h.own));
      } else {
        queued_bytes_ -= h.end - h.begin;
        deliver(std::string_view(held_).substr(h.begin, h.end - h.begin));
      }
    }
    clear_held();
  }

  bool may_release(FrameType type, std::optional<std::uint64_t> index,
                   const FrameView::Block* block) const {
    if (!pending_id_ || type == FrameType::error || type == FrameType::ping) {
      return true;
    }
    const bool delta_or_stop = type == FrameType::block_delta || type == FrameType::block_stop;
    if (result_index_) {
      return delta_or_stop && index == result_index_;
    }
    const bool of_tool = index ? index == tool_index_ : !tool_index_.has_value();
    if (delta_or_stop && of_tool) {
      return true;
    }
    return type == FrameType::block_start && is_pending_result_start(block);
  }

  bool is_pending_result_start(const FrameView::Block* block) const {
    if (block == nullptr) {
      return false;
    }
    return block->type == "web_search_tool_result" && block->tool_use_id == *pending_id_;
  }

  void note_released(FrameType type, std::optional<std::uint64_t> index,
                     const FrameView::Block* block) {
    if (!pending_id_) {
      if (type != FrameType::block_start || block == nullptr) {
        return;
      }
      if (block->type == "server_tool_use" && block->name == tool_name_ && block->id) {
        pending_id_ = *block->id;
        tool_index_ = index;
      }
      return;
    }
    if (!result_index_) {
      if (type == FrameType::block_start && is_pending_result_start(block)) {
        result_index_ = index;
      }
      return;
    }
    if (type == FrameType::block_stop && index == result_index_) {
      pending_id_.reset();
      tool_index_.reset();
      result_index_.reset();
    }
  }

  std::string tool_name_;
  const std::string_view ping_ = ping_event();
  std::string held_;          // the held frames' texts, one after the other
  std::vector<Held> queue_;   // from queue_head_ on, in order
  std::size_t queue_head_ = 0;
  std::vector<FrameView::Block> blocks_;
  std::size_t queued_bytes_ = 0;
  std::optional<std::string> pending_id_;
  std::optional<std::uint64_t> tool_index_;
  std::optional<std::uint64_t> result_index_;
  bool ended_ = false;
};

}  // namespace responses_stream_detail

namespace {

using responses_stream_detail::WebSearchOrder;

}  // namespace

struct ResponsesToAnthropicStream::Impl {
  ResponsesStreamState state;
  SseBuffer sse;
  std::vector<std::string_view> sse_events;  // the events of the bytes fed last, in place
  FlatEventReader flat;  // the delta events read in place
  WebSearchOrder order;
  Frames frames;  // from the handlers, before ordering
  // content_block_stop frames waiting for the next frame, one after the other.
  std::string stops;
  std::vector<std::size_t> stop_ends;
  EventOutput ready;             // for the client
  ClientBlockIndexes client_indexes;
  std::size_t output_hint = 0;   // the size of the last output taken: room for the next
  std::size_t fed = 0;           // the size of the last read fed
  // The head of the last delta frame written (all before its piece), for its block and kind.
  std::string delta_head;
  std::uint32_t delta_head_index = 0;
  std::string_view delta_head_kind;
  bool reading = true;           // the conversion still takes upstream input
  bool done = false;             // every layer has ended
  // What the body is, told once by its first byte that is not white space or a byte-order mark:
  // what is left unread after an event proves nothing.
  enum class Body : std::uint8_t { Undecided, Events, Document } body = Body::Undecided;

  std::size_t held_limit;

  Impl(std::optional<std::string> tool_name, std::optional<std::uint64_t> max_uses,
       std::size_t limit)
      : state(new_stream_state(max_uses, tool_name)),
        order(state.web_search_tool_name),
        held_limit(limit) {}

  // Room for the frames that follow an output taken (taking the output takes its room): as
  // much as the last output or the bytes fed would want, once a frame is there to be written.
  void make_room() { ready.reserve(std::max(output_hint, fed) + 1024); }

  void release_stops() {
    if (!stop_ends.empty()) {
      release_stop_frames();
    }
  }
  void release_stop_frames() {
    std::size_t from = 0;
    for (const std::size_t end : stop_ends) {
      ready.push(std::string_view(stops).substr(from, end - from));
      from = end;
    }
    stops.clear();
    stop_ends.clear();
  }

  // Outer layer: a stop frame waits for the frame after it. Every frame leaves with its
  // block's client index.
  void deliver(std::string_view frame) {
    if (frame.size() >= kStopPrefix.size() &&
        std::memcmp(frame.data(), kStopPrefix.data(), kStopPrefix.size()) == 0) {
      const std::size_t at = stops.size();
      stops.append(frame);
      client_indexes.renumber(stops, at);
      stop_ends.push_back(stops.size());
      return;
    }
    release_stops();
    make_room();
    std::string& text = ready.text();
    const std::size_t at = text.size();
    text.append(frame);
    client_indexes.renumber(text, at);
    ready.end_event();
  }
  void deliver(std::string&& frame) {
    if (frame.size() < EventOutput::kOwnChunkBytes) {
      deliver(std::string_view(frame));
      return;
    }
    release_stops();
    client_indexes.renumber(frame, 0);
    EventList own;
    own.push_back(std::move(frame));
    ready.push(std::move(own));  // a large frame is moved, not copied
  }

  // Held frames of `room.bytes` are about to follow one another into the output.
  void deliver(OutputRoom room) {
    std::string& text = ready.text();
    if (text.capacity() - text.size() < room.bytes) {
      text.reserve(text.size() + room.bytes + stops.size() + 1024);
    }
  }

  // What the order lets go, to the outer layer.
  auto delivery() {
    return [this](auto&& f) { deliver(std::forward<decltype(f)>(f)); };
  }

  void pass_on(std::string frame) { order.push(std::move(frame), delivery()); }

  void pass_frames() {
    for (auto& f : frames) {
      pass_on(std::move(f));
    }
    frames.clear();
  }

  // A content_block_delta frame: written straight into the output when nothing holds frames
  // back, as the JSON text of its piece as the event holds it when that is the writer's
  // (`written`); else built and passed on.
  void write_delta(std::uint32_t index, std::string_view kind, std::string_view field,
                   std::string_view piece, std::optional<std::string_view> written) {
    pass_frames();
    if (delta_head.empty() || delta_head_index != index || delta_head_kind != kind) {
      // The frame of an empty piece ends in `""}}\n\n`: its head is all before that.
      delta_head.clear();
      append_block_delta_frame(delta_head, index, kind, field, {});
      delta_head.resize(delta_head.size() - 6);
      delta_head_index = index;
      delta_head_kind = kind;
    }
    const auto append_frame = [&](std::string& out) {
      if (!written) {
        out.append(delta_head);
        json::append_string(out, piece);
        out.append("}}\n\n");
        return;
      }
      append_written_delta_frame(out, delta_head, *written);
    };
    if (!order.idle() || piece.size() >= EventOutput::kOwnChunkBytes) {
      if (piece.size() < EventOutput::kOwnChunkBytes && order.keeps_delta(index)) {
        order.hold_delta(index, append_frame, delivery());
        return;
      }
      std::string frame;
      frame.reserve(delta_head.size() + (written ? written->size() : piece.size() + 2) + 4);
      append_frame(frame);
      order.push_delta(std::move(frame), index, delivery());
      return;
    }
    release_stops();
    make_room();
    std::string& text = ready.text();
    const std::size_t at = text.size();
    append_frame(text);
    if (!client_indexes.unchanged(index)) {
      client_indexes.renumber(text, at);
    }
    ready.end_event();
  }

  // The conversion has ended: upstream-end handling when nothing else ended it, then the
  // middle and outer layers flush.
  void close(bool run_upstream_end) {
    if (!reading) {
      return;
    }
    reading = false;
    if (run_upstream_end && !state.finished) {
      handle_upstream_end(state, frames);
      pass_frames();
    }
    order.finish(delivery());
    release_stops();
    state.dropped.warn(kTarget, "[Claude/Responses]");
    done = true;
  }

  void fail_with(std::string_view message, std::string_view type) {
    pass_on(error_event(message, type));
    state.finished = true;
    close(false);
  }

  // The bulk of a stream, text, reasoning and argument deltas (and the end of a text part), handled
  // from what is read of the event without building its value; false for any other event.
  template <class EventView>
  bool dispatch_delta(std::string_view type, const EventView& root) {
    const DeltaType kind = delta_type(type);
    if (kind == DeltaType::none) {
      return false;
    }
    const bool text = kind == DeltaType::text;
    const bool thinking = kind == DeltaType::thinking;
    const bool arguments = kind == DeltaType::arguments;
    const bool text_done = kind == DeltaType::text_done && !state.buffer_text_mode;
    // Held text's end carries no part or annotations to attach here.
    const bool held_text_done = kind == DeltaType::text_done && state.buffer_text_mode &&
                                !root.has("part") && !root.has("annotation") &&
                                !root.has("annotations");
    // Read here only when the arguments are not to be looked for in an item (which a flat
    // event cannot hold).
    const bool arguments_done = kind == DeltaType::arguments_done && root.has_string("arguments");
    if (!text && !thinking && !arguments && !text_done && !held_text_done && !arguments_done) {
      return false;
    }
    TLOG_DEBUG(kTarget, "[Claude/Responses] <<< SSE event: {}", type);
    if (state.finished) {
      return true;
    }
    const auto string_of = [&](std::string_view key) { return root.string_of(key); };
    const EventPlace place = root.place();
    if (text_done) {
      output_text_done_at(state, place, frames);
    } else if (held_text_done) {
      buffered_output_text_done_at(state.buffered_text, place, string_of("text"));
    } else if (arguments_done) {
      function_arguments_done_at(state, place, string_of("arguments"), frames);
    } else if (text && state.buffer_text_mode) {
      if (held_text_delta(state, place, string_of("delta"), frames)) {
        pass_frames();
        order.push_ping(delivery());
      }
    } else if (text) {
      const EventPiece delta = root.piece_of("delta");
      if (const auto i = streamed_text_delta_block(state, place, delta.text, frames)) {
        write_delta(*i, "text_delta", "text", *delta.text, delta.written);
      }
    } else if (thinking) {
      EventPiece piece = root.piece_of("delta");
      if (!piece.present) {
        piece = root.piece_of("text");
      }
      if (const auto i = thinking_delta_block(state, place, piece.text, frames)) {
        write_delta(*i, "thinking_delta", "thinking", *piece.text, piece.written);
      }
    } else {
      state.content_seen = true;
      ensure_message_start(state, frames);
      if (const EventPiece delta = root.piece_of("delta"); delta.text) {
        if (const auto i = function_arguments_delta_block(
                state, place, *delta.text, string_of("name"), string_of("call_id"), frames)) {
          write_delta(*i, "input_json_delta", "partial_json", *delta.text, delta.written);
        }
      }
    }
    after_event(false);
    return true;
  }

  void dispatch_block(std::string_view block) {
    if ((block.empty() || !visible_ascii(block.front())) &&
        core::trim_white_space(block).empty()) {
      return;
    }
    std::string_view name;
    // One data line (the usual case) is parsed where it stands; more are joined first.
    std::string_view first_data;
    std::string joined;
    int data_lines = 0;
    for (std::size_t at = 0; at <= block.size();) {
      std::size_t lf = block.find('\n', at);
      std::string_view line = block.substr(at, lf == std::string_view::npos ? block.npos : lf - at);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.starts_with("event:")) {
        name = trim_event_name(line.substr(6));
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) {
          line.remove_prefix(1);
        }
        if (++data_lines == 1) {
          first_data = line;
        } else {
          if (data_lines == 2) {
            joined.assign(first_data);
          }
          joined.append("\n").append(line);
        }
      }
      if (lf == std::string_view::npos) {
        break;
      }
      at = lf + 1;
    }
    if (data_lines == 0) {
      return;
    }
    const std::string_view data = data_lines == 1 ? first_data : std::string_view(joined);
    // The deltas, nearly always flat objects, are read where they stand.
    if (flat.read(data)) {
      std::string_view type = name;
      if (type.empty()) {
        type = FlatEventView{flat}.string_of("type").value_or(std::string_view());
      }
      if (dispatch_delta(type, FlatEventView{flat})) {
        return;
      }
    }
    // Read into the compact document; the events the handlers only read are handled from it,
    // the others from their value, built without the request's tools that a response repeats
    // (nothing here reads them; their schemas can be the largest part of the event).
    std::optional<json::Value> event;
    std::string_view type = name;
    {
      // Every block comes out of the SSE buffer, which gives well-formed UTF-8 only.
      auto doc = json::Document::parse(data, json::Document::KnownUtf8{});
      if (!doc) {
        return;
      }
      const json::Node& root = doc->root();
      if (const json::Node* t = type.empty() ? root.find("type") : nullptr;
          t != nullptr && t->is_string()) {
        type = t->string();
      }
      if (dispatch_delta(type, NodeEventView{root})) {
        return;
      }
      if (read_on_document(type)) {
        TLOG_DEBUG(kTarget, "[Claude/Responses] <<< SSE event: {}", type);
        if (!state.finished) {
          after_event(dispatch_responses_event(state, type, root, frames));
        }
        return;
      }
      constexpr std::string_view kResponseTools[] = {"response", "tools"};
      event = json::to_value_without(root, kResponseTools);
    }
    type = name;
    if (const std::string* t = json::find_string(*event, "type"); type.empty() && t != nullptr) {
      type = *t;
    }
    TLOG_DEBUG(kTarget, "[Claude/Responses] <<< SSE event: {}", type);
    if (state.finished) {
      return;
    }
    after_event(dispatch_responses_event(state, type, *event, frames));
  }

  // What follows each event's handling: its frames passed on, a pending close written, the
  // held bytes bounded, and the stream closed when the event stops it.
  void after_event(bool stop) {
    pass_frames();
    if (state.pending_message_delta) {
      PendingMessageDelta pending = std::move(*state.pending_message_delta);
      state.pending_message_delta.reset();
      pass_on(message_delta_event(pending));
      pass_on(message_stop_event());
    }
    if (!state.finished && held() > held_limit) {
      // A search waiting for its result holds every later frame and text: bounded here.
      fail_with(fmt::format("Upstream stream exceeds {} bytes of conversion state", held_limit),
                "stream_error");
      return;
    }
    if (stop) {
      close(true);
    }
  }

  void push_failed(std::string_view failure) {
    if (state.finished) {
      close(false);
    } else {
      fail_with(failure, "stream_error");
    }
  }

  void read_events() {
    while (reading) {
      auto block = sse.next_event();
      if (!block) {
        return;
      }
      dispatch_block(*block);
    }
  }

  // Tells the body's kind once its first telling byte has arrived.
  void decide_body() {
    if (body != Body::Undecided) {
      return;
    }
    const std::string_view rest = skip_space_and_boms(sse.unconsumed());
    if (!rest.empty()) {
      body = rest.front() == '{' || rest.front() == '[' ? Body::Document : Body::Events;
    }
  }

  std::size_t held() const { return state.buffered_text.held_bytes() + order.held_bytes(); }
};

ResponsesToAnthropicStream::ResponsesToAnthropicStream(std::optional<std::string> tool_name,
                                                       std::optional<std::uint64_t> max_uses,
                                                       std::optional<std::size_t> held_limit)
    : impl_(std::make_unique<Impl>(std::move(tool_name), max_uses,
                                   held_limit.value_or(kConversionStateLimit))) {}

ResponsesToAnthropicStream::~ResponsesToAnthropicStream() = default;

void ResponsesToAnthropicStream::feed(std::string_view bytes) {
  Impl& m = *impl_;
  if (!m.reading) {
    return;
  }
  m.fed = bytes.size();
  if (m.body == Impl::Body::Events && bytes.size() >= kInPlaceReadFrom &&
      m.sse.unconsumed().size() < kInPlaceOpenEventLimit) {
    // The events are read where they lie in the bytes fed; only one cut across two reads
    // passes through the buffer.
    if (auto failure = m.sse.push_events(bytes, m.sse_events, true)) {
      m.push_failed(*failure);
      return;
    }
    for (const std::string_view block : m.sse_events) {
      if (!m.reading) {
        return;
      }
      m.dispatch_block(block);
    }
    return;
  }
  if (auto failure = m.sse.push(bytes)) {
    m.push_failed(*failure);
    return;
  }
  m.decide_body();
  if (m.body == Impl::Body::Document) {
    // A plain JSON body is gathered whole and replayed at the end.
    if (auto failure = m.sse.check_json_fallback_limit()) {
      m.fail_with(*failure, "stream_error");
    }
    return;
  }
  if (m.body == Impl::Body::Events) {
    m.read_events();
  }
}

void ResponsesToAnthropicStream::end() {
  Impl& m = *impl_;
  if (!m.reading) {
    return;
  }
  m.decide_body();
  if (m.body == Impl::Body::Document) {
    std::string body = m.sse.take_rest();
    auto parsed = json::parse(core::trim_white_space(skip_space_and_boms(body)));
    if (parsed) {
      for (auto& f :
           replay_response_as_anthropic_events(std::move(*parsed), m.state.web_search_tool_name,
                                               m.state.web_search_max_uses, m.state.dropped)) {
        m.pass_on(std::move(f));
      }
    } else {
      m.pass_on(error_event(fmt::format("Invalid JSON response from Responses upstream: {}",
                                        parsed.error().display()),
                            "response_parse_error"));
    }
    m.state.finished = true;
    m.close(false);
    return;
  }
  std::string rest = m.sse.take_rest();
  if (!core::trim_white_space(rest).empty()) {
    rest += "\n\n";
    if (!m.sse.push(rest)) {
      m.read_events();
    }
  }
  m.close(true);
}

void ResponsesToAnthropicStream::fail(std::string_view text) {
  Impl& m = *impl_;
  if (!m.reading) {
    return;
  }
  if (m.state.finished) {
    m.close(false);
    return;
  }
  TLOG_ERROR(kTarget, "Responses stream error: {}", text);
  m.fail_with(fmt::format("Stream error: {}", text), "stream_error");
}

std::vector<std::string> ResponsesToAnthropicStream::take_events() {
  return impl_->ready.take_events();
}

std::string ResponsesToAnthropicStream::take_output() {
  Impl& m = *impl_;
  if (m.ready.empty()) {
    return {};  // the room for the next frames stays
  }
  const bool open = m.ready.at_open_chunk();
  std::string out = m.ready.take_chunk();
  if (open) {
    m.output_hint = out.size();  // a large frame's own chunk says nothing of the next output
  }
  return out;
}

bool ResponsesToAnthropicStream::finished() const { return impl_->done; }

std::size_t ResponsesToAnthropicStream::held_bytes() const { return impl_->held(); }

const DropTally& ResponsesToAnthropicStream::dropped() const { return impl_->state.dropped; }

}  // namespace tallowby::proxy::converters
