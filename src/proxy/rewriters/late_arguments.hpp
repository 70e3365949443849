#pragma once
// The late-arguments filter for a streamed Responses answer: some upstreams finish a function
// call (its arguments-done or item-done event) before its arguments are known and send them in
// later deltas or only in `response.completed`. Such done events are held back, released with
// the arguments once known (or once waiting is over), and given the name and call id of the
// item's earlier `output_item.added`. Other events pass byte for byte. A push state machine
// without I/O: the Codex handler feeds upstream chunks and forwards what it takes out.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::rewriters {

struct ParsedSseEvent {
  std::string raw_text;
  std::optional<std::string> event_name;
  std::optional<json::Value> data;
  bool modified = false;
};
// The "event:" name and the data lines parsed as JSON (none when absent or not JSON).
ParsedSseEvent parse_sse_event(std::string_view text);
// The received text, or the re-encoded event when its data changed; ends with a blank line.
std::string encode_sse_event(const ParsedSseEvent& event);

// Whether the filter may act on the event (its text without the blank line): a function call's
// item or arguments event, or, once calls are known (`calls_known`), an event holding a
// function_call item. A scan of the text: false only when the parsed event is surely neither.
bool may_concern_calls(std::string_view event_text, bool calls_known);

class LateArgumentsFilter {
 public:
  // `hold_limit`: the most bytes of held events and gathered arguments kept at once.
  explicit LateArgumentsFilter(std::size_t hold_limit = 64ull * 1024 * 1024);
  ~LateArgumentsFilter();
  LateArgumentsFilter(LateArgumentsFilter&&) noexcept;
  LateArgumentsFilter& operator=(LateArgumentsFilter&&) noexcept;

  void feed(std::string_view chunk);
  // The same for a chunk the caller gives up: when all of it passes as it came, it becomes the
  // output itself instead of a copy.
  void feed(std::string&& chunk);
  // The upstream ended: its unterminated rest, then every held event.
  void end();
  // The upstream failed: held events go out, then the stream ends with `message`.
  void fail(std::string message);
  // Encoded events ready to send, in order.
  std::string take_output();
  // The error that ends the stream, once it happened.
  const std::optional<std::string>& error() const { return error_; }
  bool finished() const { return finished_; }

  // One event's text (without its blank line): the chunks to send now.
  std::vector<std::string> filter_event(std::string_view text);
  // Every held event, with the arguments gathered so far or those of `completed`.
  std::vector<std::string> release_held_events(const json::Value* completed);

 private:
  struct CallInfo {
    std::string name;
    std::string call_id;
  };
  struct Held {
    std::string call_item_id;
    ParsedSseEvent event;
  };
  std::string rewrite_call_event(ParsedSseEvent& event, const std::string* arguments);
  // Filters one event (its text without the blank line); false once the filter stopped.
  bool take_event(std::string_view ev);
  // Filters the events of the chunk fed last, then its run of whole events without CR.
  void take_events();
  // `owned`: the chunk the run lies in, when its caller gave it up (see feed).
  void take_run(std::string_view run, std::string* owned);
  void feed_chunk(std::string_view chunk, std::string* owned);
  void stop_with(std::string message);

  std::unique_ptr<SseBuffer> buffer_;
  std::vector<std::string_view> events_;  // the events of the chunk fed last
  std::vector<Held> held_;
  std::map<std::string, std::string, std::less<>> streamed_arguments_;
  std::map<std::string, CallInfo, std::less<>> call_info_;
  std::size_t held_bytes_ = 0;
  std::size_t hold_limit_;
  std::string out_;
  std::optional<std::string> error_;
  bool finished_ = false;
};

// The arguments of the item `id` in the completed response's `output`, when a non-empty text.
std::optional<std::string> completed_call_arguments(const json::Value& completed,
                                                    std::string_view id);

}  // namespace tallowby::proxy::rewriters
