#include "proxy/sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Boundary {
  std::size_t event_end;   // first terminator of the pair
  std::size_t next_start;  // after the second terminator
};

// One past the last CR of `text`, 0 when it has none: past it, line breaks are LFs alone.
[[gnu::always_inline]] inline std::size_t cr_end_of(std::string_view text) {
  if (text.size() < 16) {  // pieces this short (a stream fed byte by byte) skip the call
    for (std::size_t i = text.size(); i > 0; --i) {
      if (text[i - 1] == '\r') {
        return i;
      }
    }
    return 0;
  }
  const auto* cr = static_cast<const char*>(memrchr(text.data(), '\r', text.size()));
  return cr != nullptr ? static_cast<std::size_t>(cr - text.data()) + 1 : 0;
}

// The first CR or LF at or after `from`, or npos; `cr_end` is cr_end_of(text). The LF search
// bounds the CR search, so a stream without CR is read once by each memchr rather than once
// per line, and past the last CR there is no CR search at all.
std::size_t find_line_break(std::string_view text, std::size_t from, std::size_t cr_end) {
  if (from >= text.size()) {
    return std::string_view::npos;
  }
  const char* const begin = text.data() + from;
  const std::size_t left = text.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
  const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - begin) : left;
  if (from < cr_end) {
    if (const auto* cr = static_cast<const char*>(
            std::memchr(begin, '\r', std::min(before_lf, cr_end - from)))) {
      return from + static_cast<std::size_t>(cr - begin);
    }
  }
  return lf != nullptr ? from + before_lf : std::string_view::npos;
}

// The first LF at or after `from` that another LF follows, or npos: where an event ends in text
// without CR. Sixteen pairs of bytes are compared at a time.
std::size_t find_lf_pair(std::string_view text, std::size_t from) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const auto pairs_at = [&](std::size_t at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, lf))));
  };
  for (; i + 33 <= n; i += 32) {
    if (const std::uint32_t pairs = pairs_at(i) | (pairs_at(i + 16) << 16); pairs != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(pairs));
    }
  }
  for (; i + 17 <= n; i += 16) {
    if (const std::uint32_t pairs = pairs_at(i); pairs != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(pairs));
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (p[i] == '\n' && p[i + 1] == '\n') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<Boundary> find_event_delimiter(std::string_view text, std::size_t pos,
                                             std::size_t cr_end) {
  if (pos >= cr_end) {
    // No CR from here on: an event ends at the first empty line, the first LF pair.
    const std::size_t i = find_lf_pair(text, pos);
    if (i == std::string_view::npos) {
      return std::nullopt;
    }
    return Boundary{i, i + 2};
  }
  while (true) {
    const std::size_t i = find_line_break(text, pos, cr_end);
    if (i == std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t t1_end = i + 1;
    bool lone_cr = false;
    if (text[i] == '\r') {
      if (i + 1 == text.size()) {
        return std::nullopt;
      }
      if (text[i + 1] == '\n') {
        t1_end = i + 2;
      } else {
        lone_cr = true;
      }
    }
    if (t1_end == text.size()) {
      return std::nullopt;
    }
    const char c = text[t1_end];
    if (c == '\n') {
      return Boundary{i, t1_end + 1};
    }
    if (c == '\r') {
      if (t1_end + 1 < text.size()) {
        return Boundary{i, text[t1_end + 1] == '\n' ? t1_end + 2 : t1_end + 1};
      }
      if (lone_cr) {
        return Boundary{i, t1_end + 1};
      }
      return std::nullopt;
    }
    pos = t1_end;
  }
}

// Scans for the end of the event being received; the offset just after its empty line.
struct ScanResult {
  std::optional<std::size_t> end;
  int state;
};
ScanResult scan_event_end(std::string_view data, int state, std::size_t cr_end) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (state == 0) {
      // Inside a line only a line break changes the state: jump to the next one.
      i = find_line_break(data, i, cr_end);
      if (i == std::string_view::npos) {
        return {std::nullopt, 0};
      }
    }
    const char c = data[i];
    if (c == '\n') {
      if (state == 0 || state == 1) {
        state = 2;
      } else {
        return {i + 1, 0};
      }
    } else if (c == '\r') {
      if (state == 0) {
        state = 1;
      } else if (state == 1) {
        return {i + 1, 0};
      } else if (state == 2) {
        state = 3;
      } else {
        return {i, 0};
      }
    } else {
      if (state == 3) {
        return {i, 0};
      }
      state = 0;
    }
  }
  return {std::nullopt, state};
}

// Length of the sequence starting at `s[i]` when valid; else the length of its maximal invalid
// subpart (negative), or 0 when it is a valid but unfinished beginning at the end of `s`.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    return 1;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      return -k;
    }
  }
  return need + 1;
}

// Whether the bytes are well-formed UTF-8, which the buffer's decoding leaves as they are: the
// whole-text check, thirty-two bytes a step whatever the script.
bool well_formed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return json::well_formed_utf8_text(p, p + bytes.size());
}

// Where the last character of `bytes` starts when the bytes end before it does (a lead byte
// followed by fewer continuations than it asks for), else the size: the bytes before it are
// whole characters if they are well-formed.
std::size_t before_cut_character(std::string_view bytes) {
  std::size_t k = bytes.size();
  std::size_t continuations = 0;
  while (k > 0 && continuations < 3 && (static_cast<unsigned char>(bytes[k - 1]) & 0xC0) == 0x80) {
    --k;
    ++continuations;
  }
  if (k == 0) {
    return bytes.size();
  }
  const auto lead = static_cast<unsigned char>(bytes[k - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > continuations + 1 ? k - 1 : bytes.size();
}

// Appends `bytes` with replacement; an unfinished sequence at the end goes to `pending` unless
// `flush` (then it is replaced too).
void decode_into(std::string& out, std::string& pending, std::string_view bytes, bool flush) {
  if (bytes.size() >= 64) {
    // Most pieces are well-formed up to a character their end may cut: those bytes are whole
    // characters the loop below would pass unchanged, and it goes on from there.
    const std::size_t whole = before_cut_character(bytes);
    if (well_formed(bytes.substr(0, whole))) {
      out.append(bytes.substr(0, whole));
      bytes.remove_prefix(whole);
    }
  }
  std::size_t i = 0, run = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of any stream, are passed whole.
    i = core::ascii_run_end(bytes, i);
    if (i == bytes.size()) {
      break;
    }
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(bytes.substr(run, i - run));
    if (n == 0) {
      if (flush) {
        out += kReplacement;
      } else {
        pending.assign(bytes.substr(i));
      }
      return;
    }
    out += kReplacement;
    i += static_cast<std::size_t>(-n);
    run = i;
  }
  out.append(bytes.substr(run));
}

// An event at least this large gives back the buffer's room once it is read.
constexpr std::size_t kGiveBackRoomFrom = 1u << 20;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void SseBuffer::compact() {
  if (consumed_ == 0) {
    return;
  }
  text_.erase(0, consumed_);
  search_from_ -= consumed_;
  event_start_ = event_start_ > consumed_ ? event_start_ - consumed_ : 0;
  cr_end_ = cr_end_ > consumed_ ? cr_end_ - consumed_ : 0;
  consumed_ = 0;
}

void SseBuffer::append_utf8(std::string_view bytes, bool may_hold_cr) {
  if (!pending_.empty()) {
    std::string combined = std::exchange(pending_, {});
    if (combined.size() > 3) {
      decode_into(text_, pending_, combined, true);
      pending_.clear();
      decode_into(text_, pending_, bytes, false);
    } else {
      combined.append(bytes);
      decode_into(text_, pending_, combined, false);
    }
  } else {
    decode_into(text_, pending_, bytes, false);
  }
  if (may_hold_cr) {
    cr_end_ = text_.size();
  }
}

void SseBuffer::close_events(std::string_view bytes, bool may_hold_cr) {
  if (!bytes.empty()) {
    append_utf8(bytes, may_hold_cr);
    event_start_ = text_.size();
  }
}

int SseBuffer::tail_state() const {
  if (event_start_ >= text_.size() || !pending_.empty()) {
    return 0;
  }
  std::string_view t(text_);
  t = t.substr(event_start_);
  if (t.ends_with("\n\r")) {
    return 3;
  }
  if (t.ends_with('\n')) {
    return 2;
  }
  if (t.ends_with('\r')) {
    return 1;
  }
  return 0;
}

void SseBuffer::drop_event() {
  ++dropped_;
  text_.resize(event_start_);
  text_.shrink_to_fit();
  cr_end_ = std::min(cr_end_, text_.size());
  pending_.clear();
  if (search_from_ > event_start_) {
    search_from_ = event_start_;
  }
}

// Both pushes find where each event of the chunk ends (to hold it to the limit), then append the
// chunk's complete events in one piece and its open event in another.
std::optional<std::string> SseBuffer::push(std::string_view chunk) {
  if (chunk.empty()) {
    return std::nullopt;
  }
  const std::size_t limit = effective_limit();
  compact();
  const std::size_t chunk_cr_end = cr_end_of(chunk);
  std::size_t size = text_.size() - event_start_ + pending_.size();  // of the open event
  int state = tail_state();
  std::size_t at = 0;  // the bytes before `at` end complete events
  while (at < chunk.size()) {
    const std::string_view rest = chunk.substr(at);
    const ScanResult r = scan_event_end(rest, state, chunk_cr_end > at ? chunk_cr_end - at : 0);
    const std::size_t take = r.end ? *r.end : rest.size();
    if (size + take > limit) {
      close_events(chunk.substr(0, at), chunk_cr_end > 0);
      return fmt::format("Upstream SSE event exceeds {} bytes", limit);
    }
    if (!r.end) {
      break;
    }
    at += take;
    size = 0;
    state = 0;
  }
  if (at != 0) {
    close_events(chunk.substr(0, at), chunk_cr_end > 0);
  }
  append_utf8(chunk.substr(at), chunk_cr_end > at);
  return std::nullopt;
}

void SseBuffer::push_bytes(std::string_view chunk) {
  if (chunk.empty()) {
    return;
  }
  compact();
  if (!limit_) {
    append_utf8(chunk, cr_end_of(chunk) > 0);
    return;
  }
  const std::size_t limit = *limit_;
  const std::size_t chunk_cr_end = cr_end_of(chunk);
  const auto cr_end_after = [&](std::size_t at) {
    return chunk_cr_end > at ? chunk_cr_end - at : 0;
  };
  std::size_t at = 0;    // bytes of the chunk read so far
  std::size_t kept = 0;  // the first byte of the complete events not yet appended
  if (skip_state_ >= 0) {
    const ScanResult r = scan_event_end(chunk, skip_state_, chunk_cr_end);
    if (!r.end) {
      skip_state_ = r.state;
      return;
    }
    skip_state_ = -1;
    at = kept = *r.end;
  }
  std::size_t size = text_.size() - event_start_ + pending_.size();  // of the open event
  int state = tail_state();
  while (at < chunk.size()) {
    const std::string_view rest = chunk.substr(at);
    const ScanResult r = scan_event_end(rest, state, cr_end_after(at));
    if (!r.end) {
      close_events(chunk.substr(kept, at - kept), chunk_cr_end > kept);
      if (size + rest.size() > limit) {
        drop_event();
        skip_state_ = r.state;
      } else {
        append_utf8(rest, chunk_cr_end > at);
      }
      return;
    }
    if (size + *r.end > limit) {
      close_events(chunk.substr(kept, at - kept), chunk_cr_end > kept);
      drop_event();
      kept = at + *r.end;
    }
    at += *r.end;
    size = 0;
    state = 0;
  }
  close_events(chunk.substr(kept, at - kept), chunk_cr_end > kept);
}

void SseBuffer::give_back_room() {
  if (text_.capacity() < kGiveBackRoomFrom) {
    return;
  }
  if (consumed_ >= kGiveBackRoomFrom) {
    compact();
  }
  if (text_.capacity() - text_.size() > text_.size() / 8 + kGiveBackRoomFrom / 4) {
    text_.shrink_to_fit();
  }
}

std::optional<std::string_view> SseBuffer::next_event() {
  std::string_view t(text_);
  if (auto b = find_event_delimiter(t, search_from_, cr_end_)) {
    std::string_view ev = t.substr(consumed_, b->event_end - consumed_);
    consumed_ = search_from_ = b->next_start;
    return ev;
  }
  hold_open_event();
  return std::nullopt;
}

std::optional<std::string_view> SseBuffer::next_event_giving_back_room() {
  if (consumed_ >= kGiveBackRoomFrom) {
    give_back_room();
  }
  if (text_.size() - consumed_ >= kGiveBackRoomFrom &&
      text_.capacity() - text_.size() > text_.size() / 8) {
    const std::string_view t(text_);
    if (auto b = find_event_delimiter(t, search_from_, cr_end_);
        b && b->event_end - consumed_ >= kGiveBackRoomFrom) {
      // The event is read while it is held: without the room its growth left over.
      give_back_room();
    }
  }
  return next_event();
}

std::optional<std::string> SseBuffer::push_and_drain(std::string_view chunk,
                                                     std::vector<std::string_view>& events,
                                                     bool strict) {
  std::optional<std::string> failure;
  if (strict) {
    failure = push(chunk);
  } else {
    push_bytes(chunk);
  }
  while (auto ev = next_event()) {
    events.push_back(*ev);
  }
  return failure;
}

std::optional<std::string> SseBuffer::push_events(std::string_view chunk,
                                                  std::vector<std::string_view>& events,
                                                  bool strict, bool checked,
                                                  std::string_view* run) {
  events.clear();
  // The events are read where they lie only where that is surely what a push and next_event
  // give: within the limit with all that is held, where no event can be dropped or fail; and
  // with no CR in the chunk or in the event held open. With a CR, where an event ends may hang
  // on the byte after it, which the buffer may hold back as the start of a cut character, and
  // the push's event-size scan and next_event end some runs of CR and LF at different places;
  // with LFs alone an event ends at the first LF pair for every reader. So does a buffer where
  // the two part on where the open event starts: after "\r\r\n" the push took "\r\r" as the end
  // of an event and the LF as the start of the next, next_event the three as one delimiter.
  // Anything else goes through the buffer.
  if (skip_state_ >= 0 || text_.size() + pending_.size() + chunk.size() > effective_limit() ||
      cr_end_ > consumed_ || event_start_ != consumed_ ||
      std::memchr(chunk.data(), '\r', chunk.size()) != nullptr) {
    return push_and_drain(chunk, events, strict);
  }
  std::size_t at = 0;
  if (!idle()) {
    // The open event ends where a push finds its end: the bytes up to it are appended as a push
    // appends them, and not scanned again.
    const ScanResult r = scan_event_end(chunk, tail_state(), 0);
    const std::size_t scanned = r.end ? *r.end : chunk.size();
    append_utf8(chunk.substr(0, scanned), false);
    if (!r.end) {
      hold_open_event();
      return std::nullopt;
    }
    take_closed_event(events);
    at = scanned;
  }
  const std::size_t first = events.size();
  const std::string_view after = chunk.substr(at);
  if (run != nullptr) {
    const std::string_view whole = after.substr(0, sse_events_end(after));
    if (checked && !well_formed(whole)) {
      (void)push_and_drain(after, events, strict);
      return std::nullopt;
    }
    *run = whole;
    if (whole.size() < after.size()) {
      (void)push_and_drain(after.substr(whole.size()), events, strict);
    }
    return std::nullopt;
  }
  SseTextCursor cursor(after, SseTextCursor::NoCr{});
  while (auto ev = cursor.next_field()) {
    events.push_back(*ev);
  }
  const std::string_view rest = cursor.remaining();
  const std::string_view whole = after.substr(0, after.size() - rest.size());
  if (checked && !well_formed(whole)) {
    events.resize(first);
    (void)push_and_drain(after, events, strict);
    return std::nullopt;
  }
  if (!rest.empty()) {
    // The buffer is idle (compact() drops what was read): the bytes open the next event.
    compact();
    append_utf8(rest, false);
    hold_open_event();
  }
  return std::nullopt;
}

void SseBuffer::hold_open_event() {
  std::string_view t(text_);
  std::size_t from = t.size() >= 3 ? t.size() - 3 : 0;
  while (from > 0 && from < t.size() && is_continuation(t[from])) {
    --from;
  }
  search_from_ = std::max(from, consumed_);
}

void SseBuffer::take_closed_event(std::vector<std::string_view>& events) {
  const std::size_t from = consumed_;
  const std::size_t end = text_.size() - 2;  // the LF pair closing it
  // The text goes to head_event_ whole (its views stay valid until the next push); the buffer
  // starts again from an empty text, as compact() leaves it.
  head_event_.swap(text_);
  text_.clear();
  consumed_ = search_from_ = event_start_ = cr_end_ = 0;
  events.push_back(std::string_view(head_event_).substr(from, end - from));
}

bool SseBuffer::may_read_in_place(std::string_view chunk) const {
  // Between events, a push starts from a cleared text (compact() drops what was read); a chunk
  // within the limit can have no event dropped; decoding moves no line break.
  if (!idle() || skip_state_ >= 0 || (limit_ && chunk.size() > *limit_) || chunk.size() < 2) {
    return false;
  }
  const char last = chunk.back(), before = chunk[chunk.size() - 2];
  return (last == '\n' || last == '\r') && (before == '\n' || before == '\r');
}

bool SseBuffer::read_in_place(std::string_view chunk, std::vector<std::string_view>& events) const {
  events.clear();
  if (!may_read_in_place(chunk)) {
    return false;
  }
  SseTextCursor cursor(chunk);
  while (auto ev = cursor.next_field()) {
    events.push_back(*ev);
  }
  if (!cursor.remaining().empty()) {
    events.clear();
    return false;
  }
  return true;
}

std::string SseBuffer::take_rest() {
  compact();
  if (!pending_.empty()) {
    std::string p = std::exchange(pending_, {});
    std::string ignored;
    decode_into(text_, ignored, p, true);
  }
  search_from_ = event_start_ = cr_end_ = 0;
  return std::exchange(text_, {});
}

std::string SseBuffer::take_bytes() {
  compact();
  std::string out = std::exchange(text_, {});
  out += std::exchange(pending_, {});
  search_from_ = event_start_ = cr_end_ = 0;
  skip_state_ = -1;
  return out;
}

void SseBuffer::append_unconsumed_bytes(std::string& out) const {
  out.append(unconsumed());
  out.append(pending_);
}

std::optional<std::string> SseBuffer::check_json_fallback_limit() const {
  const std::size_t limit = effective_limit();
  if (text_.size() - consumed_ + pending_.size() > limit) {
    return fmt::format("Upstream JSON fallback document exceeds {} bytes", limit);
  }
  return std::nullopt;
}

std::string sse_decode(std::string_view bytes) {
  std::string out;
  std::string unused;
  decode_into(out, unused, bytes, true);
  return out;
}

namespace {

// Calls `line` with each line of `text` as sse_split_lines cuts them.
template <class Line>
void for_each_line(std::string_view text, Line line) {
  const std::size_t cr_end = cr_end_of(text);
  std::size_t start = 0;
  for (std::size_t i = find_line_break(text, 0, cr_end); i != std::string_view::npos;
       i = find_line_break(text, start, cr_end)) {
    line(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    }
    start = i + 1;
  }
  line(text.substr(start));
}

// A field's value: the text after its name and colon, one leading space dropped.
std::string_view field_value(std::string_view line, std::size_t name_and_colon) {
  std::string_view v = line.substr(name_and_colon);
  if (v.starts_with(' ')) {
    v.remove_prefix(1);
  }
  return v;
}

}  // namespace

std::vector<std::string_view> sse_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
  return lines;
}

std::string SseFields::joined_data() const {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += data[i];
  }
  return out;
}

SseFields sse_fields(std::string_view event_text) {
  SseFields f;
  for_each_line(event_text, [&](std::string_view line) {
    if (line.starts_with("data:")) {
      f.data.emplace_back(field_value(line, 5));
    } else if (line.starts_with("event:") && !f.event) {
      f.event.emplace(field_value(line, 6));
    }
  });
  return f;
}

SseFieldView sse_field_view(std::string_view event_text, std::string& scratch) {
  SseFieldView f;
  std::size_t data_lines = 0;
  for_each_line(event_text, [&](std::string_view line) {
    if (line.starts_with("data:")) {
      const std::string_view v = field_value(line, 5);
      if (data_lines == 0) {
        f.data = v;
      } else {
        if (data_lines == 1) {
          scratch.assign(f.data);
        }
        scratch += '\n';
        scratch += v;
      }
      ++data_lines;
    } else if (line.starts_with("event:") && !f.event) {
      f.event = field_value(line, 6);
    }
  });
  f.has_data = data_lines > 0;
  if (data_lines > 1) {
    f.data = scratch;
  }
  return f;
}

bool sse_blank(std::string_view text) {
  return text.empty() || (!core::ascii_above_space(text[0]) && core::trim_white_space(text).empty());
}

bool sse_done(std::string_view data) {
  return !data.empty() && (!core::ascii_above_space(data[0]) || data[0] == '[') &&
         core::trim_white_space(data) == "[DONE]";
}

QuotedWords::QuotedWords(std::span<const std::string_view> words)
    : words_(words.begin(), words.end()) {
  for (std::string_view w : words_) {
    if (letters_.find(w[0]) == std::string::npos) {
      letters_ += w[0];
    }
  }
  if (letters_.size() > 4) {  // more letters than the block test takes: every quote is compared
    letters_.clear();
  }
  if (words_.size() == 1) {
    quoted_ = '"';
    quoted_ += words_[0];
    quoted_ += '"';
  }
}

// True when one of the words starts at `at` and is followed by a quote.
bool QuotedWords::word_at(const char* at, std::size_t left) const {
  for (std::string_view w : words_) {
    if (left > w.size() && at[w.size()] == '"' && std::memcmp(at, w.data(), w.size()) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

#if defined(__SSE2__)
// The pairs of a quote and one of `letters` (N of them; none: any byte) at the sixteen bytes from
// `at`, one bit each.
template <std::size_t N>
[[gnu::always_inline]] inline std::uint32_t quote_pairs(const char* at, const __m128i* letters) {
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  __m128i first = N == 0 ? _mm_set1_epi8(-1) : _mm_cmpeq_epi8(next, letters[0]);
  for (std::size_t k = 1; k < N; ++k) {
    first = _mm_or_si128(first, _mm_cmpeq_epi8(next, letters[k]));
  }
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('"')), first)));
}

// Blocks of thirty-two, then of sixteen bytes from `i` while a block and the byte after it fit
// in `n`; `found(at, pairs)` is called with each block's nonzero pairs and ends the search with
// anything but npos. Returns that, or npos with `i` where the blocks ended.
template <std::size_t N, class Found>
[[gnu::always_inline]] inline std::size_t quote_pair_blocks(const char* p, std::size_t n,
                                                            std::size_t& i,
                                                            const std::string& letters_text,
                                                            Found found) {
  __m128i letters[N == 0 ? 1 : N];
  for (std::size_t k = 0; k < N; ++k) {
    letters[k] = _mm_set1_epi8(letters_text[k]);
  }
  for (; i + 33 <= n; i += 32) {
    const std::uint32_t pairs =
        quote_pairs<N>(p + i, letters) | (quote_pairs<N>(p + i + 16, letters) << 16);
    if (pairs != 0) {
      if (const std::size_t q = found(i, pairs); q != std::string_view::npos) {
        return q;
      }
    }
  }
  for (; i + 17 <= n; i += 16) {
    if (const std::uint32_t pairs = quote_pairs<N>(p + i, letters); pairs != 0) {
      if (const std::size_t q = found(i, pairs); q != std::string_view::npos) {
        return q;
      }
    }
  }
  // The last bytes as one more block, overlapping the one before (its bytes before `i` were
  // read already, or lie before where the search started).
  const std::size_t last = n - 17;
  if (const std::uint32_t pairs = quote_pairs<N>(p + last, letters) & (~0u << (i - last));
      pairs != 0) {
    return found(last, pairs);
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// The same blocks sixty-four bytes at a time, while a block and the byte after it fit in `n`;
// the pairs of a block as one 64-bit mask. Returns npos with `i` where the blocks ended.
template <std::size_t N, class Found>
[[gnu::target("avx2")]] std::size_t wide_quote_pair_blocks(const char* p, std::size_t n,
                                                           std::size_t& i,
                                                           const std::string& letters_text,
                                                           Found found) {
  __m256i letters[N == 0 ? 1 : N];
  for (std::size_t k = 0; k < N; ++k) {
    letters[k] = _mm256_set1_epi8(letters_text[k]);
  }
  const __m256i quote = _mm256_set1_epi8('"');
  for (; i + 65 <= n; i += 64) {
    std::uint64_t pairs = 0;
    for (std::size_t half = 0; half < 2; ++half) {
      const char* at = p + i + half * 32;
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
      __m256i first = N == 0 ? _mm256_set1_epi8(-1) : _mm256_cmpeq_epi8(next, letters[0]);
      for (std::size_t k = 1; k < N; ++k) {
        first = _mm256_or_si256(first, _mm256_cmpeq_epi8(next, letters[k]));
      }
      const auto mask = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, quote), first)));
      pairs |= static_cast<std::uint64_t>(mask) << (half * 32);
    }
    if (pairs != 0) {
      if (const std::size_t q = found(i, pairs); q != std::string_view::npos) {
        return q;
      }
    }
  }
  return std::string_view::npos;
}
#endif

// quote_pair_blocks, its long runs taken sixty-four bytes at a time where the processor can.
template <std::size_t N, class Found>
std::size_t quote_pair_search(const char* p, std::size_t n, std::size_t i,
                              const std::string& letters_text, Found found) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && i + 65 <= n) {
    if (const std::size_t q = wide_quote_pair_blocks<N>(p, n, i, letters_text, found);
        q != std::string_view::npos) {
      return q;
    }
  }
#endif
  return quote_pair_blocks<N>(p, n, i, letters_text, found);
}
#endif

}  // namespace

bool QuotedWords::found_in(std::string_view data) const {
  return find_in(data, 0) != std::string_view::npos;
}

// Only the places where a quote is followed by a word's first letter are compared; they are
// found thirty-two bytes at a time (events hold a quote every few bytes, but few such pairs).
std::size_t QuotedWords::find_in(std::string_view data, std::size_t from) const {
  if (!quoted_.empty()) {
    return sse_find_text(data, quoted_, from);
  }
  const char* const p = data.data();
  const std::size_t n = data.size();
  if (from + 1 >= n) {
    return std::string_view::npos;
  }
  std::size_t i = from;
#if defined(__SSE2__)
  if (n >= 17) {
    const auto found = [&](std::size_t at, std::uint64_t pairs) {
      for (; pairs != 0; pairs &= pairs - 1) {
        const std::size_t q = at + static_cast<std::size_t>(__builtin_ctzll(pairs));
        if (word_at(p + q + 1, n - q - 1)) {
          return q;
        }
      }
      return std::string_view::npos;
    };
    switch (letters_.size()) {
      case 1:
        return quote_pair_search<1>(p, n, i, letters_, found);
      case 2:
        return quote_pair_search<2>(p, n, i, letters_, found);
      case 3:
        return quote_pair_search<3>(p, n, i, letters_, found);
      case 4:
        return quote_pair_search<4>(p, n, i, letters_, found);
      default:
        return quote_pair_search<0>(p, n, i, letters_, found);
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (p[i] == '"' && word_at(p + i + 1, n - i - 1)) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t sse_find_text(std::string_view text, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  const std::size_t n = text.size();
  if (from > n || n - from < m) {
    return std::string_view::npos;
  }
  const char* const p = text.data();
  const std::size_t last_start = n - m;  // the last place the needle can start
  std::size_t i = from;
#if defined(__SSE2__)
  // The second byte as well when there is one (the last then stands in for it otherwise).
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i second = _mm_set1_epi8(needle[m > 1 ? 1 : 0]);
  const __m128i last = _mm_set1_epi8(needle.back());
  const std::size_t second_at = m > 1 ? 1 : 0;
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + second_at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    auto both = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(a2, second)),
                      _mm_cmpeq_epi8(b, last))));
    for (; both != 0; both &= both - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(both));
      if (std::memcmp(p + at + 1, needle.data() + 1, m - 1) == 0) {
        return at;
      }
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (p[i] == needle.front() && std::memcmp(p + i + 1, needle.data() + 1, m - 1) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

namespace {

// The last run of two or more LFs that ends before `end`: [run start, run end), or none.
std::optional<std::pair<std::size_t, std::size_t>> last_lf_run(std::string_view text,
                                                               std::size_t end) {
  const char* const p = text.data();
  while (end > 1) {
    const auto* lf = static_cast<const char*>(memrchr(p, '\n', end));
    if (lf == nullptr) {
      return std::nullopt;
    }
    const auto j = static_cast<std::size_t>(lf - p);
    std::size_t r = j;
    while (r > 0 && p[r - 1] == '\n') {
      --r;
    }
    if (r < j) {
      return std::pair{r, j + 1};
    }
    end = r;
  }
  return std::nullopt;
}

}  // namespace

// A run of k LFs is cut into pairs from its start (each an empty line closing an event); with k
// odd, the last LF opens the next event.
std::size_t sse_events_end(std::string_view text) {
  auto run = last_lf_run(text, text.size());
  return run ? run->first + 2 * ((run->second - run->first) / 2) : 0;
}

// The event starts where the whole events before `at` end.
std::optional<std::string_view> sse_event_holding(std::string_view text, std::size_t at) {
  const std::size_t end = find_lf_pair(text, at);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = sse_events_end(text.substr(0, at));
  return text.substr(start, end - start);
}

SseTextCursor::SseTextCursor(std::string_view text) : text_(text), cr_end_(cr_end_of(text)) {}

std::optional<std::string_view> SseTextCursor::next_field() {
  if (auto b = find_event_delimiter(text_, pos_, cr_end_)) {
    std::string_view ev = text_.substr(pos_, b->event_end - pos_);
    pos_ = b->next_start;
    return ev;
  }
  return std::nullopt;
}

}  // namespace tallowby::proxy
