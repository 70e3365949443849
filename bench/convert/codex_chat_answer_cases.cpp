// Chat Completions answers given back to Codex: a 200-event Chat stream (reasoning, answer text,
// two tool calls streamed in fragments, finish and usage) converted to Responses events, fed in
// 4 KB chunks and byte by byte.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "convert/harness.hpp"
#include "core/json.hpp"
#include "proxy/converters/chat_stream_to_responses.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

std::string codex_chat_stream() {
  std::string out;
  // Wraps a delta as choice 0 of a chunk and writes it as an unnamed event, a data line and a
  // blank line. No finish_reason is written here; it comes with the closing event.
  auto chunk = [&](Value choice_delta) {
    Value choice = Value::object();
    choice["index"] = 0;
    choice["delta"] = std::move(choice_delta);
    Value c = Value::object();
    c["id"] = "chatcmpl-codex";
    c["model"] = "deepseek-chat";
    c["choices"] = Value::array();
    c["choices"].push_back(std::move(choice));
    out += "data: " + tallowby::json::dump_compact(c) + "\n\n";
  };
  for (int i = 0; i < 40; ++i) {
    chunk(Value{{"reasoning_content", words(6, i)}});
  }
  for (int i = 0; i < 100; ++i) {
    chunk(Value{{"content", words(8, 100 + i)}});
  }
  // The two calls are interleaved by i % 2. Events 0 and 1 open them with id, name and empty
  // arguments; later ones carry just the index, so i = 5 adds a "k5" fragment to call 1,
  // mcp__read.
  for (int i = 0; i < 57; ++i) {
    Value call = Value::object();
    call["index"] = i % 2;
    if (i < 2) {
      call["id"] = fmt::format("call_{}", i);
      call["function"] = Value{{"name", i == 0 ? "shell" : "mcp__read"}, {"arguments", ""}};
    } else {
      call["function"] = Value{{"arguments", fmt::format("\"k{}\":\"{}\",", i, words(4, i))}};
    }
    Value d = Value::object();
    d["tool_calls"] = Value::array();
    d["tool_calls"].push_back(std::move(call));
    chunk(std::move(d));
  }
  // Finish reason and usage share one event with an empty delta, followed by the [DONE] line that
  // ends a Chat stream.
  out +=
      R"(data: {"id":"chatcmpl-codex","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1200,"completion_tokens":300}})"
      "\n\ndata: [DONE]\n\n";
  return out;
}

bool codex_chat_answer_cases(const Options& o) {
  bool ok = true;
  // The stream's flat name mcp__read stands for the tool read inside the namespace mcp, so the
  // converter needs this context to give the call back in its namespaced form.
  const conv::ToolContext tools = conv::build_tool_context(*tallowby::json::parse(
      R"({"tools":[{"type":"function","name":"shell","parameters":{"type":"object"}},
        {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"read"}]}]})"));
  const std::string stream = codex_chat_stream();
  struct StreamCase {
    const char* name;
    std::size_t chunk;
    int runs;
    double target_us;
  } cases[] = {{"codex stream chat->responses 200 events, 4KB chunks", 4096, 200, 0},
               {"codex stream chat->responses 200 events, byte by byte", 1, 20, 1e9}};
  for (const auto& c : cases) {
    if (o.skip(c.name)) {
      continue;
    }
    // The peak is the largest kept_bytes seen in any run of this case. The output size is
    // overwritten by each run, which does no harm as the input is the same.
    std::size_t peak = 0;
    std::size_t out_bytes = 0;
    const auto r = measure(c.runs, [&] {
      conv::ChatToResponsesStream s(tools);
      // Inside the callback, conv is the converter and hides the namespace alias of that name.
      out_bytes = run_stream(s, stream, c.chunk,
                             [&](const auto& conv) { peak = std::max(peak, conv.kept_bytes()); });
    });
    const double floor_us = stream_floor_of(stream, c.runs);
    ok = report(c.name, stream.size(), r, floor_us, c.target_us, peak) && ok;
    std::printf("  events written: %zu bytes\n", out_bytes);
  }
  return ok;
}

// Ties the group's name to its function, which this file does not call itself.
const Register kRegistered{"codex_chat_answer", codex_chat_answer_cases};

}  // namespace
}  // namespace tallowby::bench_convert
