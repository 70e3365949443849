#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <span>

#include "json_text.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::usage {
namespace {

Events events(std::span<const std::string_view> texts) {
  Events out;
  for (auto t : texts) {
    out.push_back(parse_json(t));
  }
  return out;
}
Events events(std::initializer_list<std::string_view> texts) {
  return events(std::span<const std::string_view>(texts.begin(), texts.size()));
}

TEST(UsageParser, CacheCounts) {
  EXPECT_EQ(cache_read_tokens_of(parse_json(
                R"({"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":300}})")),
            300u);
  EXPECT_EQ(
      cache_creation_tokens_of(parse_json(
          R"({"cache_creation_input_tokens":null,"input_tokens_details":{"cache_write_tokens":7}})")),
      0u);
  EXPECT_EQ(cache_creation_tokens_of(parse_json(R"({"input_tokens_details":{"cache_write_tokens":7}})")),
            7u);
  EXPECT_EQ(cache_creation_1h_tokens_of(parse_json(R"({"cache_creation":{"ephemeral_1h_input_tokens":4}})")),
            4u);
}

TEST(UsageParser, Bodies) {
  EXPECT_FALSE(parse_codex_usage(parse_json(R"({"usage":{"input_tokens":5}})")));
  auto codex = parse_codex_usage(parse_json(
      R"({"id":"r1","model":"m","usage":{"input_tokens":5,"output_tokens":2,"input_tokens_details":{"cached_tokens":3}}})"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (TokenUsage{"m", "r1", 5, 2, 3, 0, 0}));

  auto gemini = parse_gemini_response_usage(parse_json(
      R"({"modelVersion":"g","responseId":"x","usageMetadata":{"promptTokenCount":" +120 ","totalTokenCount":150}})"));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->input_tokens, 120u);
  EXPECT_EQ(gemini->output_tokens, 30u);
  auto gemini_low = parse_gemini_response_usage(
      parse_json(R"({"usageMetadata":{"promptTokenCount":120,"totalTokenCount":100}})"));
  EXPECT_EQ(gemini_low->output_tokens, 0u);
  EXPECT_FALSE(parse_gemini_response_usage(
      parse_json(R"({"usageMetadata":{"promptTokenCount":"1x","totalTokenCount":100}})")));

  auto anthropic = parse_anthropic_response_usage(parse_json(
      R"({"id":"msg","model":"c","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":1}}})"));
  EXPECT_EQ(*anthropic, (TokenUsage{"c", "msg", 10, 5, 2, 4, 1}));
  EXPECT_FALSE(
      parse_anthropic_response_usage(parse_json(R"({"usage":{"input_tokens":1.5,"output_tokens":1}})")));
  EXPECT_FALSE(
      parse_anthropic_response_usage(parse_json(R"({"usage":{"input_tokens":-1,"output_tokens":1}})")));

  auto chat = parse_response_usage_auto(
      parse_json(R"({"data":{"model":"o","usage":{"prompt_tokens":9,"completion_tokens":1}}})"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->input_tokens, 9u);
  EXPECT_EQ(chat->model, "o");
}

TEST(UsageParser, AnthropicStreamInputRules) {
  auto run = [](int start, int delta) {
    return parse_anthropic_usage(events(
        {fmt::format(
             R"({{"type":"message_start","message":{{"id":"m1","model":"c","usage":{{"input_tokens":{}}}}}}})",
             start),
         fmt::format(
             R"({{"type":"message_delta","usage":{{"input_tokens":{},"output_tokens":7}}}})",
             delta)}));
  };
  EXPECT_EQ(run(0, 2000)->input_tokens, 2000u);
  EXPECT_EQ(run(5000, 2000)->input_tokens, 2000u);
  EXPECT_EQ(run(2000, 5000)->input_tokens, 2000u);
  EXPECT_EQ(run(2000, 5000)->message_id, "m1");
  EXPECT_FALSE(parse_anthropic_usage(
      events({R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})",
              R"({"type":"message_delta","usage":{"output_tokens":0}})"})));
  auto final_delta = parse_anthropic_usage_final_delta(events(
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3,"cache_read_input_tokens":9}}})",
       R"({"type":"message_delta","usage":{"input_tokens":50,"output_tokens":6}})"}));
  EXPECT_EQ(final_delta->input_tokens, 50u);
  EXPECT_EQ(final_delta->cache_read_tokens, 0u);
}

TEST(UsageParser, StreamsOfTheOtherFormats) {
  auto chat = parse_openai_stream_usage(events(
      {R"({"id":"c1","model":"o"})",
       R"({"id":"c1","usage":{"prompt_tokens":4,"completion_tokens":2}})", R"({"usage":null})"}));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->input_tokens, 4u);
  EXPECT_EQ(chat->message_id, "c1");
  EXPECT_FALSE(parse_codex_stream_usage(
      events({R"({"type":"x","usage":{"input_tokens":5,"output_tokens":1}})",
              R"({"type":"response.failed","response":{"status":"failed"}})"})));
  auto completed = parse_codex_stream_usage(events(
      {R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":8,"output_tokens":3}}})"}));
  EXPECT_EQ(completed->output_tokens, 3u);
  auto gemini = parse_gemini_stream_usage(events(
      {R"({"modelVersion":"g1","usageMetadata":{"promptTokenCount":5,"totalTokenCount":6}})",
       R"({"modelVersion":"g2","usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})"}));
  EXPECT_EQ(gemini->output_tokens, 4u);
  EXPECT_EQ(gemini->model, "g1");
}

TEST(UsageParser, SharedStreamUsageFinders) {
  const auto anthropic =
      events({R"({"type":"message_start","message":{"usage":{"input_tokens":99}}})",
              R"({"type":"message_delta","usage":{"input_tokens":12,"output_tokens":1}})",
              R"({"type":"message_delta","usage":{"input_tokens":-1}})",
              R"({"type":"message_delta","usage":"x"})"});
  const auto* found = find_anthropic_stream_usage(anthropic);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &anthropic[1]["usage"]);  // the event's own object, not a copy
  EXPECT_EQ(find_anthropic_stream_usage(
                events({R"({"type":"message_start","usage":{"input_tokens":5}})"})),
            nullptr);

  auto codex = find_codex_stream_usage(events({R"({"usage":{"input_tokens":3,"output_tokens":1}})",
                                               R"({"usage":{"input_tokens":4,"output_tokens":2}})",
                                               R"({"usage":{"output_tokens":9}})"}));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->input_tokens, 4u);
  EXPECT_FALSE(find_codex_stream_usage(events({R"({"usage":{"output_tokens":9}})"})));
}

TEST(UsageParser, TablesResolveModelsAndFilterEvents) {
  EXPECT_EQ(kChatCompletionsUsage.resolve_stream_model(
                events({R"({"model":""})", R"({"model":"first"})"}), "fb"),
            "first");
  EXPECT_EQ(
      kAnthropicUsage.resolve_stream_model(events({R"({"type":"ping","model":"top"})"}), "fb"),
      "fb");
  // A completed event's response model wins; one that names none is passed over; then the
  // first event's top-level model; then the request's.
  struct ResponsesCase {
    std::vector<std::string_view> events;
    std::string_view model;
  };
  const ResponsesCase responses[] = {
      {{R"({"model":"m1"})", R"({"type":"response.completed","response":{}})",
        R"({"type":"response.completed","response":{"model":"m2"}})"},
       "m2"},
      {{R"({"model":"m1"})", R"({"type":"response.completed","response":{"model":"m2"}})"}, "m2"},
      {{R"({"model":"m1"})"}, "m1"},
      {{R"({"model":""})", R"(["x"])", R"({"model":7})", R"({"model":"m3"})"}, "m3"},
      {{R"({"type":"response.completed","response":{"model":""}})"}, "fb"},
      {{}, "fb"},
  };
  for (const ResponsesCase& c : responses) {
    EXPECT_EQ(kResponsesUsage.resolve_stream_model(events(std::span(c.events)), "fb"), c.model)
        << (c.events.empty() ? "(none)" : c.events.back());
  }
  EXPECT_EQ(kGeminiUsage.resolve_stream_model({}, ""), "");
  EXPECT_TRUE(kResponsesUsage.is_usage_event(R"({"usage":{}})"));
  EXPECT_FALSE(kResponsesUsage.is_usage_event("usage without quotes"));
  EXPECT_TRUE(kAnthropicUsage.is_usage_event(R"({"type":"message_delta"})"));
  EXPECT_EQ(unless_claude_app("claude", "p"), std::nullopt);
  EXPECT_EQ(unless_claude_app("claude-desktop", "p"), std::nullopt);
  EXPECT_TRUE(unless_claude_app("Claude", "p"));
}

// read_stream_event's rule applied to a whole parsed tree: the oracle of the reader.
json::Value pruned(const json::Value& v) {
  auto empty_like = [](const json::Value& m) {
    return m.is_object() ? json::Value::object() : json::Value::array();
  };
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) {
      out.push_back(item.is_structured() ? empty_like(item) : item);
    }
    return out;
  }
  if (!v.is_object()) {
    return v;
  }
  json::Value out = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (!it->is_structured() || k == "usage" || k == "usageMetadata") {
      out[k] = *it;
    } else if (k == "message" || k == "response" || k == "data") {
      out[k] = pruned(*it);
    } else {
      out[k] = empty_like(*it);
    }
  }
  return out;
}

// Events of the four formats as upstreams send them, and texts that test the reader's edges.
const std::vector<std::string> kStreamEvents = {
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":120,"cache_read_input_tokens":30,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":2},"output_tokens":1}}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"say \"usage\": {\"input_tokens\":9} and \"message_delta\""}})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":100,"output_tokens":42,"cache_read_input_tokens":7}})",
    R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","model":"gpt-x","output":[],"usage":null}})",
    R"({"type":"response.completed","response":{"id":"resp_1","model":"gpt-x","status":"completed","output":[{"id":"m1","type":"message","content":[{"type":"output_text","text":"the \"usage\" was {\"input_tokens\":1}","annotations":[]}]},{"type":"function_call","id":"fc","arguments":"{\"usage\":{\"input_tokens\":5}}"}],"usage":{"input_tokens":900,"input_tokens_details":{"cached_tokens":100},"output_tokens":450,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":1350}}})",
    R"({"type":"response.incomplete","response":{"id":"r2","data":{"usage":{"prompt_tokens":5,"completion_tokens":1}},"incomplete_details":{"reason":"max_output_tokens"}}})",
    R"({"id":"chatcmpl-1","model":"deepseek-chat","choices":[{"index":0,"delta":{"content":"hi"}}],"usage":null})",
    R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":450,"prompt_tokens_details":{"cached_tokens":12},"prompt_cache_hit_tokens":3}})",
    R"({"data":{"id":"wrapped","model":"w","usage":{"prompt_tokens":2,"completion_tokens":1}}})",
    R"({"candidates":[{"content":{"parts":[{"text":"usageMetadata"}]}}],"modelVersion":"gemini-x","responseId":"g1","usageMetadata":{"promptTokenCount":"12","totalTokenCount":20,"cachedContentTokenCount":2}})",
    // Edges: duplicate keys (first place, last value), nested containers the rules keep or
    // empty, a key in a string, escapes, other roots, white space.
    R"({"usage":{"input_tokens":1},"model":"a","usage":{"input_tokens":2,"output_tokens":3}})",
    R"({"response":{"model":"a","output":[[{"deep":{"usage":1}}]]},"response":"plain"})",
    R"({"message":{"usage":{"input_tokens":3},"message":{"content":[1,2],"usage":{"x":[{}]}}}})",
    R"({"type":"x","text":"{\"usage\":{\"input_tokens\":7}}","\u0075sage":{"input_tokens":8}})",
    R"({"data":[1,{"usage":2},[3]],"usageMetadata":[{"promptTokenCount":1}]})",
    R"([{"usage":{"input_tokens":1}},2,"three",[4]])",
    R"("usage")",
    R"(  {"type" : "message_delta" , "usage" : { "output_tokens" : 5 } }  )",
    R"({"type":"response.completed","response":{"usage":{"input_tokens":1.5e2,"output_tokens":-3}}})",
};

// Texts that are not one JSON value; the reader must refuse them as the parser does, also when
// the fault is inside a value it reads past.
const std::vector<std::string> kNotJson = {
    "",
    "[DONE]",
    R"({"type":"message_delta","usage":{"output_tokens":5}} trailing)",
    R"({"type":"x","output":[1,2,]})",
    R"({"type":"x","output":{"a":"unterminated})",
    R"({"type":"x","output":["bad escape \q"]})",
    "{\"type\":\"x\",\"output\":[\"bad byte \xFF\"]}",
    R"({"type":"x","output":[tru]})",
    R"({"type":"x","content":{"a" 1}})",
    R"({"usage":{"input_tokens":01}})",
    R"({"type":"x",})",
    R"({"type":"x"}{"type":"y"})",
};

TEST(UsageParser, StreamEventReaderKeepsWhatTheReadersUse) {
  std::vector<std::string> texts = kStreamEvents;
  // Past the depth limit inside a member that is read past, and just within it.
  texts.push_back(R"({"output":)" + std::string(126, '[') + std::string(126, ']') + "}");
  texts.push_back(R"({"output":)" + std::string(127, '[') + std::string(127, ']') + "}");
  for (const auto& t : kNotJson) {
    texts.push_back(t);
  }
  for (const auto& text : texts) {
    auto whole = json::parse(text);
    auto read = read_stream_event(text);
    ASSERT_EQ(read.has_value(), whole.has_value()) << text;
    if (whole) {
      EXPECT_EQ(*read, pruned(*whole)) << text;
    }
  }
  EXPECT_EQ(
      read_stream_event(kStreamEvents[4])->dump(),
      R"({"type":"response.completed","response":{"id":"resp_1","model":"gpt-x","status":"completed","output":[],"usage":{"input_tokens":900,"input_tokens_details":{"cached_tokens":100},"output_tokens":450,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":1350}}})");
}

// The usage rows of a stream are the same whether its events were parsed whole or read by the
// stream reader, for each format's readers, whichever events the stream holds.
TEST(UsageParser, StreamUsageIsTheSameFromReadEvents) {
  const UsageParserTable* tables[] = {&kAnthropicUsage, &kGeminiUsage, &kChatCompletionsUsage,
                                      &kResponsesUsage};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Events whole, read;
    const int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
      const auto& text = kStreamEvents[std::uniform_int_distribution<std::size_t>(
          0, kStreamEvents.size() - 1)(rng)];
      whole.push_back(*json::parse(text));
      read.push_back(*read_stream_event(text));
    }
    for (const UsageParserTable* t : tables) {
      EXPECT_EQ(t->parse_stream_usage(read), t->parse_stream_usage(whole)) << t->app_name;
      EXPECT_EQ(t->resolve_stream_model(read, "fb"), t->resolve_stream_model(whole, "fb"));
    }
    EXPECT_EQ(parse_anthropic_usage_final_delta(read), parse_anthropic_usage_final_delta(whole));
    EXPECT_EQ(find_codex_stream_usage(read), find_codex_stream_usage(whole));
  }
}

// The usage-event tests are substring tests of the quoted words: checked against the plain
// search on real events, their pieces and texts built around the words.
TEST(UsageParser, UsageEventMarkersAreQuotedWordSearches) {
  const std::pair<const UsageParserTable*, std::vector<std::string>> tables[] = {
      {&kAnthropicUsage, {"message_start", "message_delta"}},
      {&kGeminiUsage, {"usageMetadata", "modelVersion"}},
      {&kChatCompletionsUsage, {"usage"}},
      {&kResponsesUsage, {"response.completed", "response.incomplete", "response.failed", "usage"}},
  };
  std::vector<std::string> texts = kStreamEvents;
  for (const auto& e : kStreamEvents) {
    for (std::size_t cut = 0; cut <= e.size(); cut += 7) {
      texts.push_back(e.substr(0, cut));
      texts.push_back(e.substr(cut));
    }
  }
  for (const auto& [table, words] : tables) {
    for (const auto& w : words) {
      for (const char* form : {"\"{}\"", "\"{}", "{}\"", "\"\"{}\"\"", "\\\"{}\\\"", "x\"{}\"",
                               "\"{}x\"", "\"x{}\"", "\"{}\"\"", "\"{}\\\""}) {
        texts.push_back(fmt::format(fmt::runtime(form), w));
        texts.push_back(fmt::format(fmt::runtime(form), w.substr(0, w.size() - 1)));
      }
    }
    // Each word, whole and cut short, at every place of texts of several lengths.
    for (const auto& w : words) {
      for (const std::string& word : {"\"" + w + "\"", "\"" + w.substr(1) + "\""}) {
        for (std::size_t size = word.size(); size < word.size() + 40; ++size) {
          for (std::size_t at = 0; at + word.size() <= size; ++at) {
            std::string t(size, 'x');
            t.replace(at, word.size(), word);
            texts.push_back(std::move(t));
          }
        }
      }
    }
    for (const auto& text : texts) {
      bool expected = false;
      for (const auto& w : words) {
        expected = expected || text.find("\"" + w + "\"") != std::string::npos;
      }
      EXPECT_EQ(table->is_usage_event(text), expected) << table->app_name << ": " << text;
    }
  }
}

// The read that also finds the model names to replace: the spans of the value's own and its
// message's string "model" members that differ from the name, each occurrence of a repeated key;
// the tree read is the plain read's.
TEST(UsageParser, StreamEventReaderFindsTheModelNamesToReplace) {
  struct Case {
    std::string text;
    std::vector<std::string> replaced;  // the texts of the spans
  };
  const Case cases[] = {
      {R"({"model":"up","message":{"model":"up-2","content":[{"model":"x"}]},"x":{"model":"y"}})",
       {R"("up")", R"("up-2")"}},
      {R"({"model":"want"})", {}},
      {R"({"model":"a","model":"want"})", {R"("a")"}},
      {R"({"model":1,"message":{"model":null}})", {}},
      {R"({"model":"w\u0061nt"})", {}},  // the name as decoded
      {R"({"message":"up","response":{"model":"up"}})", {}},
      {R"([{"model":"up"}])", {}},
      {R"({"model":"up")", {}},  // not JSON: nothing read, nothing to replace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModelSpans spans{.name = "want"};
    auto read = read_stream_event(c.text, spans);
    EXPECT_EQ(read, read_stream_event(c.text));
    std::vector<std::string> got;
    for (auto [begin, end] : spans.spans) {
      got.push_back(c.text.substr(begin, end - begin));
    }
    EXPECT_EQ(got, c.replaced);
  }
}

// Equal trees with equal kinds of number (== takes 1 and 1u for equal).
bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_tree(*i, *j)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_tree(a[k], b[k])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// The frames, the stream events and the texts that are no JSON, then each frame cut at every
// length and with each byte replaced by one that leaves the plain shape or breaks the JSON.
std::vector<std::string> frames_and_breakages(const std::vector<std::string>& frames) {
  std::vector<std::string> texts = frames;
  texts.insert(texts.end(), kStreamEvents.begin(), kStreamEvents.end());
  texts.insert(texts.end(), kNotJson.begin(), kNotJson.end());
  for (const std::string& f : frames) {
    for (std::size_t at = 0; at < f.size(); ++at) {
      texts.push_back(f.substr(0, at));
      for (const char c : std::string_view("\"\\ 0-.,:}]{[n\x01\xC3", 16)) {
        std::string t = f;
        t[at] = c;
        texts.push_back(std::move(t));
      }
    }
  }
  return texts;
}

// The frames this program's stream writers send are read without the general reader; the read
// must give what the general one gives (the tree, its kinds of number, the model spans, or the
// refusal) for those frames, for every edge case above, and for each frame with every byte
// replaced by one that leaves the plain shape or breaks the JSON, and cut at every length. A
// leading space sends a text to the general reader.
TEST(UsageParser, PlainEventsReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> frames = {
      R"({"type":"message_start","message":{"id":"msg_chatcmpl-42","type":"message","role":"assistant","model":"deepseek-chat","usage":{"input_tokens":900,"output_tokens":0}}})",
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"want","usage":{"input_tokens":0,"output_tokens":1,"cache_read_input_tokens":12,"cache_creation_input_tokens":9999999999999999999}}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":900,"output_tokens":450}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":"x"},"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3}})",
      R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":450,"prompt_tokens_details":{"cached_tokens":0}},"ok":true,"no":false})",
      R"({"model":"up","message":{"model":"up-2","content":[{"model":"x"}]},"x":{"model":"y"},"data":{"a":[1,[2]]}})",
  };
  const std::vector<std::string> texts = frames_and_breakages(frames);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ModelSpans plain_spans{.name = "want"};
    ModelSpans general_spans{.name = "want"};
    const auto plain = read_stream_event(text, plain_spans);
    const auto general = read_stream_event(" " + text, general_spans);
    ASSERT_EQ(plain.has_value(), general.has_value());
    if (plain) {
      ASSERT_TRUE(same_tree(*plain, *general)) << plain->dump() << " / " << general->dump();
      ASSERT_TRUE(same_tree(*read_stream_event(text), *plain));
    }
    ASSERT_EQ(plain_spans.spans.size(), general_spans.spans.size());
    for (std::size_t k = 0; k < plain_spans.spans.size(); ++k) {
      EXPECT_EQ(plain_spans.spans[k].first + 1, general_spans.spans[k].first);
      EXPECT_EQ(plain_spans.spans[k].second + 1, general_spans.spans[k].second);
    }
  }
}

// The typed read of an Anthropic event against the tree read it replaces: the same refusals,
// the same parts for parse_anthropic_usage, the same type and model spans, over the writers'
// frames, odd shapes, and each frame cut short or with one byte changed.
TEST(UsageParser, TypedAnthropicReadMatchesTheTreeRead) {
  const std::vector<std::string> frames = {
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"up","content":[],"stop_reason":null,"usage":{"input_tokens":120,"cache_read_input_tokens":30,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":2},"output_tokens":1}}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":100,"output_tokens":42,"cache_read_input_tokens":7,"cache_creation":{"ephemeral_1h_input_tokens":9}}})",
      R"({"message":{"model":"want","id":"","usage":null},"model":"up","type":"message_start"})",
      R"({"type":"message_start","message":"text","usage":{"input_tokens":5}})",
      R"({"type":"message_delta","usage":{"output_tokens":true,"input_tokens":null,"cache_creation":[1]}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"message_delta\""}})",
      R"({"type":"message_start","message":{"model":"a","model":"b","usage":{"input_tokens":1,"input_tokens":2}}})",
      // Repeated keys: the last value counts.
      R"({"type":"message_start","message":{"id":"a","id":"","usage":{"cache_creation":{"ephemeral_1h_input_tokens":1},"cache_creation":{}}}})",
      R"({"type":"message_delta","type":"ping","usage":{"output_tokens":1},"usage":{}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":1}},"message":{}})",
  };
  std::vector<std::string> texts = frames_and_breakages(frames);
  texts.push_back(R"({"type":"message_delta","usage":{"output_tokens":4294967301}})");
  texts.push_back(std::string(R"({"type":"message_delta","pad":")") + std::string(5000, 'x') +
                  R"(","usage":{"output_tokens":3}})");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (const bool with_spans : {false, true}) {
      ModelSpans typed_spans{.name = "want"};
      ModelSpans tree_spans{.name = "want"};
      AnthropicEventRead typed;
      const bool read =
          read_anthropic_usage_event(text, typed, with_spans ? &typed_spans : nullptr);
      const auto tree = with_spans ? read_stream_event(text, tree_spans) : read_stream_event(text);
      ASSERT_EQ(read, tree.has_value());
      if (!read) {
        continue;
      }
      EXPECT_EQ(typed.event, anthropic_usage_event_of(*tree));
      const std::string* type = tree->is_object() ? json::find_string(*tree, "type") : nullptr;
      EXPECT_EQ(typed.type,
                type != nullptr ? std::optional<std::string_view>(*type) : std::nullopt);
      EXPECT_EQ(typed_spans.spans, tree_spans.spans);
    }
  }
}

// The usage of the events as the stream's collector keeps them (read without trees) against
// parse_anthropic_usage of their trees, and the table's model: sequences that exercise the
// rules, then random ones.
TEST(UsageParser, TypedAnthropicUsageMatchesTheEventsParser) {
  const auto start = [](std::string_view usage, std::string_view extra = "") {
    return fmt::format(
        R"({{"type":"message_start","message":{{"id":"msg_1","model":"up"{},"usage":{}}}}})", extra,
        usage);
  };
  const auto delta = [](std::string_view usage) {
    return fmt::format(
        R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},"usage":{}}})", usage);
  };
  const std::string error = R"({"type":"error","error":{"type":"overloaded_error"}})";
  const std::vector<std::vector<std::string>> cases = {
      // cache tokens in message_start, with the 1h part
      {start(
           R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"cache_creation":{"ephemeral_1h_input_tokens":2}})"),
       delta(R"({"output_tokens":7})")},
      // no usage at all, and a start whose usage is not an object
      {R"({"type":"message_start","message":{"id":"m","model":"up"}})"},
      {start("null"), delta("7")},
      // usage only in message_delta (a smaller or equal input is taken, with its caches)
      {R"({"type":"message_start","message":{"model":"up"}})",
       delta(
           R"({"input_tokens":9,"output_tokens":3,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":1}})"),
       delta(R"({"input_tokens":9,"output_tokens":5,"cache_read_input_tokens":2})")},
      {start(R"({"input_tokens":10})"), delta(R"({"input_tokens":12,"cache_read_input_tokens":6})"),
       delta(R"({"input_tokens":0,"cache_creation_input_tokens":8})")},
      // an error mid stream, a second start, an empty id and other models
      {start(R"({"input_tokens":10})"), error, start(R"({"input_tokens":20})", R"(,"id":"")"),
       delta(R"({"output_tokens":1})")},
      {R"({"type":"message_start","message":{"id":"","model":""}})",
       start(R"({"input_tokens":1})")},
      // odd shapes: counts of other types, a message that is not an object, no type
      {R"({"type":"message_start","message":[1]})",
       R"({"message":{"model":"x","usage":{"input_tokens":4}}})",
       delta(R"({"input_tokens":-1,"output_tokens":"5"})"), delta(R"({"output_tokens":2.0})"),
       delta(R"({"output_tokens":4294967297})")},
  };
  const auto check = [](const std::vector<std::string>& texts) {
    Events trees;
    std::vector<AnthropicUsageEvent> typed;
    for (const auto& t : texts) {
      trees.push_back(*read_stream_event(t));
      AnthropicEventRead r;
      ASSERT_TRUE(read_anthropic_usage_event(t, r));
      typed.push_back(r.event);
    }
    const auto u = anthropic_stream_usage(typed);
    EXPECT_EQ(u, parse_anthropic_usage(trees));
    EXPECT_EQ(u && u->model && !u->model->empty() ? *u->model : "fb",
              kAnthropicUsage.resolve_stream_model(trees, "fb"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c, " ")));
    check(c);
  }
  std::vector<std::string> pool;
  for (const auto& c : cases) {
    pool.insert(pool.end(), c.begin(), c.end());
  }
  pool.insert(pool.end(), kStreamEvents.begin(), kStreamEvents.end());
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> texts;
    const int n = std::uniform_int_distribution<int>(1, 7)(rng);
    for (int i = 0; i < n; ++i) {
      texts.push_back(pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]);
    }
    SCOPED_TRACE(fmt::format("{}", fmt::join(texts, " ")));
    check(texts);
  }
}

}  // namespace
}  // namespace tallowby::proxy::usage
