#pragma once
// Checks that a list of Anthropic SSE events forms one well-ordered message: message_start
// first, blocks started once with contiguous indexes, deltas only on an open block of their
// kind, stops pairing starts, one terminal sequence last. Every data line must parse.

#include <map>
#include <string>
#include <vector>

#include "core/json_members.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters::testing {

// The parsed data of each event; a failure text describes the first fault found.
inline std::string check_anthropic_events(const std::vector<std::string>& events,
                                          std::vector<json::Value>* parsed = nullptr) {
  std::map<std::uint64_t, std::string> open;  // index -> block type
  std::uint64_t next_index = 0;
  bool started = false;
  bool ended = false;
  bool delta_sent = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& text = events[i];
    if (ended) {
      return "event after the terminal one: " + text;
    }
    if (!text.ends_with("\n\n")) {
      return "event not terminated: " + text;
    }
    auto fields = sse_fields(std::string_view(text).substr(0, text.size() - 2));
    auto data = json::parse(fields.joined_data());
    if (!data) {
      return "data does not parse: " + text;
    }
    const std::string* type = json::find_string(*data, "type");
    if (type == nullptr || fields.event != *type) {
      return "event name differs from type: " + text;
    }
    if (parsed != nullptr) {
      parsed->push_back(*data);
    }
    const auto index = json::find_unsigned(*data, "index");
    if (*type == "message_start") {
      if (started || i != 0) {
        return "message_start not first";
      }
      started = true;
    } else if (*type == "error") {
      ended = true;
    } else if (*type == "message_stop") {
      if (!open.empty()) {
        return "message_stop with open blocks";
      }
      ended = true;
    } else if (!started) {
      return "event before message_start: " + text;
    } else if (*type == "ping") {
      // keeps the connection alive; no state
    } else if (*type == "content_block_start") {
      if (!index || *index != next_index) {
        return "block index not contiguous: " + text;
      }
      ++next_index;
      open[*index] = data->at("content_block").at("type").get<std::string>();
    } else if (*type == "content_block_delta") {
      if (!index || !open.contains(*index)) {
        return "delta on a closed block: " + text;
      }
      const std::string delta = data->at("delta").at("type").get<std::string>();
      const std::string& kind = open[*index];
      const bool tool = kind == "tool_use" || kind == "server_tool_use";
      if ((kind == "text") != (delta == "text_delta") ||
          (kind == "thinking") != (delta == "thinking_delta" || delta == "signature_delta") ||
          tool != (delta == "input_json_delta")) {
        return "delta of another kind: " + text;
      }
    } else if (*type == "content_block_stop") {
      if (!index || open.erase(*index) == 0) {
        return "stop of a block not open: " + text;
      }
    } else if (*type == "message_delta") {
      if (!open.empty() || delta_sent) {
        return "message_delta with open blocks or twice";
      }
      delta_sent = true;
    } else {
      return "unknown event: " + text;
    }
  }
  return {};
}

}  // namespace tallowby::proxy::converters::testing
