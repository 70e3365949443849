#pragma once
// Full-text search over every tool's conversations: the private index `session-index.db`
// (two FTS5 tables: trigrams for queries of three or more characters, one- and two-character
// grams for shorter ones), the background synchronisation that keeps it in step with the
// tools' files and reports progress, and the cancellable search. One `SessionIndex` lives for
// the program; the session commands and the deletion path call it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/registry.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::session_manager {

inline constexpr std::string_view kSearchLogTarget = "tallowby_lib::session_manager::search";
inline constexpr int kIndexSchemaVersion = 4;

struct SessionIndexStatus {
  bool running = false;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SessionIndexStatus&, const SessionIndexStatus&) = default;
};
json::Value to_json(const SessionIndexStatus& s);

struct SnippetHighlight {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SnippetHighlight&, const SnippetHighlight&) = default;
};
struct SessionContentSnippet {
  std::uint32_t message_index = 0;
  std::string text;
  std::vector<SnippetHighlight> highlights;
};
struct SessionContentHit {
  std::string provider_id;
  std::string source_path;
  std::vector<SessionContentSnippet> snippets;
  std::uint64_t match_count = 0;
};
// What an answer without hits means: content search is off ("off"), the index holds no
// session yet ("notBuilt"), or the index was searched ("ready").
inline constexpr std::string_view kIndexOff = "off";
inline constexpr std::string_view kIndexNotBuilt = "notBuilt";
inline constexpr std::string_view kIndexReady = "ready";

struct SessionContentSearchResult {
  std::vector<SessionContentHit> hits;
  SessionIndexStatus status;
  std::string_view index = kIndexReady;
};
json::Value to_json(const SessionContentSearchResult& r);

// The lower-case form indexed and searched (per-character Unicode mapping).
std::string lower_text(std::string_view text);
// Distinct one- and two-character grams of a lower-cased text, each followed by one space.
std::string text_grams(std::string_view lowered);
// The excerpt of a message around the first occurrence of the query, with highlights counted
// in UTF-16 code units.
SessionContentSnippet make_snippet(std::string_view text, std::string_view query);

// What the index needs from the program.
struct SearchEnv {
  std::filesystem::path app_dir;
  // `sessionContentSearchEnabled`, read afresh at every entry point.
  std::function<bool()> enabled;
  // Sends "session-index-status"; its failure is ignored.
  std::function<void(std::string_view event, const json::Value& payload)> emit;
};

using CancelToken = std::shared_ptr<std::atomic<bool>>;
struct SearchRequest {
  std::string id;
  CancelToken token;
};

class SessionIndex {
 public:
  SessionIndex(SearchEnv env, SessionRegistry& registry);
  ~SessionIndex();
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  std::filesystem::path db_path() const;
  SessionIndexStatus status() const;

  // Starts the synchronisation thread, or asks the running one for one more run.
  SessionIndexStatus start_session_index_sync();
  // One run on the calling thread (the thread's body; tests call it directly).
  void run_once();
  // Waits until no synchronisation thread runs.
  void wait_idle();

  void remove_session_from_index(std::string_view provider_id, std::string_view source_path);
  Status reset_session_index();

  SearchRequest register_search_request(const std::string& id);
  void cancel_search_request(const std::string& id);
  void release_search_request(const SearchRequest& request);
  Result<SessionContentSearchResult> run_session_content_search(
      std::string_view query, const std::optional<std::vector<std::string>>& provider_ids,
      std::uint32_t limit, const SearchRequest& request);

  using Operation = std::function<Status(database::Connection&)>;
  // Runs `op` on the shared connection, opening (and if need be rebuilding) the index first.
  Status acquire_and_run(const Operation& op);

 private:
  void publish(SessionIndexStatus s);
  void run_loop();
  void discard_corrupt(const std::shared_ptr<database::Connection>& failed);
  Result<SessionContentSearchResult> search_on(database::Connection& conn, std::string_view query,
                                               const std::optional<std::vector<std::string>>& ids,
                                               std::uint32_t limit, const CancelToken& token,
                                               SessionIndexStatus status);

  SearchEnv env_;
  SessionRegistry& registry_;

  std::shared_mutex index_lock_;  // taken before `slot_mutex_`
  std::mutex slot_mutex_;         // guards `slot_`
  std::shared_ptr<database::Connection> slot_;

  mutable std::mutex status_mutex_;  // guards `status_`
  SessionIndexStatus status_;

  std::atomic<bool> running_{false};
  std::atomic<bool> rerun_{false};
  std::mutex thread_mutex_;  // guards `thread_`
  std::thread thread_;

  std::mutex requests_mutex_;  // guards `active_` and `early_`
  std::map<std::string, CancelToken> active_;
  std::deque<std::string> early_;
};

}  // namespace tallowby::session_manager
