#include "proxy/codex_chat_history.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/responses_items.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kForwarderTarget = "tallowby_lib::proxy::forwarder";

std::string composite_key(std::string_view response_id, std::string_view scope) {
  std::string key(response_id);
  key += '\0';
  key += scope;
  return key;
}

std::vector<HistoryCall> recordable_calls(const json::Value& output) {
  std::vector<HistoryCall> calls;
  for (const auto& item : output) {
    if (auto entry = converters::tool_call_entry(item)) {
      calls.push_back(std::move(*entry));
    }
  }
  return calls;
}

bool is_tool_output_type(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output" ||
         type == "tool_search_output";
}

std::string_view item_type(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  return type != nullptr ? std::string_view(*type) : std::string_view();
}

// The name of the event's first "event:" line, empty without one.
std::string_view event_name(std::string_view block) {
  for (std::string_view rest = block; !rest.empty();) {
    const std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("event:")) {
      return core::trim_white_space(line.substr(6));
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Whether an event of the converted stream can matter to the history: the opening envelopes
// that announce the response id, and any event that may hold a tool call. Every recordable
// item type ends in "_call", which the converter's JSON writes unescaped; an event without it
// (the deltas, the answer-text items, a completed response without calls: most of the bytes
// of a long answer) holds nothing to record and is not parsed. Terminal events after which
// nothing is recorded do not need their id read.
// Both words are searched once in the chunk for all of its blocks (`calls`, `responses`), and
// in a block of its own when it is not in the chunk.
constexpr std::string_view kCallEnd = "_call\"";
const QuotedWords& response_word() {
  static const QuotedWords kResponse{"response"};
  return kResponse;
}
std::size_t find_call_end(std::string_view text, std::size_t from) {
  return sse_find_text(text, kCallEnd, from);
}
std::size_t find_response_word(std::string_view text, std::size_t from) {
  return response_word().find_in(text, from);
}

// An event without a tool call that names "response": worth it for the id of an opening one.
bool worth_parsing_named(std::string_view block) {
  const std::string_view name = event_name(block);
  return name.empty() || name == "response.created" || name == "response.in_progress";
}

// What an event of the converted stream is read for.
enum class Worth : std::uint8_t { Nothing, Id, Calls };

Worth worth_parsing(std::string_view block, RunMatches& calls, RunMatches& responses) {
  const auto has = [&](RunMatches& run, std::size_t (*find)(std::string_view, std::size_t)) {
    if (auto inside = run.inside(block, find)) {
      return *inside;
    }
    return find(block, 0) != std::string_view::npos;
  };
  if (has(calls, find_call_end)) {
    return Worth::Calls;
  }
  return has(responses, find_response_word) && worth_parsing_named(block) ? Worth::Id
                                                                          : Worth::Nothing;
}

// The type and /response/id of an event's data as json::parse, find_string and find_pointer
// read them (a repeated key gives its last value), without building the tree: an opening
// event without calls is read for its id alone. False when the data is not one JSON value.
struct OpeningFields {
  std::optional<std::string> type;
  std::optional<std::string> id;
};
bool read_opening_fields(std::string_view data, OpeningFields& out) {
  json::Reader r(data);
  const auto string_or_skip = [&](std::optional<std::string>& slot) {
    slot.reset();
    if (r.peek() != json::Next::String) {
      return r.skip_value();
    }
    return r.read_string(slot.emplace());
  };
  if (r.peek() != json::Next::Object) {
    return r.skip_value() && r.finish();
  }
  const bool read = json::read_object(r, [&](const std::string& key) {
    if (key == "type") {
      return string_or_skip(out.type);
    }
    if (key != "response") {
      return r.skip_value();
    }
    out.id.reset();
    if (r.peek() != json::Next::Object) {
      return r.skip_value();
    }
    return json::read_object(r, [&](const std::string& member) {
      return member == "id" ? string_or_skip(out.id) : r.skip_value();
    });
  });
  return read && r.finish();
}

}  // namespace

std::shared_ptr<CodexChatHistory> make_codex_chat_history() {
  return std::make_shared<CodexChatHistory>();
}

CodexChatHistory::CodexChatHistory(std::size_t max_bytes)
    : mu_(std::make_unique<runtime::AsyncMutex>()), max_bytes_(max_bytes) {}

CodexChatHistory::~CodexChatHistory() = default;

std::size_t CodexChatHistory::record_tool_calls(std::string_view scope,
                                                std::string_view response_id,
                                                std::vector<HistoryCall> calls) {
  std::string key(response_id);
  if (auto it = entries_.find(key); it != entries_.end() && it->second.scope != scope) {
    key = composite_key(response_id, scope);
  }
  auto [it, created] = entries_.try_emplace(key);
  HistoryEntry& entry = it->second;
  if (created) {
    order_.push_back(key);
    entry.scope = std::string(scope);
  }
  std::size_t count = 0;
  for (auto& [call_id, item] : calls) {
    const std::size_t size = json::dump_compact(item).size();
    auto [slot, is_new] = entry.calls.try_emplace(call_id);
    if (is_new) {
      entry.call_order.push_back(call_id);
    } else {
      const std::size_t old = json::dump_compact(slot->second).size();
      entry.bytes -= old;
      bytes_ -= old;
    }
    slot->second = std::move(item);
    entry.bytes += size;
    bytes_ += size;
    auto& queue = call_index_[{std::string(scope), call_id}];
    if (std::ranges::find(queue, key) == queue.end()) {
      queue.push_back(key);
    }
    ++count;
  }
  while (!order_.empty() && (order_.size() > kMaxEntries || bytes_ > max_bytes_)) {
    evict_oldest();
  }
  return count;
}

void CodexChatHistory::evict_oldest() {
  const std::string key = std::move(order_.front());
  order_.pop_front();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return;
  }
  // An entry's key sits only in the queues of its own scope and call ids.
  for (const auto& call_id : it->second.call_order) {
    auto q = call_index_.find(std::pair{it->second.scope, call_id});
    if (q == call_index_.end()) {
      continue;
    }
    std::erase(q->second, key);
    if (q->second.empty()) {
      call_index_.erase(q);
    }
  }
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

const HistoryEntry* CodexChatHistory::find_history_entry(std::string_view response_id,
                                                         std::string_view scope) const {
  if (auto it = entries_.find(std::string(response_id));
      it != entries_.end() && it->second.scope == scope) {
    return &it->second;
  }
  auto it = entries_.find(composite_key(response_id, scope));
  return it != entries_.end() ? &it->second : nullptr;
}

std::vector<HistoryCall> CodexChatHistory::resolve_history_tool_calls(
    std::string_view scope, const std::set<std::string>& wanted,
    const HistoryEntry* previous) const {
  std::map<std::string, const json::Value*, std::less<>> resolved;
  for (const auto& call_id : wanted) {
    if (previous != nullptr && previous->calls.contains(call_id)) {
      continue;
    }
    auto q = call_index_.find(std::pair{std::string(scope), call_id});
    if (q == call_index_.end()) {
      continue;
    }
    const json::Value* match = nullptr;
    int matches = 0;
    for (const auto& key : q->second) {
      auto e = entries_.find(key);
      if (e == entries_.end() || e->second.calls.empty()) {
        continue;
      }
      if (auto c = e->second.calls.find(call_id); c != e->second.calls.end()) {
        match = &c->second;
        ++matches;
      }
    }
    if (matches == 1) {
      resolved.emplace(call_id, match);
    }
  }
  std::vector<HistoryCall> out;
  for (const auto& key : order_) {
    auto e = entries_.find(key);
    if (e == entries_.end() || e->second.scope != scope) {
      continue;
    }
    for (const auto& call_id : e->second.call_order) {
      auto r = resolved.find(call_id);
      if (r != resolved.end() && r->second != nullptr) {
        out.emplace_back(call_id, *r->second);
        r->second = nullptr;  // each call once, at its first appearance
      }
    }
  }
  return out;
}

awaitable<void> record_completed_response(CodexChatHistory& history,
                                          const std::optional<std::string>& scope,
                                          const json::Value& response) {
  const std::string* id = json::find_string(response, "id");
  const json::Value* output = json::find_array(response, "output");
  if (id == nullptr || id->empty() || output == nullptr) {
    co_return;
  }
  std::vector<HistoryCall> calls = recordable_calls(*output);
  if (calls.empty()) {
    co_return;
  }
  auto lock = co_await history.mutex().lock();
  history.record_tool_calls(scope.value_or(""), *id, std::move(calls));
}

ByteStream record_chat_stream_history(ByteStream inner, std::shared_ptr<CodexChatHistory> history,
                                      std::optional<std::string> scope) {
  struct State {
    ByteStream inner;
    std::shared_ptr<CodexChatHistory> history;
    std::optional<std::string> scope;
    SseBuffer sse;
    std::optional<std::string> response_id;
  };
  auto st = std::make_shared<State>(
      State{std::move(inner), std::move(history), std::move(scope), SseBuffer(), std::nullopt});
  return [st]() -> awaitable<std::optional<BodyItem>> {
    std::optional<BodyItem> item = co_await st->inner();
    if (!item || !item->has_value()) {
      co_return item;
    }
    // Views into the chunk or the buffer; both stay untouched until the next pull. With nothing
    // buffered, the chunk's whole events (all of them, as the converter hands them out) are
    // read where they lie rather than copied into the buffer; the few that get parsed are
    // decoded as the buffer would have decoded them. Without CR in the chunk, only the events
    // holding one of the two words are found (from the words' matches), the others not even
    // split apart.
    const std::string_view chunk = **item;
    std::vector<std::pair<std::string_view, Worth>> blocks;  // the events worth parsing, in order
    std::string_view rest = chunk;
    if (st->sse.idle() && std::memchr(chunk.data(), '\r', chunk.size()) == nullptr) {
      const std::size_t whole = sse_events_end(chunk);
      const std::string_view events = chunk.substr(0, whole);
      rest = chunk.substr(whole);
      std::size_t call = find_call_end(events, 0), word = find_response_word(events, 0);
      while (call != std::string_view::npos || word != std::string_view::npos) {
        const std::size_t at = std::min(call, word);
        const std::optional<std::string_view> block = sse_event_holding(events, at);
        if (!block) {
          break;  // not closed within the whole events: cannot happen
        }
        const auto end = static_cast<std::size_t>(block->data() - events.data()) + block->size();
        if (call < end) {
          blocks.emplace_back(*block, Worth::Calls);
          call = find_call_end(events, end);
        } else if (worth_parsing_named(*block)) {
          blocks.emplace_back(*block, Worth::Id);
        }
        if (word < end) {
          word = find_response_word(events, end);
        }
      }
    } else if (st->sse.idle()) {
      SseTextCursor cursor(chunk);
      RunMatches calls, responses;
      calls.reset(chunk);
      responses.reset(chunk);
      while (auto block = cursor.next_field()) {
        if (const Worth worth = worth_parsing(*block, calls, responses); worth != Worth::Nothing) {
          blocks.emplace_back(*block, worth);
        }
      }
      rest = cursor.remaining();
    }
    if (!rest.empty()) {
      st->sse.push_bytes(rest);
      RunMatches none;
      while (auto block = st->sse.next_event()) {
        if (const Worth worth = worth_parsing(*block, none, none); worth != Worth::Nothing) {
          blocks.emplace_back(*block, worth);
        }
      }
    }
    for (const auto& [block, worth] : blocks) {
      std::string decoded;
      std::string_view text = block;
      if (!core::is_valid_utf8(block)) {
        decoded = sse_decode(block);
        text = decoded;
      }
      const std::string data = sse_fields(text).joined_data();
      const std::string_view trimmed = core::trim_white_space(data);
      if (trimmed.empty() || trimmed == "[DONE]") {
        continue;
      }
      if (worth == Worth::Id) {
        // Without a call in its text the event can only announce the id; one whose type asks
        // for recording is read whole below all the same.
        OpeningFields fields;
        if (!read_opening_fields(data, fields)) {
          continue;
        }
        if (fields.type != "response.completed" && fields.type != "response.output_item.done") {
          if (fields.id && !fields.id->empty()) {
            st->response_id = std::move(*fields.id);
          }
          continue;
        }
      }
      auto event = json::parse(data);
      if (!event) {
        continue;
      }
      if (const json::Value* id = json::find_pointer(*event, "/response/id");
          id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        st->response_id = id->get<std::string>();
      }
      const std::string* type = json::find_string(*event, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "response.completed") {
        if (const json::Value* response = json::find_member(*event, "response")) {
          co_await record_completed_response(*st->history, st->scope, *response);
        }
      } else if (*type == "response.output_item.done") {
        const json::Value* done = json::find_member(*event, "item");
        auto entry = done != nullptr ? converters::tool_call_entry(*done) : std::nullopt;
        if (entry) {
          auto lock = co_await st->history->mutex().lock();
          if (st->response_id && !st->response_id->empty()) {
            std::vector<HistoryCall> one;
            one.push_back(std::move(*entry));
            st->history->record_tool_calls(st->scope.value_or(""), *st->response_id,
                                           std::move(one));
          }
        }
      }
    }
    co_return item;
  };
}

awaitable<std::size_t> restore_chat_history(CodexChatHistory& history, json::Value& body,
                                            const std::optional<std::string>& scope) {
  json::Value* input = json::find_member(body, "input");
  if (input == nullptr || !(input->is_array() || input->is_object())) {
    co_return 0;
  }
  // The input's items where they lie (a single object is one item): most requests need no
  // repair, and a long conversation is not copied to find that out.
  std::span<const json::Value> items(input, 1);
  if (input->is_array()) {
    const auto& array = input->get_ref<const json::Value::array_t&>();
    items = std::span<const json::Value>(array.data(), array.size());
  }
  // The calls the input replays, and the outputs whose call it does not carry before them.
  std::set<std::string> wanted;
  {
    std::set<std::string> seen;
    for (const auto& item : items) {
      const std::string_view type = item_type(item);
      auto call_id = converters::tool_call_id(item);
      if (!call_id) {
        continue;
      }
      if (converters::is_tool_call_item_type(type)) {
        wanted.insert(*call_id);
        seen.insert(*call_id);
      } else if (is_tool_output_type(type) && !seen.contains(*call_id)) {
        wanted.insert(*call_id);
      }
    }
  }
  if (wanted.empty()) {
    co_return 0;
  }
  const std::string* previous_id = json::find_string(body, "previous_response_id");
  std::map<std::string, json::Value, std::less<>> kept;
  {
    auto lock = co_await history.mutex().lock();
    const std::string key = scope.value_or("");
    const HistoryEntry* previous = previous_id != nullptr && !previous_id->empty()
                                       ? history.find_history_entry(*previous_id, key)
                                       : nullptr;
    if (previous != nullptr) {
      for (const auto& call_id : wanted) {
        if (auto c = previous->calls.find(call_id); c != previous->calls.end()) {
          kept.emplace(call_id, c->second);
        }
      }
    }
    for (auto& [call_id, item] : history.resolve_history_tool_calls(key, wanted, previous)) {
      kept.emplace(std::move(call_id), std::move(item));
    }
  }
  if (kept.empty()) {
    co_return 0;
  }
  std::size_t count = 0;
  std::set<std::string> seen;
  json::Value rebuilt = json::Value::array();
  // Worked on a copy: the input stays as it was unless something is restored.
  json::Value copy = json::Value::array();
  for (const auto& item : items) {
    copy.push_back(item);
  }
  for (auto& item : copy) {
    const std::string_view type = item_type(item);
    auto call_id = converters::tool_call_id(item);
    if (call_id && converters::is_tool_call_item_type(type)) {
      seen.insert(*call_id);
      if (auto c = kept.find(*call_id);
          c != kept.end() && converters::fill_empty_item_fields(item, c->second)) {
        ++count;
      }
    } else if (call_id && is_tool_output_type(type) && !seen.contains(*call_id)) {
      if (auto c = kept.find(*call_id); c != kept.end()) {
        rebuilt.push_back(c->second);
        seen.insert(*call_id);
        ++count;
      }
    }
    rebuilt.push_back(std::move(item));
  }
  if (count > 0) {
    *input = std::move(rebuilt);
    TLOG_DEBUG(kForwarderTarget,
               "[Codex] Restored or enriched {} cached function call item(s) for Chat upstream",
               count);
  }
  co_return count;
}

}  // namespace tallowby::proxy
