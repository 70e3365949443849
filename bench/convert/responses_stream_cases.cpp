// Responses event streams to Anthropic events: a 200-event answer (reasoning summary, text,
// two function calls with arguments in pieces) and the same with a hosted web search first, so
// that every later frame is held until the result block at the terminal event. Fed in 4 KB
// chunks, with the peak bytes the conversion held.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/harness.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/responses_stream.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

// Writes a whole Responses event stream into one string and times its conversion to Anthropic
// events, with a new converter for each run. event frames one JSON value, and responses_stream
// calls it in protocol order: an item is added, its pieces follow, then it is done. Finished items
// are also collected in output, which the closing response.completed event repeats in full.
// responses_stream_cases builds the string before the clock starts and records the most bytes the
// converter held at any callback.
std::string event(const Value& v) {
  // The event name is taken from the value's own type, so the two cannot differ. Compact JSON has
  // no raw line breaks, so one data line is enough, and the blank line ends the frame.
  return fmt::format("event: {}\ndata: {}\n\n", v["type"].get<std::string>(),
                     tallowby::json::dump_compact(v));
}

// Gives 199 events without a search: 1 for the start, 42 for the reasoning, 99 for the message, 28
// for each of the two calls and 1 for the end. The search adds two more, 201 in all.
std::string responses_stream(bool search) {
  std::string out;
  Value output = Value::array();
  out +=
      event(Value{{"type", "response.created"},
                  {"response", {{"id", "resp_b"}, {"model", "gpt-5"}, {"status", "in_progress"}}}});
  // The next free output_index. Without a search the reasoning, message and calls take 0, 1, 2 and
  // 3; with one, the search takes 0 and the others move up by one.
  int index = 0;
  if (search) {
    Value call{{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "in_progress"}};
    out += event(
        Value{{"type", "response.output_item.added"}, {"output_index", index}, {"item", call}});
    // The same object is changed and sent again. The earlier frame keeps "in_progress" because
    // event had already turned it into text.
    call["status"] = "completed";
    call["action"] =
        Value{{"type", "search"},
              {"query", "weather"},
              {"sources", Value::array({Value{{"type", "url"}, {"url", "https://a.example/x"}}})}};
    out += event(
        Value{{"type", "response.output_item.done"}, {"output_index", index}, {"item", call}});
    output.push_back(call);
    ++index;
  }
  const int reasoning_at = index++;
  out +=
      event(Value{{"type", "response.output_item.added"},
                  {"output_index", reasoning_at},
                  {"item", {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", Value::array()}}}});
  // Collects the pieces so that the finished item holds exactly what the deltas added up to. The
  // message text and the call arguments below are gathered in the same way.
  std::string summary;
  for (int i = 0; i < 40; ++i) {
    const std::string piece = words(6, i);
    summary += piece;
    out += event(Value{{"type", "response.reasoning_summary_text.delta"},
                       {"item_id", "rs_1"},
                       {"output_index", reasoning_at},
                       {"summary_index", 0},
                       {"delta", piece}});
  }
  // The encrypted content first appears in this finished item; the added event above carried only
  // the id and an empty summary.
  Value reasoning{{"type", "reasoning"},
                  {"id", "rs_1"},
                  {"summary", Value::array({Value{{"type", "summary_text"}, {"text", summary}}})},
                  {"encrypted_content", std::string(600, 'e')}};
  out += event(Value{
      {"type", "response.output_item.done"}, {"output_index", reasoning_at}, {"item", reasoning}});
  output.push_back(reasoning);
  const int message_at = index++;
  out +=
      event(Value{{"type", "response.output_item.added"},
                  {"output_index", message_at},
                  {"item", {{"type", "message"}, {"id", "msg_1"}, {"content", Value::array()}}}});
  std::string text;
  for (int i = 0; i < 96; ++i) {
    const std::string piece = words(8, 100 + i);
    text += piece;
    out += event(Value{{"type", "response.output_text.delta"},
                       {"item_id", "msg_1"},
                       {"output_index", message_at},
                       {"content_index", 0},
                       {"delta", piece}});
  }
  Value annotations = Value::array();
  // The citation names the URL listed in the search's sources, so it is only added when there was
  // a search. It has no event of its own and arrives with the finished message item.
  if (search) {
    annotations.push_back(Value{{"type", "url_citation"},
                                {"url", "https://a.example/x"},
                                {"title", "A"},
                                {"start_index", 0},
                                {"end_index", 5}});
  }
  Value message{
      {"type", "message"},
      {"id", "msg_1"},
      {"role", "assistant"},
      {"content", Value::array({Value{
                      {"type", "output_text"}, {"text", text}, {"annotations", annotations}}})}};
  // Repeats the full text after its deltas. The text then comes twice more, in the finished item
  // and in the closing event, so a converter must not emit it again.
  out += event(Value{{"type", "response.output_text.done"},
                     {"item_id", "msg_1"},
                     {"output_index", message_at},
                     {"content_index", 0},
                     {"text", text}});
  out += event(Value{
      {"type", "response.output_item.done"}, {"output_index", message_at}, {"item", message}});
  output.push_back(message);
  for (int call = 0; call < 2; ++call) {
    // Each call takes its own output_index and has two ids: for the first call, item_id fc_0 links
    // the argument events, while call_fc_0 is the call_id.
    const int at = index++;
    const std::string id = fmt::format("fc_{}", call);
    out += event(Value{{"type", "response.output_item.added"},
                       {"output_index", at},
                       {"item",
                        {{"type", "function_call"},
                         {"id", id},
                         {"call_id", "call_" + id},
                         {"name", fmt::format("Tool{}", call)}}}});
    std::string args;
    for (int i = 0; i < 25; ++i) {
      const std::string piece = fmt::format("{{\"k{}\":\"{}\"", i, words(4, i));
      args += piece;
      out += event(Value{{"type", "response.function_call_arguments.delta"},
                         {"item_id", id},
                         {"output_index", at},
                         {"delta", piece}});
    }
    out += event(Value{{"type", "response.function_call_arguments.done"},
                       {"item_id", id},
                       {"output_index", at},
                       {"arguments", args}});
    Value item{{"type", "function_call"},
               {"id", id},
               {"call_id", "call_" + id},
               {"name", fmt::format("Tool{}", call)},
               {"arguments", args}};
    out +=
        event(Value{{"type", "response.output_item.done"}, {"output_index", at}, {"item", item}});
    output.push_back(item);
  }
  // The output list must hold the items in output_index order, which the push_back calls above
  // ensure by following the order of the done events.
  out += event(Value{{"type", "response.completed"},
                     {"response",
                      {{"id", "resp_b"},
                       {"model", "gpt-5"},
                       {"status", "completed"},
                       {"output", output},
                       {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}}}});
  return out;
}

// Times both streams at 200 runs each and reports the peak of held bytes next to the time. Returns
// false if any report call did.
bool responses_stream_cases(const Options& o) {
  bool ok = true;
  struct Case {
    const char* name;
    bool search;
  } cases[] = {{"responses stream 200 events, 4KB chunks", false},
               {"responses stream 200 events with a hosted search, 4KB chunks", true}};
  for (const auto& c : cases) {
    if (o.skip(c.name)) {
      continue;
    }
    const std::string stream = responses_stream(c.search);
    // The converter gets the search tool's name only for the stream that contains a search; the
    // plain stream passes no name.
    const std::optional<std::string> tool =
        c.search ? std::optional<std::string>("web_search") : std::nullopt;
    // Declared outside the timed function, so it is the maximum over all 200 runs of one case and
    // starts at zero for the next.
    std::size_t peak = 0;
    const auto r = measure(200, [&] {
      // A stream converter carries state from chunk to chunk, so a run must not start with what
      // the previous one left.
      conv::ResponsesToAnthropicStream s(tool, std::nullopt);
      // Chunks of 4096 bytes take no account of frame ends, so a frame may be split between two
      // chunks and has to be joined by the converter.
      run_stream(s, stream, 4096,
                 [&](const auto& conv) { peak = std::max(peak, conv.held_bytes()); });
    });
    const double floor_us = stream_floor_of(stream, 200);
    // The 0 stands where the whole-body cases pass their target time. report comes before && ok so
    // that it runs even after an earlier false.
    ok = report(c.name, stream.size(), r, floor_us, 0, peak) && ok;
  }
  return ok;
}

const Register kRegistered{"responses_stream", responses_stream_cases};

}  // namespace
}  // namespace tallowby::bench_convert
