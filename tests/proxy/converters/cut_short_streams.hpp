#pragma once
// Chat Completions upstream streams that end before their turn does: an error chunk, a
// transport failure or the end of the body while a text, a reasoning or a tool call is open.
// Every converting road must finish the items it opened before its terminal event.

#include <string>
#include <vector>

namespace tallowby::proxy::converters::testing {

struct CutShortStream {
  const char* name;
  std::string body;
  bool transport_fails = false;  // else the body just ends
};

inline std::vector<CutShortStream> chat_streams_cut_short() {
  const std::string text = R"(data: {"choices":[{"delta":{"content":"x"}}]})" "\n\n";
  const std::string think = R"(data: {"choices":[{"delta":{"content":"<think>n</think>k"}}]})" "\n\n";
  const std::string reasoning = R"(data: {"choices":[{"delta":{"reasoning_content":"hmm"}}]})" "\n\n";
  const std::string call =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"shell","arguments":"{\"a\":"}}]}}]})"
      "\n\n";
  const std::string error = R"(data: {"error":""})" "\n\n";
  const std::string error_object = R"(data: {"error":{"message":"boom","code":500}})" "\n\n";
  return {
      {"text, then an error chunk", text + error},
      {"inline thinking and text, then the end without [DONE]", think},
      {"inline thinking and text, then an error object", think + error_object},
      {"reasoning, then an error chunk", reasoning + error},
      {"reasoning, then a transport failure", reasoning, true},
      {"reasoning and text, then a transport failure", reasoning + text, true},
      {"a tool call's first arguments, then an error chunk", call + error},
      {"a tool call's first arguments, then a transport failure", call, true},
      {"text and a tool call, then the end without a finish reason", text + call},
      {"a named error event after text", text + "event: error\ndata: {\"detail\":\"x\"}\n\n"},
  };
}

}  // namespace tallowby::proxy::converters::testing
