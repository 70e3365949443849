#pragma once
// What Gemini needs back on the next turn but the Anthropic client never sees: the Gemini
// content of earlier assistant turns and the thought signatures of their calls, per provider and
// client session. The answer converters record each turn; the request conversion looks them up.
// One store per running proxy server, shared by its requests; nothing goes to disk.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/gemini/gemini_calls.hpp"

namespace tallowby::proxy::converters::gemini {

struct ShadowTurn {
  json::Value content;  // {"parts": [...]} or a bare array of parts
  std::vector<GeminiCallRecord> calls;
};
using SharedTurn = std::shared_ptr<const ShadowTurn>;

using SignatureMap = std::unordered_map<std::string, std::string>;

struct ShadowLookup {
  std::vector<SharedTurn> turns;  // oldest first; the turns are immutable once stored
  SignatureMap signatures;        // call id to thought signature
};

struct ShadowLimits {
  std::size_t max_signatures = 4096;
  std::uint64_t max_signature_bytes = 16ull * 1024 * 1024;
  // Stored turn content (their JSON and call records, approximately as written); least
  // recently used sessions go first when it is exceeded.
  std::uint64_t max_content_bytes = 64ull * 1024 * 1024;
};

class GeminiShadowStore {
 public:
  // 0 sessions or 0 turns count as 1.
  GeminiShadowStore(std::size_t max_sessions, std::size_t max_turns_per_session,
                    ShadowLimits limits = {});
  GeminiShadowStore(const GeminiShadowStore&) = delete;
  GeminiShadowStore& operator=(const GeminiShadowStore&) = delete;

  void record_turn(std::string_view provider_id, std::string_view session_id, json::Value content,
                   std::vector<GeminiCallRecord> calls);
  // The session's turns and the signatures of `call_ids`; none when neither is known. Finding
  // the session makes it the most recently used.
  std::optional<ShadowLookup> lookup(std::string_view provider_id, std::string_view session_id,
                                     const std::set<std::string>& call_ids);

  std::size_t session_count() const;
  std::uint64_t content_bytes() const;

 private:
  using SessionKey = std::pair<std::string, std::string>;
  struct Session {
    std::list<std::pair<SharedTurn, std::uint64_t>> turns;  // with each turn's accounted size
    std::uint64_t bytes = 0;
    std::list<SessionKey>::iterator order;
  };
  struct SignatureKey {
    std::string provider, session, call;
    auto operator<=>(const SignatureKey&) const = default;
  };
  struct SignatureEntry {
    std::string signature;
    std::uint64_t size = 0;
    std::list<SignatureKey>::iterator order;
  };

  // Takes the lock, recovering it (with a warning) when an earlier holder failed inside.
  std::unique_lock<std::mutex> acquire() const;
  void touch(Session& s, const SessionKey& key);
  void index_signature(const SessionKey& key, const GeminiCallRecord& call);
  void drop_signature(std::map<SignatureKey, SignatureEntry>::iterator it);
  void drop_session(const SessionKey& key);
  void drop_oldest_turn(Session& s);

  const std::size_t max_sessions_;
  const std::size_t max_turns_;
  const ShadowLimits limits_;

  // Every operation changes the session order, so all take this one lock; never held across
  // waiting for input or output.
  mutable std::mutex mu_;
  mutable bool poisoned_ = false;        // an operation failed while holding mu_
  std::list<SessionKey> session_order_;  // least recently used first
  std::map<SessionKey, Session> sessions_;
  std::list<SignatureKey> signature_order_;  // oldest first
  std::map<SignatureKey, SignatureEntry> signatures_;
  std::uint64_t signature_bytes_ = 0;
  std::uint64_t content_bytes_ = 0;
};

// Call id to signature over records with both non-empty; a later record wins.
SignatureMap signatures_by_call_id(const std::vector<GeminiCallRecord>& calls);

// The accounted size of a JSON value: its strings and keys, plus a little per value.
std::uint64_t approximate_json_bytes(const json::Value& v);
// The same for a value of a compact document (core/json_doc.hpp).
std::uint64_t approximate_node_bytes(const json::Node& v);

}  // namespace tallowby::proxy::converters::gemini
