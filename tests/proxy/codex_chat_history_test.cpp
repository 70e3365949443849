/*
 * Exercises a store of tool calls that chat responses have made, keyed by scope and response id,
 * so that a later request naming only a call's output can get the call back. Calls enter in three
 * ways: straight through record_tool_calls, from a streamed answer wrapped by
 * record_chat_stream_history, or from a finished response through record_completed_response. They
 * come back through resolve_history_tool_calls and restore_chat_history. The plain tests cover
 * limits and lookup rules, while the fixture's tests run coroutines and check that the recorder
 * hands bytes on unchanged while it records.
 */
#include "proxy/codex_chat_history.hpp"

#include <gtest/gtest.h>

#include "converters/convert_cases.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

using converters::testing::J;

// The id and name are spliced into the JSON text without escaping, so they must not contain quotes
// or backslashes. Ids of equal length give items of equal size, which the byte limit test relies
// on.
json::Value call(std::string_view call_id, std::string_view name = "shell") {
  return J(R"({"type":"function_call","call_id":")" + std::string(call_id) + R"(","name":")" +
           std::string(name) + R"(","arguments":"{}"})");
}

// Pairs an id with an item carrying the same call_id and keeps the list's order, as that order
// becomes the call order of the recorded entry.
std::vector<HistoryCall> calls(std::initializer_list<std::string_view> ids) {
  std::vector<HistoryCall> out;
  for (auto id : ids) {
    out.emplace_back(std::string(id), call(id));
  }
  return out;
}

// Drops the items but keeps the order, so comparisons with the result check the sequence of
// resolved calls as well as which ones were found.
std::vector<std::string> ids(const std::vector<HistoryCall>& resolved) {
  std::vector<std::string> out;
  for (const auto& [id, item] : resolved) {
    out.push_back(id);
  }
  return out;
}

TEST(CodexChatHistory, EvictsTheOldestByCount) {
  CodexChatHistory h;
  // The bound is inclusive: 0 to 512 makes 513 responses, one more than the 512 entries the
  // history keeps, so exactly one has to go.
  for (int i = 0; i <= 512; ++i) {
    h.record_tool_calls("", "resp_" + std::to_string(i), calls({"c" + std::to_string(i)}));
  }
  EXPECT_EQ(h.entry_count(), 512u);
  EXPECT_EQ(h.find_history_entry("resp_0", ""), nullptr);
  // Eviction must also drop the entry's calls from lookup by call id, or c0 would still resolve
  // after resp_0 is gone.
  EXPECT_TRUE(h.resolve_history_tool_calls("", {"c0"}, nullptr).empty());
  // c1 belongs to the oldest survivor and c512 to the newest, so finding both shows that neither
  // end lost more than resp_0.
  EXPECT_EQ(ids(h.resolve_history_tool_calls("", {"c1", "c512"}, nullptr)),
            (std::vector<std::string>{"c1", "c512"}));
}

TEST(CodexChatHistory, EvictsTheOldestByBytes) {
  // Measured from the compact dump, so the test follows the item's real size. The ids c0 to c3 are
  // all two characters long, so one measurement holds for all four calls.
  const std::size_t item = json::dump_compact(call("c0")).size();
  CodexChatHistory h(3 * item);
  h.record_tool_calls("", "r0", calls({"c0"}));
  h.record_tool_calls("", "r1", calls({"c1", "c2"}));
  // One item in r0 and two in r1 fill the limit exactly, and nothing is evicted: a total equal to
  // the limit is still allowed.
  EXPECT_EQ(h.held_bytes(), 3 * item);
  // A fourth item would bring the total to 4 * item. Dropping r0, the oldest, takes one item away
  // and lands on the limit again.
  h.record_tool_calls("", "r2", calls({"c3"}));
  EXPECT_EQ(h.find_history_entry("r0", ""), nullptr);
  EXPECT_EQ(h.held_bytes(), 3 * item);
  // Replacing a call's item counts its new size only.
  h.record_tool_calls("", "r2", calls({"c3"}));
  // If the old size of c3 stayed counted, the total would reach 4 * item and r1 would be pushed
  // out, which the lookup of c1 below would also show.
  EXPECT_EQ(h.held_bytes(), 3 * item);
  // An id without a recorded call is left out of the result instead of leaving an empty slot, so
  // c0 simply disappears from the list.
  EXPECT_EQ(ids(h.resolve_history_tool_calls("", {"c0", "c1", "c3"}, nullptr)),
            (std::vector<std::string>{"c1", "c3"}));
}

TEST(CodexChatHistory, KeepsScopesApartAndNeverGuesses) {
  CodexChatHistory h;
  // The same response id is recorded in two scopes. The entries must stay separate, so neither
  // recording may add to or replace the other.
  h.record_tool_calls("a", "R", calls({"x"}));
  h.record_tool_calls("b", "R", calls({"y"}));
  // A lookup that finds nothing gives a null pointer, so the test has to stop here before the next
  // line dereferences it.
  ASSERT_NE(h.find_history_entry("R", "a"), nullptr);
  EXPECT_TRUE(h.find_history_entry("R", "a")->calls.contains("x"));
  ASSERT_NE(h.find_history_entry("R", "b"), nullptr);
  EXPECT_TRUE(h.find_history_entry("R", "b")->calls.contains("y"));
  EXPECT_TRUE(h.resolve_history_tool_calls("a", {"y"}, nullptr).empty()) << "other scope";

  // The same call id now stands in two responses of one scope. Without a previous response to
  // decide between them, either item could be the wrong one, so none is returned.
  h.record_tool_calls("a", "R2", calls({"dup"}));
  h.record_tool_calls("a", "R3", calls({"dup"}));
  EXPECT_TRUE(h.resolve_history_tool_calls("a", {"dup"}, nullptr).empty()) << "ambiguous";
  // The previous response's own calls are the caller's; the rest still resolve.
  const HistoryEntry* previous = h.find_history_entry("R3", "a");
  // R3 is passed as the previous response and holds dup, so dup is skipped, while x is still found
  // in R, a different response of the same scope.
  EXPECT_EQ(ids(h.resolve_history_tool_calls("a", {"dup", "x"}, previous)),
            (std::vector<std::string>{"x"}));

  // A later recording in the same response replaces the item.
  std::vector<HistoryCall> later;
  later.emplace_back("x", call("x", "newer"));
  h.record_tool_calls("a", "R", std::move(later));
  // Indexing the first result relies on x resolving to one item. Had the second recording been
  // kept beside the first, the id could have become ambiguous and the result empty.
  EXPECT_EQ(h.resolve_history_tool_calls("a", {"x"}, nullptr)[0].second["name"], "newer");
}

// The base supplies run(), which drives a coroutine to its end from the test body, and the runtime
// whose executor the concurrent test spawns on.
class CodexChatHistoryAsync : public testing::RuntimeTest {};

// Yields one part per call and then an empty optional as the end mark. The position sits in shared
// state, so copies of the stream advance together. The coroutine reaches that state through the
// lambda's capture, so the stream object must stay alive until the awaited call has finished.
ByteStream chunks(std::vector<std::string> parts) {
  auto st = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(parts), 0);
  return [st]() -> awaitable<std::optional<BodyItem>> {
    // The position stays at the end once reached, so further calls keep reporting the end instead
    // of reading past the vector.
    if (st->second >= st->first.size()) {
      co_return std::nullopt;
    }
    co_return BodyItem(st->first[st->second++]);
  };
}

// Builds one server-sent event, closed by the blank line, with the type both in the event line and
// in the JSON. The members are raw JSON text without the outer braces and must not be empty,
// because a comma comes before them.
std::string event(std::string_view type, std::string_view members) {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"," +
         std::string(members) + "}\n\n";
}

TEST_F(CodexChatHistoryAsync, RecorderPassesBytesAndRecordsBeforeCompletion) {
  auto h = std::make_shared<CodexChatHistory>();
  const std::string item = R"({"type":"function_call","call_id":"c1","name":"shell"})";
  const std::string created = event("response.created", R"("response":{"id":"resp_1"})");
  const std::string done = event("response.output_item.done", R"("output_index":0,"item":)" + item);
  const std::string completed =
      event("response.completed", R"("response":{"id":"resp_1","output":[)" + item + "," +
                                      R"({"type":"custom_tool_call","call_id":"c2","input":""}]})");
  // The completed event split across chunks; the recorder waits for its end.
  const std::vector<std::string> parts = {created + done.substr(0, 20), done.substr(20),
                                          completed.substr(0, 30), completed.substr(30)};
  // The first cut, after 20 bytes, falls inside the event name, as in "event: response.outp". The
  // second, after 30, comes just after "data" on the completed event's second line. The recorder
  // therefore has to join lines across chunks.
  ByteStream recorder = record_chat_stream_history(chunks(parts), h, "s");
  std::vector<std::string> out = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto item = co_await recorder()) {
      got.push_back(**item);
      // The second chunk finishes the item event, so c1 must already be recorded when that chunk
      // reaches the reader, not only at the end of the stream.
      if (got.size() == 2) {
        EXPECT_EQ(h->find_history_entry("resp_1", "s")->calls.size(), 1u) << "one by one";
      }
      // The third chunk holds only the start of the completion event, so c2, which appears nowhere
      // else, cannot be there yet.
      if (got.size() == 3) {
        EXPECT_EQ(h->find_history_entry("resp_1", "s")->calls.size(), 1u)
            << "completion not whole yet";
      }
    }
    co_return got;
  }());
  // Comparing the vectors checks the chunk boundaries as well as the bytes: the recorder may
  // buffer for its own parsing but must not merge or split what it passes on.
  EXPECT_EQ(out, parts);
  // c1 arrives twice, in its own item event and again in the completed output, but is listed once,
  // in its first position. c2 is added after it from the completion alone.
  EXPECT_EQ(h->find_history_entry("resp_1", "s")->call_order,
            (std::vector<std::string>{"c1", "c2"}));

  // Without response.created nothing is recorded one by one.
  auto fresh = std::make_shared<CodexChatHistory>();
  ByteStream bare = record_chat_stream_history(chunks({done}), fresh, std::nullopt);
  run([&]() -> awaitable<void> {
    // Recording happens as the stream is pulled, so it has to be read to its end even though the
    // chunks themselves are not needed.
    while (co_await bare()) {
    }
  }());
  EXPECT_EQ(fresh->entry_count(), 0u);
}

// The recorder reads only the events that can hold a call; every call type, in a finished item
// or a completed response, is still recorded, whatever the answer text around it says.
TEST_F(CodexChatHistoryAsync, RecorderFindsEveryCallTypeAmongLongAnswers) {
  const std::string long_text(50000, 'w');
  // The answer text itself contains function_call and _call, so a plain text search would hit on
  // it. Only the item's type may decide, and a message must not be recorded.
  const std::string message = R"({"type":"message","id":"m","content":[{"type":"output_text",)"
                              R"("text":"mentions function_call and _call )" +
                              long_text + R"("}]})";
  const std::string created = event("response.created", R"("response":{"id":"resp_9"})");
  const auto item_done = [](const std::string& item) {
    return event("response.output_item.done", R"("output_index":0,"item":)" + item);
  };
  const auto completed = [](const std::string& output) {
    return event("response.completed", R"("response":{"id":"resp_9","output":[)" + output + "]}");
  };
  const std::string fn = R"({"type":"function_call","call_id":"f1","name":"shell"})";
  const std::string custom = R"({"type":"custom_tool_call","call_id":"k1","input":"x"})";
  const std::string search = R"({"type":"tool_search_call","call_id":"s1"})";
  struct Case {
    std::vector<std::string> events;
    std::vector<std::string> recorded;  // call order of resp_9's entry; empty: no entry
  } cases[] = {
      {{created, item_done(message), completed(message)}, {}},
      {{created, item_done(message), item_done(fn), completed(message + "," + fn)}, {"f1"}},
      {{created, item_done(custom), item_done(search)}, {"k1", "s1"}},
      {{created, completed(message + "," + search + "," + custom)}, {"s1", "k1"}},
      {{item_done(fn)}, {}},  // no id announced yet
  };
  // The expected order is the order of arrival. In the fourth case the completed output lists the
  // search call before the custom one, giving s1 and then k1, while the second case sees f1 twice
  // and lists it once.
  for (const auto& c : cases) {
    // One history serves both chunkings, so the second pass records the same calls over the first.
    // The call order must come out the same and not grow duplicates.
    auto h = std::make_shared<CodexChatHistory>();
    std::string joined;
    for (const auto& e : c.events) {
      joined += e;
    }
    // Whole, and one event per chunk.
    for (const auto& parts : {std::vector<std::string>{joined}, c.events}) {
      ByteStream recorder = record_chat_stream_history(chunks(parts), h, "s");
      const std::string out = run([&]() -> awaitable<std::string> {
        std::string got;
        while (auto item = co_await recorder()) {
          got += **item;
        }
        co_return got;
      }());
      EXPECT_EQ(out, joined);
      const HistoryEntry* entry = h->find_history_entry("resp_9", "s");
      // A stream without calls must leave no entry at all, which is stricter than an entry with an
      // empty call order.
      if (c.recorded.empty()) {
        EXPECT_EQ(entry, nullptr) << c.events.size();
      } else {
        ASSERT_NE(entry, nullptr) << c.events.size();
        EXPECT_EQ(entry->call_order, c.recorded);
      }
    }
  }
}

// An opening event without a call is read for its id alone; the id it gives is the one a parse
// of the whole event finds (a repeated key's last value), and an event whose type asks for
// recording is still recorded.
TEST_F(CodexChatHistoryAsync, RecorderTakesTheIdAsTheParsedEventHasIt) {
  // This event names no response, so f1 can only be filed under the id taken from the event before
  // it. That makes it the probe for which id the recorder understood.
  const std::string done = event("response.output_item.done",
                                 R"("output_index":0,"item":{"type":"function_call",)"
                                 R"("call_id":"f1","name":"shell"})");
  // The data is a whole payload rather than members for event(), so cases can repeat keys, leave a
  // brace open or use an array at the top level.
  struct Case {
    std::string data;  // of an event named response.created
    std::optional<std::string> id;  // the entry recorded, with its calls
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"type":"response.created","response":{"id":"a"}})", "a", {"f1"}},
      {R"({"type":"response.created","response":{"id":"a"},"response":{"id":"b"}})", "b", {"f1"}},
      {R"({"type":"response.created","response":{"id":"a","id":"b"}})", "b", {"f1"}},
      {R"({"type":"response.created","response":{"id":"a"},"response":[1]})", std::nullopt, {}},
      {R"({"type":"response.created","response":{"id":7}})", std::nullopt, {}},
      {R"({"type":"response.created","response":{"id":""}})", std::nullopt, {}},
      {R"({"type":"response.created","response":{"id":"a"})", std::nullopt, {}},
      {R"(["response",{"id":"a"}])", std::nullopt, {}},
      {R"({"type":"response.completed","response":{"id":"c","output":[)"
       R"({"type":"function\u005fcall","call_id":"x1","name":"n"}]}})",
       "c",
       {"x1", "f1"}},
  };
  for (const Case& c : cases) {
    auto h = std::make_shared<CodexChatHistory>();
    // The event line says response.created in all cases, even where the data says
    // response.completed. There the type in the data counts: x1 is recorded from its output,
    // although its type spells the underscore as an escape, and f1 follows under the same id.
    const std::string stream = "event: response.created\ndata: " + c.data + "\n\n" + done;
    ByteStream recorder = record_chat_stream_history(chunks({stream}), h, "s");
    run([&]() -> awaitable<void> {
      while (co_await recorder()) {
      }
    }());
    // Without a usable id, the finished item after it has nowhere to go either, so the history
    // must stay completely empty.
    if (!c.id) {
      EXPECT_EQ(h->entry_count(), 0u) << c.data;
      continue;
    }
    const HistoryEntry* entry = h->find_history_entry(*c.id, "s");
    ASSERT_NE(entry, nullptr) << c.data;
    EXPECT_EQ(entry->call_order, c.calls) << c.data;
    // With a repeated key, a second entry here would mean that calls were also filed under the
    // earlier value, such as "a" where "b" is the last one.
    EXPECT_EQ(h->entry_count(), 1u) << c.data;
  }
}

// Ill-formed bytes in a recorded call are replaced the same way whether its event arrives whole
// or cut anywhere.
TEST_F(CodexChatHistoryAsync, RecorderDecodesCallsAlikeWholeOrCut) {
  // The name holds a byte that is invalid anywhere in UTF-8, a three-byte sequence missing its
  // last byte, and a valid two-byte character. The literal is broken before "ell" because the hex
  // escape would otherwise take in the letter e.
  const std::string stream =
      event("response.created", R"("response":{"id":"resp_u"})") +
      event("response.output_item.done",
            "\"output_index\":0,\"item\":{\"type\":\"function_call\",\"call_id\":\"u1\","
            "\"name\":\"sh\xFF\xE2\x82"
            "ell\xC3\xA9\"}");
  // Chunks of one byte place a cut at every possible position, including inside the multi-byte
  // sequences.
  std::vector<std::string> bytes;
  for (char c : stream) {
    bytes.emplace_back(1, c);
  }
  std::vector<json::Value> names;
  for (const auto& parts : {std::vector<std::string>{stream}, bytes}) {
    auto h = std::make_shared<CodexChatHistory>();
    ByteStream recorder = record_chat_stream_history(chunks(parts), h, "s");
    run([&]() -> awaitable<void> {
      while (co_await recorder()) {
      }
    }());
    const HistoryEntry* entry = h->find_history_entry("resp_u", "s");
    ASSERT_NE(entry, nullptr);
    names.push_back(entry->calls.at("u1")["name"]);
  }
  // The stray byte becomes one replacement character and the two bytes of the unfinished sequence
  // together become one more, so there are two in all. The valid character after them is
  // untouched.
  EXPECT_EQ(names[0],
            "sh\xEF\xBF\xBD\xEF\xBF\xBD"
            "ell\xC3\xA9");
  EXPECT_EQ(names[0], names[1]);
}

// 16 tasks with 20 responses each make 320 distinct entries, below the limit of 512, so a smaller
// count would mean a lost recording and not an eviction.
TEST_F(CodexChatHistoryAsync, ManyTasksRecordOnOneHistory) {
  auto h = std::make_shared<CodexChatHistory>();
  std::vector<std::future<void>> done;
  for (int t = 0; t < 16; ++t) {
    done.push_back(testing::asio::co_spawn(
        rt_.io_executor(),
        [h, t]() -> awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            // Task and round together make the id unique, such as 3_7, so no two tasks write to
            // the same entry.
            const std::string id = std::to_string(t) + "_" + std::to_string(i);
            json::Value response = J(R"({"id":"r)" + id + R"(","output":[)" +
                                     json::dump_compact(call("c" + id)) + "]}");
            co_await record_completed_response(*h, "s", response);
          }
        },
        testing::asio::use_future));
  }
  for (auto& f : done) {
    // get() waits for the task and rethrows an exception that ended it, so a failing task shows up
    // here and the count is read only after all have finished.
    f.get();
  }
  EXPECT_EQ(h->entry_count(), 320u);
}

TEST_F(CodexChatHistoryAsync, RestoreInsertsMissingCallsAndFillsReplayedOnes) {
  CodexChatHistory h;
  std::vector<HistoryCall> first;
  first.emplace_back("c1", J(R"({"type":"function_call","call_id":"c1","name":"shell",
                               "arguments":"{\"cmd\":\"ls\"}","namespace":"mcp"})"));
  h.record_tool_calls("s", "resp_1", std::move(first));
  json::Value body = J(R"({"previous_response_id":"resp_1","input":[
    {"type":"message","role":"user","content":"go"},
    {"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  // The input has the output of c1 but not the call itself. The result counts the calls that were
  // restored.
  EXPECT_EQ(run(restore_chat_history(h, body, "s")), 1u);
  // Two items plus the inserted call make three. The call goes to index 1, directly before its
  // output, and the user message stays first.
  ASSERT_EQ(body["input"].size(), 3u);
  EXPECT_EQ(body["input"][1]["call_id"], "c1");
  EXPECT_EQ(body["input"][1]["type"], "function_call");

  json::Value replayed = J(R"({"input":[{"type":"function_call","call_id":"c1","name":"",
    "arguments":""},{"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  // The call is present this time but with an empty name and arguments. It is filled in place,
  // which counts as one restored call while the array keeps its two items. No previous response is
  // named, so c1 is found by its id within the scope.
  EXPECT_EQ(run(restore_chat_history(h, replayed, "s")), 1u);
  EXPECT_EQ(replayed["input"].size(), 2u);
  EXPECT_EQ(replayed["input"][0]["name"], "shell");

  // A single item outside an array: restored into an array, or left as it was.
  json::Value single = J(R"({"input":{"type":"function_call_output","call_id":"c1"}})");
  EXPECT_EQ(run(restore_chat_history(h, single, "s")), 1u);
  ASSERT_TRUE(single["input"].is_array());
  EXPECT_EQ(single["input"][0]["type"], "function_call");
  json::Value unknown = J(R"({"input":{"type":"function_call_output","call_id":"c9"}})");
  // c9 was never recorded, so there is nothing to insert, and the input must not be turned into an
  // array merely because it was looked at.
  EXPECT_EQ(run(restore_chat_history(h, unknown, "s")), 0u);
  EXPECT_TRUE(unknown["input"].is_object());

  json::Value other_scope = J(R"({"input":[{"type":"function_call_output","call_id":"c1"}]})");
  // c1 was recorded under the scope "s". A request without a scope must not reach it, so the body
  // stays as it came.
  EXPECT_EQ(run(restore_chat_history(h, other_scope, std::nullopt)), 0u);
  EXPECT_EQ(other_scope["input"].size(), 1u);
}

}  // namespace
}  // namespace tallowby::proxy
