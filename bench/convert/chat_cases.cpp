// Claude Code ⇄ Chat Completions: Anthropic requests to Chat requests and Chat answers to
// Anthropic messages of about 2 KB and 200 KB, and a 200-event Chat stream fed in 4 KB chunks
// and byte by byte (with the peak bytes the conversion held).

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "convert/harness.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/anthropic_to_chat_doc.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"
#include "proxy/converters/claude_reasoning.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

// One tool definition with six parameters, string and integer by turns. Tool 0 gets a name of its
// own; the tool_use blocks in claude_request name only Tool1 and Tool2, so it is declared but not
// called.
Value tool(int i, std::size_t scale) {
  Value props = Value::object();
  for (int p = 0; p < 6; ++p) {
    props[fmt::format("arg_{}", p)] = Value{{"type", p % 2 == 0 ? "string" : "integer"},
                                            {"description", words(2 * scale, p + i)}};
  }
  return Value{{"name", i == 0 ? std::string("BatchTool") : fmt::format("Tool{}", i)},
               {"description", words(10 * scale, i)},
               {"input_schema",
                {{"type", "object"},
                 {"properties", props},
                 {"required", Value::array({"arg_0"})},
                 {"additionalProperties", false},
                 {"$schema", "http://json-schema.org/draft-07/schema#"}}}};
}

// Claude Code's request shape: billing header and cache_control in the system array, tools,
// signed and redacted thinking, parallel tool_use, a screenshot in a tool result.
// `scale` multiplies the length of every text (1: the 2 KB case).
std::string claude_request(int tools, int turns, std::size_t scale) {
  Value system = Value::array();
  system.push_back(Value{
      {"type", "text"}, {"text", "x-anthropic-billing-header: cc_version=2.1; cc_entrypoint=cli"}});
  system.push_back(Value{{"type", "text"},
                         {"text", "You are Claude Code. " + words(8 * scale, 1)},
                         {"cache_control", {{"type", "ephemeral"}}}});
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    tool_list.push_back(tool(i, scale));
  }
  // Each turn adds three messages (user text, assistant, tool results) and one closing user
  // message follows: 4 messages for one turn, 136 for 45.
  Value messages = Value::array();
  for (int t = 0; t < turns; ++t) {
    messages.push_back(Value{
        {"role", "user"},
        {"content", Value::array({Value{{"type", "text"}, {"text", words(16 * scale, t)}}})}});
    Value assistant = Value::array();
    assistant.push_back(Value{{"type", "thinking"},
                              {"thinking", words(8 * scale, t + 3)},
                              {"signature", std::string(24 * scale, 'S')}});
    // Turns 0, 3, 6 and so on, so even the one-turn request has a redacted block; 45 turns give
    // 15.
    if (t % 3 == 0) {
      assistant.push_back(
          Value{{"type", "redacted_thinking"}, {"data", std::string(16 * scale, 'R')}});
    }
    assistant.push_back(Value{{"type", "text"}, {"text", words(6 * scale, t + 5)}});
    for (int c = 0; c < 2; ++c) {
      // The id is built from turn and call number and must match the tool_use_id of the results
      // below, or the results would refer to no call.
      assistant.push_back(Value{{"type", "tool_use"},
                                {"id", fmt::format("toolu_{}_{}", t, c)},
                                {"name", fmt::format("Tool{}", c + 1)},
                                {"input", {{"arg_0", words(2 * scale, c)}, {"arg_1", t}}}});
    }
    messages.push_back(Value{{"role", "assistant"}, {"content", assistant}});
    Value results = Value::array();
    for (int c = 0; c < 2; ++c) {
      Value content = Value::array({Value{{"type", "text"}, {"text", words(12 * scale, t + c)}}});
      // The first result of turns 1, 5, 9 and so on: 11 images in 45 turns and none in the
      // one-turn request. The data length is a multiple of four for any scale, as base64 needs.
      if (t % 4 == 1 && c == 0) {
        content.push_back(Value{{"type", "image"},
                                {"source",
                                 {{"type", "base64"},
                                  {"media_type", "image/png"},
                                  {"data", std::string(120 * scale, 'A')}}}});
      }
      results.push_back(Value{{"type", "tool_result"},
                              {"tool_use_id", fmt::format("toolu_{}_{}", t, c)},
                              {"content", content}});
    }
    messages.push_back(Value{{"role", "user"}, {"content", results}});
  }
  messages.push_back(Value{{"role", "user"}, {"content", "continue"}});
  Value r{{"model", "claude-sonnet-4-5"},
          {"max_tokens", 32000},
          {"stream", true},
          {"system", system},
          {"tools", tool_list},
          {"messages", messages},
          {"thinking", {{"type", "enabled"}, {"budget_tokens", 10000}}},
          {"metadata", {{"user_id", "user_abc_account__session_1234"}}}};
  return tallowby::json::dump_compact(r);
}

// An answer with text, a quarter as many words of reasoning, and `calls` tool calls: 120 and 30
// words with 2 calls for the small case, 20,000 and 5,000 with 40 for the large.
std::string chat_answer(std::size_t text_words, int calls) {
  Value message{{"role", "assistant"},
                {"reasoning_content", words(text_words / 4, 2)},
                {"content", words(text_words, 1)}};
  Value tool_calls = Value::array();
  for (int c = 0; c < calls; ++c) {
    Value args{{"arg_0", words(20, c)}, {"arg_1", c}};
    // Chat Completions carries the arguments as a string holding JSON, so they are serialised here
    // and escaped once more when the whole answer is written.
    tool_calls.push_back(Value{
        {"id", fmt::format("call_{}", c)},
        {"type", "function"},
        {"function",
         {{"name", fmt::format("Tool{}", c)}, {"arguments", tallowby::json::dump_compact(args)}}}});
  }
  // Without calls the member is left out altogether rather than written as an empty array.
  if (calls > 0) {
    message["tool_calls"] = tool_calls;
  }
  Value r{{"id", "chatcmpl-bench"},
          {"object", "chat.completion"},
          {"model", "deepseek-chat"},
          {"choices",
           Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
          {"usage",
           {{"prompt_tokens", 1200},
            {"completion_tokens", 300},
            {"prompt_tokens_details", {{"cached_tokens", 800}}}}}};
  return tallowby::json::dump_compact(r);
}

// 200 events: reasoning, text with a think tag, two interleaved tool calls, finish, usage.
std::string chat_stream() {
  std::string out;
  // The blank line ends a server-sent event; without it the next chunk would run into this one.
  auto event = [&](const Value& chunk) {
    out += "data: " + tallowby::json::dump_compact(chunk) + "\n\n";
  };
  auto delta = [&](Value d) {
    event(Value{{"id", "chatcmpl-s"},
                {"model", "kimi-k2"},
                {"choices", Value::array({Value{{"index", 0}, {"delta", std::move(d)}}})}});
  };
  for (int i = 0; i < 40; ++i) {
    delta(Value{{"reasoning_content", words(6, i)}});
  }
  for (int i = 0; i < 100; ++i) {
    delta(Value{{"content", words(8, i)}});
  }
  // The first two chunks open calls 0 and 1 with id, name and empty arguments. The other 54 carry
  // only an index and a fragment, 27 for each call in turn, so the converter has to keep both
  // calls open and sort fragments by index.
  for (int i = 0; i < 56; ++i) {
    Value call{{"index", i % 2}};
    if (i < 2) {
      call["id"] = fmt::format("call_{}", i);
      call["function"] = Value{{"name", fmt::format("Tool{}", i)}, {"arguments", ""}};
    } else {
      call["function"] = Value{{"arguments", fmt::format("{{\"k{}\":\"{}\"", i, words(4, i))}};
    }
    delta(Value{{"tool_calls", Value::array({call})}});
  }
  event(Value{{"id", "chatcmpl-s"},
              {"choices",
               Value::array({Value{
                   {"index", 0}, {"delta", Value::object()}, {"finish_reason", "tool_calls"}}})}});
  // Usage comes after the finish reason in a chunk whose choices are empty, so a converter cannot
  // close the message with its final counts at the finish chunk. With the 196 deltas and the
  // finish this makes 198 chunks before [DONE].
  event(Value{{"id", "chatcmpl-s"},
              {"choices", Value::array()},
              {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 450}}}});
  out += "data: [DONE]\n\n";
  return out;
}

// Runs the request, answer and stream cases that the options do not skip, and returns false if any
// report did. Requests and answers are measured on two roads, through a tree of Values and in one
// pass from a compact document, so that the two can be compared on the same bytes.
bool chat_cases(const Options& options) {
  const auto skip = [&](const char* name) { return options.skip(name); };
  bool ok = true;
  conv::ClaudeChatTarget target;
  target.policy.provider_id = "p";
  target.policy.provider_name = "DeepSeek";
  target.policy.base_url = "https://api.deepseek.com";
  // Taken from base_url, so it has to follow the line that sets it.
  target.base_url_texts = {target.policy.base_url};

  // Both bodies are built when the array is, before the loop looks at what to skip.
  struct RequestCase {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
  } requests[] = {{"request anthropic->chat 2KB", claude_request(1, 1, 1), 2000, 10},
                  {"request anthropic->chat 200KB", claude_request(20, 45, 5), 50, 500}};
  for (auto& c : requests) {
    if (skip(c.name)) {
      continue;
    }
    // The tree road from bytes to bytes. The parsed tree is moved into the converter, so every run
    // has to parse again. The parse result is dereferenced unchecked because the body was
    // serialised by claude_request.
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      conv::DropTally dropped;
      auto out = tallowby::json::dump_compact(
          conv::claude_request_to_chat(std::move(*v), target, dropped));
      (void)out;
    });
    // report stands before `&& ok` so that it still runs and prints after an earlier case has
    // missed; the other way round, the first miss would silence the rest.
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    {
      // The one-pass road: the body read into a compact document and the Chat request written
      // straight from it (the tree road taken where it does not answer).
      bool one_pass = false;
      // When the one-pass writer returns nothing, the run goes on over the tree, and its time then
      // includes the failed attempt.
      const auto fast = measure(c.runs, [&] {
        auto doc = tallowby::json::Document::parse(c.bytes);
        conv::DropTally dropped;
        auto text = conv::claude_request_to_chat_text(doc->root(), target, dropped);
        one_pass = text.has_value();
        if (!text) {
          text = tallowby::json::dump_compact(conv::claude_request_to_chat(
              tallowby::json::to_value(doc->root()), target, dropped));
        }
      });
      // Built after the measurement, because only the runs show which road was taken; the flag
      // holds the outcome of the last one.
      const std::string name = std::string(c.name) + (one_pass ? ", one pass" : ", one pass (tree road)");
      ok = report(name.c_str(), c.bytes.size(), fast, compact_floor_of(c.bytes, c.runs),
                  c.target_us) &&
           ok;
      // The same in key order, as the proxy writes the upstream body.
      bool sorted_pass = false;
      // No tree road stands behind this one: if the writer returns nothing, the time covers just
      // the parse and the attempt, and the label says "(none)".
      const auto sorted = measure(c.runs, [&] {
        auto doc = tallowby::json::Document::parse(c.bytes);
        conv::DropTally dropped;
        auto text = conv::claude_request_to_chat_text(doc->root(), target, dropped, nullptr,
                                                      /*sorted=*/true, c.bytes.size());
        sorted_pass = text.has_value();
      });
      const std::string sorted_name =
          std::string(c.name) + (sorted_pass ? ", one pass sorted" : ", one pass sorted (none)");
      ok = report(sorted_name.c_str(), c.bytes.size(), sorted, compact_floor_of(c.bytes, c.runs),
                  c.target_us) &&
           ok;
    }
    // Where the time goes: parsing, the conversion alone (on bodies parsed beforehand), writing
    // the result, and freeing the result and what is left of the request.
    std::vector<Value> parsed;
    // Reserved up front, as is outputs below, so that growing the vector is not charged to the
    // step being timed.
    parsed.reserve(static_cast<std::size_t>(c.runs));
    const auto parse_only =
        measure(c.runs, [&] { parsed.push_back(*tallowby::json::parse(c.bytes)); });
    // Walks through the trees parsed above, one per run. This relies on measure calling the
    // conversion no more often than it called the parse, or the index would leave the vector.
    std::size_t next = 0;
    std::vector<Value> outputs;
    outputs.reserve(static_cast<std::size_t>(c.runs));
    const auto convert_only = measure(c.runs, [&] {
      conv::DropTally dropped;
      outputs.push_back(conv::claude_request_to_chat(std::move(parsed[next++]), target, dropped));
    });
    // Writes the same last result each time, since writing does not use the tree up; the outputs
    // must stay whole for the freeing step.
    const auto dump_only = measure(c.runs, [&] {
      auto text = tallowby::json::dump_compact(outputs.back());
      (void)text;
    });
    // Back to the first tree, so that freeing goes over the same pairs of request and result that
    // the conversion went through.
    next = 0;
    const auto free_only = measure(c.runs, [&] {
      // Moving both into locals makes their destructors run at the end of the lambda, inside the
      // timed part, instead of when the vectors go.
      Value gone = std::move(outputs[next]);
      Value rest = std::move(parsed[next++]);
    });
    std::printf(
        "  of which: parsing %.1f us, conversion alone %.1f us (%llu allocs), writing the result "
        "%.1f us, freeing both trees %.1f us\n",
        parse_only.best_us, convert_only.best_us,
        static_cast<unsigned long long>(convert_only.allocs), dump_only.best_us, free_only.best_us);
  }

  struct AnswerCase {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
  } answers[] = {{"answer chat->anthropic 2KB", chat_answer(120, 2), 2000, 10},
                 {"answer chat->anthropic 200KB", chat_answer(20000, 40), 50, 500}};
  // The model name handed to the answer converters on both roads and to the stream converter, so
  // they all work from the same input.
  const std::optional<std::string> requested = "claude-sonnet-4-5";
  for (auto& c : answers) {
    if (skip(c.name)) {
      continue;
    }
    // Parsing, conversion and writing together, with a fresh tree each run because the converter
    // takes it by move.
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      conv::DropTally dropped;
      auto out = conv::chat_response_to_anthropic(std::move(*v), requested, dropped);
      auto text = tallowby::json::dump_compact(*out);
      (void)text;
    });
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    // The one-pass road the proxy takes: the answer read into a compact document and the
    // Anthropic message written straight from it (the tree road taken where it declines).
    bool one_pass = false;
    // Here too a run that gets no text falls back to the tree, rebuilt from the document already
    // read instead of parsed from the bytes again.
    const auto fast = measure(c.runs, [&] {
      auto doc = tallowby::json::Document::parse(c.bytes);
      auto answer = conv::chat_answer_to_anthropic_text(doc->root(), requested, c.bytes.size());
      one_pass = answer.has_value();
      if (!answer) {
        conv::DropTally dropped;
        auto out = conv::chat_response_to_anthropic(tallowby::json::to_value(doc->root()),
                                                    requested, dropped);
        auto text = tallowby::json::dump_compact(*out);
        (void)text;
      }
    });
    const std::string name =
        std::string(c.name) + (one_pass ? ", one pass" : ", one pass (tree road)");
    ok = report(name.c_str(), c.bytes.size(), fast, compact_floor_of(c.bytes, c.runs),
                c.target_us) &&
         ok;
  }

  const std::string stream = chat_stream();
  // The same stream cut two ways: 4,096 bytes bring several events at once, while single bytes
  // make every event arrive in pieces. The second takes far more calls per run, hence 20 runs
  // instead of 200; its 1e9 microseconds are 1,000 seconds.
  struct StreamCase {
    const char* name;
    std::size_t chunk;
    int runs;
    double target_us;
  } streams[] = {{"stream 200 events, 4KB chunks", 4096, 200, 0},
                 {"stream 200 events, byte by byte", 1, 20, 1e9}};
  for (const auto& c : streams) {
    if (skip(c.name)) {
      continue;
    }
    // Declared outside the lambda, so it keeps the highest figure over all chunks of all runs.
    std::size_t peak = 0;
    const auto r = measure(c.runs, [&] {
      // A new converter for each run, since it carries state from chunk to chunk and one stream
      // ends with [DONE].
      conv::ChatToAnthropicStream s(requested);
      run_stream(s, stream, c.chunk,
                 [&](const auto& conv) { peak = std::max(peak, conv.kept_bytes()); });
    });
    const double floor_us = stream_floor_of(stream, c.runs);
    ok = report(c.name, stream.size(), r, floor_us, c.target_us, peak) && ok;
  }
  return ok;
}

// Constructing this object hands chat_cases over under the name "chat"; nothing else here refers
// to the function.
const Register kRegistered{"chat", chat_cases};

}  // namespace
}  // namespace tallowby::bench_convert
