#pragma once
// Rewrites for Responses upstreams that take Codex's requests only in a narrower form (xAI first
// of all): tool parameter schemas without unions of non-object variants, `agent_message` items
// and tool outputs without a `call_id` as user messages; and, on the way back, integral floats in
// function-call arguments as integers, for whole answers and for each streamed event. Called by
// the request body preparation and the Codex handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/rewriters/codex_namespace.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::rewriters {

inline constexpr std::string_view kOrphanToolOutputMarker =
    "[tool_result without a matching tool_call]";

bool is_object_schema(const json::Value& v);
// `parameters`: the tool's schema as found (none when absent). True when the tool changed.
bool sanitize_tool_parameters(json::Value& tool, const json::Value* parameters);

json::Value input_text_part(std::string_view text);
std::optional<json::Value> agent_content_part_to_input_text(const json::Value& part);
// An `agent_message` item becomes a user message with its readable parts.
bool agent_message_to_user_message(json::Value& value);
// Tool outputs that lost their `call_id` become user messages carrying the output.
bool rewrite_orphan_tool_outputs(json::Value& body);

bool integral_floats_to_integers(json::Value& value);
// Integral floats inside function-call arguments (texts or values) become integers; argument
// deltas pass untouched.
bool normalize_function_call_arguments(json::Value& value);

// What a Responses event stream from such an upstream needs: the xAI rewrites (namespaced calls
// restored, arguments normalised) and the annotations rewrite (`annotations` supplied by the
// caller).
struct ResponsesEventRewrite {
  bool xai = false;
  const NamespaceToolMap* names = nullptr;
  std::function<bool(json::Value&)> annotations;
};
// One event block (without its blank line): the framed bytes to send.
std::string rewrite_responses_event(std::string_view block, const ResponsesEventRewrite& how);

// The event-stream form: a push state machine over upstream chunks.
class ResponsesEventRewriter {
 public:
  explicit ResponsesEventRewriter(ResponsesEventRewrite how);
  ~ResponsesEventRewriter();
  ResponsesEventRewriter(ResponsesEventRewriter&&) noexcept;
  ResponsesEventRewriter& operator=(ResponsesEventRewriter&&) noexcept;

  void feed(std::string_view chunk);
  void end();
  void fail(std::string message);
  std::string take_output();
  const std::optional<std::string>& error() const { return error_; }
  bool finished() const { return finished_; }

 private:
  void take_events();
  ResponsesEventRewrite how_;
  std::unique_ptr<SseBuffer> buffer_;
  std::string out_;
  std::optional<std::string> error_;
  bool finished_ = false;
};

}  // namespace tallowby::proxy::rewriters
