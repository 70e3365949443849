// Codex ⇄ Anthropic Messages: Codex requests of about 2 KB and 200 KB (tools, replayed signed
// thinking, parallel calls and their outputs) to Anthropic requests, and a 200-event Anthropic
// stream to Responses events, fed in 4 KB chunks and byte by byte.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/harness.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_anthropic_request_doc.hpp"
#include "proxy/converters/codex_anthropic_stream.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

// `scale` multiplies the length of every text (1: the 2 KB case).
std::string codex_request(int tools, int turns, std::size_t scale) {
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    Value props = Value::object();
    // Four string parameters per tool. The seed p + i shifts with the tool, so tool_1's arg_0 gets
    // the same description as tool_0's arg_1.
    for (int p = 0; p < 4; ++p) {
      props[fmt::format("arg_{}", p)] =
          Value{{"type", "string"}, {"description", words(2 * scale, p + i)}};
    }
    tool_list.push_back(Value{{"type", "function"},
                              {"name", fmt::format("tool_{}", i)},
                              {"description", words(8 * scale, i)},
                              {"parameters", {{"type", "object"}, {"properties", props}}}});
  }
  // This tool comes on top of the requested count and has no parameters: codex_request(12, 70, 4)
  // declares 13 tools, twelve functions and one custom.
  tool_list.push_back(Value{{"type", "custom"}, {"name", "apply_patch"}, {"description", "patch"}});
  Value input = Value::array();
  input.push_back(Value{
      {"type", "message"},
      {"role", "developer"},
      {"content", Value::array({Value{{"type", "input_text"}, {"text", words(20 * scale, 1)}}})}});
  // A turn adds seven items: user message, reasoning, assistant message, two calls and two
  // outputs. After the developer message that makes 8 items for one turn and 491 for 70.
  for (int t = 0; t < turns; ++t) {
    input.push_back(Value{{"type", "message"},
                          {"role", "user"},
                          {"content", Value::array({Value{{"type", "input_text"},
                                                          {"text", words(12 * scale, t)}}})}});
    // A thinking block in Anthropic's own shape. It is packed into encrypted_content by the
    // converter's encoder, so the request converter gets a replay it can unpack rather than
    // filler. The item's summary stays empty, which leaves encrypted_content as the one place
    // where the thinking text travels.
    const Value block{{"type", "thinking"},
                      {"thinking", words(8 * scale, t + 2)},
                      {"signature", std::string(48 * scale, 'S')}};
    input.push_back(Value{{"type", "reasoning"},
                          {"summary", Value::array()},
                          {"encrypted_content", *conv::encode_thinking_replay(block)}});
    input.push_back(Value{{"type", "message"},
                          {"role", "assistant"},
                          {"content", Value::array({Value{{"type", "output_text"},
                                                          {"text", words(6 * scale, t + 4)}}})}});
    // Both calls are pushed before either output, which is what makes them parallel. The ids join
    // the two loops: call_3_1 is the second call of turn 3 and must be spelled the same in its
    // output.
    for (int c = 0; c < 2; ++c) {
      // Arguments are a string holding JSON, not an object, so they are dumped here and their
      // quotes are escaped again when the whole request is dumped. The max below avoids a modulo
      // by zero without tools; with one tool both calls name tool_0, with twelve they name tool_0
      // and tool_1.
      Value args{{"arg_0", words(2 * scale, c)}, {"arg_1", "x"}};
      input.push_back(Value{{"type", "function_call"},
                            {"call_id", fmt::format("call_{}_{}", t, c)},
                            {"name", fmt::format("tool_{}", c % std::max(tools, 1))},
                            {"arguments", tallowby::json::dump_compact(args)}});
    }
    for (int c = 0; c < 2; ++c) {
      input.push_back(Value{{"type", "function_call_output"},
                            {"call_id", fmt::format("call_{}_{}", t, c)},
                            {"output", words(14 * scale, t + c)}});
    }
  }
  Value r{{"model", "claude-opus-4-6"},
          {"instructions", words(30 * scale, 9)},
          {"input", input},
          {"tools", tool_list},
          {"tool_choice", "auto"},
          {"parallel_tool_calls", true},
          {"reasoning", {{"effort", "high"}, {"summary", "auto"}}},
          {"store", false},
          {"stream", true},
          {"include", Value::array({"reasoning.encrypted_content"})},
          {"prompt_cache_key", "bench-session"}};
  return tallowby::json::dump_compact(r);
}

// 200 events: start, a signed thinking block (40 deltas), text (100 deltas), two tool calls
// (25 argument fragments each), stop reason and usage, stop.
std::string anthropic_stream() {
  std::string out;
  // Writes one server-sent event: its name, the JSON on a single data line, and the blank line
  // that ends it. The three helpers below go through it and repeat the event name as the type
  // inside the JSON.
  auto event = [&](const char* name, const Value& data) {
    out += fmt::format("event: {}\ndata: {}\n\n", name, tallowby::json::dump_compact(data));
  };
  // The index ties a delta to the block opened under the same number, so the start, delta and stop
  // calls for a block must agree on it.
  auto delta = [&](int index, Value d) {
    event("content_block_delta",
          Value{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}});
  };
  auto start = [&](int index, Value block) {
    event("content_block_start",
          Value{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
  };
  auto stop = [&](int index) {
    event("content_block_stop", Value{{"type", "content_block_stop"}, {"index", index}});
  };
  // Input and cache usage arrive here, while the output count follows in message_delta, so a
  // converter has to carry these two numbers to the end of the stream.
  event("message_start",
        Value{{"type", "message_start"},
              {"message",
               {{"id", "msg_bench"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-opus-4-6"},
                {"content", Value::array()},
                {"usage", {{"input_tokens", 1200}, {"cache_read_input_tokens", 800}}}}}});
  start(0, Value{{"type", "thinking"}, {"thinking", ""}});
  for (int i = 0; i < 39; ++i) {
    delta(0, Value{{"type", "thinking_delta"}, {"thinking", words(6, i)}});
  }
  // The signature is the fortieth delta of block 0 and has to come before its stop, while the
  // block is still open.
  delta(0, Value{{"type", "signature_delta"}, {"signature", std::string(200, 'S')}});
  stop(0);
  start(1, Value{{"type", "text"}, {"text", ""}});
  for (int i = 0; i < 100; ++i) {
    delta(1, Value{{"type", "text_delta"}, {"text", words(8, i)}});
  }
  stop(1);
  // Blocks 0 and 1 are the thinking and the text, so the two calls take indexes 2 and 3. They
  // start with an empty input that the fragments then fill.
  for (int c = 0; c < 2; ++c) {
    start(2 + c, Value{{"type", "tool_use"},
                       {"id", fmt::format("toolu_{}", c)},
                       {"name", fmt::format("tool_{}", c)},
                       {"input", Value::object()}});
    std::string args = "{\"arg_0\":\"";
    for (int i = 0; i < 25; ++i) {
      // Fragment 0 opens the object and its string, fragment 24 closes both, and the 23 between
      // them are text. Joined they read {"arg_0":"..."}, so the arguments are complete once the
      // last fragment is in.
      std::string piece = i == 0 ? args : i == 24 ? std::string("\"}") : words(3, i + c);
      // Keep the fragments valid inside a JSON string.
      std::erase(piece, '\\');
      // The first and last fragments keep their quotes because those delimit the string; a quote
      // in the middle would end it early.
      if (i > 0 && i < 24) {
        std::erase(piece, '"');
      }
      delta(2 + c, Value{{"type", "input_json_delta"}, {"partial_json", piece}});
    }
    stop(2 + c);
  }
  event("message_delta", Value{{"type", "message_delta"},
                               {"delta", {{"stop_reason", "tool_use"}}},
                               {"usage", {{"output_tokens", 450}}}});
  event("message_stop", Value{{"type", "message_stop"}});
  return out;
}

bool codex_anthropic_cases(const Options& options) {
  bool ok = true;
  // The bodies are built once, in the initializer, so their making stays outside the measured
  // time; it is paid even for a case that is skipped.
  struct RequestCase {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
  } requests[] = {{"request codex->anthropic 2KB", codex_request(1, 1, 1), 2000, 10},
                  {"request codex->anthropic 200KB", codex_request(12, 70, 4), 50, 500}};
  for (auto& c : requests) {
    if (options.skip(c.name)) {
      continue;
    }
    // The converter takes the tree by move, so a run has to parse its own. The time therefore
    // covers parsing, converting and dumping, from bytes to bytes.
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      conv::DropTally dropped;
      auto out = conv::responses_to_anthropic_request(std::move(*v), 32000, dropped);
      auto text = tallowby::json::dump_compact(*out);
      (void)text;
    });
    // The report stands left of the && so that it still runs after an earlier one has returned
    // false; with ok first, the later rows would be missing.
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    // The same request written in one pass from its document, as the proxy sends it upstream
    // (the road's edits made, every object in key order; the text read as the road reads it,
    // its UTF-8 already checked by the intake's read).
    bool one_pass = false;
    // Nothing takes over when the writer declines: the row then holds just the parse and the
    // attempt, and is labelled "(none)".
    const auto fast = measure(c.runs, [&] {
      auto doc = tallowby::json::Document::parse(c.bytes, tallowby::json::Document::KnownUtf8{});
      conv::DropTally dropped;
      conv::CodexAnthropicEdits edits;
      edits.room = c.bytes.size();
      auto text = conv::codex_request_to_anthropic_text(doc->root(), edits, dropped);
      one_pass = text.has_value();
    });
    // The flag is set inside the measured runs, so the name can be put together only after them.
    const std::string name = std::string(c.name) + (one_pass ? ", one pass" : ", one pass (none)");
    ok = report(name.c_str(), c.bytes.size(), fast, floor_of(c.bytes, c.runs), c.target_us) && ok;
  }

  const std::string stream = anthropic_stream();
  // Declares the two names that the stream's calls use, tool_0 and tool_1. The context is built
  // once and handed to a new converter in each run.
  const conv::ToolContext tools = conv::build_tool_context(
      *tallowby::json::parse(R"({"tools":[{"type":"function","name":"tool_0"},
                                          {"type":"function","name":"tool_1"}]})"));
  struct StreamCase {
    const char* name;
    std::size_t chunk;
    int runs;
    double target_us;
  } streams[] = {{"stream anthropic->responses 200 events, 4KB chunks", 4096, 200, 0},
                 {"stream anthropic->responses 200 events, byte by byte", 1, 20, 1e9}};
  for (const auto& c : streams) {
    if (options.skip(c.name)) {
      continue;
    }
    // A converter holds the state of one stream, so a run starts with a new one and its
    // construction is part of the time.
    const auto r = measure(c.runs, [&] {
      conv::AnthropicToResponsesStream s(tools);
      run_stream(s, stream, c.chunk);
    });
    // The floor is not told the chunk size, so the byte by byte row is set against the same kind
    // of floor as the 4 KB row.
    const double floor_us = stream_floor_of(stream, c.runs);
    ok = report(c.name, stream.size(), r, floor_us, c.target_us) && ok;
  }
  return ok;
}

// The function has no other use in this file: it is reached through this entry, under this name.
const Register kRegistered{"codex_anthropic", codex_anthropic_cases};

}  // namespace
}  // namespace tallowby::bench_convert
