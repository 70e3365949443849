#include "proxy/sse.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"

namespace tallowby::proxy {
namespace {

std::vector<std::string> drain(SseBuffer& b) {
  std::vector<std::string> out;
  while (auto ev = b.next_event()) {
    out.emplace_back(*ev);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(SseBuffer, EventBoundaries) {
  struct Case {
    std::vector<std::string> pushes;
    Strings events;
  } cases[] = {
      {{"data: a\n\ndata: b\n\n"}, {"data: a", "data: b"}},
      {{"data: a\r\n\r\n"}, {"data: a"}},
      {{"data: a\r\rdata: b"}, {"data: a"}},
      {{"data: a\n\r\n"}, {"data: a"}},
      {{"data: a\n"}, {}},
      {{"data: a\r"}, {}},
      {{"data: a\n\r"}, {}},
      {{"data: a\r\r"}, {"data: a"}},
      {{"data: a\n", "\n"}, {"data: a"}},
      {{"data: a\r\n\r", "\n"}, {"data: a"}},
      {{"\n\ndata: a\n\n"}, {"", "data: a"}},
      {{"event: x\ndata: 1\ndata: 2\n\n"}, {"event: x\ndata: 1\ndata: 2"}},
  };
  for (const auto& c : cases) {
    SseBuffer b;
    Strings got;
    for (const auto& p : c.pushes) {
      EXPECT_FALSE(b.push(p).has_value());
      for (auto& e : drain(b)) {
        got.push_back(e);
      }
    }
    EXPECT_EQ(got, c.events) << ::testing::PrintToString(c.pushes);
  }
}

TEST(SseBuffer, SplitCharactersAreJoinedAndInvalidBytesReplaced) {
  SseBuffer b;
  b.push("data: \xC3");
  b.push("\xA9\n\n");
  EXPECT_EQ(drain(b), Strings{"data: \xC3\xA9"});
  b.push("data: \x80\n\n");
  EXPECT_EQ(drain(b), Strings{"data: \xEF\xBF\xBD"});
  b.push("");
  EXPECT_TRUE(drain(b).empty());

  SseBuffer rest;
  rest.push("data: \xE2\x82");
  EXPECT_EQ(rest.take_rest(), "data: \xEF\xBF\xBD");
  SseBuffer raw;
  raw.push("data: \xE2\x82");
  EXPECT_EQ(raw.take_bytes(), "data: \xE2\x82");
}

TEST(SseBuffer, StrictPushLimitCountsTheClosingEmptyLine) {
  SseBuffer ok(10);
  EXPECT_FALSE(ok.push("data: 12\n\n").has_value());  // exactly 10 bytes
  EXPECT_EQ(drain(ok), Strings{"data: 12"});
  SseBuffer over(10);
  EXPECT_FALSE(over.push("data: 1\n\n").has_value());
  EXPECT_EQ(over.push("data: 123\n\n"), "Upstream SSE event exceeds 10 bytes");
  EXPECT_EQ(drain(over), Strings{"data: 1"});  // completed before the failure
  SseBuffer unlimited;
  EXPECT_EQ(unlimited.push(std::string(kSseEventLimit + 1, 'x')),
            "Upstream SSE event exceeds 67108864 bytes");
}

TEST(SseBuffer, SkippingPushDropsOversizedEventsAcrossChunks) {
  SseBuffer b(16);
  b.push_bytes("data: ok\n\ndata: " + std::string(10, 'x'));
  b.push_bytes(std::string(30, 'y'));
  b.push_bytes("zz\n\ndata: next\n\n");
  EXPECT_EQ(drain(b), (Strings{"data: ok", "data: next"}));
  EXPECT_EQ(b.dropped_events(), 1u);

  SseBuffer unlimited;
  unlimited.push_bytes(std::string(100, 'x') + "\n\n");
  EXPECT_EQ(drain(unlimited).size(), 1u);
  EXPECT_EQ(unlimited.dropped_events(), 0u);
}

// A stream pushed in pieces gives the events (and the rest) of the same stream pushed whole,
// whichever way it is cut: every kind of line break, breaks cut between their CR and LF,
// characters cut inside their bytes, invalid bytes, long lines and an unterminated tail.
TEST(SseBuffer, PiecesGiveTheEventsOfTheWhole) {
  const std::string stream =
      "event: a\ndata: 1\n\n"
      "data: crlf\r\n\r\n"
      "data: cr\r\r"
      "data: mixed\n\r\n"
      "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 bad \x80\xFF\xE2\x82 end\n\n"
      "\n\n"
      "data: " +
      std::string(300, 'x') + "\ndata: " + std::string(70, 'y') +
      "\r\n\n"
      "data: tail \xE2\x82";
  struct Run {
    Strings events;
    std::string rest;
    bool operator==(const Run&) const = default;
  };
  const auto run = [](const std::vector<std::string_view>& pieces, bool strict) {
    SseBuffer b(1000);
    Run r;
    for (auto p : pieces) {
      if (strict) {
        EXPECT_FALSE(b.push(p).has_value());
      } else {
        b.push_bytes(p);
      }
      for (auto& e : drain(b)) {
        r.events.push_back(std::move(e));
      }
    }
    r.rest = b.take_rest();
    return r;
  };
  std::mt19937 rng(39);
  for (const bool strict : {true, false}) {
    const Run whole = run({stream}, strict);
    ASSERT_EQ(whole.events.size(), 7u);
    EXPECT_EQ(whole.rest, "data: tail \xEF\xBF\xBD");
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      bytes.push_back(std::string_view(stream).substr(i, 1));
    }
    EXPECT_EQ(run(bytes, strict), whole) << "byte by byte, strict " << strict;
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        pieces.push_back(std::string_view(stream).substr(at, n));
        at += n;
      }
      ASSERT_EQ(run(pieces, strict), whole) << "round " << round << ", strict " << strict;
    }
  }
}

// The limit holds each event to its own size (with its closing empty line), however the stream
// is cut: the skipping push drops exactly the events above it, the strict one fails at the first
// of them after giving the events before it.
// The reader that gives back room after a very large event gets the events next_event gives,
// whatever the cut: an event of more than a megabyte among small ones, fed whole, in 64 KB
// reads and at seeded random cuts.
TEST(SseBuffer, GivingBackRoomGivesTheEventsOfNextEvent) {
  const std::string stream = "data: a\n\n" + std::string("data: ") + std::string(1300u << 10, 'x') +
                             "\r\n\r\ndata: b\n\ndata: " + std::string(1100u << 10, 'y') +
                             "\n\ndata: c\n\ndata: tail";
  const auto run = [&](const std::vector<std::string_view>& pieces, bool give_back) {
    SseBuffer b;
    Strings events;
    for (auto p : pieces) {
      EXPECT_FALSE(b.push(p).has_value());
      while (auto ev = give_back ? b.next_event_giving_back_room() : b.next_event()) {
        events.emplace_back(*ev);
      }
    }
    events.push_back(b.take_rest());
    return events;
  };
  std::vector<std::vector<std::string_view>> cuts = {{stream}};
  std::vector<std::string_view> reads;
  for (std::size_t at = 0; at < stream.size(); at += 64u << 10) {
    reads.push_back(std::string_view(stream).substr(at, 64u << 10));
  }
  cuts.push_back(reads);
  std::mt19937 rng(7);
  std::vector<std::string_view> random;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, rng() % (300u << 10) + 1);
    random.push_back(std::string_view(stream).substr(at, n));
    at += n;
  }
  cuts.push_back(random);
  const Strings expected = run({stream}, false);
  ASSERT_EQ(expected.size(), 6u);
  for (const auto& pieces : cuts) {
    EXPECT_EQ(run(pieces, true), expected);
    EXPECT_EQ(run(pieces, false), expected);
  }
}

TEST(SseBuffer, LimitsApplyPerEventWhateverTheCut) {
  constexpr std::size_t kLimit = 48;
  const char* const breaks[] = {"\n", "\r\n", "\r"};
  const char* const closings[] = {"\n\n", "\r\n\r\n", "\r\r", "\n\r\n", "\r\n\n"};
  std::mt19937 rng(5);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    Strings kept;         // the events under the limit
    Strings before_over;  // the events before the first one over it
    bool over_seen = false;
    std::uint64_t over = 0;
    for (int e = 0, events = 1 + static_cast<int>(pick(8)); e < events; ++e) {
      std::string text = pick(3) == 0 ? "event: e" : "data: ";
      for (std::size_t lines = pick(3), l = 0; l <= lines; ++l) {
        if (l > 0) {
          text += breaks[pick(3)];
          text += "data: ";
        }
        for (std::size_t c = 0, chars = pick(14); c < chars; ++c) {
          text += pick(4) == 0 ? "\xC3\xA9" : pick(5) == 0 ? "\xE2\x82\xAC" : "x";
        }
      }
      const std::string closing = closings[pick(5)];
      stream += text + closing;
      if (text.size() + closing.size() <= kLimit) {
        kept.push_back(text);
        if (!over_seen) {
          before_over.push_back(text);
        }
      } else {
        over_seen = true;
        ++over;
      }
    }
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = 1 + pick(30);
      pieces.push_back(std::string_view(stream).substr(at, n));
      at += n;
    }
    SseBuffer skipping(kLimit);
    SseBuffer strict(kLimit);
    Strings skipped_events, strict_events;
    bool failed = false;
    for (auto p : pieces) {
      skipping.push_bytes(p);
      for (auto& e : drain(skipping)) {
        skipped_events.push_back(std::move(e));
      }
      if (!failed) {
        failed = strict.push(p).has_value();
        for (auto& e : drain(strict)) {
          strict_events.push_back(std::move(e));
        }
      }
    }
    ASSERT_EQ(skipped_events, kept) << ::testing::PrintToString(pieces);
    EXPECT_EQ(skipping.dropped_events(), over);
    ASSERT_EQ(failed, over_seen) << ::testing::PrintToString(pieces);
    ASSERT_EQ(strict_events, before_over) << ::testing::PrintToString(pieces);
  }
}

// Chunks of whole events read in place give what pushing them gives (once decoded), and leave
// the buffer as pushing would: checked on streams of every kind of line end, with invalid bytes,
// events over the limit, and cuts that fall at event ends as a converter's output does, or
// anywhere.
TEST(SseBuffer, WholeEventsReadInPlaceAsPushed) {
  const char* const closings[] = {"\n\n", "\r\n\r\n", "\r\r", "\n\r\n", "\r\n\n", "\r\r\n"};
  std::mt19937 rng(9);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int read_in_place = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> events;
    for (std::size_t e = 0, n = 1 + pick(10); e < n; ++e) {
      std::string text = pick(4) == 0 ? "" : "data: ";
      // Around the limit: some events are dropped, some just kept.
      text += std::string(pick(4) == 0 ? 40 + pick(30) : pick(40), 'x');
      if (pick(8) == 0) {
        text += pick(2) == 0 ? "\xC3\xA9" : "\xFF";
      }
      events.push_back(text + closings[pick(6)]);
    }
    // Chunks of one to three whole events, or cut anywhere.
    std::vector<std::string> chunks;
    for (std::size_t e = 0; e < events.size();) {
      std::string chunk;
      for (std::size_t k = 1 + pick(3); k > 0 && e < events.size(); --k) {
        chunk += events[e++];
      }
      if (pick(4) == 0 && chunk.size() > 1) {
        const std::size_t cut = 1 + pick(chunk.size() - 1);
        chunks.push_back(chunk.substr(0, cut));
        chunk.erase(0, cut);
      }
      chunks.push_back(std::move(chunk));
    }
    SseBuffer pushed(60);
    SseBuffer in_place(60);
    Strings from_pushed, from_in_place;
    std::vector<std::string_view> views;
    for (const auto& c : chunks) {
      pushed.push_bytes(c);
      for (auto& e : drain(pushed)) {
        from_pushed.push_back(std::move(e));
      }
      if (in_place.read_in_place(c, views)) {
        ++read_in_place;
        for (auto v : views) {
          from_in_place.push_back(sse_decode(v));
        }
      } else {
        in_place.push_bytes(c);
        for (auto& e : drain(in_place)) {
          from_in_place.push_back(std::move(e));
        }
      }
      ASSERT_EQ(from_in_place, from_pushed) << ::testing::PrintToString(chunks);
    }
    EXPECT_EQ(in_place.dropped_events(), pushed.dropped_events());
    EXPECT_EQ(in_place.take_rest(), pushed.take_rest());
  }
  EXPECT_GT(read_in_place, 500);
}

// What a run of pushes gave: the events, the failure that ended it, the buffer's state after.
struct PushRun {
  Strings events;
  std::optional<std::string> failure;
  std::uint64_t dropped = 0;
  std::string rest;
  bool operator==(const PushRun&) const = default;
};
void PrintTo(const PushRun& r, std::ostream* os) {
  *os << ::testing::PrintToString(r.events) << " failure " << ::testing::PrintToString(r.failure)
      << " dropped " << r.dropped << " rest " << ::testing::PrintToString(r.rest);
}

// `fast`: through push_events; `whole`: its events after the open one given as one run,
// split here as a cursor splits them. Else through push (`strict`) or push_bytes, and next_event.
// `unchecked`: push_events reads in place whatever the bytes, and the events are decoded here.
PushRun push_run(const std::vector<std::string>& chunks, bool strict, bool fast,
                 bool whole = false, std::optional<std::size_t> limit = 60,
                 bool unchecked = false) {
  SseBuffer b = limit ? SseBuffer(*limit) : SseBuffer();
  PushRun r;
  std::vector<std::string_view> views;
  const auto take = [&](std::string_view ev) {
    r.events.push_back(unchecked ? sse_decode(ev) : std::string(ev));
  };
  for (const auto& c : chunks) {
    if (fast) {
      std::string_view events_run;
      r.failure = b.push_events(c, views, strict, !unchecked, whole ? &events_run : nullptr);
      for (auto v : views) {
        take(v);
      }
      SseTextCursor cursor(events_run);
      while (auto ev = cursor.next_field()) {
        take(*ev);
      }
      EXPECT_EQ(cursor.remaining(), "");
    } else {
      if (strict) {
        r.failure = b.push(c);
      } else {
        b.push_bytes(c);
      }
      for (auto& e : drain(b)) {
        r.events.push_back(std::move(e));
      }
    }
    if (r.failure) {
      break;
    }
  }
  r.dropped = b.dropped_events();
  r.rest = b.take_bytes();
  return r;
}

// The chunks of `stream` for every set of places it can be cut at.
std::vector<std::vector<std::string>> every_set_of_cuts(const std::string& stream) {
  std::vector<std::vector<std::string>> cuts;
  for (unsigned mask = 0; mask < (1u << (stream.size() - 1)); ++mask) {
    std::vector<std::string> chunks(1);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      chunks.back() += stream[i];
      if (i + 1 < stream.size() && (mask & (1u << i)) != 0) {
        chunks.emplace_back();
      }
    }
    cuts.push_back(std::move(chunks));
  }
  return cuts;
}

// push_events (whole events apart and as runs, and with `unchecked` unchecked too) gives what a
// push and next_event give, strict and skipping.
::testing::AssertionResult readers_agree(const std::vector<std::string>& chunks,
                                         std::optional<std::size_t> limit, bool unchecked) {
  for (const bool strict : {true, false}) {
    const PushRun want = push_run(chunks, strict, false, false, limit);
    const struct {
      bool whole;
      bool unchecked;
      const char* how;
    } ways[] = {{false, false, ""}, {true, false, ", as runs"}, {true, true, ", unchecked"}};
    for (const auto& way : ways) {
      if (way.unchecked && !unchecked) {
        continue;
      }
      const PushRun got = push_run(chunks, strict, true, way.whole, limit, way.unchecked);
      if (!(got == want)) {
        return ::testing::AssertionFailure()
               << ::testing::PrintToString(chunks) << ", strict " << strict << ", limit "
               << limit.value_or(0) << way.how << ": got " << ::testing::PrintToString(got)
               << ", want " << ::testing::PrintToString(want);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Pushing chunks with push_events gives the events, failures and buffer state that a push and
// next_event give, on streams of every kind of line end, blank events, invalid and cut
// characters, events around the limit, and chunks cut anywhere (each of the test's streams at
// every single cut, and in random pieces).
TEST(SseBuffer, PushedEventsAreThoseOfPushAndNext) {
  const char* const closings[] = {"\n\n", "\r\n\r\n", "\r\r", "\n\r\n", "\r\n\n", "\r\r\n"};
  std::mt19937 rng(17);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    const bool lf_only = round % 2 == 1;  // the events a run gives are those without CR
    std::string stream;
    for (std::size_t e = 0, n = 1 + pick(8); e < n; ++e) {
      std::string text = pick(5) == 0 ? "" : pick(3) == 0 ? "event: e\ndata: " : "data: ";
      text += std::string(pick(5) == 0 ? 40 + pick(30) : pick(30), 'x');
      if (pick(4) == 0) {
        text += pick(3) == 0 ? "\xFF" : pick(2) == 0 ? "\xC3\xA9" : "\xE2\x82\xAC";
      }
      stream += text + closings[lf_only ? 0 : pick(6)];
    }
    if (pick(2) == 0) {
      stream += "data: open \xE2\x82";
    }
    std::vector<std::vector<std::string>> cuts;
    if (round < 40) {
      for (std::size_t at = 0; at <= stream.size(); ++at) {
        cuts.push_back({stream.substr(0, at), stream.substr(at)});
      }
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = 1 + pick(pick(2) == 0 ? 6 : 90);
      pieces.push_back(stream.substr(at, n));
      at += n;
    }
    cuts.push_back(std::move(pieces));
    for (const auto& chunks : cuts) {
      for (const bool strict : {true, false}) {
        const PushRun want = push_run(chunks, strict, false);
        ASSERT_EQ(push_run(chunks, strict, true), want)
            << ::testing::PrintToString(chunks) << ", strict " << strict;
        ASSERT_EQ(push_run(chunks, strict, true, true), want)
            << ::testing::PrintToString(chunks) << ", strict " << strict << ", as runs";
      }
    }
  }
}

// The two readers on inputs made to tell them apart: line ends of every kind next to bytes the
// buffer holds back (a lead byte) or replaces (a bad byte), with and without a small limit, each
// input cut at every set of places. Every stream of up to six such bytes is tried.
TEST(SseBuffer, EveryShortStreamOfLineEndsAndOddBytesGivesTheSameEventsBothWays) {
  const struct {
    std::vector<std::string> chunks;
    std::optional<std::size_t> limit;
  } reported[] = {
      {{"\n\r\xd6"}, std::nullopt},
      {{"\n\r\xd6"}, 16},
      {{"\r\r\n\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}, 16},
      {{"\r\r\n\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "data: x\n\n"}, 16},
  };
  for (const auto& c : reported) {
    for (const bool strict : {true, false}) {
      const PushRun want = push_run(c.chunks, strict, false, false, c.limit);
      EXPECT_EQ(push_run(c.chunks, strict, true, false, c.limit), want)
          << ::testing::PrintToString(c.chunks) << ", strict " << strict;
      EXPECT_EQ(push_run(c.chunks, strict, true, true, c.limit), want)
          << ::testing::PrintToString(c.chunks) << ", strict " << strict << ", as runs";
    }
  }
  const std::string alphabet = "\n\r\xd6x\xff";
  const std::optional<std::size_t> limits[] = {std::nullopt, 3, 4};
  for (std::size_t length = 1; length <= 6; ++length) {
    std::vector<std::size_t> digits(length, 0);
    for (bool more = true; more;) {
      std::string stream;
      for (const std::size_t d : digits) {
        stream += alphabet[d];
      }
      // Cut at every set of places while there are few, else at each single place.
      std::vector<std::vector<std::string>> cuts;
      if (length <= 5) {
        cuts = every_set_of_cuts(stream);
      } else {
        for (std::size_t at = 0; at < length; ++at) {
          cuts.push_back({stream.substr(0, at), stream.substr(at)});
        }
      }
      for (const auto& chunks : cuts) {
        for (const auto& limit : limits) {
          ASSERT_TRUE(readers_agree(chunks, limit, true));
        }
        // A chunk read in place gives the events of a push, and leaves nothing buffered.
        if (chunks.size() == 1) {
          for (const auto& limit : limits) {
            SseBuffer in_place = limit ? SseBuffer(*limit) : SseBuffer();
            std::vector<std::string_view> views;
            if (in_place.read_in_place(chunks[0], views)) {
              const PushRun want = push_run(chunks, false, false, false, limit);
              Strings decoded;
              for (const std::string_view v : views) {
                decoded.push_back(sse_decode(v));  // read where they lie: decoded by the reader
              }
              ASSERT_EQ(decoded, want.events) << ::testing::PrintToString(chunks);
              ASSERT_EQ(want.rest, "") << ::testing::PrintToString(chunks);
            }
          }
        }
      }
      more = false;
      for (std::size_t i = 0; i < length && !more; ++i) {
        if (++digits[i] < alphabet.size()) {
          more = true;
        } else {
          digits[i] = 0;
        }
      }
    }
  }
}

// The two readers on random short streams of line ends, field names, colons, NUL and letters,
// each cut at every place, with and without limits. The seed is fixed: the same streams every
// run, among them the two below, which once told the readers apart.
TEST(SseBuffer, RandomShortStreamsOfFieldsAndLineEndsGiveTheSameEventsBothWays) {
  const std::string_view pieces[] = {"\r", "\n", ":", "data", "event", std::string_view("\0", 1),
                                     "x", "y", " "};
  const std::optional<std::size_t> limits[] = {std::nullopt, 3, 4, 8, 16};
  std::vector<std::string> streams = {
      std::string("\r\r\n\n\n\n\n\x01\x00\n\n", 11),
      std::string("m\x00{\r\r\n\n\n\n\n\n\n\x00", 14),
  };
  std::mt19937 rng(20270101);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 6000; ++round) {
    std::string stream;
    const std::size_t length = 1 + pick(32);
    while (stream.size() < length) {
      // Line ends come in runs, as they do where two readers may part.
      const std::string_view piece = pieces[pick(2) == 0 ? pick(2) : pick(std::size(pieces))];
      stream += piece.substr(0, length - stream.size());
    }
    streams.push_back(std::move(stream));
  }
  for (const std::string& stream : streams) {
    // Every set of cuts for the two, every single cut and a few random sets for the others.
    std::vector<std::vector<std::string>> cuts;
    if (&stream < streams.data() + 2) {
      cuts = every_set_of_cuts(stream);
    } else {
      for (std::size_t at = 0; at <= stream.size(); ++at) {
        cuts.push_back({stream.substr(0, at), stream.substr(at)});
      }
      for (int set = 0; set < 8; ++set) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size();) {
          const std::size_t n = 1 + pick(4);
          chunks.push_back(stream.substr(at, n));
          at += n;
        }
        cuts.push_back(std::move(chunks));
      }
    }
    for (const auto& chunks : cuts) {
      for (const auto& limit : limits) {
        ASSERT_TRUE(readers_agree(chunks, limit, false));
      }
    }
  }
}

// An event held open across reads and closed by a later one, cut into three reads at every pair
// of places: the event is completed from the bytes scanned once, and must be what a push and
// next_event give, with characters (well-formed or not) cut by the reads and bad bytes at an
// event's end, and the buffer left as they leave it for the reads after.
TEST(SseBuffer, EventsAcrossReadsAreThoseOfPushAndNext) {
  const std::string streams[] = {
      "data: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\ndata: next\n\n",
      "data: bad \xE2\x28 \xFF \x80 \xED\xA0\x80 \xF0\x9F\x98 end\n\ndata: b\n\n",
      "data: cut \xE2\x82\n\ndata: \xC3\n\n",
      "data: a\n\n\n\ndata: b\n\nevent: x\ndata: open \xF0\x9F",
      "data: cr\r\n\r\ndata: lf \xC3\xA9\n\ndata: lone\rdata: z\n\n",
  };
  for (const std::string& stream : streams) {
    for (std::size_t i = 0; i <= stream.size(); ++i) {
      for (std::size_t j = i; j <= stream.size(); ++j) {
        const std::vector<std::string> chunks = {stream.substr(0, i), stream.substr(i, j - i),
                                                 stream.substr(j)};
        for (const bool strict : {true, false}) {
          const PushRun want = push_run(chunks, strict, false, false, kSseEventLimit);
          ASSERT_EQ(push_run(chunks, strict, true, false, kSseEventLimit), want)
              << ::testing::PrintToString(chunks) << ", strict " << strict;
          ASSERT_EQ(push_run(chunks, strict, true, true, kSseEventLimit), want)
              << ::testing::PrintToString(chunks) << ", strict " << strict << ", as runs";
        }
      }
    }
  }
}

TEST(SseLines, SplitAndFields) {
  EXPECT_EQ(sse_split_lines("a\r\nb\rc\n"), (std::vector<std::string_view>{"a", "b", "c", ""}));
  EXPECT_EQ(sse_split_lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(sse_split_lines("\r\r\n\n"), (std::vector<std::string_view>{"", "", "", ""}));
  const std::string longer(100, 'x');
  EXPECT_EQ(sse_split_lines(longer + "\n" + longer + "\r" + longer),
            (std::vector<std::string_view>{longer, longer, longer}));
  auto f =
      sse_fields(": comment\nevent: first\nevent: second\ndata:{\"a\":1}\ndata: x\nid: 3\ndata");
  EXPECT_EQ(f.event, "first");
  EXPECT_EQ(f.data, (Strings{"{\"a\":1}", "x"}));
  EXPECT_EQ(f.joined_data(), "{\"a\":1}\nx");
}

// The in-place reading of an event gives the fields of the owning one.
TEST(SseLines, FieldViewReadsTheFieldsInPlace) {
  const std::string texts[] = {
      "event: a\ndata: {\"x\":1}",
      "data:{\"x\":1}\r\nevent:b\r\nevent: c",
      "data: 1\ndata:2\rdata:  3\r\ndata",
      ": comment\nid: 4\nretry: 5",
      "data\ndata:\ndata: ",
      "event:\ndata: only\n",
      "",
      "dat: no\nEvent: no\n event: no",
  };
  std::string scratch = "left over";
  for (const auto& t : texts) {
    const SseFields owned = sse_fields(t);
    const SseFieldView view = sse_field_view(t, scratch);
    EXPECT_EQ(view.event, owned.event) << t;
    EXPECT_EQ(view.has_data, !owned.data.empty()) << t;
    EXPECT_EQ(view.data, owned.joined_data()) << t;
  }
}

// The blank and [DONE] tests read texts as trimming them would.
TEST(SseLines, BlankAndDoneAsTrimmed) {
  const std::string pads[] = {"",     " ",    "\t\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8",
                              "\x1F", "\x85", "x",      "\xC2"};
  for (const auto& a : pads) {
    for (const auto& b : pads) {
      for (const char* middle : {"", "[DONE]", "[DONE", "{\"a\":1}", "DONE"}) {
        const std::string text = a + std::string(middle) + b;
        const std::string_view trimmed = core::trim_white_space(text);
        EXPECT_EQ(sse_blank(text), trimmed.empty()) << ::testing::PrintToString(text);
        EXPECT_EQ(sse_done(text), trimmed == "[DONE]") << ::testing::PrintToString(text);
      }
    }
  }
}

// The quoted-word test is the substring test for "word": random texts over a small alphabet
// (so that quotes, words and their beginnings abound) against sets of one to six words.
TEST(SseLines, QuotedWordsAreFoundAsSubstrings) {
  std::mt19937 rng(13);
  const std::string alphabet = "\"\"abcdefu.x\\";
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto word = [&] {
    std::string w;
    for (std::size_t k = 1 + pick(4); k > 0; --k) {
      w += alphabet[2 + pick(alphabet.size() - 3)];
    }
    return w;
  };
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::vector<std::string> words = [&] {
      std::vector<std::string> out;
      for (std::size_t k = 1 + pick(6); k > 0; --k) {
        out.push_back(word());
      }
      return out;
    }();
    // Short texts, and long ones (read in blocks of every width), plain bytes ahead of some.
    std::string text(round % 4 == 3 ? pick(140) : 0, 'z');
    for (std::size_t k = pick(round % 2 == 0 ? 60 : 260); k > 0; --k) {
      text += alphabet[pick(alphabet.size())];
    }
    bool expected = false;
    for (const auto& w : words) {
      expected = expected || text.find('"' + w + '"') != std::string::npos;
    }
    const std::vector<std::string_view> views(words.begin(), words.end());
    const QuotedWords quoted(views);
    const bool got = quoted.found_in(text);
    ASSERT_EQ(got, expected) << text << " " << ::testing::PrintToString(words);
    found += got ? 1 : 0;
    // The search from a place finds the first word starting there or later.
    const std::size_t from = pick(text.size() + 2);
    std::size_t first = std::string::npos;
    for (const auto& w : words) {
      first = std::min(first, text.find('"' + w + '"', from));
    }
    ASSERT_EQ(quoted.find_in(text, from), first)
        << text << " from " << from << " " << ::testing::PrintToString(words);
    // The plain text search, for the first word in its quotes and for the word alone.
    for (const std::string& needle : {'"' + words[0] + '"', words[0]}) {
      ASSERT_EQ(sse_find_text(text, needle, from), text.find(needle, from))
          << text << " from " << from << " " << needle;
    }
  }
  EXPECT_GT(found, 800);
}

// One search over a run of events answers for each event inside it; an event outside the run
// has no answer (the caller tests it on its own).
TEST(SseLines, RunMatchesAnswerEachEventInTurn) {
  const std::string run = "data: a\n\ndata: \"w\"\n\ndata: b\n\ndata: \"w\" \"w\"";
  const QuotedWords words{"w"};
  const auto find = [&](std::string_view text, std::size_t from) {
    return words.find_in(text, from);
  };
  RunMatches matches;
  matches.reset(run);
  SseTextCursor cursor(run);
  std::vector<bool> got;
  while (auto ev = cursor.next_field()) {
    got.push_back(matches.inside(*ev, find).value());
  }
  got.push_back(matches.inside(cursor.remaining(), find).value());
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, true}));
  const std::string other = "data: \"w\"";
  EXPECT_EQ(matches.inside(other, find), std::nullopt);
}

TEST(SseTextCursor, ReadsCompleteEventsAndTheRest) {
  SseTextCursor c("data: 1\n\ndata: 2\r\n\r\ndata: 3");
  EXPECT_EQ(c.next_field(), "data: 1");
  EXPECT_EQ(c.next_field(), "data: 2");
  EXPECT_EQ(c.next_field(), std::nullopt);
  EXPECT_EQ(c.remaining(), "data: 3");
}

// The event holding a byte and the end of the whole events, found without splitting the text,
// are those the cursor gives, whatever runs of line feeds stand between events.
TEST(SseTextCursor, EventHoldingAByteIsTheCursorsEvent) {
  const std::vector<std::string> texts = {
      "data: a\n\ndata: b\n\n",
      "event: x\ndata: a\n\n\ndata: b\n\n\n\ndata: c\n\n\n",
      "\ndata: a\n\n\n\n\ndata: b",
      "\n\n\ndata: a\ndata: b\n\n",
      "data: a",
      "",
      "\n\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    SseTextCursor cursor(text);
    std::vector<std::string_view> events;
    while (auto ev = cursor.next_field()) {
      events.push_back(*ev);
    }
    const std::size_t whole = text.size() - cursor.remaining().size();
    EXPECT_EQ(sse_events_end(text), whole);
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '\n') {
        continue;
      }
      std::optional<std::string_view> want;
      for (const std::string_view ev : events) {
        const auto start = static_cast<std::size_t>(ev.data() - text.data());
        if (at >= start && at < start + ev.size()) {
          want = ev;
        }
      }
      const std::optional<std::string_view> got = sse_event_holding(text, at);
      ASSERT_EQ(got.has_value(), want.has_value()) << "at " << at;
      if (got) {
        EXPECT_EQ(got->data(), want->data()) << "at " << at;
        EXPECT_EQ(*got, *want) << "at " << at;
      }
    }
  }
}

// ---- the stable JSON text and the stream usage markers ----------------------------------

TEST(CanonicalJson, SortsEveryObjectAndFingerprintsTheText) {
  const json::Value a = json::parse(R"({"b":1,"a":{"d":[3,1],"c":null}})").value();
  const json::Value b = json::parse(R"({"a":{"c":null,"d":[3,1]},"b":1})").value();
  EXPECT_EQ(canonical_json(a), R"({"a":{"c":null,"d":[3,1]},"b":1})");
  EXPECT_EQ(canonical_json(json::parse(R"({"aa":1,"a":2,"B":3})").value()),
            R"({"B":3,"a":2,"aa":1})");
  EXPECT_EQ(canonical_json_hash(&a), canonical_json_hash(&b));
  const json::Value wrapped = json::Value::array({a});
  EXPECT_NE(canonical_json_hash(&a), canonical_json_hash(&wrapped));
  EXPECT_EQ(canonical_json_hash(nullptr), "absent");
  const std::string hash = canonical_json_hash(&a);
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
}

TEST(CanonicalJson, ShortHexIsTheFirstEightBytesZeroPadded) {
  const std::array<std::uint8_t, 10> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x01, 0x10, 0x7e, 0x09,
                                              0xaa, 0xbb};
  EXPECT_EQ(short_hex(bytes), "000fa0ff01107e09");
}

TEST(StreamUsageMarkers, OnlyTheQuotedWordsOfEachWireFormatCount) {
  using Marker = bool (*)(std::string_view);
  using Finder = std::size_t (*)(std::string_view, std::size_t);
  struct Case {
    const char* name;
    Marker marker;
    Finder find;
    std::string_view chunk;
    bool marked;
  } cases[] = {
      {"responses completed", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.completed"})", true},
      {"responses incomplete", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.incomplete"})", true},
      {"responses failed", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.failed"})", true},
      {"responses usage key", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"usage":{}})", true},
      {"responses delta", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.output_text.delta"})", false},
      {"anthropic start", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"message_start"})", true},
      {"anthropic delta", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"message_delta"})", true},
      {"anthropic unquoted", anthropic_usage_marker, find_anthropic_usage_marker,
       "data: {\"text\":\"see message_delta here\"}", false},
      {"anthropic block delta", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"content_block_delta"})", false},
      {"gemini usage", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"usageMetadata":{}})", true},
      {"gemini model version", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"modelVersion":"g"})", true},
      {"gemini case", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"usagemetadata":{}})", false},
      {"chat usage", chat_usage_marker, find_chat_usage_marker, R"(data: {"usage":null})", true},
      {"chat choices", chat_usage_marker, find_chat_usage_marker, R"(data: {"choices":[]})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.marker(c.chunk), c.marked) << c.name;
    EXPECT_EQ(c.find(c.chunk, 0) != std::string_view::npos, c.marked) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy
