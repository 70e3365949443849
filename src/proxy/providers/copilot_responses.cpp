#include "proxy/providers/copilot_responses.hpp"

#include <vector>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::providers {
namespace {

constexpr std::string_view kCopilotResponsesLog = "tallowby_lib::proxy::providers::copilot_responses";

struct EventLines {
  std::vector<std::string_view> lines;  // "\r" dropped
  std::optional<std::size_t> first_data;
  std::string data;
  bool has_data = false;
};

EventLines split_event(std::string_view event) {
  EventLines out;
  std::size_t pos = 0;
  while (pos <= event.size()) {
    std::size_t end = event.find('\n', pos);
    if (end == std::string_view::npos) {
      end = event.size();
    }
    std::string_view line = event.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with("data:")) {
      std::string_view d = line.substr(5);
      if (d.starts_with(' ')) {
        d.remove_prefix(1);
      }
      if (out.has_data) {
        out.data += '\n';
      } else {
        out.first_data = out.lines.size();
      }
      out.data += d;
      out.has_data = true;
    }
    out.lines.push_back(line);
    if (end == event.size()) {
      break;
    }
    pos = end + 1;
  }
  return out;
}

std::string unchanged(std::string_view event) {
  std::string out;
  out.reserve(event.size() + 2);
  out += event;
  out += "\n\n";
  return out;
}

std::optional<std::uint64_t> output_index_of(const json::Value& v) {
  const json::Value* idx = json::find_member(v, "output_index");
  if (idx == nullptr) {
    return std::nullopt;
  }
  if (idx->is_number_unsigned()) {
    return idx->get<std::uint64_t>();
  }
  if (idx->is_number_integer() && idx->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(idx->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

bool remember_copilot_item_id(CopilotResponsesRepairState& state, std::uint64_t index,
                              json::Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return false;
  }
  auto [it, inserted] = state.ids.try_emplace(index, value.get<std::string>());
  if (inserted || it->second == value.get_ref<const std::string&>()) {
    return false;
  }
  value = it->second;
  return true;
}

std::string repair_copilot_responses_event(CopilotResponsesRepairState& state,
                                           std::string_view event) {
  EventLines e = split_event(event);
  if (!e.has_data || core::trim_white_space(e.data) == "[DONE]") {
    return unchanged(event);
  }
  auto parsed = json::parse(e.data);
  if (!parsed) {
    TLOG_WARN(kCopilotResponsesLog, "[Copilot/Responses] Invalid SSE JSON: {}", parsed.error().display());
    return unchanged(event);
  }
  json::Value& v = *parsed;
  if (!v.is_object()) {
    return unchanged(event);
  }
  std::string type;
  if (const std::string* t = json::find_string(v, "type")) {
    type = *t;
  } else {
    for (std::string_view line : e.lines) {
      if (line.starts_with("event:")) {
        std::string_view name = line.substr(6);
        if (name.starts_with(' ')) {
          name.remove_prefix(1);
        }
        type = std::string(name);
        break;
      }
    }
  }
  if (type == "response.created") {
    state.ids.clear();
  }
  bool changed = false;
  if (std::optional<std::uint64_t> n = output_index_of(v)) {
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      json::Value* item = json::find_member(v, "item");
      json::Value* id = item != nullptr && item->is_object() ? json::find_member(*item, "id")
                                                             : nullptr;
      if (id != nullptr) {
        changed = remember_copilot_item_id(state, *n, *id) || changed;
      }
    }
    auto known = state.ids.find(*n);
    json::Value* item_id = json::find_member(v, "item_id");
    if (known != state.ids.end() && item_id != nullptr && item_id->is_string() &&
        item_id->get_ref<const std::string&>() != known->second) {
      *item_id = known->second;
      changed = true;
    }
  }
  json::Value* response = json::find_member(v, "response");
  json::Value* output = response != nullptr && response->is_object()
                            ? json::find_member(*response, "output")
                            : nullptr;
  if (output != nullptr && output->is_array()) {
    for (std::size_t i = 0; i < output->size(); ++i) {
      json::Value& element = (*output)[i];
      json::Value* id = element.is_object() ? json::find_member(element, "id") : nullptr;
      if (id != nullptr) {
        changed = remember_copilot_item_id(state, i, *id) || changed;
      }
    }
  }
  if (!changed) {
    return unchanged(event);
  }
  std::string out;
  out.reserve(event.size() + 16);
  for (std::size_t i = 0; i < e.lines.size(); ++i) {
    const std::string_view line = e.lines[i];
    if (i == e.first_data) {
      out += "data: ";
      json::append_compact(out, v);
      out += '\n';
    } else if (!line.starts_with("data:")) {
      out += line;
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

void CopilotResponsesRepair::emit(std::string_view event) {
  if (core::trim_white_space(event).empty()) {
    return;
  }
  out_ += repair_copilot_responses_event(state_, event);
}

void CopilotResponsesRepair::feed(std::string&& chunk) {
  if (finished_) {
    return;
  }
  std::optional<std::string> refused = buffer_.push(chunk);
  // Events completed before an overflow still go out, then the stream ends with it.
  while (std::optional<std::string_view> event = buffer_.next_event()) {
    emit(*event);
  }
  if (refused) {
    error_ = std::move(refused);
    finished_ = true;
  }
}

void CopilotResponsesRepair::end() {
  if (finished_) {
    return;
  }
  const std::string rest = buffer_.take_rest();
  emit(rest);
  finished_ = true;
}

void CopilotResponsesRepair::fail(std::string message) {
  if (finished_) {
    return;
  }
  error_ = std::move(message);
  finished_ = true;
}

std::string CopilotResponsesRepair::take_output() { return std::exchange(out_, std::string()); }

}  // namespace tallowby::proxy::providers
