// Memory on valid but extreme input of about 10 MB: the most bytes a conversion holds at once
// (asked of operator new, over what was held before), per byte of its input, against 8x.
//   deep: a document of values nested 120 deep, read by the JSON reader, and carried in one
//         upstream event through each stream converter;
//   long text: a Chat stream whose answer is one text of 10 MB, given back as Responses events;
//   many tools: a Chat stream of 50,000 tool calls, given back as Responses events.
// Streams are fed in 64 KB reads, and what a converter gives out is taken (and let go, as the
// server lets go of what it has sent) after each read.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "convert/harness.hpp"
#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/chat_stream_to_responses.hpp"
#include "proxy/converters/codex_anthropic_stream.hpp"
#include "proxy/converters/gemini/gemini_stream.hpp"
#include "proxy/converters/responses_stream.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

constexpr std::size_t kInput = 10u << 20;
constexpr double kTarget = 8.0;
constexpr std::size_t kRead = 64u << 10;

constexpr int kDepth = 120;

// An array of chains of one-member objects, about `size` bytes long, `depth` levels deep with the
// array; as a member of an event `outer` levels down, the event is nested kDepth deep.
std::string deep_value(std::size_t size, int outer = 0) {
  const int chain_depth = kDepth - outer - 1;
  std::string chain;
  for (int i = 0; i < chain_depth; ++i) {
    chain += R"({"a":)";
  }
  chain += "1";
  chain.append(static_cast<std::size_t>(chain_depth), '}');
  std::string doc = "[";
  while (doc.size() < size) {
    if (doc.size() > 1) {
      doc += ',';
    }
    doc += chain;
  }
  doc += ']';
  return doc;
}

std::string data_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

// What the converter has given out, taken as the proxy's byte stream takes it.
template <class Converter>
void drain(Converter& s) {
  if constexpr (requires { s.take_output(); }) {
    while (!s.take_output().empty()) {
    }
  } else if constexpr (requires { s.take_chunks(); }) {
    (void)s.take_chunks();
  } else {
    (void)s.take_events();
  }
}

template <class Converter>
void feed_in_reads(Converter& s, std::string_view stream) {
  for (std::size_t at = 0; at < stream.size(); at += kRead) {
    s.feed(stream.substr(at, kRead));
    drain(s);
  }
  s.end();
  drain(s);
}

std::string long_text_stream() {
  std::string out;
  const std::string head = R"({"id":"chatcmpl-long","model":"m","choices":[{"delta":{"content":)";
  std::size_t text = 0;
  for (std::size_t i = 0; text < kInput; ++i) {
    const std::string piece = words(600, i);
    text += piece.size();
    out += data_event(head + tallowby::json::dump_compact(Value(piece)) + "}}]}");
  }
  out += data_event(R"({"id":"chatcmpl-long","choices":[{"delta":{},"finish_reason":"stop"}]})");
  out += data_event("[DONE]");
  return out;
}

std::string many_tools_stream(int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    out += data_event(fmt::format(
        R"({{"id":"chatcmpl-tools","model":"m","choices":[{{"delta":{{"tool_calls":[{{"index":{},"id":"call_{}","type":"function","function":{{"name":"shell","arguments":"{{\"command\":\"ls -la /tmp/dir_{}\"}}"}}}}]}}}}]}})",
        i, i, i));
  }
  out += data_event(
      R"({"id":"chatcmpl-tools","choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  out += data_event("[DONE]");
  return out;
}

const conv::ToolContext& codex_tools() {
  static const conv::ToolContext tools = conv::build_tool_context(
      *tallowby::json::parse(R"({"tools":[{"type":"function","name":"shell"}]})"));
  return tools;
}

bool memory_cases(const Options& o) {
  bool ok = true;
  auto run = [&](const char* name, std::size_t input, const std::function<void()>& work) {
    if (!o.skip(name)) {
      ok = report_peak(name, input, peak_bytes_of(work), kTarget) && ok;
    }
  };

  {
    const std::string deep = deep_value(kInput);
    // The tree (json::parse) and the compact document that bodies are held in where the
    // tree's per-value room shows.
    run("deep: JSON reader, tree", deep.size(), [&] {
      if (!tallowby::json::parse(deep)) {
        std::printf("the deep document does not parse\n");
      }
    });
    run("deep: JSON reader, compact document", deep.size(), [&] {
      if (!tallowby::json::Document::parse(deep)) {
        std::printf("the deep document does not parse\n");
      }
    });
  }
  {
    const std::string deep = deep_value(kInput, 3);
    // The deep value rides in a member of one chunk that the converters do not act on.
    const std::string stream =
        data_event(R"({"id":"c","model":"m","choices":[{"delta":{"content":"x"},"logprobs":)" +
                   deep + "}]}") +
        data_event(R"({"id":"c","choices":[{"delta":{},"finish_reason":"stop"}]})") +
        data_event("[DONE]");
    run("deep: chat stream -> anthropic", stream.size(), [&] {
      conv::ChatToAnthropicStream s;
      feed_in_reads(s, stream);
    });
    run("deep: chat stream -> responses", stream.size(), [&] {
      conv::ChatToResponsesStream s(codex_tools());
      feed_in_reads(s, stream);
    });
  }
  {
    const std::string deep = deep_value(kInput, 3);
    const std::string stream =
        data_event(
            R"({"type":"message_start","message":{"id":"msg_d","model":"m","usage":{"input_tokens":1}}})") +
        data_event(
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"shell","input":{"deep":)" +
            deep + "}}}") +
        data_event(R"({"type":"content_block_stop","index":0})") +
        data_event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
        data_event(R"({"type":"message_stop"})");
    run("deep: anthropic stream -> responses", stream.size(), [&] {
      conv::AnthropicToResponsesStream s(codex_tools());
      feed_in_reads(s, stream);
    });
  }
  {
    // The terminal response repeats the request's tools, whose schema is the deep value.
    const std::string deep = deep_value(kInput, 4);
    const std::string stream =
        data_event(R"({"type":"response.created","response":{"id":"resp_d","model":"m"}})") +
        data_event(
            R"({"type":"response.output_text.delta","item_id":"msg","output_index":0,"content_index":0,"delta":"x"})") +
        data_event(
            R"({"type":"response.completed","response":{"id":"resp_d","status":"completed","tools":[{"type":"function","name":"f","parameters":)" +
            deep + R"(}],"output":[]}})");
    run("deep: responses stream -> anthropic", stream.size(), [&] {
      conv::ResponsesToAnthropicStream s(std::nullopt, std::nullopt);
      feed_in_reads(s, stream);
    });
  }
  {
    const std::string deep = deep_value(kInput, 8);
    const std::string stream = data_event(
        R"({"responseId":"r","candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"deep":)" +
        deep + R"(}}}]},"finishReason":"STOP"}]})");
    run("deep: gemini stream -> anthropic", stream.size(), [&] {
      conv::gemini::GeminiToAnthropicStream s(conv::gemini::GeminiAnswerContext{});
      feed_in_reads(s, stream);
    });
  }

  const std::string long_text = long_text_stream();
  run("long text: chat stream -> responses", long_text.size(), [&] {
    conv::ChatToResponsesStream s(codex_tools());
    feed_in_reads(s, long_text);
  });

  const std::string many_tools = many_tools_stream(50000);
  run("many tools: chat stream -> responses", many_tools.size(), [&] {
    conv::ChatToResponsesStream s(codex_tools());
    feed_in_reads(s, many_tools);
  });
  return ok;
}

const Register kRegistered{"memory", memory_cases};

}  // namespace
}  // namespace tallowby::bench_convert
