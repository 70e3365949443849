#pragma once
// Checks that a list of Responses API SSE events forms one well-ordered response:
// response.created then response.in_progress first; output items opened with indexes 0, 1, 2…
// in opening order; every part, delta and done event naming an item that was added (with the
// item's id) and, except a reasoning summary delta, still open; each item done once, of the type
// it was added with; exactly one terminal event (response.completed, response.incomplete or
// response.failed) and nothing after it. Every data line must parse, its "type" must equal the
// event name, and no event carries a sequence number.
//
// Two shapes are accepted on purpose: a stream that fails before it starts is one lone
// response.failed, and an item of type "compaction" may be done without being added (it is
// finished whole). No response may end with an item open (failed ones neither), and the terminal response's "output" must list the items done, in
// output-index order.

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/json_members.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters::testing {

struct ResponsesCheckOptions {
  // Compare the terminal response's "output" with the items done.
  bool terminal_lists_done_items = true;
};

// The parsed data of each event go to `parsed`; the result describes the first fault found, or is
// empty.
inline std::string check_responses_events(const std::vector<std::string>& events,
                                          std::vector<json::Value>* parsed = nullptr,
                                          ResponsesCheckOptions options = {}) {
  struct Item {
    std::string type;
    std::string id;  // empty for items without one (tool search calls)
    bool done = false;
    json::Value done_item;
    bool part_open = false;
  };
  std::map<std::uint64_t, Item> items;
  std::uint64_t next_index = 0;
  bool ended = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& text = events[i];
    if (ended) {
      return "event after the terminal one: " + text;
    }
    if (!text.starts_with("event: ") || !text.ends_with("\n\n") ||
        text.find("\n\n") != text.size() - 2) {
      return "not one framed event: " + text;
    }
    auto fields = sse_fields(std::string_view(text).substr(0, text.size() - 2));
    auto data = json::parse(fields.joined_data());
    if (!data || !data->is_object()) {
      return "data is not a JSON object: " + text;
    }
    const std::string* type = json::find_string(*data, "type");
    if (type == nullptr || fields.event != *type || data->begin().key() != "type") {
      return "type missing, not first, or differs from the event name: " + text;
    }
    if (data->contains("sequence_number")) {
      return "event carries a sequence number: " + text;
    }
    if (parsed != nullptr) {
      parsed->push_back(*data);
    }
    const bool terminal = *type == "response.completed" || *type == "response.incomplete" ||
                          *type == "response.failed";
    if (i == 0 && *type == "response.failed") {
      if (events.size() != 1) {
        return "event after the terminal one: " + events[1];
      }
      ended = true;
      continue;
    }
    if ((i == 0) != (*type == "response.created") ||
        (i == 1) != (*type == "response.in_progress")) {
      return "response.created and response.in_progress must come first, once: " + text;
    }
    if (*type == "response.created" || *type == "response.in_progress") {
      const json::Value* response = json::find_member(*data, "response");
      if (response == nullptr || !response->is_object()) {
        return "envelope event without a response: " + text;
      }
      continue;
    }
    if (terminal) {
      const json::Value* response = json::find_member(*data, "response");
      if (response == nullptr || !response->is_object()) {
        return "terminal event without a response: " + text;
      }
      for (const auto& [index, item] : items) {
        if (!item.done) {
          return "item " + std::to_string(index) + " still open at " + *type;
        }
      }
      if (options.terminal_lists_done_items) {
        json::Value expected = json::Value::array();
        for (const auto& [index, item] : items) {
          if (item.done) {
            expected.push_back(item.done_item);
          }
        }
        const json::Value* output = json::find_member(*response, "output");
        if (output == nullptr || *output != expected) {
          return "terminal output differs from the items done: " + text;
        }
      }
      ended = true;
      continue;
    }
    const auto index = json::find_unsigned(*data, "output_index");
    if (!index) {
      return "event without an output index: " + text;
    }
    const bool added = *type == "response.output_item.added";
    const json::Value* item_value = json::find_member(*data, "item");
    if (added || *type == "response.output_item.done") {
      if (item_value == nullptr || !item_value->is_object() ||
          json::find_string(*item_value, "type") == nullptr) {
        return "item event without a typed item: " + text;
      }
    }
    if (added) {
      if (*index != next_index) {
        return "output index not in opening order: " + text;
      }
      ++next_index;
      const std::string* id = json::find_string(*item_value, "id");
      items[*index] = Item{*json::find_string(*item_value, "type"), id ? *id : std::string()};
      continue;
    }
    auto found = items.find(*index);
    if (*type == "response.output_item.done" && found == items.end() &&
        *json::find_string(*item_value, "type") == "compaction" && *index == next_index) {
      ++next_index;
      items[*index] = Item{"compaction", "", true, *item_value};
      continue;
    }
    if (found == items.end()) {
      return "event on an item never added: " + text;
    }
    Item& item = found->second;
    if (const std::string* item_id = json::find_string(*data, "item_id");
        item_id != nullptr && !item.id.empty() && *item_id != item.id) {
      return "item id differs from the added item's: " + text;
    }
    if (item.done && *type != "response.reasoning_summary_text.delta") {
      return "event on an item already done: " + text;
    }
    if (*type == "response.output_item.done") {
      const std::string& done_type = *json::find_string(*item_value, "type");
      const std::string* done_id = json::find_string(*item_value, "id");
      if (done_type != item.type || (done_id ? *done_id : std::string()) != item.id) {
        return "done item differs in type or id from the added one: " + text;
      }
      if (item.part_open) {
        return "item done with a part still open: " + text;
      }
      item.done = true;
      item.done_item = *item_value;
    } else if (*type == "response.content_part.added" ||
               *type == "response.reasoning_summary_part.added") {
      if (item.part_open) {
        return "part added twice: " + text;
      }
      item.part_open = true;
    } else if (*type == "response.content_part.done" ||
               *type == "response.reasoning_summary_part.done") {
      if (!item.part_open) {
        return "part done without being added: " + text;
      }
      item.part_open = false;
    } else if (*type == "response.output_text.delta" || *type == "response.output_text.done" ||
               *type == "response.reasoning_summary_text.delta" ||
               *type == "response.reasoning_summary_text.done") {
      if (!item.part_open && !item.done) {
        return "text event outside an open part: " + text;
      }
    } else if (*type == "response.function_call_arguments.delta" ||
               *type == "response.function_call_arguments.done" ||
               *type == "response.custom_tool_call_input.delta" ||
               *type == "response.custom_tool_call_input.done") {
      const bool custom = type->starts_with("response.custom_tool_call_input");
      if (custom != (item.type == "custom_tool_call")) {
        return "argument event on an item of another type: " + text;
      }
    } else {
      return "unknown event: " + text;
    }
  }
  if (!ended) {
    return "no terminal event";
  }
  return {};
}

// Compaction items carry a random id: runs are compared with it blanked.
inline std::string blank_compaction_id(std::string event) {
  static const std::regex kId("cmp_[0-9a-f-]{36}");
  return std::regex_replace(event, kId, "cmp_X");
}

}  // namespace tallowby::proxy::converters::testing
