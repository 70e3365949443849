#pragma once
// Claude Code's Messages request as the proxy's tests and benchmarks send it: a system array,
// tools with described schemas, then tool calls and their results, every text made of mixed
// words (quotes, escapes, line feeds, non-ASCII) so that the writers' escaping is on the road.

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "core/json.hpp"
#include "core/json_members.hpp"

namespace tallowby::testing {

// Mixed text (quotes, escapes, line feeds, non-ASCII) of at least `bytes` bytes.
inline std::string mixed_text(std::size_t bytes, int seed) {
  static const char* const kWords[] = {"the",    "request", "returns", "\"value\"", "error\n",
                                       "config", "模型",    "naïve",   "path\\x",   "→"};
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += kWords[static_cast<std::size_t>(i * 7 + seed) % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// A prompt, then `turns` pairs of an assistant text with a tool call and the user's tool result
// (1 + 2 * turns messages); `scale` stretches every text (13, 16 tools and 95 turns make about
// 200 KB; 4, 1 and 1 about 2 KB).
inline std::string claude_code_request(std::size_t scale, int tools, int turns, bool stream) {
  using json::Value;
  Value system = Value::array();
  system.push_back(json::make_object(
      {{"type", "text"},
       {"text", "x-anthropic-billing-header: cc_version=2.1; cc_entrypoint=cli"}}));
  system.push_back(
      json::make_object({{"type", "text"},
                         {"text", mixed_text(60 * scale, 1)},
                         {"cache_control", json::make_object({{"type", "ephemeral"}})}}));
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    Value props = Value::object();
    props["path"] =
        json::make_object({{"type", "string"}, {"description", mixed_text(20 * scale, i)}});
    tool_list.push_back(json::make_object(
        {{"name", fmt::format("Tool{}", i)},
         {"description", mixed_text(60 * scale, i)},
         {"input_schema", json::make_object({{"type", "object"}, {"properties", props}})}}));
  }
  Value messages = Value::array();
  messages.push_back(json::make_object({{"role", "user"}, {"content", mixed_text(40 * scale, 0)}}));
  for (int t = 0; t < turns; ++t) {
    Value assistant = Value::array();
    assistant.push_back(json::make_object({{"type", "text"}, {"text", mixed_text(30 * scale, t)}}));
    assistant.push_back(
        json::make_object({{"type", "tool_use"},
                           {"id", fmt::format("toolu_{}", t)},
                           {"name", "Tool0"},
                           {"input", json::make_object({{"path", mixed_text(10 * scale, t)}})}}));
    messages.push_back(json::make_object({{"role", "assistant"}, {"content", assistant}}));
    Value result = Value::array();
    result.push_back(json::make_object({{"type", "tool_result"},
                                        {"tool_use_id", fmt::format("toolu_{}", t)},
                                        {"content", mixed_text(80 * scale, t)}}));
    messages.push_back(json::make_object({{"role", "user"}, {"content", result}}));
  }
  Value r = json::make_object({{"model", "claude-sonnet-4-5"},
                               {"max_tokens", 32000},
                               {"system", system},
                               {"tools", tool_list},
                               {"messages", messages},
                               {"metadata", json::make_object({{"user_id", "user_bench"}})}});
  if (stream) {
    r["stream"] = true;
  }
  return json::dump_compact(r);
}

}  // namespace tallowby::testing
