#pragma once
// The members of one streamed Chat Completions chunk that the stream converters act on, read
// either from a parsed chunk or straight from its text. Most chunks carry only a few words of
// text; reading those without building a tree is the stream converters' hot path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// One entry of a delta's "tool_calls": each member is set when it has the type named.
struct ChatToolCallDelta {
  std::optional<std::uint64_t> index;  // a non-negative integer
  std::optional<std::string> id;
  std::optional<std::string> name;       // of "function", when that is an object
  std::optional<std::string> arguments;  // of "function", when that is an object
  // The parsed entry (any type), for its rarer members; null when read from the text.
  const json::Value* entry = nullptr;
};

// Each text member is set when it is a string (any other type reads as absent). The delta and
// finish members come from the first choice when it is an object (and the delta an object).
// A new member must also be emptied by reset_chunk (chat_stream_chunk.cpp), which names each.
struct ChatChunk {
  std::optional<std::string_view> id;
  std::optional<std::string_view> model;
  std::optional<std::uint64_t> created;  // a non-negative integer
  bool has_choices = false;              // "choices" is a non-empty array
  bool first_choice_object = false;      // ... whose first element is an object
  std::optional<std::string_view> reasoning_content;
  std::optional<std::string_view> reasoning;
  std::optional<std::string_view> content;
  std::optional<std::string_view> finish_reason;
  bool has_tool_calls = false;  // the delta's "tool_calls" is an array
  std::vector<ChatToolCallDelta> tool_calls;
};

// The members of a parsed chunk (views into `chunk`).
ChatChunk chat_chunk_of(const json::Value& chunk);

// Reads a plain chunk from its text: an object whose members above are all that matter (no
// usage, error, content parts, other reasoning forms or tool call extras, and no repeated
// member among those read). False for any other text, which is then parsed whole: the caller must
// act on a true answer exactly as on chat_chunk_of(parse(text)). The views point into `text`
// or into `scratch`, which keeps its room from chunk to chunk; `out` keeps the room of its list.
struct ChatChunkScratch {
  std::string id, model, reasoning_content, reasoning, content, finish_reason, key;
  // Where a string lies in the last chunk read, between its quotes (`at` 0: nowhere), and
  // whether its text there is written_as_read (-1: not known, asked of the text when needed).
  struct Place {
    std::size_t at = 0, end = 0;
    signed char as_read = -1;
  };
  // Most chunks of a stream are a chunk seen before with another text: a plain chunk whose only
  // text is its content, its reasoning or the arguments of its one tool call (which has no id
  // and no name) is kept as the text before and after that string (quotes included), with its
  // other members. A chunk made of the same two texts around one string is read as that chunk
  // with this string. Several are kept, for streams that interleave two calls' arguments.
  enum class Varying : unsigned char { Content, ReasoningContent, Reasoning, Arguments };
  struct Shape {
    std::string head, tail;
    Varying varying = Varying::Content;
    std::optional<std::string> id, model;
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> call_index;  // of the tool call, for Varying::Arguments
  };
  static constexpr std::size_t kShapes = 4;
  static constexpr std::size_t kShapeBytes = 4096;  // a longer head and tail is not kept
  std::vector<Shape> shapes;
  std::size_t next_shape = 0;  // the slot a new shape takes once all are used
  std::size_t content_at = 0, content_end = 0;  // the content string's place in the last chunk
  signed char content_as_read = -1;              // as Place::as_read, for the content string
  Place reasoning_content_place, reasoning_place;
  Place arguments_place;  // of the first tool call's arguments
  // The texts read are well-formed UTF-8 (they come out of an SseBuffer, which checked them):
  // their strings are not checked again. Any other text must be read without it.
  bool utf8_known = false;
  // Set by a reader that mostly copies the content's JSON text as it stands: a chunk read as a
  // kept shape whose string is its content, holding escapes, then leaves them undecoded.
  // `content` is that string's JSON text between its quotes, `content_raw` says so, and
  // decoded_content gives its text when it is needed. (Empty or not, it is the same as its text.)
  bool defer_escapes = false;
  bool content_raw = false;
};
bool read_plain_chat_chunk(std::string_view text, ChatChunk& out, ChatChunkScratch& scratch);
// The content of the chunk `text` that read_plain_chat_chunk has just read with content_raw, its
// escapes decoded (into scratch.content).
std::string_view decoded_content(std::string_view text, ChatChunkScratch& scratch);

// The string of a text made of `head`, one JSON string and `tail` (head ending with the
// string's opening quote, tail starting with its closing one): its text, a view into `text`
// or, when it holds escapes, into `room`. None for any other text, or a string the in-place
// reader leaves to json::Reader (\u escapes). After read_plain_chat_chunk read a chunk with a
// content string, `scratch.content_at` and `content_end` are that string's place in the text.
std::optional<std::string_view> read_string_between(std::string_view text, std::string_view head,
                                                    std::string_view tail, std::string& room);
// The JSON string whose text starts at `at` (just after its opening quote), read as
// read_string_between reads it; `close` is then the place of its closing quote, and
// `as_read`, when given, whether its text is written_as_read. With `utf8_known` the text is
// well-formed UTF-8 (it came out of an SseBuffer) and the string's is not checked again.
std::optional<std::string_view> read_string_at(std::string_view text, std::size_t at,
                                               std::string& room, std::size_t& close,
                                               bool* as_read = nullptr, bool utf8_known = false);

// Whether the text of a JSON string that a reader accepted (`quoted`, its quotes included) is
// the text the string writer writes for its value, so that it can be copied as it stands: a
// read string holds no raw control character and no ill-formed UTF-8, and its escapes other
// than \u and \/ are the writer's own (the writer writes those characters as they are).
inline bool written_as_read(std::string_view quoted) {
  for (std::size_t at = quoted.find('\\'); at != std::string_view::npos;
       at = quoted.find('\\', at + 2)) {
    if (at + 1 < quoted.size() && (quoted[at + 1] == 'u' || quoted[at + 1] == '/')) {
      return false;
    }
  }
  return true;
}

// The JSON text (quotes included) of `s`, a string value read from the JSON text `text`, when it
// stands there between its quotes as it is (it was read without escapes): those bytes are then
// the ones the string writer writes for it. None when its bytes lie elsewhere.
std::optional<std::string_view> quoted_in(std::string_view s, std::string_view text);

// The same for a text of the plain chunk `text` that read_plain_chat_chunk has just read into
// `chunk`: `s` read there without escapes, or the chunk's content, reasoning or first tool
// call's arguments string, escapes included, when none of them is one the writer writes
// otherwise (written_as_read). None for any other text.
std::optional<std::string_view> written_text_in(std::string_view s, std::string_view text,
                                                const ChatChunk& chunk,
                                                const ChatChunkScratch& scratch);

// The run of white-space characters (Unicode White_Space) that ends `text` appended to a text
// that ended in a run of `run`: the argument guards' count, kept from fragment to fragment.
std::uint64_t white_space_run_after(std::uint64_t run, std::string_view text);

}  // namespace tallowby::proxy::converters
