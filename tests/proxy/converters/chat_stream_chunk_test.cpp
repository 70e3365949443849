// The chunk members read straight from the text must be those read from the parsed chunk, and
// every chunk the text reader cannot vouch for must be left to the whole parse.

#include "proxy/converters/chat_stream_chunk.hpp"

#include <gtest/gtest.h>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

#include <random>
#include <string>

namespace tallowby::proxy::converters {
namespace {

// Everything the converters act on, as one comparable text.
std::string describe(const ChatChunk& c) {
  const auto opt = [](const auto& v) {
    return v ? "\"" + std::string(*v) + "\"" : std::string("-");
  };
  std::string out =
      "id=" + opt(c.id) + " model=" + opt(c.model) +
      " created=" + (c.created ? std::to_string(*c.created) : "-") +
      " choices=" + std::to_string(c.has_choices) + std::to_string(c.first_choice_object) +
      " rc=" + opt(c.reasoning_content) + " r=" + opt(c.reasoning) + " content=" + opt(c.content) +
      " finish=" + opt(c.finish_reason) + " calls=" + std::to_string(c.has_tool_calls) + "[";
  for (const auto& t : c.tool_calls) {
    out += "{" + (t.index ? std::to_string(*t.index) : "-") + " " + opt(t.id) + " " + opt(t.name) +
           " " + opt(t.arguments) + "}";
  }
  return out + "]";
}

// A text of the chunk that written_text_in finds in the chunk's text must be the text the
// string writer writes for it.
void expect_written_as_found(std::string_view text, const ChatChunk& c,
                             const ChatChunkScratch& scratch) {
  const auto check = [&](const auto& member) {
    if (!member) {
      return;
    }
    const std::string_view s = *member;
    if (const auto found = written_text_in(s, text, c, scratch)) {
      std::string written;
      json::append_string(written, s);
      EXPECT_EQ(*found, written);
    }
  };
  check(c.content);
  check(c.reasoning_content);
  check(c.reasoning);
  for (const auto& call : c.tool_calls) {
    check(call.arguments);
  }
}

// True when the text reader read the chunk; then it must agree with the tree.
bool read_agrees(std::string_view text, ChatChunk& reused, ChatChunkScratch& scratch) {
  const bool plain = read_plain_chat_chunk(text, reused, scratch);
  if (plain) {
    auto tree = json::parse(text);
    EXPECT_TRUE(tree.has_value());
    if (tree) {
      EXPECT_EQ(describe(reused), describe(chat_chunk_of(*tree)));
    }
    expect_written_as_found(text, reused, scratch);
  }
  return plain;
}

TEST(ChatStreamChunk, TextReaderAgreesWithTheTreeOrStepsAside) {
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      // Plain chunks: the usual shapes and their odd corners.
      {R"({"id":"c1","object":"chat.completion.chunk","created":17,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})",
       true},
      {R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00 \"q\" \\ \n"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"why"}}]})", true},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":null,"tool_calls":null}}]})",
       true},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})", true},
      {R"({"choices":[{"delta":null,"finish_reason":""}]})", true},
      {R"({"choices":[{"finish_reason":7,"delta":{"content":"a"}},{"delta":{"content":"b"}},3]})",
       true},
      {R"({"id":5,"model":null,"created":-3,"choices":[]})", true},
      {R"({"created":1.5,"choices":{}})", true},
      {R"({"created":18446744073709551615})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":1}"}},{"function":"x","id":2}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", true},
      {R"( {"id":"a","x":{"id":"inner","choices":[1]},"id2":"b"} )", true},
      // Read in place, or by json::Reader where the in-place reader steps aside: white space,
      // escapes, numbers, nesting it reads past, and the faults both must refuse.
      {R"({"choices":[{"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}},"delta":{"content":"x"}}],"prompt_filter_results":[{"prompt_index":0,"x":[true,null,-2]}]})",
       true},
      {"{ \"id\" : \"a\" ,\r\n\t\"choices\" : [ { \"delta\" : { \"content\" : \"b\" } } ] }\n",
       true},
      {R"({"id":"a\/b\b\f\n\r\t\"\\","model":"\u006d","choices":[{"delta":{"content":"caf\u00e9"}}]})",
       true},
      {R"({"i\u0064":"x","choices":[{"d\u0065lta":{"content":"y"}}]})", true},
      {"{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}", true},
      {R"({"created":-0})", true},
      {R"({"created":1e3})", true},
      {R"({"created":0.5,"choices":[{"delta":{"tool_calls":[{"index":2.0}]}}]})", true},
      {R"({"created":12345678901234567890123})", true},
      {R"({"created":-9223372036854775808,"x":-4611686018427387905})", true},
      {R"({"x":"a\u0001"})", true},
      {R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}", true},
      {R"({"x":)" + std::string(130, '[') + std::string(130, ']') + "}", false},
      {R"({"x":[1,2,]})", false},
      {R"({"x":[1,2],})", false},
      {R"({"x":{"a":1,}})", false},
      {R"({"x":{"a" 1}})", false},
      {R"({"x":{"a":1 "b":2}})", false},
      {"{\"x\":\"a\x01\"}", false},
      {R"({"x":"\q"})", false},
      {R"({"x":nul})", false},
      {R"({"x":tru})", false},
      {R"({"x":01})", false},
      {R"({"x":-})", false},
      {R"({"x":1.})", false},
      {R"({"x":.5})", false},
      {"\xef\xbb\xbf{\"id\":\"a\"}", false},
      {"{\"x\":\"\xc3\"}", false},
      {"{\"x\":\"\xed\xa0\x80\"}", false},
      {std::string(R"({"id":"a"})") + '\0', false},
      // Left to the whole parse.
      {R"({"choices":[{"delta":{"content":[{"type":"text","text":"a"}]}}]})", false},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[{"delta":{"reasoning":{"content":"r"}}}]})", false},
      {R"({"choices":[{"delta":{"reasoning_text":"r"}}]})", false},
      {R"({"choices":[{"delta":{"reasoning_details":[{"text":"r"}]}}]})", false},
      {R"({"choices":[{"delta":"text"}]})", false},
      {R"({"choices":[1,{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", false},
      {R"({"usage":0})", false},
      {R"({"error":null})", false},
      {R"({"error":{"message":"boom"}})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"extra_content":{"k":1}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":["x"]}}]})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","name":"b"}}]}}]})",
       false},
      {R"({"choices":[],"choices":[{"delta":{"content":"a"}}]})", false},
      {R"([{"id":"a"}])", false},
      {R"("text")", false},
      {R"({"id":"a"} x)", false},
      {R"({"id":"a")", false},
      {R"({"id":"\ud800"})", false},
      {"{\"id\":\"\xff\"}", false},
      {"", false},
  };
  ChatChunk reused;
  ChatChunkScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_agrees(c.text, reused, scratch), c.plain);
  }
}

// Random chunks built from the members the converters read, in random order, types and
// repetitions: whatever the text reader accepts it reads as the tree does.
TEST(ChatStreamChunk, RandomChunksReadAsTheTree) {
  std::mt19937 rng(20261218);
  const auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + rng() % options.size()));
  };
  const auto value = [&] {
    return pick({R"("")", R"("t\u00e9\"x")", "null", "3", "-1", "2.5", "[]", "{}", "true",
                 R"(["a"])", R"({"content":"c"})", R"("a\nb \"c\" é")", "false", R"( "s" )",
                 R"({"a":[1,{"b":null}],"c":"d"})", "-0", "1e2", "18446744073709551616"});
  };
  const auto object = [&](std::initializer_list<const char*> keys, auto&& member_value) {
    std::string out = "{";
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + std::string("\"") + pick(keys) + "\":" + member_value();
    }
    return out + "}";
  };
  const auto function = [&] {
    return rng() % 3 == 0 ? value() : object({"name", "arguments", "x"}, value);
  };
  const auto call = [&] {
    return rng() % 8 == 0 ? value() : object({"index", "id", "function", "type"}, [&] {
      return rng() % 2 ? function() : value();
    });
  };
  const auto calls = [&] {
    std::string out = "[";
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + call();
    }
    return out + "]";
  };
  const auto delta = [&] {
    return object({"content", "reasoning_content", "reasoning", "tool_calls", "role"},
                  [&] { return rng() % 3 == 0 ? calls() : value(); });
  };
  const auto choice = [&] {
    return object({"delta", "finish_reason", "index"},
                  [&] { return rng() % 2 ? delta() : value(); });
  };
  const auto choices = [&] {
    std::string out = "[";
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + (rng() % 6 == 0 ? value() : choice());
    }
    return out + "]";
  };
  ChatChunk reused;
  ChatChunkScratch scratch;
  int plain = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = object({"id", "model", "created", "choices", "usage", "object"},
                                    [&] { return rng() % 2 ? choices() : value(); });
    SCOPED_TRACE(text);
    plain += read_agrees(text, reused, scratch) ? 1 : 0;
  }
  // Both sides of the fork are exercised.
  EXPECT_GT(plain, 300);
  EXPECT_LT(plain, 2700);
}

// A stream's chunks mostly repeat a chunk seen before with another content, reasoning or
// argument text, which the reader reads from the shape it kept: every chunk of streams built so
// (several frames interleaved, as calls' arguments are), with strings that look like the text
// around them, and chunks that differ from a shape by a byte, a member or a type, reads as the
// tree.
TEST(ChatStreamChunk, ChunksOfOneShapeReadAsTheTree) {
  std::mt19937 rng(20261219);
  const auto pick = [&](const std::vector<std::string>& options) {
    return options[rng() % options.size()];
  };
  const std::vector<std::string> strings = {
      R"("")",        R"("plain")",        R"("q \"x\" \\ \/ \n\t")",
      R"("\"}}]}")",  R"("\"},\"x\":1}")", R"("é → 模型")",
      R"("\u00e9")",  R"("\ud83d\ude00")", "\"bad \xff\"",
      "\"cut \xc3\"", R"("unterminated)",  R"(7)",
      R"(null)",      R"(["a"])",          R"("a","content":"b")",
      R"("a" )",      R"("tab	raw")",      R"("{\"k\":\"v\",")",
      R"("a","arguments":"b")"};
  // Texts before and after the string: for a delta member, and for a tool call's arguments.
  struct Frames {
    std::vector<std::string> heads, tails;
  };
  const Frames frames[] = {
      {{
           R"({"id":"c1","object":"chat.completion.chunk","created":9,"model":"m","choices":[{"index":0,"delta":{"content":)",
           R"({"id":"c\u0031","choices":[{"delta":{"role":"assistant","content":)",
           R"( { "model" : "m" , "choices" : [ { "delta" : { "content" : )",
           R"({"choices":[{"delta":{"reasoning_content":null,"content":)",
           R"({"choices":[{"delta":{"reasoning":"r","content":)",
           R"({"choices":[{"delta":{"reasoning_content":"r","content":)",
           R"({"id":"c1","choices":[{"finish_reason":"stop","delta":{"content":)",
           R"({"id":"c1","choices":[{"delta":{"content":"x","content":)",
           R"({"usage":null,"choices":[{"delta":{"tool_calls":null,"content":)",
           R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"reasoning_content":)",
           R"({"choices":[{"delta":{"content":null,"reasoning_content":)",
           R"({"created":3,"choices":[{"delta":{"reasoning":)",
           R"({"choices":[{"delta":{"content":"","reasoning":)",
           R"({"choices":[{"delta":{"reasoning_content":"","reasoning":)",
           R"({"choices":[{"delta":{"tool_calls":[],"reasoning_content":)",
           R"({"choices":[{"delta":{"reasoning_text":"t","reasoning":)",
       },
       {"}}]}", R"(},"logprobs":null,"finish_reason":null}]})", "}}]}\n", "}}],\"id\":\"c2\"}",
        "}}]} x", "}}]", R"(}},{"delta":{"content":"second"}}]})",
        R"(,"reasoning":null}}]})", R"(},"finish_reason":"length"}]})"}},
      {{
           R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"type":"function","function":{"arguments":)",
           R"({"choices":[{"delta":{"content":null,"tool_calls":[{"function":{"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"x","arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"x":[1],"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0},{"index":1,"function":{"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":)",
           R"({"choices":[{"delta":{"content":"c","tool_calls":[{"index":0,"function":{"arguments":)",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"extra_content":null,"function":{"arguments":)",
       },
       {"}}]}}]}", R"(},"index":3}]}}]})", R"(}}],"content":null}}]})",
        R"(}},{"index":1,"function":{"arguments":"b"}}]}}]})", R"(}}]}}],"usage":null})", "}}]}}]",
        R"(},"id":"late"}]}}]})", R"(,"name":"g"}}]}}]})", R"(}}]},"finish_reason":null}]})"}},
  };
  ChatChunk reused;
  ChatChunkScratch scratch;
  int plain = 0;
  for (int stream = 0; stream < 300; ++stream) {
    // One to six frames, read in turn at random: more than the reader keeps shapes of.
    std::vector<std::pair<std::string, std::string>> around(1 + rng() % 6);
    for (auto& [head, tail] : around) {
      const Frames& f = frames[rng() % std::size(frames)];
      head = pick(f.heads);
      tail = pick(f.tails);
    }
    for (int i = 0; i < 16; ++i) {
      const auto& [head, tail] = around[rng() % around.size()];
      std::string text = head + pick(strings) + tail;
      if (rng() % 8 == 0) {  // a byte of the text around the string changed
        const std::size_t at = rng() % text.size();
        text[at] = "\"{}[],: 1x"[rng() % 10];
      }
      SCOPED_TRACE(text);
      plain += read_agrees(text, reused, scratch) ? 1 : 0;
    }
  }
  EXPECT_GT(plain, 1000);
}

// A content chunk of a kept shape read with its escapes left as they stand reads as the same
// chunk read and decoded: the same answer, the same text once decoded, the same place and the
// same "written as read". Strings dense with escapes, raw quotes and backslashes, \u, control
// bytes and ill-formed UTF-8, at every offset of the reader's blocks, with the UTF-8 known good
// or not.
TEST(ChatStreamChunk, ContentLeftUndecodedReadsAsTheDecodedRead) {
  std::mt19937 rng(20261231);
  const std::string_view pieces[] = {
      "a",       "bcdefgh", "\xc3\xa9", "\xe6\xa8\xa1", R"(\")", R"(\\)", R"(\n)", R"(\/)",
      R"(\t\r\b\f)", R"(\u0041)", R"(\x)", "\x01", "\xff", "\\", "\"", " "};
  const std::string head =
      R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("}}]})";
  for (const bool utf8_known : {false, true}) {
    ChatChunk deferred_chunk, decoded_chunk;
    ChatChunkScratch deferred, decoded;
    deferred.defer_escapes = true;
    deferred.utf8_known = decoded.utf8_known = utf8_known;
    // The shape both keep.
    ASSERT_TRUE(read_plain_chat_chunk(head + "seed" + tail, deferred_chunk, deferred));
    ASSERT_TRUE(read_plain_chat_chunk(head + "seed" + tail, decoded_chunk, decoded));
    int read = 0, raw = 0;
    // First escapes at every offset of the blocks, then random strings.
    const std::string_view at_every_offset[] = {R"(\")", R"(\\")", R"(\\\")", "\\\\\\"};
    for (int i = -40 * static_cast<int>(std::size(at_every_offset)); i < 3000; ++i) {
      std::string content;
      if (i < 0) {
        const auto k = static_cast<std::size_t>(-i - 1);
        content = std::string(k % 40, 'x') + std::string(at_every_offset[k / 40]) + "y";
      }
      for (std::size_t n = i < 0 ? 0 : rng() % 40; n > 0; --n) {
        content += pieces[rng() % std::size(pieces)];
      }
      const std::string text = head + content + tail;
      SCOPED_TRACE(text);
      const bool a = read_plain_chat_chunk(text, deferred_chunk, deferred);
      const bool b = read_plain_chat_chunk(text, decoded_chunk, decoded);
      ASSERT_EQ(a, b);
      if (!a) {
        continue;
      }
      ++read;
      raw += deferred.content_raw ? 1 : 0;
      ASSERT_TRUE(deferred_chunk.content && decoded_chunk.content);
      const std::string_view text_a =
          deferred.content_raw ? decoded_content(text, deferred) : *deferred_chunk.content;
      EXPECT_EQ(text_a, *decoded_chunk.content);
      // Left undecoded only where there is something to decode (a \u sends the chunk to the
      // full reader, which decodes it).
      EXPECT_TRUE(!deferred.content_raw || content.find('\\') != std::string::npos);
      EXPECT_EQ(deferred.content_as_read, decoded.content_as_read);
      EXPECT_EQ(deferred.content_at, decoded.content_at);
      EXPECT_EQ(deferred.content_end, decoded.content_end);
    }
    EXPECT_GT(read, 100);
    EXPECT_GT(raw, 50);
  }
}

// Non-ASCII text is checked by the in-place reader as json::Reader checks it: well-formed
// sequences of every length, around the limits of each, read as the tree reads them; overlong
// forms, surrogates written raw, code points past U+10FFFF, stray and cut sequences leave the
// chunk to the whole parse, which refuses it. Each piece is set at every offset of the reader's
// 16- and 8-byte blocks and before the things that end a run.
TEST(ChatStreamChunk, NonAsciiTextIsCheckedAsTheReaderChecksIt) {
  const std::string_view pieces[] = {
      // Well-formed.
      "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe6\xa8\xa1\xe5\x9e\x8b",
      "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf", "\xe6\xa8\xa1 \xe5\x9e\x8b,\xc3\xa9", "\xc3\xa9\\n\xe6\xa8\xa1",
      // Ill-formed.
      "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80",
      "\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb8\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",
      "\xc3", "\xe6\xa8", "\xf0\x9f\x98", "\xe6x\xa1", "\xf0\x9f\x98x", "\xc3\xa9\xc3",
      "\xe6\xa8\xa1\x80", "\xe6\xa8\xa1\xe5\x9e",
      // A control byte or a bare quote between characters, which no run may step over.
      "\xc3\xa9\x01\xe6\xa8\xa1", "\xc3\xa9\x1f\xc3\xa9", "\xc3\xa9\"\xe6\xa8\xa1",
      "\xc3\xa9\\\xe6\xa8\xa1",
  };
  const std::string_view afters[] = {"", "x", "\xe6\xa8\xa1", " \xc3\xa9", "\\\"", "ab"};
  // Where the text goes: a delta's content (read where the chunk's shape is known and where it
  // is not), a key, a tool call's arguments.
  const std::pair<std::string_view, std::string_view> frames[] = {
      {R"({"choices":[{"delta":{"content":")", R"("}}]})"},
      {R"({"id":"c1","choices":[{"index":0,"delta":{"content":")", R"("},"finish_reason":null}]})"},
      {R"({"x":1,")", R"(":2,"choices":[]})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")",
       R"("}}]}}]})"},
  };
  ChatChunk reused;
  ChatChunkScratch scratch;
  int plain = 0;
  int refused = 0;
  for (const auto& [head, tail] : frames) {
    for (const std::string_view piece : pieces) {
      for (const std::string_view after : afters) {
        for (std::size_t lead = 0; lead <= 17; ++lead) {
          const std::string body = std::string(lead, 'a') + std::string(piece) + std::string(after);
          const std::string text = std::string(head) + body + std::string(tail);
          SCOPED_TRACE(::testing::PrintToString(text));
          const bool parses = json::parse(text).has_value();
          EXPECT_EQ(read_agrees(text, reused, scratch), parses);
          (parses ? plain : refused) += 1;

          // The string alone, read at its place: as json::Reader reads it, or refused with it;
          // and refused when the text ends inside it.
          const std::string quoted = "\"" + body + "\"}";
          std::string want;
          json::Reader reader(quoted);
          const bool reads = reader.read_string(want);
          std::string room;
          std::size_t close = 0;
          const auto got = read_string_at(quoted, 1, room, close);
          ASSERT_EQ(got.has_value(), reads);
          if (got) {
            EXPECT_EQ(*got, want);
            EXPECT_EQ(close, reader.offset() - 1);
          }
          if (!got || close == quoted.size() - 2) {  // no bare quote inside
            EXPECT_FALSE(read_string_at(std::string_view(quoted).substr(0, 1 + body.size()), 1,
                                        room, close)
                             .has_value());
          }
        }
      }
    }
  }
  EXPECT_GT(plain, 1000);
  EXPECT_GT(refused, 1000);
}

// Strings with escapes are read into a reused room a block at a time: every escape, and the
// things that make the reader step aside, at every offset of its 16-byte blocks, near the end of
// the text (read there from the text's last block) and across the room's 4 KB slices, give
// json::Reader's text, the place of the closing quote and whether the text can be copied as it
// stands; with the text known to be UTF-8 and without.
TEST(ChatStreamChunk, EscapedStringsReadAsTheReaderReadsThem) {
  const std::string_view pieces[] = {
      "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\n\\t\\\"", "\\\\\\\\",
      "\xc3\xa9\\n", "\\t\xe6\xa8\xa1", "\xf0\x9f\x98\x80\\\"\xf0\x9f\x98\x80",
      // Left to json::Reader, or refused.
      "\\u00e9", "\\x", "\\", "\x01", "\\\x01", "\xc3\\n", "\\n\xff",
  };
  // What stands after the string's closing quote: the reader looks at the text's last sixteen
  // bytes, which may start before the string does.
  const std::string_view tails[] = {"", "}", "\"}}", "\"}}]}\n\n and more after it"};
  std::string room = std::string(9000, 'z');  // a stale longer text in the room
  int read = 0;
  for (const std::size_t lead : {0, 1, 7, 15, 16, 17, 31, 33, 4090, 4095, 4096, 4100}) {
    for (const std::string_view piece : pieces) {
      for (const std::size_t after : {0, 1, 5, 14, 15, 16, 17, 40, 4100}) {
        for (const std::string_view tail : tails) {
          std::string body(lead, 'a');
          body += piece;
          for (std::size_t i = 0; i < after; ++i) {
            body += i % 11 == 10 ? '\\' : static_cast<char>('b' + i % 20);
            if (i % 11 == 10) {
              body += 'n';
            }
          }
          const std::string text = "\"" + body + "\"" + std::string(tail);
          SCOPED_TRACE(::testing::PrintToString(text.substr(0, 64)) + " lead " +
                       std::to_string(lead) + " after " + std::to_string(after));
          std::string want;
          json::Reader reader(text);
          const bool reads = reader.read_string(want);
          const bool leaves = body.find("\\u") != std::string::npos;
          for (const bool utf8_known : {false, true}) {
            if (utf8_known && !core::is_valid_utf8(text)) {
              continue;  // only well-formed text is read as known UTF-8
            }
            std::size_t close = 0;
            bool as_read = false;
            const auto got = read_string_at(text, 1, room, close, &as_read, utf8_known);
            ASSERT_EQ(got.has_value(), reads && !leaves);
            if (!got) {
              continue;
            }
            ++read;
            EXPECT_EQ(*got, want);
            EXPECT_EQ(close, reader.offset() - 1);
            EXPECT_EQ(as_read, written_as_read(std::string_view(text).substr(0, close + 1)));
            // Cut inside the string: never read.
            EXPECT_FALSE(read_string_at(std::string_view(text).substr(0, close), 1, room, close,
                                        nullptr, utf8_known)
                             .has_value());
          }
        }
      }
    }
  }
  EXPECT_GT(read, 3000);
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

TEST(ChatStreamChunk, WhiteSpaceRunCountsCharactersAcrossFragments) {
  struct Case {
    std::uint64_t run;
    std::string_view text;
    std::uint64_t want;
  } cases[] = {
      {0, "", 0},
      {7, "", 7},
      {3, "  \t\n", 7},                      // all white space: the run goes on
      {3, "{\"a\": 1}  ", 2},                // ends after a character that is not
      {3, "x", 0},
      {0, "a\u3000\u00a0", 2},               // non-ASCII white space at the end
      {4, "\u3000 \u2028", 7},               // only white space, some of it non-ASCII
      {0, "\u3000 x \r\n", 3},               // ASCII white space after a letter
      {5, "模型", 0},                        // non-ASCII, not white space
      {5, "模型 \u200b", 0},                 // U+200B is not White_Space
      {0, " 模\u0085", 1},                   // U+0085 (NEL) is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(white_space_run_after(c.run, c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
