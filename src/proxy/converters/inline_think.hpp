#pragma once
// Reasoning that some Chat upstreams put at the start of the answer text inside a think tag:
// a streaming splitter fed delta by delta, and the one-shot split of a complete text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowby::proxy::converters {

struct InlineThinkOutput {
  std::optional<std::string> reasoning;
  std::optional<std::string> content;
};

class InlineThinkParser {
 public:
  InlineThinkOutput feed(std::string_view delta);
  // Whether feed(delta) would give `delta` as content and nothing else (past the think block,
  // or with none): the caller then takes it as it stands, without feeding it.
  bool passes_through(std::string_view delta) const {
    return mode_ == Mode::PassThrough && !trim_pending_ && !delta.empty();
  }
  // Everything held back, as reasoning inside a think block and as content otherwise; later
  // text passes through unchanged.
  InlineThinkOutput take_buffer();
  std::size_t held_bytes() const { return buffer_.size(); }
  // The text held back while deciding or inside a think block.
  std::string_view held_text() const { return buffer_; }
  bool inside_think() const { return mode_ == Mode::InThink; }

 private:
  enum class Mode { Detecting, InThink, PassThrough };
  InlineThinkOutput process_buffer();
  std::optional<std::string> emit_content(std::string_view piece);

  std::string buffer_;
  bool trim_pending_ = false;
  Mode mode_ = Mode::Detecting;
};

// (reasoning, content) when the text opens with a think tag that is closed.
std::optional<std::pair<std::string, std::string>> split_inline_think(std::string_view text);

}  // namespace tallowby::proxy::converters
