#pragma once
// The upstream answer as the proxy's clients hand it over: status, headers and a body that is
// either already in memory or a stream of chunks read on demand, plus the one-shot hook an
// attempt may attach. Also the two ways to consume a body: as a stream of chunks, or whole
// under a size limit and a share of the process-wide body budget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy {

class BodyBudget;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// Ordered; a name may repeat. Names compare ASCII case-insensitively.
using HeaderList = std::vector<Header>;

// Every value of `name` in order.
std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name);
// The first value of `name`.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);
void remove_header(HeaderList& headers, std::string_view name);
// Visible ASCII (0x20 to 0x7E) and tab only.
bool is_visible_header_value(std::string_view value);
// A header field name: one or more token characters (RFC 9110).
bool is_header_name(std::string_view name);

// One item of a body stream: a chunk of bytes, or the error that ends the stream.
using BodyItem = std::expected<std::string, std::string>;
// Pull-based body: each call yields the next item, or nothing at the end. Once it gave an
// error or nothing it is not called again.
using ByteStream = std::function<awaitable<std::optional<BodyItem>>()>;

// Run at most once, after a complete successful answer.
using ResponseCompletionHook = std::function<awaitable<void>()>;

struct UpstreamBody {
  // In memory already (yields exactly one chunk, also when empty); used when `stream` is empty.
  std::string buffered;
  ByteStream stream;
  // The length the upstream announced for `stream` (its content-length), when it did: a body
  // read whole is then held in one allocation of its size. Only a hint: the bytes that arrive
  // are what counts.
  std::optional<std::uint64_t> announced_length;
};

struct UpstreamResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  UpstreamBody body;
  std::optional<ResponseCompletionHook> completion_hook;
};

// Removes the hop-by-hop headers: connection, keep-alive, proxy-authenticate,
// proxy-authorization, proxy-connection, te, trailer, trailers, transfer-encoding, upgrade, and
// the names that connection values list (a value that is not visible text is ignored, as is a
// listed piece that is not a header name).
void strip_hop_by_hop_headers(HeaderList& headers);
// One of the fixed hop-by-hop names above (not a name a connection header lists).
bool is_hop_by_hop_header(std::string_view name);
// The header names the "connection" headers list (each is meant for one hop, as they are).
std::vector<std::string> connection_listed_names(const HeaderList& headers);
bool is_connection_listed(std::string_view name, const std::vector<std::string>& listed);
// Removes content-encoding, content-length and transfer-encoding (the body was changed).
void remove_body_framing_headers(HeaderList& headers);
// The body length a response head announces: its content-length when that is a plain number
// and no transfer-encoding frames the body instead.
std::optional<std::uint64_t> announced_body_length(const HeaderList& headers);

// Consumes the body into one stream of chunks.
ByteStream upstream_body_stream(UpstreamBody body);
// A body that is `parts` first and then `rest` (when given).
UpstreamBody reassembled_body(std::vector<std::string> parts, std::optional<ByteStream> rest);

// Reads the whole body. More than `limit` bytes: UpstreamBodyTooLarge with the size reached. A
// read error: ForwardFailed "Failed to read response body: " and its text. The bytes held count against `budget` while they are
// read (an announced length within the limit is counted, and allocated, before the first byte);
// when the budget runs out: InternalError "buffered body budget exhausted" (the server answers
// that with 503). The reservation is handed back with the bytes when asked for. A body already
// in memory is taken over without a copy.
struct CollectedBody {
  std::string bytes;
  std::shared_ptr<void> reservation;  // keeps the bytes counted against the budget
};
awaitable<ProxyResult<CollectedBody>> collect_upstream_body(UpstreamBody body, std::uint64_t limit,
                                                            BodyBudget* budget);
// The same without a coroutine for a body already in memory (its bytes are taken); none, and the
// body untouched, when it is a stream.
std::optional<ProxyResult<CollectedBody>> collect_buffered_body(UpstreamBody& body,
                                                                std::uint64_t limit,
                                                                BodyBudget* budget);
// The same, unless `deadline` passes first: then none (the read is abandoned). A body already in
// memory is taken over without waiting on a timer.
awaitable<std::optional<ProxyResult<CollectedBody>>> collect_upstream_body_until(
    UpstreamBody body, std::uint64_t limit, BodyBudget* budget,
    std::chrono::steady_clock::time_point deadline);

// The text of the budget error above; the server recognises it by this text.
inline constexpr std::string_view kBodyBudgetExhausted = "buffered body budget exhausted";
bool is_body_budget_error(const ProxyError& e);

// Memory a body of n bytes takes once parsed into a JSON tree, as a multiple of n: measured by
// bench_proxy_codex, 0.4 to 1 for bodies of long texts, 8.2 for a body of many small objects.
inline constexpr std::uint64_t kParsedBodyFactor = 8;
// The most a body and its parsed tree together hold of `budget`: half of it. The largest body
// the server takes then fits an idle budget with room beside it for its answer, and a body
// larger than this can never be taken (the server answers it as too large, not as the
// retryable budget error).
std::uint64_t parsed_body_ceiling(const BodyBudget& budget);
// Reserves `body_bytes` times kParsedBodyFactor, at most what keeps the body and its tree within
// parsed_body_ceiling, for a road that parses or converts a whole body whose bytes are counted
// already; the budget error above when the budget has not that much left (always for a body
// above the ceiling). Null budget: nothing reserved.
ProxyResult<std::shared_ptr<void>> reserve_parsed_body(BodyBudget* budget,
                                                       std::uint64_t body_bytes);

// Attaches `hook`; a hook already attached runs first.
UpstreamResponse wrap_response_completion(UpstreamResponse response, ResponseCompletionHook hook);

// The first content-type value, when it is visible ASCII.
std::optional<std::string_view> content_type_of(const HeaderList& headers);
// Content type contains "text/event-stream".
bool is_event_stream(const HeaderList& headers);
// The media type (before ";", trimmed, lower-cased) is application/json or ends with "+json".
bool is_json_content_type(const HeaderList& headers);
// Content type starts with "text/event-stream" (the response check's test).
bool starts_as_event_stream(const HeaderList& headers);

}  // namespace tallowby::proxy
