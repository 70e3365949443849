#pragma once
// The pooled upstream client: libcurl's multi interface driven by the runtime's I/O threads
// (socket and timer callbacks on one serial executor: a lane's thread, or a strand off the
// lanes). Connections are kept and reused (HTTP/2 where the server offers it); bodies are never
// decoded here. A streamed body is handed over chunk by chunk, and the transfer is paused while
// the reader has a window's worth unread, so a slow tool never makes the proxy hold a whole
// stream. Used by the forwarder's send step.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

namespace raw_client {
class TlsRoots;
}

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole-request time-out of a request that sets none.
  std::chrono::milliseconds total_timeout{600'000};
  std::chrono::seconds tcp_keepalive{60};
  // Connections kept for reuse once idle.
  long max_idle_connections = 10;
  // Outbound proxy; "" means none (no system proxy either, unless `system_proxy`).
  std::string proxy;
  // Without `proxy`: use the proxy the environment names for the target's scheme
  // (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy; NO_PROXY honoured),
  // as read when the client was built.
  bool system_proxy = false;
  // Redirects followed (0: a 3xx answer reaches the caller).
  long max_redirects = 0;
  // Only https URLs are sent (and followed); others fail with "URL scheme is not allowed".
  bool https_only = false;
  // Unread bytes of one response after which its transfer is paused.
  std::size_t stream_window = 256 * 1024;
  // Servers are verified against this root set (it outlives the client); null: libcurl's own
  // CA bundle.
  const raw_client::TlsRoots* tls_roots = nullptr;
  // Fixed addresses for host names, "host:port:address" each: the name is still what TLS and
  // the request carry, only the address look-up is replaced.
  std::vector<std::string> resolve;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::shared_ptr<const std::string> body;  // may be null
  // Whole-request time-out; zero keeps the client's own.
  std::chrono::milliseconds timeout{0};
  // When set, the response head must arrive by then.
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
};

// How a send failed, for the caller's mapping onto its own errors.
enum class SendFailure : std::uint8_t {
  InvalidUrl,         // control characters or white space; nothing was sent
  InvalidHeader,      // a header name or value with a line break or NUL; nothing was sent
  ConnectionRefused,  // nothing listened
  Connect,            // other failures to connect (name, TLS, unreachable)
  Timeout,            // the client's time-out
  HeadDeadline,       // `head_deadline` passed first
  // The connection closed before any answer (a kept-alive connection the server had dropped)
  ClosedBeforeAnswer,
  Other,
};

struct SendError {
  SendFailure failure = SendFailure::Other;
  std::string text;  // the client's error text
};

class HttpClient {
 public:
  // Runs on `rt`'s I/O threads; `rt` outlives the client and every response it gave.
  explicit HttpClient(runtime::Runtime& rt, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and waits for the response head; the body is read as the caller pulls it. Dropping
  // the response (or its stream) abandons the transfer.
  awaitable<std::expected<UpstreamResponse, SendError>> send(HttpClientRequest request);
  // The same for a request the caller holds, unchanged, until this returns (it may send it again
  // afterwards): nothing of it is copied but the body's handle.
  awaitable<std::expected<UpstreamResponse, SendError>> send_held(
      const HttpClientRequest& request);

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The pooled road of one upstream attempt: derives the waits from the tool's time-outs (0 means
// none, and only the client's own 600 s total and a 600 s head wait for streams remain), sends
// and waits for the head. A streaming request gets a 24 h whole-request time-out and must see its
// head by the first-byte time-out; a non-streaming one gets `non_streaming_timeout` (or the
// client's total) or the time left until `auto_model_deadline`.
struct PooledSend {
  std::string method;
  std::string url;
  HeaderList headers;
  std::shared_ptr<const std::string> body;
  bool is_streaming = false;
  std::chrono::seconds non_streaming_timeout{0};
  std::chrono::seconds streaming_first_byte_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> auto_model_deadline;
};
class OutboundClients;
// `outbound`, when given, chooses the client per target (and retries a refused connection once
// through a rebuilt system-proxy client); `client` serves otherwise.
awaitable<ProxyResult<UpstreamResponse>> send_pooled(HttpClient& client, PooledSend request,
                                                     OutboundClients* outbound = nullptr);

// The send step's errors: InvalidUrl, InvalidHeader -> ConfigError; HeadDeadline -> Timeout with
// the first-byte text; Timeout -> Timeout "上游请求超时: {}"; ConnectionRefused, Connect ->
// ForwardFailed "上游连接失败: {}"; Other -> ForwardFailed "上游请求发送失败: {}".
ProxyError map_send_error(const SendError& e, std::chrono::seconds head_wait);

// True when `url` holds a control character, DEL or white space.
bool url_has_forbidden_bytes(std::string_view url);

}  // namespace tallowby::proxy
