// Codex ⇄ Chat Completions, request side: Codex's Responses request (tools, a namespace of MCP
// tools, the string tool, reasoning items, parallel calls with their outputs) converted to a
// Chat request, at about 2 KB and 200 KB (40 tools, 120 input items).

#include <fmt/format.h>

#include <string>

#include "convert/harness.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/codex_chat_request.hpp"
#include "proxy/converters/codex_chat_request_doc.hpp"

namespace tallowby::bench_convert {
namespace {

namespace conv = tallowby::proxy::converters;
using tallowby::json::Value;

Value function_tool(int i, std::size_t scale) {
  Value props = Value::object();
  for (int p = 0; p < 5; ++p) {
    // Even positions are strings and odd ones integers, so arg_0, arg_2 and arg_4 are strings. The
    // required arg_0 is among them.
    props[fmt::format("arg_{}", p)] = Value{{"type", p % 2 == 0 ? "string" : "integer"},
                                            {"description", words(2 * scale, p + i)}};
  }
  return Value{{"type", "function"},
               {"name", fmt::format("tool_{}", i)},
               {"description", words(8 * scale, i)},
               {"strict", false},
               {"parameters",
                {{"type", "object"},
                 {"properties", props},
                 {"required", Value::array({"arg_0"})},
                 {"additionalProperties", false}}}};
}

// `tools` tools (a quarter of them in one MCP namespace), then `items` input items in the
// rhythm of an agent turn: user message, reasoning, two parallel calls, their two outputs.
std::string codex_request(int tools, int items, std::size_t scale) {
  // Two entries that are not function tools: the bare string "apply_patch" and an object with
  // nothing but a type. They come on top of the requested count.
  Value tool_list = Value::array({Value("apply_patch"), Value{{"type", "tool_search"}}});
  Value members = Value::array();
  for (int i = 0; i < tools; ++i) {
    // Indexes 3, 7, 11 and so on go to the namespace. Of 40 tools that is 10, leaving 30 at the
    // top level; with 2 tools none qualifies.
    if (i % 4 == 3) {
      members.push_back(function_tool(i, scale));
    } else {
      tool_list.push_back(function_tool(i, scale));
    }
  }
  // Without members the namespace is left out rather than sent empty, as happens in the 2 KB case.
  if (!members.empty()) {
    tool_list.push_back(Value{{"type", "namespace"}, {"name", "mcp__docs"}, {"tools", members}});
  }
  Value input = Value::array();
  input.push_back(Value{
      {"type", "message"},
      {"role", "developer"},
      {"content", Value::array({Value{{"type", "input_text"}, {"text", words(12 * scale, 1)}}})}});
  // The size is checked before a whole round of six items, and the developer message is already
  // in. Asking for 7 gives exactly 7; asking for 120 stops after 20 rounds with 121, as 115 was
  // still too few.
  for (int n = 0; static_cast<int>(input.size()) < items; ++n) {
    // One id for the function call and one for the patch call. Their outputs, pushed after both
    // calls, must repeat them to be matched.
    const std::string a = fmt::format("call_{}_a", n);
    const std::string b = fmt::format("call_{}_b", n);
    input.push_back(Value{
        {"type", "message"},
        {"role", "user"},
        {"content", Value::array({Value{{"type", "input_text"}, {"text", words(8 * scale, n)}}})}});
    // The reasoning is readable in the summary, while encrypted_content is plain filler that makes
    // up bulk.
    input.push_back(Value{{"type", "reasoning"},
                          {"summary", Value::array({Value{{"type", "summary_text"},
                                                          {"text", words(6 * scale, n + 2)}}})},
                          {"encrypted_content", std::string(40 * scale, 'E')}});
    // The arguments are formatted by hand with arg_1 before arg_0 and spaces between, so the text
    // is neither compact nor in key order. The doubled braces are fmt's escape for single ones.
    // The name wraps around the tool count, and the fallback to 1 avoids a modulo by zero.
    input.push_back(Value{
        {"type", "function_call"},
        {"call_id", a},
        {"name", fmt::format("tool_{}", n % (tools > 0 ? tools : 1))},
        {"arguments", fmt::format(R"({{"arg_1": {}, "arg_0": "{}"}})", n, words(2 * scale, n))}});
    // The input of this call is raw patch text rather than JSON, which takes the converter down
    // another path than the function call above.
    input.push_back(Value{{"type", "custom_tool_call"},
                          {"call_id", b},
                          {"name", "apply_patch"},
                          {"input", "*** Begin Patch\n" + words(6 * scale, n + 4)}});
    input.push_back(Value{
        {"type", "function_call_output"}, {"call_id", a}, {"output", words(10 * scale, n + 1)}});
    input.push_back(
        Value{{"type", "custom_tool_call_output"}, {"call_id", b}, {"output", "Success."}});
  }
  Value request{{"model", "deepseek-chat"},
                {"instructions", words(20 * scale, 7)},
                {"input", input},
                {"tools", tool_list},
                {"tool_choice", "auto"},
                {"parallel_tool_calls", true},
                {"reasoning", {{"effort", "medium"}, {"summary", "auto"}}},
                {"stream", true},
                {"include", Value::array({"reasoning.encrypted_content"})},
                {"prompt_cache_key", "session"}};
  return tallowby::json::dump_compact(request);
}

bool codex_request_cases(const Options& options) {
  bool ok = true;
  // Switches on both thinking and effort, so the request's "medium" effort has a parameter to go
  // to. Both roads get this same object by address, which keeps their rows comparable; it must
  // outlive the measured runs.
  conv::ChatReasoningSettings deepseek;
  deepseek.config.supports_thinking = true;
  deepseek.config.supports_effort = true;
  deepseek.config.thinking_param = "thinking";
  deepseek.config.effort_param = "reasoning_effort";
  deepseek.config.effort_value_mode = "deepseek";
  // Tools, items and scale grow together: 2, 7 and 1 for the small body, 40, 120 and 15 for the
  // large one. The large one gets fewer runs, 50 against 2000.
  struct Case {
    const char* name;
    std::string bytes;
    int runs;
    double target_us;
  } cases[] = {{"request responses->chat 2KB", codex_request(2, 7, 1), 2000, 10},
               {"request responses->chat 200KB", codex_request(40, 120, 15), 50, 500}};
  for (auto& c : cases) {
    if (options.skip(c.name)) {
      continue;
    }
    // Parsing is inside the run because the converter consumes the tree, and the dump is included
    // so that the row ends in text, as the one-pass row does.
    const auto r = measure(c.runs, [&] {
      auto v = tallowby::json::parse(c.bytes);
      conv::DropTally dropped;
      auto out = tallowby::json::dump_compact(
          conv::responses_to_chat_request(std::move(*v), &deepseek, true, dropped));
      (void)out;
    });
    // Reported first and combined afterwards, so a false result from one row does not keep the
    // next from being printed.
    ok = report(c.name, c.bytes.size(), r, floor_of(c.bytes, c.runs), c.target_us) && ok;
    print_compact_floor(c.bytes, c.runs);
    // The proxy's road: the text written from the request's document in key order (the tree
    // road's sorted text where the writer declines).
    bool one_pass = false;
    const auto fast = measure(c.runs, [&] {
      auto doc = tallowby::json::Document::parse(c.bytes);
      conv::DropTally dropped;
      auto text =
          conv::responses_to_chat_request_text(doc->root(), &deepseek, true, dropped, nullptr,
                                               c.bytes.size());
      // Must be read before the fallback below, which fills text and would make the flag true in
      // either case.
      one_pass = text.has_value();
      // When the writer declines, the run also pays for turning the document into a tree,
      // converting it and dumping it. The sorted dump gives the same key order as the writer, and
      // the row's name then says "tree road".
      if (!text) {
        text = tallowby::json::dump_sorted(conv::responses_to_chat_request(
            tallowby::json::to_value(doc->root()), &deepseek, true, dropped));
      }
    });
    const std::string name =
        std::string(c.name) + (one_pass ? ", one pass" : ", one pass (tree road)");
    // This row is set against the compact document's floor, since that is how it reads its input;
    // the tree row above uses floor_of.
    ok = report(name.c_str(), c.bytes.size(), fast, compact_floor_of(c.bytes, c.runs),
                c.target_us) &&
         ok;
  }
  return ok;
}

// The entry through which the group is reached; the name is the group's, not that of a single
// case.
const Register kRegistered{"codex_request", codex_request_cases};

}  // namespace
}  // namespace tallowby::bench_convert
