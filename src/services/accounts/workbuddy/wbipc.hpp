#pragma once
// The client of WorkBuddy's local interface: a Unix domain socket whose path WorkBuddy's
// discovery file names. Messages are compact JSON lines (at most 1 MiB); both peers prove that
// they hold the ticket (HMAC-SHA256 with distinct role labels, the peer's proof checked before
// ours is sent); the broker grants a request channel, whose "http.fetch" carries the billing
// requests. One connection per query, bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "models/account_records.hpp"

namespace tallowby::services::accounts::workbuddy {

struct WbipcEndpoint {
  std::string endpoint;  // absolute path of the socket
  std::string ticket;    // the shared secret; never stored
};

// The 7-byte role labels of the two proofs.
struct WbipcRoles {
  std::string server = "wb-serv";
  std::string client = "wb-clnt";
};

enum class WbipcErrorKind : std::uint8_t { NotRunning, NotSignedIn, Failed };
struct WbipcError {
  WbipcErrorKind kind = WbipcErrorKind::Failed;
  std::string message;  // Failed only
};
// "NotRunning", "NotSignedIn", or Failed("<message>").
std::string debug_text(const WbipcError& e);

inline constexpr std::size_t kWbipcLineLimit = 1'048'576;
inline constexpr std::string_view kWbipcTimeout = "WorkBuddy 本地接口超时";

// First 8 bytes of SHA-256 of the ticket as 16 lower-case hexadecimal digits.
std::string wbipc_ticket_id(std::string_view ticket);
// HMAC-SHA256 keyed with the ticket over the length-prefixed fields: role label, "1", endpoint,
// client nonce, server nonce. 32 bytes.
std::string wbipc_proof(std::string_view ticket, std::string_view role, std::string_view endpoint,
                        std::string_view client_nonce, std::string_view server_nonce);

// Connects, authenticates, asks the broker for the request channel and runs the quota
// exchange. A query still running at `deadline` fails with "WorkBuddy 本地接口超时".
std::expected<models::WorkBuddyQuotaSnapshot, WbipcError> query_quota_via_wbipc(
    const WbipcEndpoint& endpoint, bool enterprise, const WbipcRoles& roles,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tallowby::services::accounts::workbuddy
