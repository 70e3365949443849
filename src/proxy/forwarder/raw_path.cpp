#include "proxy/forwarder/raw_path.hpp"

#include "core/deadline.hpp"
#include "core/runtime.hpp"
#include "proxy/url_parts.hpp"

namespace tallowby::proxy::forwarder {
namespace {
constexpr std::chrono::seconds kDefaultTimeout{600};
}  // namespace

bool is_socks_proxy(std::optional<std::string_view> proxy_url) {
  return proxy_url && proxy_url->size() >= 6 && proxy_url->starts_with("socks5");
}

SendPath choose_send_path(bool preserve_exact_header_case,
                          std::optional<std::string_view> proxy_url) {
  return preserve_exact_header_case && !is_socks_proxy(proxy_url) ? SendPath::Raw
                                                                  : SendPath::Pooled;
}

SendTimes send_times(std::chrono::steady_clock::time_point now, bool streaming,
                     std::chrono::seconds non_streaming_timeout,
                     std::chrono::seconds streaming_first_byte_timeout,
                     std::optional<std::chrono::steady_clock::time_point> auto_model_deadline) {
  using std::chrono::milliseconds;
  SendTimes t;
  t.base_timeout = non_streaming_timeout.count() > 0 ? non_streaming_timeout : kDefaultTimeout;
  if (streaming) {
    auto wait = streaming_first_byte_timeout.count() > 0
                    ? milliseconds(streaming_first_byte_timeout)
                    : t.base_timeout;
    t.head_deadline = now + wait;
    if (auto_model_deadline && *auto_model_deadline < *t.head_deadline) {
      t.head_deadline = auto_model_deadline;
    }
  } else {
    t.head_deadline = auto_model_deadline;
  }
  t.effective_timeout =
      t.head_deadline ? std::max(milliseconds(0),
                                 std::chrono::duration_cast<milliseconds>(*t.head_deadline - now))
                      : t.base_timeout;
  return t;
}

namespace {

awaitable<ProxyResult<UpstreamResponse>> refused(ProxyError error) {
  co_return std::unexpected(std::move(error));
}

// The raw client's send, its wait for the head ended by `deadline`.
awaitable<ProxyResult<UpstreamResponse>> send_before(
    raw_client::RawClientContext& ctx, raw_client::RawRequest req,
    std::chrono::steady_clock::time_point deadline) {
  // The effective time-out runs to the head deadline: the client needs no limit of its own.
  req.bounded_by_caller = true;
  auto sent = raw_client::send_upstream_request(ctx, std::move(req));
  auto outcome = co_await runtime::within(deadline, std::move(sent));
  if (!outcome) {
    co_return std::unexpected(ProxyError::timeout("Upstream response header deadline elapsed"));
  }
  co_return std::move(*outcome);
}

}  // namespace

awaitable<ProxyResult<UpstreamResponse>> send_raw_path(raw_client::RawClientContext& ctx,
                                                       RawSend&& send) {
  if (const auto parts = url_parts(send.url); !parts->is_absolute) {
    return refused(ProxyError::forward_failed(
        fmt::format("Invalid upstream URL ({}): {}", send.log_url, parts->absolute_error)));
  }
  raw_client::RawRequest req;
  req.method = std::move(send.method);
  req.url = std::move(send.url);
  req.log_url = std::move(send.log_url);
  req.headers = std::move(send.headers);
  req.cases = std::move(send.tool_header_cases);
  req.body = std::move(send.body);
  req.timeout = send.times.effective_timeout;
  req.proxy_url = std::move(send.proxy_url);
  if (!send.times.head_deadline) {
    return raw_client::send_upstream_request(ctx, std::move(req));
  }
  return send_before(ctx, std::move(req), *send.times.head_deadline);
}

}  // namespace tallowby::proxy::forwarder
