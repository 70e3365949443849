#pragma once
// The send step's choice between the raw HTTP/1.1 client (the tool's header case kept) and the
// pooled client, the waits derived from the tool's time-outs, and the raw road under its
// response-head deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "proxy/raw_client/raw_client.hpp"

namespace tallowby::proxy::forwarder {

// "socks5" and "socks5h" proxies (the raw client cannot cross them).
bool is_socks_proxy(std::optional<std::string_view> proxy_url);

enum class SendPath : std::uint8_t { Raw, Pooled };
SendPath choose_send_path(bool preserve_exact_header_case,
                          std::optional<std::string_view> proxy_url);

struct SendTimes {
  std::chrono::milliseconds base_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  std::chrono::milliseconds effective_timeout{0};
};
// base: the non-streaming time-out or 600 s. A stream must see its head by now + first-byte
// time-out (else base), or the automatic-model deadline when earlier; otherwise only that
// deadline applies. The effective time-out runs to the head deadline (0 when passed), else base.
SendTimes send_times(std::chrono::steady_clock::time_point now, bool streaming,
                     std::chrono::seconds non_streaming_timeout,
                     std::chrono::seconds streaming_first_byte_timeout,
                     std::optional<std::chrono::steady_clock::time_point> auto_model_deadline);

struct RawSend {
  std::string method;
  std::string url;
  std::string log_url;
  HeaderList headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const raw_client::OriginalHeaderCases> tool_header_cases;
  std::optional<std::string> proxy_url;
  SendTimes times;
};
// The raw road: the URL must be an absolute target ("Invalid upstream URL ({}): {}" with the log
// URL); the raw client runs with the effective time-out, and a head deadline, when set, ends the
// wait with Timeout "Upstream response header deadline elapsed". No retry of its own. Not a
// coroutine: without a head deadline the raw client's send is handed back as it is, and the
// caller's co_await builds no temporary (the send is taken by reference).
awaitable<ProxyResult<UpstreamResponse>> send_raw_path(raw_client::RawClientContext& ctx,
                                                       RawSend&& send);

}  // namespace tallowby::proxy::forwarder
