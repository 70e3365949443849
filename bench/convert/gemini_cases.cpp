// Claude Code ⇄ Gemini: Anthropic requests to generateContent bodies of about 2 KB and 200 KB
// (the large one replaying its assistant turns from a filled shadow store), on the tree and in
// one pass from a compact document in the key order the proxy sends, Gemini answers of about
// 2 KB and 200 KB to Anthropic messages (on the tree and in one pass from a compact document), and
// a 200-event Gemini stream fed in 4 KB chunks.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "convert/harness.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"
#include "proxy/converters/gemini/gemini_answer_doc.hpp"
#include "proxy/converters/gemini/gemini_request.hpp"
#include "proxy/converters/gemini/gemini_request_doc.hpp"
#include "proxy/converters/gemini/gemini_stream.hpp"

namespace tallowby::bench_convert {
namespace {

namespace gem = tallowby::proxy::converters::gemini;
using tallowby::json::Value;

Value declared_tool(int i, std::size_t scale) {
  Value props = Value::object();
  for (int p = 0; p < 6; ++p) {
    // Six parameters, strings at even positions and integers at odd ones. This fits the calls made
    // later, which pass text as arg_0 and a number as arg_1.
    props[fmt::format("arg_{}", p)] = Value{{"type", p % 2 == 0 ? "string" : "integer"},
                                            {"description", words(2 * scale, p + i)}};
  }
  // The schema keeps its "$schema" key next to the usual ones, so the converter also meets a key
  // that describes the schema itself and not the arguments.
  return Value{{"name", fmt::format("Tool{}", i)},
               {"description", words(10 * scale, i)},
               {"input_schema",
                {{"$schema", "http://json-schema.org/draft-07/schema#"},
                 {"type", "object"},
                 {"properties", props},
                 {"required", Value::array({"arg_0"})}}}};
}

// The one place where ids are formed. The request's calls, their results and the shadow store's
// records all go through it, so turn 3, call 1 is call_3_1 in each of them.
std::string call_id(int turn, int call) { return fmt::format("call_{}_{}", turn, call); }

// A Claude Code conversation: system prompt, tools, turns of text, two tool calls each answered
// by a tool result. `scale` multiplies every text (1: the 2 KB case).
std::string gemini_claude_request(int tools, int turns, std::size_t scale) {
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    tool_list.push_back(declared_tool(i, scale));
  }
  Value messages = Value::array();
  // A turn gives three messages: the user's text, the assistant's blocks and the tool results.
  // With the closing "continue" that is 4 messages for one turn and 136 for 45.
  for (int t = 0; t < turns; ++t) {
    messages.push_back(Value{{"role", "user"}, {"content", words(16 * scale, t)}});
    Value assistant = Value::array();
    // The thinking block has no signature here; on the Gemini side the signatures sit with the
    // calls, in the store.
    assistant.push_back(Value{{"type", "thinking"}, {"thinking", words(8 * scale, t + 3)}});
    assistant.push_back(Value{{"type", "text"}, {"text", words(6 * scale, t + 5)}});
    // Results are gathered while the calls are made but sent in a user message of their own after
    // the assistant's. The next turn's user text follows directly, so the converter meets two user
    // messages in a row.
    Value results = Value::array();
    for (int c = 0; c < 2; ++c) {
      assistant.push_back(Value{{"type", "tool_use"},
                                {"id", call_id(t, c)},
                                {"name", fmt::format("Tool{}", c)},
                                {"input", {{"arg_0", words(2 * scale, c)}, {"arg_1", t}}}});
      results.push_back(Value{
          {"type", "tool_result"},
          {"tool_use_id", call_id(t, c)},
          {"content", Value::array({Value{{"type", "text"}, {"text", words(12 * scale, t)}}})}});
    }
    messages.push_back(Value{{"role", "assistant"}, {"content", assistant}});
    messages.push_back(Value{{"role", "user"}, {"content", results}});
  }
  // The conversation ends on plain user text rather than on tool results.
  messages.push_back(Value{{"role", "user"}, {"content", "continue"}});
  return tallowby::json::dump_compact(
      Value{{"model", "gemini-3-pro-preview"},
            {"max_tokens", 32000},
            {"system", "You are Claude Code. " + words(8 * scale, 1)},
            {"tools", tool_list},
            {"messages", messages},
            {"thinking", {{"type", "enabled"}, {"budget_tokens", 10000}}},
            {"output_config", {{"effort", "high"}}}});
}

// The store as the answers of that conversation left it.
std::shared_ptr<gem::GeminiShadowStore> filled_store(int turns, std::size_t scale) {
  auto store = std::make_shared<gem::GeminiShadowStore>(200, 64);
  // Turns are recorded in the order of the conversation. Text, arguments and ids use the same
  // formulas and seeds as gemini_claude_request, so record t describes assistant message t. Change
  // one of the two functions and the other must follow, and both need the same turns and scale.
  for (int t = 0; t < turns; ++t) {
    Value parts = Value::array();
    std::vector<gem::GeminiCallRecord> calls;
    parts.push_back(Value{{"text", words(6 * scale, t + 5)}});
    for (int c = 0; c < 2; ++c) {
      Value args{{"arg_0", words(2 * scale, c)}, {"arg_1", t}};
      // The signature sits beside functionCall in the part, not within it. The request has no room
      // for it, so the store is what brings it back on replay.
      parts.push_back(
          Value{{"functionCall",
                 {{"name", fmt::format("Tool{}", c)}, {"args", args}, {"id", call_id(t, c)}}},
                {"thoughtSignature", std::string(64, 'S')}});
      // The same name, id, signature and arguments once more as a flat record, next to the full
      // content. The vector is new in each turn, so moving it away below is harmless.
      calls.push_back(gem::GeminiCallRecord{fmt::format("Tool{}", c), call_id(t, c),
                                            std::string(64, 'S'), args});
    }
    store->record_turn("p", "s", Value{{"role", "model"}, {"parts", parts}}, std::move(calls));
  }
  return store;
}

std::string gemini_answer(std::size_t text_words, int calls) {
  Value parts = Value::array();
  // A thought a quarter as long as the answer, by whole division: 120 gives 30 and 20000 gives
  // 5000. The thought flag is what sets this part apart from the text after it.
  parts.push_back(Value{{"text", words(text_words / 4, 2)}, {"thought", true}});
  parts.push_back(Value{{"text", words(text_words, 1)}});
  for (int c = 0; c < calls; ++c) {
    // Unlike the parts in the store, these calls carry no id, so the converter has to do without
    // one from the answer.
    parts.push_back(Value{
        {"functionCall",
         {{"name", fmt::format("Tool{}", c)}, {"args", {{"arg_0", words(20, c)}, {"arg_1", c}}}}},
        {"thoughtSignature", std::string(64, 'S')}});
  }
  // The finish reason is STOP although the answer holds calls, so the calls have to be found in
  // the parts. Usage gives a prompt count and a total, 1200 and 1500, with no output count beside
  // them.
  return tallowby::json::dump_compact(
      Value{{"candidates", Value::array({Value{{"content", {{"role", "model"}, {"parts", parts}}},
                                               {"finishReason", "STOP"}}})},
            {"usageMetadata", {{"promptTokenCount", 1200}, {"totalTokenCount", 1500}}},
            {"modelVersion", "gemini-3-pro-preview"},
            {"responseId", "resp-bench"}});
}

// 200 events: thought parts, increments of text, then two calls, usage with the last one.
std::string gemini_stream() {
  std::string out;
  // Each event is a whole response chunk, not a named delta. Finish reason and usage are added to
  // the last one alone.
  auto event = [&](Value parts, bool last) {
    Value candidate{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
    Value chunk{{"candidates", Value::array({candidate})},
                {"modelVersion", "gemini-3-pro-preview"},
                {"responseId", "resp-s"}};
    if (last) {
      chunk["candidates"][0]["finishReason"] = "STOP";
      chunk["usageMetadata"] = Value{{"promptTokenCount", 900}, {"totalTokenCount", 1350}};
    }
    // Lines end in CR LF here, so the blank line between events is "\r\n\r\n" and the reader has
    // to accept that form as well.
    out += "data: " + tallowby::json::dump_compact(chunk) + "\r\n\r\n";
  };
  for (int i = 0; i < 40; ++i) {
    event(Value::array({Value{{"text", words(6, i)}, {"thought", true}}}), false);
  }
  for (int i = 0; i < 158; ++i) {
    event(Value::array({Value{{"text", words(8, i)}}}), false);
  }
  // A call arrives whole in one event, its arguments already an object, so there are no fragments
  // to join. The second call, c == 1, closes the stream: 40 + 158 + 2 events.
  for (int c = 0; c < 2; ++c) {
    event(Value::array(
              {Value{{"functionCall",
                      {{"name", fmt::format("Tool{}", c)}, {"args", {{"arg_0", words(12, c)}}}}},
                     {"thoughtSignature", std::string(64, 'S')}}}),
          c == 1);
  }
  return out;
}

// Each call makes a new, empty store, so two contexts share nothing although their provider and
// session are the same.
gem::GeminiAnswerContext bench_context() {
  gem::GeminiAnswerContext ctx;
  ctx.store = std::make_shared<gem::GeminiShadowStore>(200, 64);
  ctx.provider_id = "p";
  ctx.session_id = "s";
  return ctx;
}

// The one-pass line of a case, named for the road it took.
bool report_one_pass(const char* name, bool one_pass, const std::string& bytes, int runs,
                     const Result& r, double target_us) {
  // The name depends on the road taken, so this must be called after the measured runs. The floor
  // is that of the compact document, which is what these rows read.
  const std::string line = std::string(name) + (one_pass ? ", one pass" : ", one pass (tree road)");
  return report(line.c_str(), bytes.size(), r, compact_floor_of(bytes, runs), target_us);
}

bool gemini_cases(const Options& options) {
  bool ok = true;
  // The small case has no store, so c.store.get() passes null and nothing is replayed. The large
  // one pairs gemini_claude_request(20, 45, 5) with filled_store(45, 5): the same 45 turns at the
  // same scale.
  struct RequestCase {
    const char* name;
    std::string bytes;
    std::shared_ptr<gem::GeminiShadowStore> store;
    int runs;
    double target_us;
  } requests[] = {
      {"request anthropic->gemini 2KB", gemini_claude_request(1, 1, 1), nullptr, 2000, 10},
      {"request anthropic->gemini 200KB, store replay", gemini_claude_request(20, 45, 5),
       filled_store(45, 5), 50, 500}};
  for (auto& c : requests) {
    if (options.skip(c.name)) {
      continue;
    }
    // Together with "p" this is the pair under which filled_store records its turns, so the two
    // must stay the same for the replay to find them.
    const std::optional<std::string> session = "s";
    // The tree is consumed by the conversion and parsed anew in each run, while the store is lent
    // by plain pointer and serves all runs of both roads.
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      auto out = gem::anthropic_to_gemini_request(std::move(*v), c.store.get(), "p", session);
      auto text = tallowby::json::dump_compact(*out);
      (void)text;
    });
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    // The one-pass road as the proxy takes it: the body read into a compact document and the
    // Gemini request written straight from it in key order (the tree road where it declines).
    bool one_pass = false;
    const auto fast = measure(c.runs, [&] {
      auto doc = tallowby::json::Document::parse(c.bytes);
      auto text = gem::anthropic_to_gemini_text(doc->root(), c.store.get(), "p", session, nullptr,
                                                c.bytes.size());
      // Taken before the fallback, which assigns text as well and would hide that the writer
      // declined.
      one_pass = text.has_value();
      if (!text) {
        auto out = gem::anthropic_to_gemini_request(tallowby::json::to_value(doc->root()),
                                                    c.store.get(), "p", session);
        // Sorted, so that the fallback gives its keys in the same order as the one-pass writer.
        text = tallowby::json::dump_sorted(*out);
      }
    });
    ok = report_one_pass(c.name, one_pass, c.bytes, c.runs, fast, c.target_us) && ok;
  }

  // The large answer grows in both directions: 20000 words of text against 120, and 40 calls
  // against 2.
  struct AnswerCase {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
  } answers[] = {{"answer gemini->anthropic 2KB", gemini_answer(120, 2), 2000, 10},
                 {"answer gemini->anthropic 200KB", gemini_answer(20000, 40), 50, 500}};
  for (auto& c : answers) {
    if (options.skip(c.name)) {
      continue;
    }
    // Built once outside the measured runs, so they share one store and do not pay for making it.
    // The one-pass runs below have a context of their own and do not see what these leave behind.
    const auto ctx = bench_context();
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      proxy::converters::DropTally dropped;
      auto out = gem::gemini_response_to_anthropic(std::move(*v), ctx, dropped);
      auto text = tallowby::json::dump_compact(*out);
      (void)text;
    });
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    // The one-pass road the proxy takes: the answer read into a compact document and the
    // Anthropic message written straight from it, the turn recorded (the tree road taken where
    // it declines).
    const auto fast_ctx = bench_context();
    bool one_pass = false;
    // The document is read within the run, so this row too covers the way from bytes to finished
    // answer.
    const auto fast = measure(c.runs, [&] {
      auto doc = tallowby::json::Document::parse(c.bytes);
      proxy::converters::DropTally dropped;
      auto answer = gem::gemini_answer_to_anthropic_text(doc->root(), fast_ctx, dropped,
                                                         std::nullopt, c.bytes.size());
      one_pass = answer.has_value();
      // The fallback's text is dumped compact and not sorted, unlike the request's. The answer
      // object stays empty here, and the flag has already been taken from it.
      if (!answer) {
        auto out = gem::gemini_response_to_anthropic(tallowby::json::to_value(doc->root()),
                                                     fast_ctx, dropped);
        auto text = tallowby::json::dump_compact(*out);
        (void)text;
      }
    });
    ok = report_one_pass(c.name, one_pass, c.bytes, c.runs, fast, c.target_us) && ok;
  }

  const std::string stream = gemini_stream();
  // One name for both the skip check and the report, so a filter matches what is printed.
  const char* name = "gemini stream 200 events, 4KB chunks";
  if (!options.skip(name)) {
    // The context is made inside the run, unlike in the answer cases: each stream starts with an
    // empty store, and making it counts in the time.
    const auto r = measure(200, [&] {
      gem::GeminiToAnthropicStream s(bench_context());
      run_stream(s, stream, 4096);
    });

    // The floor uses the same 200 runs as the measurement above; the two numbers should change
    // together.
    const double floor_us = stream_floor_of(stream, 200);
    ok = report(name, stream.size(), r, floor_us, 0) && ok;
  }
  // True only if each report that ran returned true; skipped cases do not count against it.
  return ok;
}

// Both directions, requests and answers, and the stream hang on this one entry.
const Register kRegistered{"gemini", gemini_cases};

}  // namespace
}  // namespace tallowby::bench_convert
