#pragma once
// From the chosen upstream answer to the tool's answer: streamed through the monitor (first-byte
// and idle time-outs, the client's model name written back, usage collected, the completion hook)
// or read whole (decoded, usage recorded, model written back). Called by the request handlers
// once per answered request; usage rows are written off the request path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async.hpp"
#include "core/decimal.hpp"
#include "proxy/upstream_body.hpp"
#include "proxy/usage/logger.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::proxy {

class BodyBudget;

// Time-outs the proxy applies even when the tool's own are off (failover off, or 0).
inline constexpr std::chrono::seconds kStreamIdleCeiling{600};
inline constexpr std::chrono::seconds kBodyReadCeiling{600};
inline constexpr std::uint64_t kBodyReadLimit = 128ull * 1024 * 1024;

// What the response path reads of the request's context (the handler fills it).
struct ResponseContext {
  std::string provider_id;
  std::string app_id;  // "claude", "codex", ...
  std::string request_model;
  std::optional<std::string> session_id;
  std::optional<std::string> upstream_model;
  std::optional<std::string> request_id_override;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::string log_tag;
  // The app's proxy configuration, in seconds; applied only with auto_failover_enabled.
  bool auto_failover_enabled = false;
  std::uint64_t streaming_first_byte_timeout = 0;
  std::uint64_t streaming_idle_timeout = 0;
  std::uint64_t non_streaming_timeout = 0;
  core::Decimal cost_multiplier = core::Decimal::from_i64(1);
};

// What the proxy server lends the response path.
struct ResponseServices {
  // Shared handle (copies share the connection); null: no usage rows.
  const database::Database* db = nullptr;
  // The logging setting read without waiting: none when it could not be read at once.
  std::function<std::optional<bool>()> usage_logging_enabled;
  // Budget for bodies read whole; null: unbounded.
  BodyBudget* budget = nullptr;
  // Starts a detached task (usage rows); empty: the global runtime's spawn.
  std::function<void(awaitable<void>)> spawn;
  // Writes usage rows in batches; null: each row is written by a task of its own.
  std::shared_ptr<usage::UsageWriter> usage_writer;
  // The waits that apply when the tool's own time-outs are off.
  std::chrono::seconds stream_silence_ceiling = kStreamIdleCeiling;
  std::chrono::seconds body_read_ceiling = kBodyReadCeiling;
};

// The proxy's usage events (a stream's usage is finished by the monitor).
struct SseUsageCollector;

// A streamed body ends with an error item when it fails; the server then breaks off the answer.
struct ClientResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  std::variant<std::string, ByteStream> body;
  // For a streamed body, when set: whether its next pull ends it at once (asked after an item
  // was taken). The server then takes that end before it writes the item, and sends both in one
  // write. Only a hint: what the pull gives is what counts.
  std::function<bool()> body_ends_next;
  // Kept until the answer has been written (the connection guard, the body's budget share).
  std::shared_ptr<void> hold;
};

// Held until the answer's body is delivered or abandoned (the active-connection count).
using ConnectionGuard = std::shared_ptr<void>;

// A request whose answer failed before any usage was known (its body cut off, reset, too large
// or too late) leaves a failed row, as one the forwarder could not send does; written by a task
// of its own.
void record_failed_answer(const ResponseContext& ctx, const ResponseServices& services,
                          const ProxyError& error);

awaitable<ProxyResult<ClientResponse>> process_upstream_response(
    UpstreamResponse response, const ResponseContext& ctx, const ResponseServices& services,
    const usage::UsageParserTable& table, ConnectionGuard guard, bool client_requested_stream);
// The same answer without a coroutine when nothing needs waiting for: a stream (handed to the
// monitor), or a complete body already in memory without a completion hook to run. None, and
// nothing taken, when process_upstream_response must run.
std::optional<ProxyResult<ClientResponse>> upstream_response_now(
    UpstreamResponse& response, const ResponseContext& ctx, const ResponseServices& services,
    const usage::UsageParserTable& table, ConnectionGuard& guard, bool client_requested_stream);

struct CompleteResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
  std::shared_ptr<void> reservation;  // the body's share of the budget
};
// Reads and decodes a whole answer within `timeout_s` seconds (0: `ceiling_s`).
awaitable<ProxyResult<CompleteResponse>> handle_non_streaming_body(
    UpstreamResponse response, std::uint64_t timeout_s, std::string_view log_tag,
    BodyBudget* budget, std::uint64_t ceiling_s = kBodyReadCeiling.count());
// The same without a coroutine for a body already in memory; none, and the response untouched,
// when the body is a stream.
std::optional<ProxyResult<CompleteResponse>> non_streaming_body_now(UpstreamResponse& response,
                                                                    std::string_view log_tag,
                                                                    BodyBudget* budget);

// The stream monitor's inputs.
struct MonitorConfig {
  std::optional<std::string> client_model;
  std::string log_tag;
  ConnectionGuard guard;
  std::size_t inspection_limit = 64ull * 1024 * 1024;
  std::shared_ptr<SseUsageCollector> collector;
  std::optional<ResponseCompletionHook> hook;
  // 0: `ceiling_s`. A stream silent that long ends as a time-out of its phase.
  std::uint64_t first_byte_timeout_s = 0;
  std::uint64_t idle_timeout_s = 0;
  std::uint64_t ceiling_s = kStreamIdleCeiling.count();
  // Whether the inner stream's next pull ends it at once (see ClientResponse::body_ends_next).
  std::function<bool()> inner_ends_next;
  // The inner stream's bytes are well-formed UTF-8 (a converter's own output): they are not
  // checked before being read in place.
  bool inner_utf8 = false;
  // An Anthropic Messages stream passed through as it came: one that ends without its
  // message_stop is a cut answer, and its usage row says so.
  bool expects_message_stop = false;
};
// With `ends_next`, it is set to the monitored stream's own such test: true when nothing waits
// to go out and the inner stream ends at once, with no completion hook or model rewrite left
// to run at the end.
ByteStream monitor_sse_stream(ByteStream inner, MonitorConfig config,
                              std::function<bool()>* ends_next = nullptr);
// The same for an upstream body, which may be in memory already.
ByteStream monitor_sse_body(UpstreamBody body, MonitorConfig config);

// A stream-end recorder that writes no row when the stream carried no usage, or usage whose
// four token counts are all 0, and says so at debug level under its own target and text.
struct EmptyUsageSkip {
  std::string_view log_target;
  std::string_view message;
};

// The collector of a streamed answer's usage events; none when usage logging is off. Without
// `skip` a stream without usage still leaves its row, with zero counts.
std::shared_ptr<SseUsageCollector> start_stream_usage_collector(
    const ResponseContext& ctx, const ResponseServices& services, std::uint16_t status,
    const usage::UsageParserTable& table, const EmptyUsageSkip* skip = nullptr);

// A collector keeping the events `is_usage_event` accepts, handed to `recorder` (with the
// first-token time, and why the stream broke off when it did: a time-out, an error of the
// stream it read) once when the stream ends; none when usage logging is off.
using StreamUsageRecorder = std::function<void(
    usage::Events, std::optional<std::uint64_t> first_token_ms, std::optional<std::string> cut)>;
// `find_usage_word` (a table's, optional) lets the monitor search a chunk's events once.
std::shared_ptr<SseUsageCollector> start_stream_usage_collector(
    const ResponseContext& ctx, const ResponseServices& services,
    bool (*is_usage_event)(std::string_view), StreamUsageRecorder recorder,
    std::size_t (*find_usage_word)(std::string_view, std::size_t) = nullptr);

// The same for a stream of Anthropic events (kAnthropicUsage's words), whose usage events are
// kept as what parse_anthropic_usage reads of them: `recorder` is handed that reader's result
// over the kept events in place of the events.
using AnthropicUsageRecorder = std::function<void(std::optional<usage::TokenUsage>,
                                                  std::optional<std::uint64_t> first_token_ms,
                                                  std::optional<std::string> cut)>;
std::shared_ptr<SseUsageCollector> start_anthropic_usage_collector(const ResponseContext& ctx,
                                                                   const ResponseServices& services,
                                                                   AnthropicUsageRecorder recorder);

// The usage row's job of one answer, from the request's context.
usage::UsageJob make_usage_job(const ResponseContext& ctx, const usage::TokenUsage& usage,
                               std::string model, std::uint16_t status, bool streaming,
                               std::optional<std::uint64_t> first_token_ms);

// Hands one complete answer's usage to a detached writer task.
void record_response_usage(const ResponseServices& services, const ResponseContext& ctx,
                           const usage::TokenUsage& usage, std::string model, std::uint16_t status);

// The handlers' usage task: when logging is on, a detached writer for `job` (its request id is
// built from the usage's message id, or a fresh UUID; `job.request_id` is ignored).
void log_proxy_usage(const ResponseServices& services, usage::UsageJob job);
// The same write, awaited (an answer that fails after its usage must leave the row first).
awaitable<void> write_proxy_usage(const ResponseServices& services, usage::UsageJob job);

// What the first-token test reads of an event's data: its last "type" member when that is a
// string (the one a parse keeps), and whether its last "delta" (an object with a text, thinking
// or partial_json that is neither null nor empty) and its last "content_block" (an object whose
// text is so, or whose last type is tool_use, thinking, redacted_thinking or server_tool_use)
// carry content.
struct EventTypeRead {
  std::optional<std::string_view> type;  // into the data, or into `room`
  bool delta_content = false;
  bool block_content = false;
  std::string room;
};
// The read of data in the plain shape the proxy's writers give (false where it leaves that
// shape), and of any JSON object (false when the data is not one). Where the first reads the
// data, the second reads the same.
bool read_event_type_plain(std::string_view data, EventTypeRead& out);
bool read_event_type(std::string_view data, EventTypeRead& out);

bool is_complete_json_answer(std::string_view text);
// `value`'s compact text. From 16 KiB on it is written into room for about `expected` bytes
// (the size of the text it was made from): a buffer grown by doubling is copied at every step
// and, for a large body, once more to give back what it overshot.
std::string compact_json_with_room(const json::Value& value, std::size_t expected);
std::string summarize_headers(const HeaderList& headers);

// The client's model name to write back: only for claude and claude-desktop, the trimmed name
// when it is neither empty nor "unknown".
std::optional<std::string> known_model_name(std::string_view app_id, std::string_view model);
// Sets the top-level "model" and message.model to `model` where they are other texts; true
// when it changed something.
bool rewrite_response_model(json::Value& body, std::string_view model);
// The same on an answer's text, which keeps its bytes but for the names replaced; false (the text
// unchanged) when nothing changed or the text is not one JSON object.
bool rewrite_response_model_text(std::string& body, std::string_view model);
// One event's text with the model of its data rewritten (message_start's message.model, a
// top-level model); other text unchanged.
std::string rewrite_stream_model(std::string_view event_text, std::string_view model);

}  // namespace tallowby::proxy
