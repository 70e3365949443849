#pragma once
// Event streams the proxy benchmarks' mock upstreams answer with: `events` small text deltas
// between each format's opening and closing events.

#include <string>
#include <string_view>

namespace tallowby::bench {

// An Anthropic Messages stream; `message_id` names the message.
inline std::string anthropic_sse(int events, std::string_view message_id) {
  std::string out =
      R"(event: message_start
data: {"type":"message_start","message":{"id":")" +
      std::string(message_id) +
      R"(","model":"upstream-m","usage":{"input_tokens":10,"output_tokens":1}}})"
      "\n\n";
  for (int i = 0; i < events; ++i) {
    out +=
        "event: content_block_delta\ndata: "
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token "}})"
        "\n\n";
  }
  out +=
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":200}})"
      "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// An OpenAI Responses stream.
inline std::string responses_sse(int events) {
  std::string out =
      "event: response.created\ndata: "
      R"({"type":"response.created","response":{"id":"resp_s","model":"gpt-up"}})"
      "\n\n";
  for (int i = 0; i < events; ++i) {
    out +=
        "event: response.output_text.delta\ndata: "
        R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"delta":"token "})"
        "\n\n";
  }
  out +=
      "event: response.completed\ndata: "
      R"({"type":"response.completed","response":{"id":"resp_s","model":"gpt-up","status":"completed","output":[],"usage":{"input_tokens":10,"output_tokens":200,"total_tokens":210}}})"
      "\n\n";
  return out;
}

}  // namespace tallowby::bench
