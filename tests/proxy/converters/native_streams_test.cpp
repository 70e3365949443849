// The streamed repairs of native Responses answers: late function-call arguments and the xAI
// event rewrite, fed whole, byte by byte and in random splits.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/rewriters/late_arguments.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"
#include "proxy/sse.hpp"
#include "responses_event_checker.hpp"

namespace tallowby::proxy::rewriters {
namespace {

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kCreated =
    event(
        "response.created",
        R"({"type":"response.created","response":{"id":"r1","status":"in_progress","output":[]}})") +
    event(
        "response.in_progress",
        R"({"type":"response.in_progress","response":{"id":"r1","status":"in_progress","output":[]}})");

const std::string kAdded = event(
    "response.output_item.added",
    R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":""}})");

std::string completed(std::string_view arguments) {
  return event(
      "response.completed",
      std::string(
          R"({"type":"response.completed","response":{"id":"r1","status":"completed","output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":")") +
          std::string(arguments) + R"("}]}})");
}

// Feeds the transcript in the given pieces and collects everything the filter sends;
// `given_up`: each piece is handed over as a string the filter may keep.
template <class Rewriter>
std::string run(Rewriter rw, const std::string& text, const std::vector<std::size_t>& cuts,
                bool given_up = false) {
  std::string out;
  std::size_t at = 0;
  const auto feed = [&](std::string_view piece) {
    if (given_up) {
      rw.feed(std::string(piece));
    } else {
      rw.feed(piece);
    }
  };
  for (std::size_t cut : cuts) {
    feed(std::string_view(text).substr(at, cut - at));
    out += rw.take_output();
    at = cut;
  }
  feed(std::string_view(text).substr(at));
  rw.end();
  out += rw.take_output();
  EXPECT_FALSE(rw.error()) << *rw.error();
  return out;
}

// Whole, byte by byte and three random splittings give one output.
template <class Make>
std::string same_for_every_split(Make make, const std::string& text) {
  const std::string whole = run(make(), text, {});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < text.size(); ++i) {
    bytes.push_back(i);
  }
  EXPECT_EQ(run(make(), text, bytes), whole);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (rng() % 17 == 0) {
        cuts.push_back(i);
      }
    }
    EXPECT_EQ(run(make(), text, cuts), whole);
    EXPECT_EQ(run(make(), text, cuts, true), whole);
  }
  EXPECT_EQ(run(make(), text, {}, true), whole);
  return whole;
}

std::vector<std::string> split_events(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find("\n\n", at);
    out.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

TEST(LateArguments, HeldDoneEventsTakeArgumentsThatCameLater) {
  const std::string args = R"({\"cmd\":\"ls\"})";
  struct Case {
    std::string name;
    std::string transcript;
  } cases[] = {
      {"arguments after their done event",
       kCreated + kAdded +
           event(
               "response.function_call_arguments.done",
               R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":""})") +
           event(
               "response.function_call_arguments.delta",
               R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":")" +
                   args + R"("})") +
           event(
               "response.output_item.done",
               R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})") +
           completed(args)},
      {"arguments only in response.completed",
       kCreated + kAdded +
           event(
               "response.output_item.done",
               R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})") +
           completed(args)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out =
        same_for_every_split([] { return LateArgumentsFilter(); }, c.transcript);
    std::vector<json::Value> parsed;
    const auto events = split_events(out);
    // The filled-in item keeps the member order it arrived with, so the terminal output is
    // compared below ignoring order.
    EXPECT_EQ(converters::testing::check_responses_events(events, &parsed,
                                                          {.terminal_lists_done_items = false}),
              "")
        << out;
    ASSERT_FALSE(parsed.empty());
    const json::Value& terminal_output = parsed.back()["response"]["output"];
    bool saw_done = false;
    for (const auto& e : parsed) {
      if (e["type"] == "response.output_item.done") {
        saw_done = true;
        // The identity of the added event is filled in; the arguments are the late ones.
        EXPECT_EQ(e["item"]["arguments"], R"({"cmd":"ls"})");
        EXPECT_EQ(e["item"]["name"], "shell");
        EXPECT_EQ(e["item"]["call_id"], "call_1");
        EXPECT_TRUE(json::equal(e["item"], terminal_output[0])) << json::dump_compact(e["item"]);
      }
      if (e["type"] == "response.function_call_arguments.done") {
        EXPECT_EQ(e["arguments"], R"({"cmd":"ls"})");
        EXPECT_EQ(e["name"], "shell");
        EXPECT_FALSE(e.contains("call_id"));
      }
    }
    EXPECT_TRUE(saw_done);
  }
}

TEST(LateArguments, EventsWithoutRepairPassByteForByte) {
  const std::string untouched =
      "id: 7\n: comment\nevent: response.output_text.delta\ndata: "
      R"({"type":"response.output_text.delta","delta":"hi"})"
      "\n\n" +
      event(
          "response.function_call_arguments.done",
          R"({"type":"response.function_call_arguments.done","item_id":"fc_9","arguments":"{}"})");
  EXPECT_EQ(run(LateArgumentsFilter(), untouched, {}), untouched);
  EXPECT_EQ(run(LateArgumentsFilter(), untouched, {}, true), untouched);
  // Chunks of text deltas alone pass whole, however they were cut.
  std::string text_only = kCreated;
  for (int i = 0; i < 50; ++i) {
    text_only += event("response.output_text.delta",
                       R"({"type":"response.output_text.delta","delta":"token"})");
  }
  EXPECT_EQ(same_for_every_split([] { return LateArgumentsFilter(); }, text_only), text_only);
}

TEST(LateArguments, HeldEventsGoOutBeforeTheNextEventOrAtTheEnd) {
  const std::string done = event(
      "response.output_item.done",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})");
  const std::string other = event(
      "response.output_item.added",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"m_2"}})");
  const std::string out = run(LateArgumentsFilter(), kAdded + done + other, {});
  const auto events = split_events(out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].find(R"("name":"shell")"), std::string::npos);
  EXPECT_EQ(events[2], other);
  // The upstream ends while the event is held: it is sent last.
  const std::string tail = run(LateArgumentsFilter(), kAdded + done, {});
  EXPECT_EQ(split_events(tail).size(), 2u);
}

TEST(LateArguments, HeldBytesAreBoundedLikeOneEvent) {
  LateArgumentsFilter filter(256);
  filter.feed(kAdded);
  for (int i = 0; i < 20 && !filter.finished(); ++i) {
    filter.feed(event(
        "response.function_call_arguments.delta",
        R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"0123456789012345678901234567890123456789"})"));
  }
  ASSERT_TRUE(filter.error());
  EXPECT_EQ(*filter.error(), "Upstream SSE event exceeds 256 bytes");
}

std::string without_blank_line(const std::string& e) { return e.substr(0, e.size() - 2); }

// Events of the kinds the filter meets, and texts at the edges of its scan: type names spelt
// with escapes, repeated keys, the words inside strings, function_call items deep in a body.
const std::vector<std::string> kFilterEvents = {
    without_blank_line(kAdded),
    "event: response.output_text.delta\ndata: "
    R"({"type":"response.output_text.delta","item_id":"m1","delta":"say \"response.output_item.done\" and \"function_call\""})",
    "event: response.function_call_arguments.delta\ndata: "
    R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"a\":"})",
    "event: response.function_call_arguments.done\ndata: "
    R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":""})",
    "event: response.output_item.done\ndata: "
    R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})",
    "data: "
    R"({"type":"response.output_item.\u0064one","item":{"type":"function_call","id":"fc_1","arguments":""}})",
    "data: "
    R"({"type":"response.in_progress","response":{"output":[{"type":"function\u005fcall","id":"fc_1"}]}})",
    "data: "
    R"({"type":"response.in_progress","response":{"output":[[{"x":{"type":"function_call","id":"fc_1"}}]]}})",
    "data: "
    R"({"type":"response.output_item.done","type":"response.output_text.delta","delta":"x"})",
    "data: "
    R"({"type":"response.output_text.delta","delta":"a\\u0020b \\\\\"function_call\\\\\""})",
    "event: response.created\ndata: "
    R"({"type":"response.created","response":{"id":"r1","status":"in_progress","output":[]}})",
    "data: {\"type\":\"response.output_text.delta\",\r\ndata: \"delta\":\"two lines\"}",
    "data: not json \"response.output_item.added\"",
    ": only a comment",
    without_blank_line(completed(R"({\"cmd\":\"ls\"})")),
};

// The type of a parsed event, and whether it holds a function_call item anywhere.
bool holds_function_call(const json::Value& v) {
  if (v.is_object()) {
    if (const std::string* t = json::find_string(v, "type");
        t != nullptr && *t == "function_call") {
      return true;
    }
  }
  if (v.is_structured()) {
    for (const auto& m : v) {
      if (holds_function_call(m)) {
        return true;
      }
    }
  }
  return false;
}

// The scan that lets events pass unparsed is checked against the parse: an event it lets pass
// is no call event, and (once calls are known) holds no function_call item.
TEST(LateArguments, CallEventScanAgreesWithTheParse) {
  std::vector<std::string> texts = kFilterEvents;
  for (const auto& e : kFilterEvents) {
    for (std::size_t cut = 1; cut < e.size(); cut += 5) {
      texts.push_back(e.substr(0, cut));
    }
  }
  const std::string_view call_types[] = {"response.output_item.added", "response.output_item.done",
                                         "response.function_call_arguments.delta",
                                         "response.function_call_arguments.done"};
  for (const auto& text : texts) {
    const ParsedSseEvent parsed = parse_sse_event(text);
    const std::string* type = parsed.data ? json::find_string(*parsed.data, "type") : nullptr;
    const bool call_event =
        type != nullptr && std::ranges::find(call_types, *type) != std::end(call_types);
    const bool holds_call = parsed.data && holds_function_call(*parsed.data);
    if (!may_concern_calls(text, false)) {
      EXPECT_FALSE(call_event) << text;
    }
    if (!may_concern_calls(text, true)) {
      EXPECT_FALSE(call_event || holds_call) << text;
    }
  }
  // The common events pass without a parse.
  EXPECT_FALSE(may_concern_calls(kFilterEvents[1], false));
  EXPECT_FALSE(may_concern_calls(kFilterEvents[10], true));
}

// The filter's output is the output of its event-by-event step applied to every event, for
// streams mixing call events, held events and the events that pass unparsed.
TEST(LateArguments, EventsPassingUnparsedLeaveTheOutputAsTheStepGivesIt) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    std::vector<std::string> events;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
      events.push_back(kFilterEvents[rng() % kFilterEvents.size()]);
      stream += events.back() + "\n\n";
    }
    LateArgumentsFilter step;
    std::string expected;
    for (const auto& e : events) {
      if (core::trim_white_space(e).empty()) {
        continue;
      }
      for (const auto& part : step.filter_event(e)) {
        expected += part;
      }
    }
    for (const auto& part : step.release_held_events(nullptr)) {
      expected += part;
    }
    ASSERT_EQ(run(LateArgumentsFilter(), stream, {}), expected) << stream;
  }
}

// The filter as the event-by-event step over the events a strict SseBuffer gives: each event
// that is not blank through filter_event, the unterminated rest at the end, then the held events.
std::string stepped(const std::string& text) {
  LateArgumentsFilter step;
  SseBuffer buffer;
  std::string out;
  EXPECT_FALSE(buffer.push(text));
  while (auto ev = buffer.next_event()) {
    if (!sse_blank(*ev)) {
      for (const auto& part : step.filter_event(std::string(*ev))) {
        out += part;
      }
    }
  }
  if (const std::string rest = buffer.take_rest(); !core::trim_white_space(rest).empty()) {
    for (const auto& part : step.filter_event(rest)) {
      out += part;
    }
  }
  for (const auto& part : step.release_held_events(nullptr)) {
    out += part;
  }
  return out;
}

std::string text_delta(std::string_view text) {
  return event("response.output_text.delta",
               R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"delta":")" +
                   std::string(text) + R"("})");
}

// Streams of every kind the filter meets, fed whole, cut once at every byte, cut at every byte
// and cut at random: the output is always the stepped one. Plain text streams pass as they
// came; blank events are dropped wherever they stand; escapes, CRs, ill-formed UTF-8 and the
// call words inside text go the careful way.
TEST(LateArguments, OutputDoesNotDependOnWhereChunksAreCut) {
  const std::string args = R"({\"cmd\":\"ls\"})";
  const std::string done_without_args = event(
      "response.output_item.done",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})");
  std::string plain = kCreated;
  for (int i = 0; i < 12; ++i) {
    plain += text_delta("token " + std::to_string(i));
  }
  plain += completed("");
  struct Case {
    std::string name;
    std::string stream;
    std::optional<std::string> expected;  // the stepped output, where it is worth writing out
  } cases[] = {
      {"plain text", plain, plain},
      {"late arguments", kCreated + kAdded + done_without_args + text_delta("x") + completed(args),
       std::nullopt},
      {"arguments after their done event",
       kCreated + kAdded +
           event(
               "response.function_call_arguments.done",
               R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":""})") +
           event("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":")" +
                     args + R"("})") +
           text_delta("after") + completed(args),
       std::nullopt},
      {"call known, then text naming it",
       kAdded + text_delta(R"(call \"function_call\" or response.output_item.done)") +
           event(
               "response.in_progress",
               R"({"type":"response.in_progress","response":{"output":[{"type":"function_call","id":"fc_1"}]}})") +
           text_delta("tail"),
       std::nullopt},
      {"blank events dropped",
       "\n\n" + text_delta("a") + "\n\n \n\n\t\n\n\xC2\xA0\n\n" + text_delta("b") + "\n\n\n" +
           text_delta("c") + "\n\n\n\n\n" + text_delta("d"),
       text_delta("a") + text_delta("b") + "\n" + text_delta("c") + "\n" + text_delta("d")},
      {"escapes spelling a call type",
       text_delta(R"(\u0041 \\u0042)") +
           "data: "
           R"({"type":"response.output_ite\u006d.done","item":{"type":"function_call","id":"fc_1","arguments":""}})"
           "\n\n" +
           completed(args) + text_delta("next"),
       std::nullopt},
      {"CRLF lines", "event: response.output_text.delta\r\ndata: {\"delta\":\"a\"}\r\n\r\n" + plain,
       "event: response.output_text.delta\r\ndata: {\"delta\":\"a\"}\n\n" + plain},
      {"ill-formed UTF-8", text_delta("caf\xC3") + text_delta("ok") + kAdded + done_without_args,
       std::nullopt},
      {"comments and ids, unterminated end",
       ": ping\n\nid: 4\n" + text_delta("a") + kAdded + done_without_args + "data: {\"late\":1}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = stepped(c.stream);
    if (c.expected) {
      EXPECT_EQ(expected, *c.expected);
    }
    EXPECT_EQ(run(LateArgumentsFilter(), c.stream, {}), expected);
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      ASSERT_EQ(run(LateArgumentsFilter(), c.stream, {cut}), expected) << "cut at " << cut;
    }
    EXPECT_EQ(same_for_every_split([] { return LateArgumentsFilter(); }, c.stream), expected);
  }
}

TEST(XaiEventStream, NormalisesArgumentsAndRestoresNamespaces) {
  const NamespaceToolMap names{{"ns__b", {"ns", "b"}}};
  auto make = [&] {
    ResponsesEventRewrite how;
    how.xai = true;
    how.names = &names;
    return ResponsesEventRewriter(how);
  };
  const std::string delta = event(
      "response.function_call_arguments.delta",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"n\":1.0}"})");
  const std::string transcript =
      kCreated + delta + "\n\n" +
      event(
          "response.output_item.done",
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","name":"ns__b","arguments":"{\"n\":1.0,\"f\":2.5}"}})") +
      "data: [DONE]\n\n";
  const std::string out = same_for_every_split(make, transcript);
  EXPECT_NE(out.find(delta), std::string::npos);  // deltas pass untouched
  EXPECT_NE(out.find(R"("arguments":"{\"n\":1,\"f\":2.5}")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("name":"b")"), std::string::npos);
  EXPECT_NE(out.find(R"("namespace":"ns")"), std::string::npos);
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(out.find("\n\n\n"), std::string::npos);  // the blank block is dropped
}

}  // namespace
}  // namespace tallowby::proxy::rewriters
