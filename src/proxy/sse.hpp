#pragma once
// The framing of server-sent events: which bytes form one event, where its lines end, how a
// character split across two chunks is put back together, and how large one event may grow.
// Every stream consumer of the proxy pushes chunks into an SseBuffer and takes complete events
// out; SseTextCursor splits a body received whole.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::proxy {

inline constexpr std::size_t kSseEventLimit = 64ull * 1024 * 1024;

class SseBuffer {
 public:
  SseBuffer() = default;
  explicit SseBuffer(std::size_t limit) : limit_(limit) {}

  // Strict push: an event (with its closing empty line) above the limit fails with
  // "Upstream SSE event exceeds {} bytes"; events completed before it stay appended.
  std::optional<std::string> push(std::string_view chunk);
  // Skipping push: an event above the limit is dropped and counted; reading resumes after it.
  void push_bytes(std::string_view chunk);
  // The next complete event without its closing empty line; valid until the next push.
  std::optional<std::string_view> next_event();
  // The same for a reader that is done with the events it took before: a very large event is
  // given without the room its growth left over, and once it is taken that room is given back
  // (the buffer's room for one such event is not kept for the rest of the stream). The view is
  // valid until the next push or the next call.
  std::optional<std::string_view> next_event_giving_back_room();
  // The unterminated rest, pending bytes decoded with replacement.
  std::string take_rest();
  // The decoded text not yet taken as an event, left in place.
  std::string_view unconsumed() const { return std::string_view(text_).substr(consumed_); }
  // The unterminated rest as raw bytes (pending bytes appended undecoded).
  std::string take_bytes();
  // The same bytes appended to `out`; the buffer goes on from where it stands.
  void append_unconsumed_bytes(std::string& out) const;
  // Fails when the unconsumed text (with pending bytes) is above the limit.
  std::optional<std::string> check_json_fallback_limit() const;

  // Nothing is buffered: no unconsumed text and no cut character waiting for its end.
  bool idle() const { return consumed_ == text_.size() && pending_.empty(); }

  // The events of `chunk` read where they lie, in place of push_bytes and next_event: when
  // nothing is buffered and the chunk is whole events (it ends where one ends and fits the
  // limit, as a converter's output does), puts views of them into `events` (emptied first),
  // which are then the events push_bytes and next_event would give but for the ill-formed
  // UTF-8 a push replaces (sse_decode gives an event as pushed), the buffer left as they would
  // leave it. Otherwise false, and nothing is read.
  bool read_in_place(std::string_view chunk, std::vector<std::string_view>& events) const;
  // read_in_place's test of the buffer and the chunk's size and last bytes, without the reading:
  // a chunk that passes is read in place when it ends where one of its events ends.
  bool may_read_in_place(std::string_view chunk) const;

  // Pushes `chunk` as push (`strict`) or push_bytes does, its failure returned, and puts into
  // `events` (emptied first) every event next_event would then give, leaving the buffer as
  // next_event would leave it: the same events on every input, however it is cut. When neither
  // the chunk nor the event held open holds a CR and nothing can exceed the limit, the chunk's
  // events past the one the buffer held open are read where they lie when their bytes are
  // well-formed UTF-8 (then they are what the buffer would decode), not copied in: only the open
  // events at either end of the chunk pass through the buffer; otherwise the chunk goes through
  // the buffer. Not `checked`: they are read where they lie whatever their bytes, and the caller
  // decodes (sse_decode) those it reads. The views are valid until the next push.
  // With `run`: when the chunk is read where it lies, its whole events past the one the buffer
  // held open are not split but given as one text in `run` (for sse_event_holding; they follow
  // the events put into `events`); else `run` is left empty.
  std::optional<std::string> push_events(std::string_view chunk,
                                         std::vector<std::string_view>& events, bool strict,
                                         bool checked = true, std::string_view* run = nullptr);

  std::uint64_t dropped_events() const { return dropped_; }
  std::size_t effective_limit() const { return limit_ ? *limit_ : kSseEventLimit; }

 private:
  void compact();
  // Drops the text taken as events when it is large, and the room over what is held.
  void give_back_room();
  // `may_hold_cr`: the bytes may hold a CR (false only when they surely hold none).
  void append_utf8(std::string_view bytes, bool may_hold_cr);
  // Appends bytes that end where an event ends: the next event starts after them.
  void close_events(std::string_view bytes, bool may_hold_cr);
  int tail_state() const;
  void drop_event();
  // The unconsumed text holds no complete event: the next search starts near its end (where
  // next_event leaves it when it finds none).
  void hold_open_event();
  // The unconsumed text is one event and the LF pair closing it, no CR in it: the event is put
  // into `events` (a view into head_event_) and the buffer is left idle.
  void take_closed_event(std::vector<std::string_view>& events);

  // push or push_bytes, and the events next_event then gives appended to `events`.
  std::optional<std::string> push_and_drain(std::string_view chunk,
                                            std::vector<std::string_view>& events, bool strict);

  std::optional<std::size_t> limit_;
  std::string head_event_;  // the event push_events completed from the buffer's open one
  std::string text_;
  std::string pending_;
  std::size_t consumed_ = 0;
  std::size_t search_from_ = 0;
  std::size_t event_start_ = 0;
  // No CR stands in text_ at or after this offset (line breaks there are found by LF alone);
  // a CR may stand anywhere before it.
  std::size_t cr_end_ = 0;
  std::uint64_t dropped_ = 0;
  int skip_state_ = -1;  // -1: not skipping; else the scanner's line-end state
};

// `bytes` as the buffer decodes them: each ill-formed sequence replaced by U+FFFD.
std::string sse_decode(std::string_view bytes);

// Lines cut at LF, CRLF and lone CR; the piece after the last terminator is always returned.
std::vector<std::string_view> sse_split_lines(std::string_view text);

// The event name (first "event:" line) and the data values ("data:" lines) of one event.
struct SseFields {
  std::optional<std::string> event;
  std::vector<std::string> data;
  // The data values joined with LF.
  std::string joined_data() const;
};
SseFields sse_fields(std::string_view event_text);

// The same fields read in place, for the per-event paths: the views point into the event's
// text, or, for the data of an event with several data lines, into `scratch` (reused from one
// event to the next).
struct SseFieldView {
  std::optional<std::string_view> event;
  bool has_data = false;  // at least one "data:" line
  std::string_view data;  // the data values joined with LF
};
SseFieldView sse_field_view(std::string_view event_text, std::string& scratch);

// Whether an event's text (or its data) is blank, and whether it is the [DONE] marker, once
// trimmed of white space as core::trim_white_space trims: the per-event paths ask these of
// every event, and the first byte settles them for nearly all.
bool sse_blank(std::string_view text);
bool sse_done(std::string_view data);

// Words looked for between two quotes in event data: found_in is the plain substring test for
// "word", made in one pass. The per-event paths ask it before they parse an event for what
// such a word announces (a usage member, an event type). Made once per word list.
class QuotedWords {
 public:
  QuotedWords(std::initializer_list<std::string_view> words)
      : QuotedWords(std::span<const std::string_view>(words.begin(), words.size())) {}
  explicit QuotedWords(std::span<const std::string_view> words);  // none of them empty
  bool found_in(std::string_view data) const;
  // Where the first "word" at or after `from` starts (its opening quote), or npos. One call over
  // a run of events finds each one's words in turn: a word never spans a line break.
  std::size_t find_in(std::string_view data, std::size_t from) const;

 private:
  bool word_at(const char* at, std::size_t left) const;

  std::vector<std::string_view> words_;
  std::string letters_;  // the words' first letters, each once; empty: compare at every quote
  std::string quoted_;   // a single word in its quotes, searched as one text
};

// Where `needle` (not empty) first stands in `text` at or after `from`, or npos: the plain
// substring search, its first and last bytes compared sixteen places at a time (for the
// per-event paths' fixed texts, whose two ends seldom stand that far apart by chance).
std::size_t sse_find_text(std::string_view text, std::string_view needle, std::size_t from = 0);

// One search over a run of events asked for each of them in turn: whether the next match at or
// after an event's start (its offset in the run found by `find(run, from)`, npos: none) lies
// inside the event. Events must be asked in order; `inside` is none for an event not in the run,
// which the caller tests on its own. A match never spans a line break for the searches it is
// used with, so one inside an event's bytes is what a search of the event alone finds.
class RunMatches {
 public:
  void reset(std::string_view run) {
    run_ = run;
    known_ = false;
  }
  template <class Find>
  std::optional<bool> inside(std::string_view event, Find find) {
    const char* const base = run_.data();
    if (base == nullptr || event.data() < base ||
        event.data() + event.size() > base + run_.size()) {
      return std::nullopt;
    }
    const auto start = static_cast<std::size_t>(event.data() - base);
    if (!known_ || (next_ != std::string_view::npos && next_ < start)) {
      next_ = find(run_, start);
      known_ = true;
    }
    return next_ != std::string_view::npos && next_ < start + event.size();
  }

 private:
  std::string_view run_;
  std::size_t next_ = 0;
  bool known_ = false;
};

// For a text without CR, read by an SseTextCursor from its start: the event holding the byte at
// `at` (one that is not a line break), as next_field() gives it; none when no empty line closes
// it. Lets a consumer that only wants the events naming some word find them from its matches,
// without splitting the events between them.
std::optional<std::string_view> sse_event_holding(std::string_view text, std::size_t at);
// For a text without CR: where the cursor's remaining() starts once next_field() gives none.
std::size_t sse_events_end(std::string_view text);

// Reads complete events out of a text held whole.
class SseTextCursor {
 public:
  explicit SseTextCursor(std::string_view text);
  // A text known to hold no CR (not searched for one).
  struct NoCr {};
  SseTextCursor(std::string_view text, NoCr) : text_(text), cr_end_(0) {}
  std::optional<std::string_view> next_field();
  std::string_view remaining() const { return text_.substr(pos_); }
  // Moves past the first `n` bytes of remaining(), which the caller read as one event and the
  // empty line closing it.
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t cr_end_;  // as SseBuffer's
};

}  // namespace tallowby::proxy
