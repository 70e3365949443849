// Claude Code ⇄ Responses (whole bodies): Anthropic requests with hosted web search and
// replayed reasoning to Responses requests, and Responses answers with searches, reasoning and
// cited text to Anthropic messages, of about 2 KB and 200 KB.

#include <fmt/format.h>

#include <string>

#include "convert/harness.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/anthropic_to_responses_doc.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/responses_to_anthropic_doc.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

// Builds JSON bodies for both directions of the conversion and times two routes over them: parsing
// to a Value tree, converting and dumping it, or writing the result text straight from a compact
// Document. function_tool supplies the tool list of responses_claude_request; that builder and
// responses_answer return compact JSON text, which responses_cases keeps in its case table. Timed
// runs start from this text again, because the tree conversion moves from the tree it is given.
// One ok flag gathers what report returns for both routes, and kRegistered ties the function to
// the harness.
Value function_tool(int i, std::size_t scale) {
  Value props = Value::object();
  for (int p = 0; p < 6; ++p) {
    // With p % 3, field_0 and field_3 become integers and the other four strings. The tool calls
    // built below send a number as field_0 and text as field_1, so their inputs agree with this
    // schema.
    props[fmt::format("field_{}", p)] = Value{{"type", p % 3 == 0 ? "integer" : "string"},
                                              {"description", words(2 * scale, p * 7 + i)}};
  }
  return Value{
      {"name", fmt::format("Tool{}", i)},
      {"description", words(10 * scale, i + 11)},
      {"input_schema", {{"type", "object"}, {"properties", props}, {"required", {"field_0"}}}}};
}

// Turns with signed reasoning, text, an earlier hosted search with its results, parallel tool
// calls and their results (one a screenshot). `scale` multiplies every text (1: ≈2 KB).
std::string responses_claude_request(int tools, int turns, std::size_t scale) {
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    tool_list.push_back(function_tool(i, scale));
  }
  // The hosted search tool comes on top of the function tools, so tools = 20 gives a list of 21
  // entries.
  tool_list.push_back(
      Value{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}});
  Value messages = Value::array();
  // One turn adds three messages: the user's text, the assistant's blocks, and a user message with
  // the tool results. Forty turns therefore make 120 messages.
  for (int t = 0; t < turns; ++t) {
    messages.push_back(Value{{"role", "user"}, {"content", words(14 * scale, t)}});
    // This is a Responses reasoning item, although the body is an Anthropic request. It is only
    // the input for the signature below and is not itself added to the messages.
    const Value reasoning{
        {"type", "reasoning"},
        {"id", fmt::format("rs_{}", t)},
        {"summary", Value::array({Value{{"type", "summary_text"}, {"text", words(6 * scale, t)}}})},
        {"encrypted_content", std::string(40 * scale, 'E')}};
    Value assistant = Value::array();
    // The signature is made from the reasoning item, whose summary uses the same words call as the
    // thinking text, so the two belong together. The result is dereferenced unchecked:
    // reasoning_item_signature must yield a value for this item. If the item's shape changes,
    // check that first.
    assistant.push_back(Value{{"type", "thinking"},
                              {"thinking", words(6 * scale, t)},
                              {"signature", *conv::reasoning_item_signature(reasoning)}});
    assistant.push_back(Value{{"type", "text"}, {"text", words(6 * scale, t + 1)}});
    // Even turns carry a search: the one turn of the small body (t = 0) has it, and 20 of the 40
    // turns of the large one.
    if (t % 2 == 0) {
      const std::string id = fmt::format("srvtoolu_{}", t);
      assistant.push_back(Value{{"type", "server_tool_use"},
                                {"id", id},
                                {"name", "web_search"},
                                {"input", {{"query", words(3, t)}}}});
      Value results = Value::array();
      for (int r = 0; r < 3; ++r) {
        results.push_back(Value{{"type", "web_search_result"},
                                {"url", fmt::format("https://site{}.example/page/{}", r, t)},
                                {"title", words(4, r)},
                                {"encrypted_content", ""}});
      }
      // The result block names the id of the server_tool_use block above. Both stay in the same
      // assistant message, since a hosted tool's results do not come back in a user message as the
      // function results below do.
      assistant.push_back(
          Value{{"type", "web_search_tool_result"}, {"tool_use_id", id}, {"content", results}});
    }
    // Two calls in one assistant message make them parallel. Their ids, such as toolu_3_0 and
    // toolu_3_1 for turn 3, must match the tool_use_id values formed in the results loop.
    for (int c = 0; c < 2; ++c) {
      assistant.push_back(Value{{"type", "tool_use"},
                                {"id", fmt::format("toolu_{}_{}", t, c)},
                                {"name", fmt::format("Tool{}", c)},
                                {"input", {{"field_1", words(2 * scale, c)}, {"field_0", t}}}});
    }
    messages.push_back(Value{{"role", "assistant"}, {"content", assistant}});
    Value results = Value::array();
    for (int c = 0; c < 2; ++c) {
      Value content = Value::array({Value{{"type", "text"}, {"text", words(12 * scale, t + c)}}});
      // The screenshot goes to the first call of turns 1, 5, 9 and so on up to 37, which is 10
      // images in 40 turns. The small body has only turn 0 and so contains no image.
      if (t % 4 == 1 && c == 0) {
        content.push_back(Value{{"type", "image"},
                                {"source",
                                 {{"type", "base64"},
                                  {"media_type", "image/png"},
                                  {"data", std::string(120 * scale, 'A')}}}});
      }
      // The second call fails in every third turn from turn 0, so the small body has one error
      // result and the large one has 14.
      results.push_back(Value{{"type", "tool_result"},
                              {"tool_use_id", fmt::format("toolu_{}_{}", t, c)},
                              {"is_error", c == 1 && t % 3 == 0},
                              {"content", content}});
    }
    messages.push_back(Value{{"role", "user"}, {"content", results}});
  }
  Value r{{"model", "gpt-5.1-codex"},
          {"max_tokens", 32000},
          {"stream", true},
          {"system",
           Value::array({Value{{"type", "text"}, {"text", "x-anthropic-billing-header: cc\n"}},
                         Value{{"type", "text"}, {"text", words(8 * scale, 3)}}})},
          {"tools", tool_list},
          {"tool_choice", {{"type", "auto"}}},
          {"messages", messages},
          {"thinking", {{"type", "enabled"}, {"budget_tokens", 10000}}}};
  return tallowby::json::dump_compact(r);
}

// Reasoning, searches with sources, and messages whose text cites them.
std::string responses_answer(int messages, std::size_t text_words) {
  Value output = Value::array();
  for (int m = 0; m < messages; ++m) {
    // The summary grows with the text at an eighth of its words (120 gives 15, 500 gives 62),
    // while the encrypted content stays at 64 bytes.
    output.push_back(Value{{"type", "reasoning"},
                           {"id", fmt::format("rs_{}", m)},
                           {"summary", Value::array({Value{{"type", "summary_text"},
                                                           {"text", words(text_words / 8, m)}}})},
                           {"encrypted_content", std::string(64, 'E')}});
    Value sources = Value::array();
    for (int s = 0; s < 4; ++s) {
      sources.push_back(
          Value{{"type", "url"}, {"url", fmt::format("https://s{}.example/{}", s, m)}});
    }
    output.push_back(
        Value{{"type", "web_search_call"},
              {"id", fmt::format("ws_{}", m)},
              {"status", "completed"},
              {"action", {{"type", "search"}, {"query", words(3, m)}, {"sources", sources}}}});
    const std::string text = words(text_words, m + 1) + "\n\n```\ncode block\n```\n" + words(20, m);
    Value annotations = Value::array();
    // The citations use the same four URLs as the sources of the search above, so each one points
    // at a page the search listed. Their ranges, 0 to 6, 10 to 16, 20 to 26 and 30 to 36, do not
    // overlap.
    for (int a = 0; a < 4; ++a) {
      annotations.push_back(Value{{"type", "url_citation"},
                                  {"url", fmt::format("https://s{}.example/{}", a, m)},
                                  {"title", words(3, a)},
                                  {"start_index", a * 10},
                                  {"end_index", a * 10 + 6}});
    }
    output.push_back(Value{
        {"type", "message"},
        {"role", "assistant"},
        {"content", Value::array({Value{
                        {"type", "output_text"}, {"text", text}, {"annotations", annotations}}})}});
  }
  // One call closes the answer however many messages it has, so 40 messages give 3 * 40 + 1 = 121
  // output items. The arguments are JSON text inside a string, as Responses sends them, not a
  // nested object.
  output.push_back(Value{{"type", "function_call"},
                         {"call_id", "call_1"},
                         {"name", "Read"},
                         {"arguments", R"({"file_path":"/a","pages":""})"}});
  // Responses counts cached tokens within input_tokens, so 800 of the 1200 are cached and 400 are
  // not.
  Value r{{"id", "resp_bench"},
          {"model", "gpt-5.1-codex"},
          {"status", "completed"},
          {"output", output},
          {"usage",
           {{"input_tokens", 1200},
            {"output_tokens", 300},
            {"input_tokens_details", {{"cached_tokens", 800}}}}}};
  return tallowby::json::dump_compact(r);
}

// Runs the tree route for each case, then the one-pass route: once for an answer, twice for a
// request. Returns false if any report call did, but still goes through the remaining cases.
bool responses_cases(const Options& options) {
  bool ok = true;
  // The large bodies get fewer runs and a tighter target for their size: 500 us for 200 KB is 2.5
  // us per KB, against 5 us per KB for the small ones. The bodies are built with the table, even
  // for cases skipped later.
  struct Case {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
    bool request;
  } cases[] = {
      {"request anthropic->responses 2KB", responses_claude_request(1, 1, 1), 2000, 10, true},
      {"request anthropic->responses 200KB", responses_claude_request(20, 40, 5), 50, 500, true},
      {"answer responses->anthropic 2KB", responses_answer(1, 120), 2000, 10, false},
      {"answer responses->anthropic 200KB", responses_answer(40, 500), 50, 500, false},
  };
  for (auto& c : cases) {
    // Only the base name is tested, so skipping a case drops its one-pass variants with it.
    if (options.skip(c.name)) {
      continue;
    }
    const auto r = measure(c.runs, [&] {
      // Parsing belongs inside the timed run: the converters take the tree by move, so a tree
      // parsed once could not serve a second run.
      auto v = tallowby::json::parse(c.bytes);
      conv::DropTally dropped;
      if (c.request) {
        auto out = conv::anthropic_to_responses(std::move(*v),
                                                {std::string("session"), false, false}, dropped);
        auto text = tallowby::json::dump_compact(*out);
        (void)text;
      } else {
        auto out = conv::responses_to_anthropic(std::move(*v), std::nullopt, 8, dropped);
        auto text = tallowby::json::dump_compact(*out);
        (void)text;
      }
    });
    // report stands before && ok on purpose. The other way round, the first false result would
    // stop later cases from being reported.
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    if (!c.request) {
      // The one-pass road: the answer read into a compact document and the Anthropic message
      // written straight from it (the same options as the line above, so the same text).
      bool one_pass = false;
      const auto fast = measure(c.runs, [&] {
        auto doc = tallowby::json::Document::parse(c.bytes);
        auto text = conv::responses_answer_to_anthropic_text(doc->root(), std::nullopt, 8,
                                                             std::nullopt, c.bytes.size());
        // Keeps the outcome of the last run. A route that yields no text is marked "(none)" in the
        // printed name, so its time is not read as that of a full conversion.
        one_pass = text.has_value();
      });
      const std::string name = std::string(c.name) + ", one pass" + (one_pass ? "" : " (none)");
      // This route is set against the floor for compact documents, while its target stays that of
      // the tree route.
      ok = report(name.c_str(), c.bytes.size(), fast, compact_floor_of(c.bytes, c.runs),
                  c.target_us) &&
           ok;
      continue;
    }
    // The one-pass road: the body read into a compact document and the Responses request
    // written straight from it, in member order and in key order (the proxy's upstream body);
    // the same options as the line above, so the same text.
    conv::ClaudeTransformTarget target;
    // Must stay equal to the session string given to anthropic_to_responses above, or the two
    // routes would no longer convert with the same options.
    target.session_key = "session";
    for (const bool sorted : {false, true}) {
      bool one_pass = false;
      const auto fast = measure(c.runs, [&] {
        auto doc = tallowby::json::Document::parse(c.bytes);
        conv::DropTally dropped;
        auto text = conv::claude_request_to_responses_text(doc->root(), target, dropped, nullptr,
                                                           sorted, c.bytes.size());
        one_pass = text.has_value();
      });
      const std::string name = std::string(c.name) + (sorted ? ", one pass sorted" : ", one pass") +
                               (one_pass ? "" : " (none)");
      ok = report(name.c_str(), c.bytes.size(), fast, compact_floor_of(c.bytes, c.runs),
                  c.target_us) &&
           ok;
    }
  }
  return ok;
}

// Nothing else here calls responses_cases; the harness reaches it through this object. The unnamed
// namespace lets other case files use the name kRegistered too.
const Register kRegistered{"responses", responses_cases};

}  // namespace
}  // namespace tallowby::bench_convert
