#pragma once
// Checks that a list of Anthropic SSE events forms one well-ordered message: message_start
// first and once, blocks started once with contiguous (so rising) indexes, deltas only on an
// open block of their kind, stops pairing starts, message_delta once with every block stopped
// and nothing but message_stop after it, and nothing after message_stop or an error. Every data
// line must parse.
//
// Shapes accepted on purpose: a stream may stop short (the client then sees an unfinished
// message), an error event may come at any point (before message_start too), and a stream whose
// upstream ended before it started may be one lone message_stop.

#include <fmt/format.h>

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
      if (!started && events.size() != 1) {
        return "message_stop without message_start";
      }
      ended = true;
    } else if (!started) {
      return "event before message_start: " + text;
    } else if (*type == "ping") {
      // keeps the connection alive; no state
    } else if (delta_sent) {
      return "event between message_delta and message_stop: " + text;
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
      if (!open.empty()) {
        return "message_delta with open blocks";
      }
      delta_sent = true;
    } else {
      return "unknown event: " + text;
    }
  }
  return {};
}

// One short line per event, for readable expectations: "start 0 text", "start 1 tool_use id
// name", "0 text_delta: Hi", "stop 0", "message_delta \"end_turn\"", "error type: message"; other
// events by their type.
inline std::vector<std::string> sketch_anthropic_events(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto fields = sse_fields(std::string_view(e).substr(0, e.size() - 2));
    auto parsed = json::parse(fields.joined_data());
    if (!parsed || !parsed->is_object()) {
      out.push_back("unreadable: " + e);
      continue;
    }
    const json::Value& d = *parsed;
    const std::string type = d.value("type", "");
    if (type == "content_block_start") {
      const json::Value& b = d["content_block"];
      std::string line = fmt::format("start {} {}", d["index"].get<int>(), b.value("type", ""));
      if (b.contains("id")) {
        line += fmt::format(" {} {}", b.value("id", ""), b.value("name", ""));
      }
      if (b.contains("tool_use_id")) {
        line += fmt::format(" {} {}", b.value("tool_use_id", ""), json::dump_compact(b["content"]));
      }
      out.push_back(line);
    } else if (type == "content_block_delta") {
      const json::Value& delta = d["delta"];
      std::string text;
      for (const char* k : {"text", "thinking", "partial_json", "signature"}) {
        if (delta.contains(k)) {
          text = delta[k].get<std::string>();
        }
      }
      out.push_back(fmt::format("{} {}: {}", d["index"].get<int>(), delta.value("type", ""), text));
    } else if (type == "content_block_stop") {
      out.push_back(fmt::format("stop {}", d["index"].get<int>()));
    } else if (type == "message_delta") {
      out.push_back("message_delta " + json::dump_compact(d["delta"]["stop_reason"]));
    } else if (type == "error") {
      out.push_back(fmt::format("error {}: {}", d["error"].value("type", ""),
                                d["error"].value("message", "")));
    } else {
      out.push_back(type);
    }
  }
  return out;
}

}  // namespace tallowby::proxy::converters::testing
