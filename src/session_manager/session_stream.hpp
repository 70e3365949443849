#pragma once
// One session opened in the session browser: its messages loaded once with their JSON sizes and
// turn outline (`LoadedSession`), the process-wide cache of the last sessions opened (keyed by
// provider and source, checked against the source's size and modification time), and the cut
// of a session into bounded stream chunks. The session commands call these on blocking workers.
// A loaded session keeps its messages as their JSON, compressed chunk by chunk: that is all the
// commands send, and a long session's records would hold several times as much memory for as
// long as the cache keeps it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager {

class SessionRegistry;
struct ContentSource;

// The messages [first, end) of one stream chunk: their compact JSON joined by ",", compressed.
struct PackedMessages {
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t text_bytes = 0;  // of the joined JSON
  std::string packed;
  bool compressed = true;  // false: `packed` is the joined JSON itself
};

struct LoadedSession {
  std::size_t message_count = 0;
  std::vector<TurnSummary> turns;
  std::vector<std::uint64_t> message_json_sizes;  // one per message
  std::uint64_t payload_bytes = 0;
  std::vector<PackedMessages> chunks;  // the stream's chunks, in order
};

struct SourceFingerprint {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

inline constexpr std::size_t kDetailCacheMaxEntries = 8;
inline constexpr std::uint64_t kDetailCacheMaxBytes = 100'663'296;  // 96 MiB of message JSON
inline constexpr std::size_t kStreamChunkMaxMessages = 150;
inline constexpr std::uint64_t kStreamChunkMaxBytes = 262'144;

// The last sessions opened, least recently used first. Every member takes the mutex only for
// its own bookkeeping, never while a session is read.
class SessionDetailCache {
 public:
  using Loader = std::function<Result<std::vector<SessionMessage>>()>;

  // The session from the cache when its fingerprint is unchanged (true), else loaded with
  // `load`, measured and stored (false). A session above the byte budget is served uncached.
  Result<std::pair<std::shared_ptr<const LoadedSession>, bool>> load(
      const std::string& provider_id, const std::string& source_path,
      const SourceFingerprint& fingerprint, const Loader& load);

  // Lightweight mode turns the cache off and empties it; leaving it turns the cache on again.
  void set_enabled(bool enabled);
  std::size_t size() const;
  std::uint64_t cached_bytes() const;

 private:
  struct Entry {
    std::string provider_id;
    std::string source_path;
    SourceFingerprint fingerprint;
    std::shared_ptr<const LoadedSession> session;
  };
  mutable std::mutex mutex_;  // guards entries_ and enabled_
  std::list<Entry> entries_;
  bool enabled_ = true;
};

// The messages measured, their turns built, their JSON packed chunk by chunk (each message is
// let go once packed).
std::shared_ptr<const LoadedSession> make_loaded_session(std::vector<SessionMessage> messages);
// The JSON of the chunk's messages joined by ","; appended to `out`.
Status append_chunk_json(std::string& out, const PackedMessages& chunk);
// The whole-session answer: the compact JSON array of all messages, in one text sized up front.
Result<std::string> session_messages_json(const LoadedSession& session);

// Turns in order of their first message; turns made only of injected messages are left out.
std::vector<TurnSummary> build_turn_summaries(const std::vector<SessionMessage>& messages);
// The question's text blocks (or its content) with white space folded, at most 80 characters:
// 79 and "…" when cut.
std::string question_preview(const SessionMessage& message);

// [first, end) index ranges: at most 150 messages and 262,144 bytes each, except that a larger
// message stands alone.
std::vector<std::pair<std::size_t, std::size_t>> stream_chunk_ranges(
    const std::vector<std::uint64_t>& sizes);

// Size and modification time of the file (or the database file) behind the source; failure:
// "Failed to read session source: {}".
Result<SourceFingerprint> session_source_fingerprint(const ContentSource& source);

struct StreamLoad {
  std::shared_ptr<const LoadedSession> session;
  bool cached = false;
  std::uint64_t parse_ms = 0;
};
// Resolves the source (checked against the tool's roots), fingerprints it and loads it through
// the cache.
Result<StreamLoad> load_session_for_stream(SessionDetailCache& cache,
                                           const SessionRegistry& registry,
                                           const std::string& provider_id,
                                           const std::string& source_path);

// Sends one chunk, given as its compact JSON text; false when the receiver is gone.
using ChunkSink = std::function<bool(std::string_view chunk_json)>;
// Header (with the turns), message chunks, done; a failed load sends an "error" chunk and
// fails with its text; a refused send stops the stream with "Failed to send session chunk: {}".
Status stream_session_chunks(SessionDetailCache& cache, const SessionRegistry& registry,
                             const std::string& provider_id, const std::string& source_path,
                             const ChunkSink& send);

}  // namespace tallowby::session_manager
