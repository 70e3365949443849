#include "proxy/forwarder/kept_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "proxy/claude_code_request.hpp"
#include "proxy/converters/anthropic_to_chat_doc.hpp"
#include "proxy/converters/anthropic_to_responses_doc.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// A literal's text of `n` bytes that starts with `tag`, so that literals of one size differ.
std::string text_of(std::size_t n, std::string_view tag) {
  std::string s(tag);
  s.resize(n, 'x');
  return s;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The tool's bytes back as they were, whatever share_with made of them.
void expect_same_bytes(const KeptBytes& kept, const std::string& raw, const char* name) {
  std::string scratch;
  EXPECT_EQ(kept.text(scratch), raw) << name;
  EXPECT_EQ(kept.size(), raw.size()) << name;
}

// The tool's bytes kept once per literal scan and shared with the same bodies. After every share
// both must hold the same spans and the same packed bytes; the checks then look at one of them.
class EachScan {
 public:
  explicit EachScan(const std::string& raw) : fastest_(raw), baseline_(raw) {}

  void share_with(const std::shared_ptr<const std::string>& sent, std::string_view name) {
    fastest_.share_with(sent, KeptBytes::Scan::fastest);
    baseline_.share_with(sent, KeptBytes::Scan::baseline);
    EXPECT_TRUE(fastest_ == baseline_) << name << ": the two scans hold the bytes differently";
  }
  const KeptBytes& kept() const { return fastest_; }

 private:
  KeptBytes fastest_;
  KeptBytes baseline_;
};

TEST(KeptBytes, LongLiteralsAreHeldAsSpansOfTheSentBodyOnlyWhenThatPays) {
  const std::string big = text_of(40 * 1024, "big");
  const std::string other = text_of(40 * 1024, "oth");
  // Escaped quotes and backslashes stay inside their literal; an even run of backslashes before a
  // quote closes it.
  const std::string escaped = text_of(36 * 1024, R"(say \"hi\" and \\)") + R"(\\)";
  struct Case {
    const char* name;
    std::string raw;
    std::string sent;
    bool shares;
  };
  const Case cases[] = {
      {"same literal, other key order",
       R"({"model":"m","messages":[{"content":)" + in_quotes(big) + R"(,"role":"user"}]})",
       R"({"messages":[{"content":)" + in_quotes(big) + R"(,"role":"user"}],"model":"m"})", true},
      {"literal with escapes", R"({"a":)" + in_quotes(escaped) + R"(,"b":"\"x\""})",
       R"({"b":"\"x\"","a":)" + in_quotes(escaped) + "}", true},
      {"the sent body lacks the literal (converted or compressed)",
       R"({"a":)" + in_quotes(big) + "}", R"({"a":)" + in_quotes(other) + "}", false},
      {"same size, other bytes", R"({"a":)" + in_quotes(big) + "}",
       R"({"a":)" + in_quotes(text_of(big.size(), "zzz")) + "}", false},
      {"less than half the bytes in common",
       R"({"a":)" + in_quotes(big) + R"(,"b":)" + in_quotes(other) + R"(,"c":)" +
           in_quotes(other + "1") + "}",
       R"({"a":)" + in_quotes(big) + "}", false},
      {"small body", R"({"a":")" + text_of(2000, "s") + R"("})",
       R"({"a":")" + text_of(2000, "s") + R"("})", false},
  };
  for (const Case& c : cases) {
    EachScan each(c.raw);
    each.share_with(std::make_shared<const std::string>(c.sent), c.name);
    const KeptBytes& kept = each.kept();
    EXPECT_EQ(kept.shares(), c.shares) << c.name;
    if (c.shares) {
      EXPECT_LT(kept.own_bytes(), 100u) << c.name;
    } else {
      EXPECT_EQ(kept.own_bytes(), c.raw.size()) << c.name;
    }
    expect_same_bytes(kept, c.raw, c.name);
  }
}

// Literals with runs of backslashes and escaped quotes at every position of the scan's steps:
// each long literal of the tool's bytes is found whole in a sent body that holds them at other
// offsets, and nothing else is taken for one.
TEST(KeptBytes, FindsEveryLongLiteralWhateverItsEscapesAndAlignment) {
  // Escaped quotes and backslashes, runs of them of odd and even length, other escapes.
  const std::string_view pieces[] = {R"(\")",       R"(\\)",  R"(\\\")",       R"(\\\\)",
                                     R"(\n)",       R"(\u00e9)", R"(\\\\\\\\n)", R"(\\\\\\\")"};
  std::vector<std::string> literals;
  for (std::size_t shift = 0; shift < 70; ++shift) {
    std::string lit(shift, 'a');
    std::size_t p = shift;
    while (lit.size() < 600 + shift) {
      lit += pieces[p++ % std::size(pieces)];
      lit.append(p % 67, 'b');
    }
    literals.push_back(std::move(lit));
  }
  std::string raw = R"({"k":"\\","m":[)";
  std::size_t literal_bytes = 0;
  for (const std::string& lit : literals) {
    raw += in_quotes(lit) + R"(,"\"",)";
    literal_bytes += lit.size();
  }
  raw += R"("end"]})";
  std::string sent = R"({"other":"\"\\","m":[)";
  for (auto it = literals.rbegin(); it != literals.rend(); ++it) {
    sent += R"("x\\",)" + in_quotes(*it) + ",";
  }
  sent += "1]}";
  for (std::size_t pad = 0; pad < 64; pad += 7) {
    const std::string padded = std::string(pad, ' ') + raw;
    EachScan each(padded);
    each.share_with(std::make_shared<const std::string>(std::string(63 - pad, ' ') + sent),
                    "pad " + std::to_string(pad));
    const KeptBytes& kept = each.kept();
    ASSERT_TRUE(kept.shares()) << pad;
    EXPECT_EQ(kept.own_bytes(), padded.size() - literal_bytes) << pad;
    expect_same_bytes(kept, padded, "escapes at every offset");
  }
}

// Where escapes, quotes and runs of backslashes straddle the borders of the scan's 32- and
// 64-byte steps, and of the bytes left after the last step: every byte of the bodies below lands
// on every offset of a step over the 64 paddings. The short literals between the long ones have
// to be told apart too, or every later quote is taken the wrong way round.
TEST(KeptBytes, EscapesAcrossTheScanStepsAreReadAlikeByEachScan) {
  std::vector<std::string> literals;
  for (std::size_t i = 0; i < 120; ++i) {
    // An escaped quote after an odd run of backslashes, another escape after an odd run, and
    // the closing quote after an even run.
    std::string lit(256 + i % 64, 'a');
    lit.append(2 * (i % 12) + 1, '\\');
    lit += '"';
    lit.append(i % 3, 'b');
    lit.append(2 * (i % 5) + 1, '\\');
    lit += 'n';
    lit.append(2 * (i % 7) + 2, '\\');
    literals.push_back(std::move(lit));
  }
  const std::string_view shorts[] = {R"("")", R"("\\")", R"("\"")", R"("\\\"")", R"(" ")"};
  std::string raw = "[";
  std::size_t literal_bytes = 0;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    raw += in_quotes(literals[i]) + "," + std::string(shorts[i % std::size(shorts)]) + ",";
    literal_bytes += literals[i].size();
  }
  raw += in_quotes(literals.front()) + "]";
  literal_bytes += literals.front().size();
  std::string sent = R"({"m":[)";
  for (auto it = literals.rbegin(); it != literals.rend(); ++it) {
    sent += in_quotes(*it) + R"(,"\\\"",)";
  }
  sent += "0]}";
  for (std::size_t pad = 0; pad < 64; ++pad) {
    const std::string padded = std::string(pad, ' ') + raw;
    EachScan each(padded);
    each.share_with(std::make_shared<const std::string>(std::string((pad * 37) % 64, ' ') + sent),
                    "pad " + std::to_string(pad));
    ASSERT_TRUE(each.kept().shares()) << pad;
    EXPECT_EQ(each.kept().own_bytes(), padded.size() - literal_bytes) << pad;
    expect_same_bytes(each.kept(), padded, "escapes across the steps");
  }
}

TEST(KeptBytes, FollowsEachBodyThatLeavesAndOutlivesIt) {
  const std::string big = text_of(48 * 1024, "big");
  const std::string raw = R"({"model":"client","content":)" + in_quotes(big) + "}";
  EachScan each(raw);
  const KeptBytes& kept = each.kept();

  auto first = std::make_shared<const std::string>(R"({"content":)" + in_quotes(big) +
                                                   R"(,"model":"mapped"})");
  each.share_with(first, "the first body");
  ASSERT_TRUE(kept.shares());
  std::weak_ptr<const std::string> first_alive = first;
  first.reset();
  ASSERT_FALSE(first_alive.expired()) << "the spans keep the first body";
  expect_same_bytes(kept, raw, "after the first body");

  // A later provider's body has the literal too: the spans move over to it.
  auto second = std::make_shared<const std::string>(R"({"content":)" + in_quotes(big) + "}");
  each.share_with(second, "the second body");
  EXPECT_TRUE(kept.shares());
  EXPECT_TRUE(first_alive.expired());
  expect_same_bytes(kept, raw, "after the second body");

  // One without it: the bytes are held whole again, and no body with them.
  std::weak_ptr<const std::string> second_alive = second;
  second.reset();
  each.share_with(std::make_shared<const std::string>(R"({"other":1})"), "a body without it");
  EXPECT_FALSE(kept.shares());
  EXPECT_TRUE(second_alive.expired());
  expect_same_bytes(kept, raw, "after a body without the literal");

  each.share_with(nullptr, "no body");
  expect_same_bytes(kept, raw, "after no body");
  EXPECT_TRUE(KeptBytes().empty());
}

// The bytes between the spans (keys, ids, short values) are packed once they are many and repeat;
// whatever their shape, the tool's bytes come back whole, also when they are shared again.
TEST(KeptBytes, TheBytesBetweenTheSpansArePackedWhenThatPaysAndComeBackWhole) {
  struct Case {
    const char* name;
    int messages;
    // The structure around message `i`'s literal.
    std::string (*around)(int i);
    bool packed;
  };
  const Case cases[] = {
      {"a conversation's structure, ids differing", 150,
       [](int i) {
         return R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_)" +
                std::to_string(i) + R"(","name":"Read","input":{"path":"src/a.cpp"}},)";
       },
       true},
      {"runs of one byte (copies overlapping what they make)", 50,
       [](int i) { return std::string(200 + i, ' ') + R"("k":)"; }, true},
      {"copies ending at every offset of an eight-byte word", 150,
       [](int i) {
         std::string v = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
         v[6 + static_cast<std::size_t>(i) % 37] = '#';
         return R"({"v":")" + v + R"(",)";
       },
       true},
      {"short values that never repeat", 150,
       [](int i) {
         std::string v;
         std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(i + 1);
         for (int k = 0; k < 60; ++k) {
           x = x * 1103515245u + 12345u;
           v.push_back(static_cast<char>('a' + (x >> 16) % 26));
         }
         return R"({")" + v.substr(0, 40) + R"(":")" + v.substr(40) + R"(",)";
       },
       false},
      {"too few bytes to pack", 60,
       [](int i) { return R"({"role":"user","n":)" + std::to_string(i) + ","; }, false},
  };
  for (const Case& c : cases) {
    std::string raw = "[";
    std::string sent = R"({"m":[)";
    std::size_t literal_bytes = 0;
    for (int i = 0; i < c.messages; ++i) {
      const std::string lit = text_of(600, "lit" + std::to_string(i));
      raw += c.around(i) + R"("text":)" + in_quotes(lit) + "},";
      sent += in_quotes(lit) + ",";
      literal_bytes += lit.size();
    }
    raw += "0]";
    sent += "0]}";
    const std::size_t between = raw.size() - literal_bytes;
    EachScan each(raw);
    const KeptBytes& kept = each.kept();
    each.share_with(std::make_shared<const std::string>(sent), c.name);
    ASSERT_TRUE(kept.shares()) << c.name;
    if (c.packed) {
      EXPECT_LE(kept.own_bytes() * 4, between * 3) << c.name;
    } else {
      EXPECT_EQ(kept.own_bytes(), between) << c.name;
    }
    expect_same_bytes(kept, raw, c.name);
    // Shared again with the next body: read back from the packed bytes.
    each.share_with(std::make_shared<const std::string>(sent + " "), c.name);
    EXPECT_TRUE(kept.shares()) << c.name;
    expect_same_bytes(kept, raw, c.name);
  }
}

// A conversation whose user messages are the given texts as they are spelled in JSON (escapes
// as written), after a long prompt.
std::string conversation_of(const std::vector<std::string>& spelled) {
  std::string raw = R"({"model":"claude-sonnet-4-5","max_tokens":100,"system":")" +
                    text_of(4000, "prompt") + R"(","messages":[)";
  for (std::size_t i = 0; i < spelled.size(); ++i) {
    raw += i == 0 ? "" : ",";
    raw += R"({"role":"user","content":")" + spelled[i] + R"("})";
  }
  return raw + "]}";
}

enum class Writer { chat, responses };

// The upstream body the one-pass writer makes of `raw` (in key order, as the forwarder asks),
// with the long literals it noted copying from it.
struct Written {
  std::shared_ptr<const std::string> body;
  std::vector<json::SourceCopy> copies;
};

Written written_by(Writer writer, const std::string& raw) {
  auto doc = json::Document::parse(raw);
  EXPECT_TRUE(doc.has_value());
  json::SourceCopies copies(raw, KeptBytes::kLiteralFrom);
  converters::DropTally dropped;
  const converters::ClaudeTransformTarget target;
  std::optional<std::string> text;
  switch (writer) {
    case Writer::chat:
      text = converters::claude_request_to_chat_text(doc->root(), target.chat, dropped, nullptr,
                                                     true, 0, &copies);
      break;
    case Writer::responses:
      text = converters::claude_request_to_responses_text(doc->root(), target, dropped, nullptr,
                                                          true, 0, &copies);
      break;
  }
  EXPECT_TRUE(text.has_value());
  return {std::make_shared<const std::string>(text.value_or("")), std::move(copies).take()};
}

// The tool's bytes shared with one body once from notes and once by the scan.
struct BothWays {
  KeptBytes noted;
  KeptBytes scanned;
  bool taken = false;
};

BothWays shared_both_ways(const std::string& raw, const std::shared_ptr<const std::string>& sent,
                          std::vector<json::SourceCopy> copies) {
  BothWays both{KeptBytes(raw), KeptBytes(raw)};
  both.taken = both.noted.share_with(sent, std::move(copies));
  both.scanned.share_with(sent);
  expect_same_bytes(both.noted, raw, "from the notes");
  expect_same_bytes(both.scanned, raw, "by the scan");
  return both;
}

// The writers note the literals they copy, and the spans made of their notes hold what the scan
// of both texts finds: the same own bytes, the same bytes back. Where the body changed after it
// was written, the notes are refused and the scan decides.
TEST(KeptBytes, TheWritersNotesShareWhatTheScanFinds) {
  const std::string bench = ::tallowby::testing::claude_code_request(13, 16, 95, false);
  ASSERT_GT(bench.size(), 190u * 1024);
  // The writer's own escapes keep a literal as the client spelled it; others (\/, \u00e9,
  // a surrogate pair) are written another way, so neither road shares those.
  std::vector<std::string> escapes;
  for (int i = 0; i < 40; ++i) {
    escapes.push_back(text_of(600, std::to_string(i) + R"( a \"quoted\" \\ line\n\t\u0001)"));
    escapes.push_back(text_of(300, std::to_string(i) + R"( other \/ \u00e9 \ud83d\ude00)"));
  }
  // The same literal in many messages.
  const std::vector<std::string> repeated(60, text_of(1500, "same"));
  // Sizes about the bound.
  std::vector<std::string> bound;
  for (int i = 0; i < 120; ++i) {
    const std::size_t sizes[] = {KeptBytes::kLiteralFrom - 1, KeptBytes::kLiteralFrom,
                                 KeptBytes::kLiteralFrom + 1};
    bound.push_back(text_of(sizes[i % 3], "n" + std::to_string(i)));
  }
  struct Case {
    const char* name;
    std::string raw;
    Writer writer;
  };
  const Case cases[] = {
      {"Claude Code's 200 KB request to Chat", bench, Writer::chat},
      {"Claude Code's 200 KB request to Responses", bench, Writer::responses},
      {"escapes", conversation_of(escapes), Writer::chat},
      {"a literal repeated", conversation_of(repeated), Writer::chat},
      {"literals just under and over the bound", conversation_of(bound), Writer::chat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w = written_by(c.writer, c.raw);
    ASSERT_FALSE(w.copies.empty());
    for (const json::SourceCopy& copy : w.copies) {
      ASSERT_GE(copy.size, KeptBytes::kLiteralFrom);
    }
    const BothWays as_written = shared_both_ways(c.raw, w.body, w.copies);
    EXPECT_TRUE(as_written.taken);
    ASSERT_TRUE(as_written.scanned.shares());
    EXPECT_TRUE(as_written.noted.shares());
    EXPECT_EQ(as_written.noted.own_bytes(), as_written.scanned.own_bytes());

    // A member put before the rest after the writer was done: every note is off by its size.
    const auto changed = std::make_shared<const std::string>(R"({"added":1,)" + w.body->substr(1));
    const BothWays after_a_change = shared_both_ways(c.raw, changed, w.copies);
    EXPECT_FALSE(after_a_change.taken);
    EXPECT_TRUE(after_a_change.noted == after_a_change.scanned);
    EXPECT_TRUE(after_a_change.noted.shares());
    // A body that is no JSON text any more (compressed): nothing in common.
    std::string reversed(w.body->rbegin(), w.body->rend());
    const BothWays compressed =
        shared_both_ways(c.raw, std::make_shared<const std::string>(reversed), w.copies);
    EXPECT_FALSE(compressed.taken);
    EXPECT_FALSE(compressed.noted.shares());
  }
}

// Notes are taken only where each holds up against both texts; one that does not (off by a byte
// at either end, pointing at another literal of the same size, out of bounds, too short) sends
// the sharing to the scan, which then holds the bytes exactly as without notes.
TEST(KeptBytes, NotesThatDoNotHoldUpAreRefusedForTheScan) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back(text_of(1000, i % 2 == 0 ? "even" + std::to_string(i) : "odd"));
  }
  // One the writer leaves unnoted, being under the bound.
  texts.push_back(text_of(KeptBytes::kLiteralFrom - 1, "short"));
  const std::string raw = conversation_of(texts);
  const Written w = written_by(Writer::chat, raw);
  ASSERT_EQ(w.copies.size(), texts.size());  // the prompt and each message but the short one
  // Two notes of one size whose bytes differ.
  constexpr std::size_t a = 5;
  constexpr std::size_t b = 6;
  ASSERT_EQ(w.copies[a].size, w.copies[b].size);
  ASSERT_NE(raw.substr(w.copies[a].source_at, 8), raw.substr(w.copies[b].source_at, 8));
  using Edit =
      void (*)(std::vector<json::SourceCopy>&, const std::string& raw, const std::string& sent);
  struct Case {
    const char* name;
    Edit edit;
    bool taken;
  };
  const Case cases[] = {
      {"as written", [](auto&, const auto&, const auto&) {}, true},
      {"one given twice", [](auto& c, const auto&, const auto&) { c.push_back(c[a]); }, true},
      {"in no order", [](auto& c, const auto&, const auto&) { std::swap(c.front(), c.back()); },
       true},
      {"starts a byte late",
       [](auto& c, const auto&, const auto&) { ++c[a].source_at, --c[a].size; }, false},
      {"starts a byte early",
       [](auto& c, const auto&, const auto&) { --c[a].source_at, ++c[a].size; }, false},
      {"a byte short", [](auto& c, const auto&, const auto&) { --c[a].size; }, false},
      {"a byte long", [](auto& c, const auto&, const auto&) { ++c[a].size; }, false},
      {"written a byte later", [](auto& c, const auto&, const auto&) { ++c[a].written_at; }, false},
      {"another literal of the same size",
       [](auto& c, const auto&, const auto&) { c[a].written_at = c[b].written_at; }, false},
      {"past the tool's bytes",
       [](auto& c, const auto& r, const auto&) {
         c[a].source_at = static_cast<std::uint32_t>(r.size());
       },
       false},
      {"past the sent body",
       [](auto& c, const auto&, const auto& s) {
         c[a].written_at = static_cast<std::uint32_t>(s.size() - 10);
       },
       false},
      {"a size to overflow", [](auto& c, const auto&, const auto&) { c[a].size = UINT32_MAX; },
       false},
      {"a literal under the bound, the same in both",
       [](auto& c, const auto& r, const auto& s) {
         const std::string lit = in_quotes(text_of(KeptBytes::kLiteralFrom - 1, "short"));
         c.push_back({static_cast<std::uint32_t>(r.find(lit) + 1),
                      static_cast<std::uint32_t>(KeptBytes::kLiteralFrom - 1),
                      static_cast<std::uint32_t>(s.find(lit) + 1)});
       },
       false},
      {"too few to share half the bytes", [](auto& c, const auto&, const auto&) { c.resize(3); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::SourceCopy> copies = w.copies;
    c.edit(copies, raw, *w.body);
    const BothWays both = shared_both_ways(raw, w.body, std::move(copies));
    EXPECT_EQ(both.taken, c.taken);
    ASSERT_TRUE(both.scanned.shares());
    if (c.taken) {
      EXPECT_EQ(both.noted.own_bytes(), both.scanned.own_bytes());
    } else {
      EXPECT_TRUE(both.noted == both.scanned);
    }
  }
  // None at all, or no body: as without notes.
  const BothWays none = shared_both_ways(raw, w.body, {});
  EXPECT_FALSE(none.taken);
  EXPECT_TRUE(none.noted == none.scanned);
  KeptBytes no_body(raw);
  EXPECT_FALSE(no_body.share_with(nullptr, w.copies));
  expect_same_bytes(no_body, raw, "no body");
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
