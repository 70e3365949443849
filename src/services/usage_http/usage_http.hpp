#pragma once
// The one vendor request of the quota, plan and balance queries: a prepared request sent once
// on the shared outbound client (no retries, no redirects followed), its answer read whole
// under a size bound, and the three failure kinds the callers map onto their own outcomes.
// Also the value conversions the vendor parsers share (lenient numbers, reset times, Unix
// times written as RFC 3339).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::services::usage_http {

// An answer body larger than this is refused rather than held.
inline constexpr std::uint64_t kMaxBodyBytes = 16ULL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};

struct UsageHttpError {
  enum class Kind : std::uint8_t { Unauthorized, Api, Network };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Unauthorized
  std::string message;       // Api, Network
  friend bool operator==(const UsageHttpError&, const UsageHttpError&) = default;
};

// Sends once and waits for the head; a failure is the client's text (a header value holding a
// line break or NUL is refused before anything is sent, naming the header only).
awaitable<std::expected<tallowby::proxy::UpstreamResponse, std::string>> send_request(
    tallowby::proxy::HttpClient& client, tallowby::proxy::HttpClientRequest request);
// The whole body, at most kMaxBodyBytes; a failure is a text (more bytes name the limit).
awaitable<std::expected<std::string, std::string>> read_body(tallowby::proxy::UpstreamBody body);
// The body as text for a message: a failed read gives the empty text, bad UTF-8 is replaced.
awaitable<std::string> read_body_text(tallowby::proxy::UpstreamBody body);

// One exchange: the parsed JSON body, or Unauthorized (401, 403; the body unread), Api ("API
// error (HTTP {}): {}", "Failed to parse response: {}") or Network ("Network error: {}",
// "Failed to read response: {}").
awaitable<std::expected<json::Value, UsageHttpError>> fetch_usage_json(
    tallowby::proxy::HttpClient& client, tallowby::proxy::HttpClientRequest request);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs as application/x-www-form-urlencoded text, in order (unreserved bytes kept, space
// as "+", everything else %XX).
std::string form_encode(const QueryPairs& pairs);
// The base URL without trailing "/", the path, and the pairs form-encoded in order; the error
// is "Invalid Command Code endpoint: {}".
std::expected<std::string, std::string> build_command_code_url(std::string_view base_url,
                                                               std::string_view path,
                                                               const QueryPairs& query);
// An authenticated GET with the Command Code status rule (only 401 is Unauthorized; the body
// is read whatever the status).
awaitable<std::expected<json::Value, UsageHttpError>> get_command_code_json(
    tallowby::proxy::HttpClient& client, const std::string& base_url, const std::string& path,
    const QueryPairs& query, const std::string& api_key);

// A JSON number, or a string that spells a whole floating-point number; else none.
std::optional<double> json_number_as_f64(const json::Value& value);
// A positive integer (seconds below 1e12, milliseconds from there) as RFC 3339; a string as it
// is; anything else none.
std::optional<std::string> reset_time_from_json(const json::Value& value);
// UTC, "+00:00", ".mmm" only when not zero; none outside the representable years.
std::optional<std::string> millis_to_rfc3339(std::int64_t millis);
// UTC, "+00:00", no fraction; none outside the representable years.
std::optional<std::string> seconds_to_rfc3339(std::int64_t seconds);

}  // namespace tallowby::services::usage_http
