#pragma once
// GitHub Copilot's automatic model choice: the "/auto" request that picks a model and hands out a
// session token, and the per-conversation cache of those sessions (one per proxy server) with a
// single resolution in flight per conversation. The upstream attempt's Copilot shaping uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy {

class HttpClient;

// Two requests share a session when every part is equal.
struct CopilotAutoSessionKey {
  std::string app_family;  // "claude" or "codex"
  std::string provider_id;
  std::string account_id;
  std::string api_endpoint;
  std::string session_id;
  std::uint64_t number = 0;
  friend bool operator==(const CopilotAutoSessionKey&, const CopilotAutoSessionKey&) = default;
};
struct CopilotAutoSessionKeyHash {
  std::size_t operator()(const CopilotAutoSessionKey& k) const;
};

struct CopilotAutoSession {
  std::string selected_model;
  std::string session_token;
  std::chrono::steady_clock::time_point expires_at;
};

// The "/auto" answer as read; `expires_at` is judged by the account code's validity check.
struct CopilotAutoResponse {
  std::string session_token;
  std::string selected_model;  // the model id of the string or {"id": ...} form
  json::Value expires_at;      // null when absent
};
// A conversion error "Failed to parse Copilot /auto response JSON: {}" when the body does not
// read (`session_token` and `selected_model` are required).
ProxyResult<CopilotAutoResponse> parse_copilot_auto_response(std::string_view body);

// Turns a read answer into a session with its expiry, or a conversion error; belongs to the
// Copilot account code, which passes it in.
using CopilotAutoValidator =
    std::function<ProxyResult<CopilotAutoSession>(const CopilotAutoResponse&)>;

struct CopilotAutoRequest {
  std::string api_token;
  std::chrono::milliseconds time_limit{15'000};
  std::string prompt;
  bool has_image = false;
};

// POSTs {"prompt", "has_image"} to the account's endpoint + "/auto" and checks the answer.
awaitable<ProxyResult<CopilotAutoSession>> request_copilot_auto_session(
    HttpClient& client, CopilotAutoSessionKey key, CopilotAutoRequest request,
    CopilotAutoValidator validate);

// At most 256 sessions; a session idle for more than 1800 s or past its expiry is never handed
// out. The map lock is held only for a look-up, an eviction-and-insert or a removal, never
// across the "/auto" request.
class CopilotAutoSessionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Resolve = std::function<awaitable<ProxyResult<CopilotAutoSession>>()>;
  static constexpr std::size_t kMaxSessions = 256;
  static constexpr std::chrono::seconds kMaxIdle{1800};

  explicit CopilotAutoSessionCache(Clock now = &std::chrono::steady_clock::now);

  // A fresh cached session (its last use becomes now), else none.
  std::optional<CopilotAutoSession> get_cached(const CopilotAutoSessionKey& key);
  // One resolution per key at a time: a request that waited for another's resolution takes its
  // session. A resolved session is handed out to later requests only once a request that used
  // it has completed (`commit`); a failed resolution or request caches nothing.
  awaitable<ProxyResult<CopilotAutoSession>> get_or_resolve(CopilotAutoSessionKey key,
                                                            Resolve resolve);
  // A request on `session` completed: later requests of the key may reuse it.
  void commit(const CopilotAutoSessionKey& key, const CopilotAutoSession& session);
  // After a 401: drops the key's session when it still carries `failed_token`.
  void update(const CopilotAutoSessionKey& key, std::string_view failed_token);

  std::size_t size() const;
  // Keys with a resolution running or waited for.
  std::size_t keys_in_flight() const;

 private:
  struct Entry {
    CopilotAutoSession session;
    std::chrono::steady_clock::time_point last_used;
  };
  struct Flight;
  // Leaves the caller's flight when it goes out of scope.
  struct FlightLeave;
  bool fresh(const Entry& e, std::chrono::steady_clock::time_point now) const;
  void insert(const CopilotAutoSessionKey& key, const CopilotAutoSession& session);
  std::shared_ptr<Flight> join_flight(const CopilotAutoSessionKey& key);
  void leave_flight(const CopilotAutoSessionKey& key);

  Clock now_;
  mutable std::mutex mu_;  // guards sessions_
  std::unordered_map<CopilotAutoSessionKey, Entry, CopilotAutoSessionKeyHash> sessions_;
  mutable std::mutex flights_mu_;  // guards flights_
  std::unordered_map<CopilotAutoSessionKey, std::shared_ptr<Flight>, CopilotAutoSessionKeyHash>
      flights_;
};

}  // namespace tallowby::proxy
