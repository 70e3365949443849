#pragma once
// The send step of one upstream attempt: compresses large JSON bodies for the maker's API,
// honours a Copilot automatic-model deadline, and puts the request on the wire through the raw
// HTTP/1.1 client (the tool's header-name case kept) or the pooled client, waiting for the
// response head.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/kept_bytes.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

struct UpstreamSend {
  std::string method;
  std::string url;
  // The URL as logs may show it (query secrets removed).
  std::string log_url;
  HeaderList headers;
  std::string body;
  std::shared_ptr<const raw_client::OriginalHeaderCases> tool_header_cases;
  bool is_streaming = false;
  bool preserve_exact_header_case = false;
  std::optional<std::chrono::steady_clock::time_point> auto_model_deadline;
  // The tool's bytes the failover loop keeps: they share their long literals with the body as it
  // leaves, so the request is not held twice while the upstream answers. May be null.
  KeptBytes* kept = nullptr;
  // The long literals the body's writer copied from the kept bytes unchanged; empty when it
  // noted none (they are then looked for).
  std::vector<json::SourceCopy> kept_copies;
};

// Raw when the header case is to be kept, the server has a raw client and no SOCKS proxy
// applies to the target; pooled otherwise. A deadline already passed fails with Timeout
// "Copilot Auto request deadline elapsed" before anything is sent.
awaitable<ProxyResult<UpstreamResponse>> send_upstream_request(const RequestForwarder& forwarder,
                                                               UpstreamSend send);

}  // namespace tallowby::proxy::forwarder
