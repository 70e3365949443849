#pragma once
// Copilot's Responses event streams can name one output item by different ids in different
// events. This repair keeps, within one stream, the first id seen for each output index and
// writes it into every later reference; events that need no change pass byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::providers {

// Output index to the first item id seen for it; emptied by every "response.created".
struct CopilotResponsesRepairState {
  std::unordered_map<std::uint64_t, std::string> ids;
};

// Stores a non-empty string id for a new index; overwrites a differing one with the stored id.
// True when `value` was rewritten.
bool remember_copilot_item_id(CopilotResponsesRepairState& state, std::uint64_t index,
                              json::Value& value);

// One event's text (without its blank line) as it goes out, followed by a blank line: rebuilt
// with one data line when an id was rewritten, otherwise unchanged.
std::string repair_copilot_responses_event(CopilotResponsesRepairState& state,
                                           std::string_view event);

// The push form for the Responses handler: chunks in, repaired events out.
class CopilotResponsesRepair {
 public:
  explicit CopilotResponsesRepair(std::size_t limit = kSseEventLimit) : buffer_(limit) {}
  void feed(std::string&& chunk);
  void end();
  void fail(std::string message);
  std::string take_output();
  const std::optional<std::string>& error() const { return error_; }
  bool finished() const { return finished_; }

 private:
  void emit(std::string_view event);
  SseBuffer buffer_;
  CopilotResponsesRepairState state_;
  std::string out_;
  std::optional<std::string> error_;
  bool finished_ = false;
};

}  // namespace tallowby::proxy::providers
