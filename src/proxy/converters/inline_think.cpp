/*
 * Separates a leading think block from the answer, piece by piece in InlineThinkParser or at once
 * in split_inline_think. The parser holds text in buffer_ until it can tell whether an opening tag
 * starts it. From there it gives out reasoning up to a closing tag and content after that, or
 * content straight away when there is no tag. Since text may still be held after the last feed,
 * take_buffer has to be called at the end to get it.
 */
#include "proxy/converters/inline_think.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::array<std::string_view, 2> kOpenTags{"<think>", "<thinking>"};
constexpr std::array<std::string_view, 2> kCloseTags{"</think>", "</thinking>"};

std::string_view trim_line_breaks_front(std::string_view s) {
  const auto at = s.find_first_not_of("\r\n");
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view trim_line_breaks_back(std::string_view s) {
  const auto at = s.find_last_not_of("\r\n");
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

std::optional<std::string> non_empty(std::string_view s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(std::string(s));
}

// Position and length of the earliest closing tag.
std::optional<std::pair<std::size_t, std::size_t>> find_think_close(std::string_view s) {
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (auto tag : kCloseTags) {
    const auto at = s.find(tag);
    if (at != std::string_view::npos && (!best || at < best->first)) {
      best = std::pair{at, tag.size()};
    }
  }
  return best;
}

std::optional<std::string_view> strip_think_open(std::string_view s) {
  for (auto tag : kOpenTags) {
    if (s.starts_with(tag)) {
      return s.substr(tag.size());
    }
  }
  return std::nullopt;
}

// Length of the longest end of the text that could still grow into a closing tag: "done</thi"
// gives 5. Whole tags are left out, as find_think_close has already looked for them.
std::size_t partial_close_tag_len(std::string_view s) {
  std::size_t best = 0;
  for (auto tag : kCloseTags) {
    for (std::size_t len = std::min(tag.size() - 1, s.size()); len > best; --len) {
      if (s.substr(s.size() - len) == tag.substr(0, len)) {
        best = len;
        break;
      }
    }
  }
  return best;
}

}  // namespace

InlineThinkOutput InlineThinkParser::feed(std::string_view delta) {
  switch (mode_) {
    case Mode::Detecting: {
      buffer_.append(delta);
      // Only the probe is trimmed; the buffer keeps its leading white space, so text without a tag
      // comes out unchanged.
      const auto probe = core::trim_white_space_start(buffer_);
      if (probe.empty()) {
        return {};
      }
      if (auto rest = strip_think_open(probe)) {
        mode_ = Mode::InThink;
        trim_pending_ = true;
        buffer_ = std::string(*rest);
        return process_buffer();
      }
      for (auto tag : kOpenTags) {
        // An unfinished tag waits for more input: "<thi" is held, while "<ta" can no longer match
        // and is released as content.
        if (tag.starts_with(probe)) {
          return {};
        }
      }
      mode_ = Mode::PassThrough;
      std::string all = std::move(buffer_);
      buffer_.clear();
      return {std::nullopt, non_empty(all)};
    }
    case Mode::InThink:
      buffer_.append(delta);
      return process_buffer();
    case Mode::PassThrough:
      return {std::nullopt, emit_content(delta)};
  }
  return {};
}

InlineThinkOutput InlineThinkParser::process_buffer() {
  // The line breaks after the opening tag may be spread over several deltas, so the flag stays set
  // until some other character arrives.
  if (trim_pending_) {
    const auto rest = trim_line_breaks_front(buffer_);
    if (rest.empty()) {
      buffer_.clear();
      return {};
    }
    buffer_.erase(0, buffer_.size() - rest.size());
    trim_pending_ = false;
  }
  if (auto close = find_think_close(buffer_)) {
    std::string all = std::move(buffer_);
    buffer_.clear();
    mode_ = Mode::PassThrough;
    // The flag now serves the content side: emit_content drops the line breaks after the closing
    // tag, in this delta and in later ones. "plan\n</think>\n\nHi" yields "plan" and "Hi".
    trim_pending_ = true;
    const std::string_view view(all);
    InlineThinkOutput out;
    out.reasoning = non_empty(trim_line_breaks_back(view.substr(0, close->first)));
    out.content = emit_content(view.substr(close->first + close->second));
    return out;
  }
  // Line breaks at the end are held back together with a partial tag, because they are dropped
  // only if the closing tag follows. "step\n</th" gives out "step" and keeps "\n</th"; a following
  // "is" turns it into "\n</this", which then goes out whole as reasoning.
  const std::size_t keep = partial_close_tag_len(buffer_);
  const auto head =
      trim_line_breaks_back(std::string_view(buffer_).substr(0, buffer_.size() - keep));
  InlineThinkOutput out;
  out.reasoning = non_empty(head);
  buffer_.erase(0, head.size());
  return out;
}

std::optional<std::string> InlineThinkParser::emit_content(std::string_view piece) {
  if (trim_pending_) {
    piece = trim_line_breaks_front(piece);
    if (piece.empty()) {
      return std::nullopt;
    }
    trim_pending_ = false;
  }
  return non_empty(piece);
}

// The mode decides where held text goes: an unfinished closing tag or trailing line breaks inside
// the block become reasoning, an unfinished opening tag or plain white space becomes content.
InlineThinkOutput InlineThinkParser::take_buffer() {
  std::string all = std::move(buffer_);
  buffer_.clear();
  const bool in_think = mode_ == Mode::InThink;
  mode_ = Mode::PassThrough;
  trim_pending_ = false;
  if (in_think) {
    return {non_empty(all), std::nullopt};
  }
  return {std::nullopt, non_empty(all)};
}

// Unlike the parser, this needs the closing tag: an unclosed block gives none, not reasoning.
// Either half of the pair may be empty.
std::optional<std::pair<std::string, std::string>> split_inline_think(std::string_view text) {
  const auto rest = strip_think_open(core::trim_white_space_start(text));
  if (!rest) {
    return std::nullopt;
  }
  const auto close = find_think_close(*rest);
  if (!close) {
    return std::nullopt;
  }
  const auto reasoning =
      trim_line_breaks_back(trim_line_breaks_front(rest->substr(0, close->first)));
  const auto content = trim_line_breaks_front(rest->substr(close->first + close->second));
  return std::pair{std::string(reasoning), std::string(content)};
}

}  // namespace tallowby::proxy::converters
