#pragma once
// The streamed Responses API answer (server-sent events, or a plain JSON body in their place) as
// the Anthropic event stream Claude Code expects. A push state machine without I/O or clock:
// the caller feeds upstream bytes, ends or fails the upstream, and takes complete Anthropic
// frames out, one SSE text each. Frames of a hosted web search are kept together (other frames
// wait, a ping stands in for each), and a content_block_stop leaves only with the next frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::proxy::converters {

struct DropTally;

class ResponsesToAnthropicStream {
 public:
  // `tool_name`: the hosted web-search tool the client declared (absent or empty: none, and
  // searches are named "web_search"); `max_uses`: its limit on searches. Frames and text held
  // while a search runs may take `held_limit` bytes (the per-stream cap when not given); beyond
  // it the stream ends with a "stream_error" frame.
  ResponsesToAnthropicStream(std::optional<std::string> tool_name,
                             std::optional<std::uint64_t> max_uses,
                             std::optional<std::size_t> held_limit = std::nullopt);
  ~ResponsesToAnthropicStream();
  ResponsesToAnthropicStream(const ResponsesToAnthropicStream&) = delete;
  ResponsesToAnthropicStream& operator=(const ResponsesToAnthropicStream&) = delete;

  void feed(std::string_view bytes);
  // The upstream body ended (without a failure).
  void end();
  // The upstream body failed with `text`.
  void fail(std::string_view text);

  // Frames ready for the client, in order; the list is emptied.
  std::vector<std::string> take_events();
  // The same frames as text (what a byte stream sends), without a string per frame: all of
  // them, or up to a large frame, which a following call gives on its own; empty when none is
  // left.
  std::string take_output();
  // Nothing more will be produced (the upstream need not be read further).
  bool finished() const;
  // Bytes the conversion holds for later: held frames and the text records.
  std::size_t held_bytes() const;
  const DropTally& dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowby::proxy::converters
