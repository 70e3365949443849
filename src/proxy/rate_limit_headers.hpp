#pragma once
// Codex subscription usage as the Codex service reports it in the headers of each response:
// the five-hour and weekly windows' used share and reset time. The forwarder calls
// `capture_codex_rate_limit_headers` after every upstream response to a request sent with a
// Codex sign-in token; the snapshots it records feed the Codex quota protection.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallowby::proxy {

struct CodexWindowUsage {
  std::optional<std::int64_t> resets_at;  // Unix seconds
  double used_percent = 0;                // finite, not negative

  friend bool operator==(const CodexWindowUsage&, const CodexWindowUsage&) = default;
};

struct CodexRateLimitSnapshot {
  std::optional<CodexWindowUsage> five_hour;  // the 300-minute window
  std::optional<CodexWindowUsage> weekly;     // the 10080-minute window
  std::int64_t observed_at = 0;               // Unix seconds; 0 before 1970
  // Taken from the limit named by "x-codex-active-limit" rather than from "codex".
  bool from_active_limit = false;
  // Assigned by the cache on every store, from one process-wide counter.
  std::uint64_t sequence = 0;

  friend bool operator==(const CodexRateLimitSnapshot&, const CodexRateLimitSnapshot&) = default;
};

// Header name/value pairs in the order they were sent or received. Names compare without
// regard to case; the first match wins.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of `name` when every byte is printable ASCII (0x20-0x7E) or a tab; otherwise, and
// when absent, nothing.
std::optional<std::string> printable_header_value(const HttpHeaders& headers,
                                                  std::string_view name);

// The snapshot the response headers describe, observed at `now`; nothing when no limit had a
// used-percent header that parsed as a number.
std::optional<CodexRateLimitSnapshot> parse_codex_rate_limit_headers(const HttpHeaders& response,
                                                                     std::int64_t now);

// The key under which an account's snapshots are kept: lower-case hex SHA-256 of the token's
// `sub` claim (else the whole token), a zero byte, and the account id's bytes.
std::string codex_account_fingerprint(std::string_view access_token,
                                      std::optional<std::string_view> account_id);

// Whole seconds since 1970 from the system clock; 0 for a clock before 1970.
std::int64_t unix_now_secs();

// A stored snapshot may stand for its account at `now` when it was observed at most 299 s
// before and neither of its windows has reset by then.
inline constexpr std::int64_t kCodexSnapshotFreshSecs = 299;
bool is_fresh_codex_snapshot(const CodexRateLimitSnapshot& snapshot, std::int64_t now);

// The latest snapshot per account, at most 256 accounts.
class CodexRateLimitCache {
 public:
  static constexpr std::size_t kMaxAccounts = 256;

  // Stores the snapshot under the key with the next sequence number, replacing the key's older
  // one. A new key in a full cache first evicts the entry observed earliest.
  void remember(const std::string& key, CodexRateLimitSnapshot snapshot);
  // A snapshot read from the usage endpoint by a request that took `ticket` when it started.
  // Nothing is stored when a snapshot stored after that start is there already. A stored
  // snapshot observed within 299 s whose windows have not reset yet is kept when it came from
  // the active limit; otherwise the windows the new one lacks are taken over from it (with the
  // earlier observation time). Returns whether it stored.
  bool remember_unless_newer(const std::string& key, CodexRateLimitSnapshot snapshot,
                             std::uint64_t ticket);
  std::optional<CodexRateLimitSnapshot> get(std::string_view key) const;
  // The key's snapshot when it is fresh at `now`; a stale one stays stored.
  std::optional<CodexRateLimitSnapshot> get_fresh(const std::string& key, std::int64_t now) const;
  // Under one lock: the key's snapshot when it is fresh at `now` (another request stored it
  // meanwhile), else `snapshot`, stored.
  CodexRateLimitSnapshot record_or_reuse(const std::string& key, CodexRateLimitSnapshot snapshot,
                                         std::int64_t now);
  std::size_t size() const;
  void clear();

 private:
  void store_locked(const std::string& key, CodexRateLimitSnapshot snapshot);
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, CodexRateLimitSnapshot> entries_;
};

// The process-wide cache, created on first use.
CodexRateLimitCache& codex_rate_limit_cache();
// The next number of the counter the cache numbers its stores with: a usage request takes one
// when it starts, so that a snapshot stored after it is recognised as newer.
std::uint64_t take_codex_rate_limit_ticket();

// Reads the usage headers of one Codex response and records them for the account (the token
// and the request's "chatgpt-account-id" header). Does nothing while the Codex quota protection
// is switched off. Never fails.
void capture_codex_rate_limit_headers(std::string_view access_token, const HttpHeaders& request,
                                      const HttpHeaders& response);

}  // namespace tallowby::proxy
