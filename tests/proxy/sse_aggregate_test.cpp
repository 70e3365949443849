/*
 * Checks that a whole server-sent event body, of chat completion chunks or of Responses events,
 * folds into one JSON response, and that bad input comes back as an error with a known kind and
 * message. Small helpers build the events, tables pair each body with its expected text, and a
 * randomised test feeds one stream to the chat aggregator in two spellings and compares the
 * results. The closing fixture drives an awaitable collector to completion on its own io_context,
 * with a fake stream that can run past a limit or fail partway.
 */
#include "proxy/handlers/sse_aggregate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <regex>

#include "core/json_members.hpp"
#include "core/runtime.hpp"
#include "proxy/body_budget.hpp"

namespace tallowby::proxy::handlers {
namespace {

namespace asio = boost::asio;

// Builds one unnamed event. The blank line ends it, so results can be concatenated into a stream,
// and a body without that ending has to be written out by hand.
std::string d(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The first id and finish reason win (c1 over c2, "stop" over the later "length"), while content
// is appended, "He" + "llo". Usage is still taken from a chunk that arrives after the finish
// reason.
TEST(AggregateChatSse, GathersOneCompletion) {
  struct Case {
    const char* name;
    // The tool call body has no [DONE]; its finish_reason alone marks it complete. Call 0 joins
    // {"a" and :1} into one string, call 1 gets the fallback id tool_call_1 and name unknown_tool
    // because it brought neither, and call 2 brought nothing, so it is dropped.
    std::string body;
    const char* expected;  // the result with "id" dropped when it is made up
  } cases[] = {
      {"content joined, first finish reason, usage kept",
       d(R"({"id":"c1","created":5,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})") +
           d(R"({"id":"c2","choices":[{"delta":{"content":"llo","reasoning_content":"r"},"finish_reason":"stop"}]})") +
           d(R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})") +
           "data: [DONE]\n\n",
       R"({"id":"c1","object":"chat.completion","created":5,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"r"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})"},
      {"[DONE] without finish: null reason; no id: made up; index 1 ignored",
       d(R"({"choices":[{"index":1,"delta":{"content":"other"}},{"index":0,"delta":{"content":"x"}}]})") +
           "data: [DONE]\n\n",
       R"({"object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}]})"},
      {"tool call arguments joined, object arguments as JSON, empties left out",
       d(R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t0","function":{"name":"f","arguments":"{\"a\""}},{"index":2}]}}]})") +
           d(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}},{"index":1,"function":{"arguments":{"b":2}}}]},"finish_reason":"tool_calls"}]})"),
       R"({"id":"c","object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t0","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"tool_call_1","type":"function","function":{"name":"unknown_tool","arguments":"{\"b\":2}"}}]},"finish_reason":"tool_calls"}]})"},
      {"a message replaces what the deltas gathered; a cut final fragment is ignored",
       d(R"({"id":"c","choices":[{"delta":{"content":"partial"}}]})") +
           d(R"({"choices":[{"message":{"content":"whole"},"finish_reason":"stop"}]})") +
           "data: {\"choices\":[{\"del",
       R"({"id":"c","object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_chat_sse(c.body);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    json::Value v = *out;
    // The search covers the whole text, nested members included. An expected result that leaves
    // out the made-up id therefore can't contain tool call ids either, or the case takes the
    // exact-text branch.
    if (std::string_view(c.expected).find("\"id\"") == std::string_view::npos) {
      ASSERT_TRUE(v["id"].is_string());
      EXPECT_EQ(v["id"].get<std::string>().size(), 36u) << c.name;
      json::remove_member(v, "id");
      // The last member moved into the gap; compare members, not order.
      EXPECT_TRUE(json::equal(v, *json::parse(c.expected)))
          << c.name << ": " << json::dump_compact(v);
    } else {
      // Comparing the dumped text also pins the order of the members, which the other branch
      // doesn't check.
      EXPECT_EQ(json::dump_compact(v), c.expected) << c.name;
    }
  }
}

// Chunks that repeat the chunk before with other content are gathered from their shape, not
// parsed. Checked against the same streams with every chunk given its own spacing (so no two
// share a shape): random streams of content chunks, of chunks that differ from them in a member
// that matters, and of failures, in event layouts that change now and then.
TEST(AggregateChatSse, RepeatedChunkShapesGatherAsParsedChunks) {
  struct Layout {
    std::string before, after;  // around the chunk's JSON
  };
  // No layout has an expected result of its own; the test only asks that both spellings of a
  // stream end the same way. That leaves room for odd ones, such as a space before the field name,
  // a second empty data line, bare CR line ends or an event name that follows its data.
  const std::vector<Layout> layouts = {{"data: ", "\n\n"},
                                       {"data:", "\n\n"},
                                       {"data: ", "\r\n\r\n"},
                                       {"data: ", "  \n\n"},
                                       {"data: ", "\ndata:\n\n"},
                                       {" data: ", "\n: note\n\n"},
                                       {": ping\n\ndata: ", "\n\n"},
                                       {"data: ", "\r\r"},
                                       {"data: ", "\nevent: error\n\n"}};
  // These are JSON texts, quotes included. They cover a string that contains the very brackets
  // that close a chunk, escapes, raw multi-byte text, a byte that is not valid UTF-8, and values
  // that are not strings at all.
  const std::vector<std::string> contents = {R"("a")",          R"("")",       R"("\"}}]}")",
                                             R"("q \" \\ \n")", R"("\u00e9")", R"("é模型")",
                                             "\"\xff\"",        R"(5)",        R"(null)"};
  // Each entry needs a $, the place where a content is put in; without one, find returns npos and
  // replace throws. The last entry has it in the id, so that the varying part is not the content.
  const std::vector<std::string> kinds = {
      R"({"id":"c1","created":3,"model":"m","choices":[{"index":0,"delta":{"content":$}}]})",
      R"({"id":"c1","choices":[{"delta":{"role":"assistant","content":$},"logprobs":null}]})",
      // Two chunks with one head and tails of one length: only the second one finishes.
      R"({"choices":[{"delta":{"content":$}}]                    })",
      R"({"choices":[{"delta":{"content":$},"finish_reason":"x"}]})",
      R"({"choices":[{"delta":{"content":$,"reasoning_content":"r"}}]})",
      R"({"choices":[{"delta":{"content":$,"refusal":"no"}}]})",
      R"({"choices":[{"delta":{"content":$},"finish_reason":"stop"}]})",
      R"({"choices":[{"index":1,"delta":{"content":$}},{"delta":{"content":"z"}}]})",
      R"({"choices":[{"delta":{"content":$,"tool_calls":[{"index":0,"function":{"arguments":"x"}}]}}]})",
      R"({"choices":[{"message":{"content":$}}]})",
      R"({"usage":{"prompt_tokens":1},"choices":[{"delta":{"content":$}}]})",
      R"({"error":{"message":"boom"},"choices":[{"delta":{"content":$}}]})",
      R"({"id":$,"choices":[{"delta":{"content":"y"}}]})"};
  // The fixed seed, with plain % instead of a library distribution, gives the same streams on
  // every platform, so a failing round can be reproduced.
  std::mt19937 rng(17);
  const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string shared, spaced;
    const std::string kind = pick(kinds);
    Layout layout = layouts[0];
    for (int i = 0, n = 1 + static_cast<int>(rng() % 10); i < n; ++i) {
      // Five times in six the round's own kind is used again, which gives runs of equal shape;
      // otherwise a fresh draw, which may pick the same kind, breaks the run.
      std::string chunk = rng() % 6 == 0 ? pick(kinds) : kind;
      chunk.replace(chunk.find('$'), 1, pick(contents));
      const std::string name = rng() % 20 == 0 ? "event: error\n" : "";
      // A new layout stays in force for the chunks after it, so shapes can repeat under that
      // layout too.
      if (rng() % 5 == 0) {
        layout = layouts[rng() % layouts.size()];
      }
      // The name goes in front of the whole layout. With the ping layout, the blank line inside it
      // parts the name from the chunk's data.
      const auto event = [&](const std::string& json) {
        return name + layout.before + json + layout.after;
      };
      shared += event(chunk);
      // Puts i + 1 spaces after the opening brace: one for the first chunk, two for the second.
      // JSON ignores them, so the meaning stays the same while no two chunks of the round begin
      // alike.
      spaced += event(chunk.substr(0, 1) + std::string(i + 1, ' ') + chunk.substr(1));
    }
    // About a quarter of the rounds have no end marker, so streams that count as truncated are
    // compared as well.
    if (rng() % 4 != 0) {
      shared += "data: [DONE]\n\n";
      spaced += "data: [DONE]\n\n";
    }
    const auto from_shapes = aggregate_chat_sse(shared);
    const auto parsed = aggregate_chat_sse(spaced);
    ASSERT_EQ(from_shapes.has_value(), parsed.has_value()) << shared;
    if (!parsed) {
      // The spacing moves the place a parse failure names.
      static const std::regex kPlace("column [0-9]+");
      EXPECT_EQ(std::regex_replace(from_shapes.error().display(), kPlace, "column"),
                std::regex_replace(parsed.error().display(), kPlace, "column"))
          << shared;
      continue;
    }
    json::Value a = *from_shapes, b = *parsed;
    // 36 characters is the length of a made-up id. None of the ids in kinds, or the contents put
    // there, is that long, so ids that came from the stream are still compared.
    if (a["id"].is_string() && a["id"].get<std::string>().size() == 36) {
      a["id"] = b["id"];  // made up afresh each time
    }
    EXPECT_EQ(json::dump_compact(a), json::dump_compact(b)) << shared;
  }
}

TEST(AggregateChatSse, Failures) {
  struct Case {
    std::string body;
    // Matched as a prefix, because a parse failure adds its own detail after the fixed text. A
    // broken chunk is an error here because another event follows it; the same kind of cut at the
    // very end of a body is ignored.
    const char* message;
  } cases[] = {
      {d(R"({"choices":[{"delta":{"content":"x"}}]})"),
       "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"},
      {d(R"({"id":"c"})") + "data: [DONE]\n\n", "No chat completion choices in upstream SSE"},
      {"data: {\"choices\":[{\"del\n\n" + d(R"({"choices":[]})"),
       "Failed to parse upstream SSE chunk: "},
      {"event: Error\ndata: {\"error\":{\"message\":\"x\"}}\n\n", "x"},
      {d(R"({"error":"quota"})"), "quota"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_chat_sse(c.body);
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().kind, ProxyErrorKind::TransformError);
    EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
  }
  auto wrapped = log_claude_sse_fallback_failure(aggregate_chat_sse(d(R"({"id":"c"})")),
                                                 {{"content-type", "text/plain"}}, "data: x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message,
            "No chat completion choices in upstream SSE (content-type: text/plain; "
            "content-encoding: <none>; body-bytes: 7; body-kind: sse; content omitted)");
}

// The name line comes first and the blank line from d closes both, so name and data belong to one
// event.
std::string ev(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\n" + d(json);
}

TEST(AggregateResponsesSse, TakesTheTerminalResponseWithTheFinishedItems) {
  struct Case {
    const char* name;
    // The byte order mark is a literal of its own because the "e" of "event" is a hex digit and
    // would be read as part of the last escape.
    std::string body;
    const char* expected;
  } cases[] = {
      {"items replace an empty output",
       ev("response.created", R"({"response":{"id":"r"}})") +
           ev("response.output_item.done", R"({"item":{"type":"message","id":"m1"}})") +
           ev("response.output_item.done", R"({"item":{"type":"function_call","id":"f1"}})") +
           ev("response.completed", R"({"response":{"id":"r","status":"completed","output":[]}})"),
       R"({"id":"r","status":"completed","output":[{"type":"message","id":"m1"},{"type":"function_call","id":"f1"}]})"},
      {"type read from the data when unnamed; no items: unchanged; [DONE] skipped",
       d(R"({"type":"response.incomplete","response":{"id":"r","output":["kept"]}})") +
           "data: [DONE]\n\n",
       R"({"id":"r","output":["kept"]})"},
      {"the final fragment counts only without a terminal event",
       ev("response.completed", R"({"response":{"id":"r"}})") + "data: {\"type\":\"resp",
       R"({"id":"r"})"},
      {"an unterminated final event is still read",
       "\xEF\xBB\xBF" +
           std::string("event: response.completed\ndata: {\"response\":{\"id\":\"z\"}}"),
       R"({"id":"z"})"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_responses_sse(c.body);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(json::dump_compact(*out), c.expected) << c.name;
  }
}

// A failed response reports its nested error message, or a fixed text when it has none. A
// malformed event in the middle fails the whole body even though a completed event follows it.
TEST(AggregateResponsesSse, Failures) {
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {ev("response.created", R"({"response":{"id":"r"}})"),
       "No response.completed or response.incomplete event in upstream SSE"},
      {ev("response.failed", R"({"response":{"error":{"message":"context too long"}}})"),
       "context too long"},
      {ev("response.failed", R"({"response":{}})"), "response.failed event received"},
      {ev("response.output_item.done", R"({"item":{}})") + ev("response.completed", "[1]"),
       "Terminal Responses SSE payload is not an object"},
      {"data: {\"type\n\n" + ev("response.completed", "{}"),
       "Failed to parse upstream SSE event: "},
  };
  for (const auto& c : cases) {
    auto out = aggregate_responses_sse(c.body);
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().kind, ProxyErrorKind::TransformError);
    EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
  }
  // The chat aggregator's result fits this wrapper too. The body is reported as sse although the
  // content type says JSON.
  auto wrapped = log_codex_sse_fallback_failure(aggregate_chat_sse(d(R"({"id":"c"})")),
                                                {{"content-type", "application/json"}}, "data: x");
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().message.ends_with("body-kind: sse; content omitted)"));
}

// A converted event stream is held whole under the same bound and budget as any body read.
class CollectConvertedEvents : public ::testing::Test {
 protected:
  // Yields count chunks of size bytes, then the failure if one was given, otherwise the end of the
  // stream. The counter stays at zero, so further reads give that same ending again.
  static ByteStream chunks(std::size_t count, std::size_t size, std::optional<std::string> fail) {
    // The counter is on the heap because it has to outlive this call and the lambda can't change
    // its by-value captures. The coroutine reads those captures through the lambda object, so the
    // stream must stay alive until each read has finished.
    auto left = std::make_shared<std::size_t>(count);
    return [left, size, fail]() -> awaitable<std::optional<BodyItem>> {
      if (*left == 0) {
        if (fail) {
          co_return BodyItem(std::unexpected(*fail));
        }
        co_return std::nullopt;
      }
      --*left;
      co_return BodyItem(std::string(size, 'e'));
    };
  }
  template <class T>
  T run(awaitable<T> a) {
    // io.run() returns only when the coroutine has no work left, which is why it may capture
    // locals by reference. The awaitable has to finish with a value, since out is read without a
    // check; the optional spares T a default constructor.
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.run();
    return std::move(*out);
  }
};

TEST_F(CollectConvertedEvents, StopsAtTheWholeBodyLimitAndCountsAgainstTheBudget) {
  auto ok = run(collect_converted_events(chunks(3, 10, std::nullopt), nullptr));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 30u);

  // 129 chunks of 1 MiB: past the 128 MiB bound.
  auto big = run(collect_converted_events(chunks(129, 1024 * 1024, std::nullopt), nullptr));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ProxyErrorKind::UpstreamBodyTooLarge);

  // Three chunks of 40 make 120 against a budget of 100: two fit at 80, the third does not. The
  // zero checked below shows that a failed read gives back what it had taken.
  BodyBudget budget(100);
  auto over = run(collect_converted_events(chunks(3, 40, std::nullopt), &budget));
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_body_budget_error(over.error()));
  EXPECT_EQ(budget.in_use(), 0u);

  // One good chunk arrives before the failure, and the outcome is still an error, not the 5 bytes
  // gathered so far.
  auto failed = run(collect_converted_events(chunks(1, 5, "boom"), nullptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProxyErrorKind::ForwardFailed);
  EXPECT_EQ(failed.error().message, "Failed to transform upstream Responses SSE: boom");
}

}  // namespace
}  // namespace tallowby::proxy::handlers
