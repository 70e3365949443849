#pragma once
// The Codex chat history: the proxy's memory of the tool calls in the Responses answers it made
// from Chat Completions upstreams. A Codex follow-up that names `previous_response_id` (or
// replays tool outputs without their calls) is completed from it before it goes to a Chat
// upstream, which keeps no conversation of its own. One history per running proxy, shared by all
// requests behind one FIFO asynchronous mutex; entries are keyed by response id within the
// client's session scope and evicted oldest first, by count and by the bytes their items hold.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::runtime {
class AsyncMutex;
}

namespace tallowby::proxy {

// (call id, tool-call item)
using HistoryCall = std::pair<std::string, json::Value>;

struct HistoryEntry {
  std::string scope;  // the client's session id, or empty
  std::vector<std::string> call_order;
  std::unordered_map<std::string, json::Value> calls;
  std::size_t bytes = 0;  // compact JSON size of the calls
};

class CodexChatHistory {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxBytes = 64ull * 1024 * 1024;

  explicit CodexChatHistory(std::size_t max_bytes = kMaxBytes);
  ~CodexChatHistory();
  CodexChatHistory(const CodexChatHistory&) = delete;
  CodexChatHistory& operator=(const CodexChatHistory&) = delete;

  // Held for one recording or one read by the forwarder; the members below expect it held.
  runtime::AsyncMutex& mutex() { return *mu_; }

  // Records the calls of one response (a later recording of a call id replaces its item), then
  // evicts the oldest entries while more than 512 are held or their items exceed the byte
  // budget. Gives the number of calls recorded.
  std::size_t record_tool_calls(std::string_view scope, std::string_view response_id,
                                std::vector<HistoryCall> calls);
  // The response's entry in this scope (recorded under its own id, or under the id joined to the
  // scope when another scope had it first).
  const HistoryEntry* find_history_entry(std::string_view response_id,
                                         std::string_view scope) const;
  // The wanted calls that one entry of the scope alone holds (calls the previous entry holds are
  // left to the caller), in recording order. A call id held by two entries stays unresolved.
  std::vector<HistoryCall> resolve_history_tool_calls(std::string_view scope,
                                                      const std::set<std::string>& wanted,
                                                      const HistoryEntry* previous) const;

  std::size_t entry_count() const { return entries_.size(); }
  std::size_t held_bytes() const { return bytes_; }

 private:
  void evict_oldest();

  std::unique_ptr<runtime::AsyncMutex> mu_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<std::string> order_;
  std::unordered_map<std::string, HistoryEntry> entries_;
  std::map<std::pair<std::string, std::string>, std::deque<std::string>, std::less<>> call_index_;
};

// The recordable tool calls of a finished Responses response, recorded under its id once the
// lock is free; nothing (and no lock) for a response without id or calls.
awaitable<void> record_completed_response(CodexChatHistory& history,
                                          const std::optional<std::string>& scope,
                                          const json::Value& response);

// Passes the converted Responses stream through unchanged, recording each finished tool call
// (under the id response.created announced) and the completed response. A chunk leaves only
// after its events were recorded, so the client sees response.completed once its calls are kept.
ByteStream record_chat_stream_history(ByteStream inner, std::shared_ptr<CodexChatHistory> history,
                                      std::optional<std::string> scope);

// A Codex request bound for a Chat upstream, completed from the history: replayed calls get their
// missing fields from the kept copies, and a tool output whose call is not in `input` gets the
// kept call inserted before it. Gives the number of items restored or enriched.
awaitable<std::size_t> restore_chat_history(CodexChatHistory& history, json::Value& body,
                                            const std::optional<std::string>& scope);

}  // namespace tallowby::proxy
