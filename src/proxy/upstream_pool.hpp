#pragma once
// Idle upstream HTTP/1 connections kept between requests, per route key (scheme, host, port,
// outbound proxy), with per-key and overall caps and an idle time to live. The pool never waits
// on a socket: checkout probes with a non-waiting read, and every connection it throws away is
// handed back to the caller to close after the lock is released. Clocks are parameters, so
// expiry is decided by the caller's readings. Also the response rules that decide whether a
// connection may be kept at all and for how long.

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

struct UpstreamPoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> proxy;
  auto operator<=>(const UpstreamPoolKey&) const = default;
};

// Scheme "https" when empty; port defaults to 443 for exactly "https", else 80.
UpstreamPoolKey upstream_pool_key(std::string_view scheme, std::string_view host,
                                  std::optional<std::uint16_t> port,
                                  std::optional<std::string_view> proxy);

enum class ProbeVerdict : std::uint8_t { Idle, Closed, PendingBytes, ReadError };

// A connection the pool can hold. Destroying it releases the socket; a graceful close is the
// owner's business (see UpstreamPool::Closer).
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  // A one-byte read that never waits.
  virtual ProbeVerdict probe() = 0;
};

struct PoolClock {
  std::chrono::steady_clock::time_point mono;
  std::chrono::system_clock::time_point wall;
  static PoolClock now() {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
};

struct UpstreamPoolLimits {
  std::size_t per_key = 4;
  std::size_t total = 64;
  std::chrono::milliseconds ttl{30'000};
};

// Keep-alive allowance in seconds: 0 forbids reuse, kUnbounded means no limit.
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

class UpstreamPool {
 public:
  using Conn = std::unique_ptr<PooledConnection>;
  using Discarded = std::vector<Conn>;

  explicit UpstreamPool(UpstreamPoolLimits limits = {}) : limits_(limits) {}

  // The newest good idle connection of `key`; stale ones land in `discarded` (with a debug line).
  Conn checkout(const UpstreamPoolKey& key, PoolClock now, Discarded& discarded);
  // Keeps `conn` (when `reusable`) with a time to live of min(allowance, ttl) seconds. Returns
  // what must be closed: `conn` itself when not reusable, expired and evicted entries. Sets
  // `start_reaper` when the caller must start the reaper.
  Discarded checkin(const UpstreamPoolKey& key, Conn conn, bool reusable, std::uint64_t allowance,
                    PoolClock now, bool& start_reaper);
  // Removes expired entries; `empty` tells whether the pool is empty afterwards (the reaper
  // then ends and a later checkin starts a new one).
  Discarded purge_expired(PoolClock now, bool& empty);
  // Every idle connection, the pool left empty: a runtime that stops takes its sockets along,
  // so their owner drops them first (tests run many runtimes over the one pool).
  Discarded take_all();

  std::size_t idle_count() const;
  std::size_t idle_count(const UpstreamPoolKey& key) const;
  const UpstreamPoolLimits& limits() const { return limits_; }
  // The reaper's sleep: a quarter of the time to live, at least 1 ms.
  std::chrono::milliseconds reaper_interval() const;

 private:
  struct Entry {
    Conn conn;
    PoolClock since;
    std::chrono::milliseconds ttl;
  };
  static bool expired(const Entry& e, PoolClock now);
  void purge_locked(PoolClock now, Discarded& out);

  UpstreamPoolLimits limits_;
  mutable std::mutex mu_;
  std::map<UpstreamPoolKey, std::deque<Entry>> idle_;
  std::size_t total_ = 0;
  bool reaper_running_ = false;
};

// Response rules.
// The value is visible ASCII/tab and one comma-separated element equals `token` (ASCII case).
bool header_has_token(std::string_view value, std::string_view token);
// The last element of the last transfer-encoding value is "chunked".
bool is_chunked_last(const HeaderList& headers);
// A "timeout=N" parameter (any case, optional "+", digits only, fits 64 bits).
std::optional<std::uint64_t> keep_alive_timeout_param(std::string_view param);
// The last counting timeout over all keep-alive values.
std::optional<std::uint64_t> find_keep_alive_timeout(const HeaderList& headers);
// Any connection value holds the token "close".
bool connection_close_requested(const HeaderList& headers);

struct ResponseHead {
  std::uint16_t status = 0;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  const HeaderList* headers = nullptr;
};
// The reuse allowance after one response to `method`, starting from `allowance`.
std::uint64_t track_response(std::uint64_t allowance, const ResponseHead& head,
                             std::string_view method);

}  // namespace tallowby::proxy
