#include "proxy/forwarder/send.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/forwarder/raw_path.hpp"
#include "proxy/forwarder/request_compression.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"

namespace tallowby::proxy::forwarder {
namespace {
constexpr std::string_view kSendLog = "tallowby_lib::proxy::forwarder::send";

// Both clients hand over the body as it arrives; the announced length lets a reader that keeps
// it whole allocate it once. Answers that carry no body announce nothing.
ProxyResult<UpstreamResponse> with_announced_length(ProxyResult<UpstreamResponse> response,
                                                    bool head_request) {
  if (response && !head_request && response->status >= 200 && response->status != 204 &&
      response->status != 304) {
    response->body.announced_length = announced_body_length(response->headers);
  }
  return response;
}

awaitable<void> share_kept(KeptBytes* kept, std::shared_ptr<const std::string> body,
                           std::vector<json::SourceCopy> copies) {
  kept->share_with(std::move(body), std::move(copies));
  co_return;
}

// The exchange, with the kept bytes shared with the body that leaves. The send runs first, up to
// its first wait (the request is on its way by then), and the sharing is worked out while the
// upstream answers.
awaitable<ProxyResult<UpstreamResponse>> sent_while_sharing(
    awaitable<ProxyResult<UpstreamResponse>> send, KeptBytes* kept,
    std::shared_ptr<const std::string> body, std::vector<json::SourceCopy> copies) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (std::move(send) && share_kept(kept, std::move(body), std::move(copies)));
}

// The exchange `send` makes, with the kept bytes shared with `body` when there are enough of
// them (`copies`: the literals the body's writer copied from them). Bytes too few to be shared
// take no second step (and no frame): `send` itself is what the caller awaits, and `body` is
// let go of first, since the client holds it as long as it needs it.
awaitable<ProxyResult<UpstreamResponse>> upstream_exchange(
    awaitable<ProxyResult<UpstreamResponse>> send, KeptBytes* kept,
    std::shared_ptr<const std::string>& body, std::vector<json::SourceCopy>& copies) {
  if (kept != nullptr && kept->size() >= KeptBytes::kShareFrom) {
    return sent_while_sharing(std::move(send), kept, std::move(body), std::move(copies));
  }
  body.reset();
  return send;
}

}  // namespace

awaitable<ProxyResult<UpstreamResponse>> send_upstream_request(const RequestForwarder& f,
                                                               UpstreamSend send) {
  const ProxyShared& state = *f.state;
  if (compress_request_body(send.url, send.headers, send.body, state.maker_api_hosts)) {
    // The literals noted are not where they were: the scan finds what is left of them.
    send.kept_copies = {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (send.auto_model_deadline && *send.auto_model_deadline <= now) {
    co_return std::unexpected(ProxyError::timeout("Copilot Auto request deadline elapsed"));
  }
  const auto non_streaming = std::chrono::seconds(f.non_streaming_timeout);
  const auto first_byte = std::chrono::seconds(f.streaming_first_byte_timeout);

  // Loopback upstreams never go through a proxy; others through the configured one, if any.
  std::optional<std::string> proxy_url;
  if (state.outbound && !is_loopback_url(send.url)) {
    proxy_url = state.outbound->global_proxy_url();
  }
  const SendPath path =
      state.raw ? choose_send_path(send.preserve_exact_header_case, proxy_url) : SendPath::Pooled;
  auto body = std::make_shared<const std::string>(std::move(send.body));
  if (path == SendPath::Raw) {
    RawSend raw;
    raw.method = std::move(send.method);
    raw.url = std::move(send.url);
    raw.log_url = std::move(send.log_url);
    raw.headers = std::move(send.headers);
    raw.body = body;
    raw.tool_header_cases = std::move(send.tool_header_cases);
    raw.proxy_url = std::move(proxy_url);
    raw.times =
        send_times(now, send.is_streaming, non_streaming, first_byte, send.auto_model_deadline);
    const bool head_request = raw.method == "HEAD";
    auto response = co_await upstream_exchange(send_raw_path(*state.raw, std::move(raw)), send.kept,
                                               body, send.kept_copies);
    co_return with_announced_length(std::move(response), head_request);
  }

  TLOG_DEBUG(kSendLog,
             "[Forwarder] using the pooled client (preserve_exact_header_case={}, "
             "socks_proxy={})",
             send.preserve_exact_header_case, is_socks_proxy(proxy_url));
  PooledSend pooled;
  pooled.method = std::move(send.method);
  pooled.url = std::move(send.url);
  pooled.headers = std::move(send.headers);
  pooled.body = body;
  pooled.is_streaming = send.is_streaming;
  pooled.non_streaming_timeout = non_streaming;
  pooled.streaming_first_byte_timeout = first_byte;
  pooled.auto_model_deadline = send.auto_model_deadline;
  const bool head_request = pooled.method == "HEAD";
  auto response = co_await upstream_exchange(
      send_pooled(*state.client, std::move(pooled), state.outbound.get()), send.kept, body,
      send.kept_copies);
  co_return with_announced_length(std::move(response), head_request);
}

}  // namespace tallowby::proxy::forwarder
