#include "services/mcp_connectivity/http_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/sse.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::mcp_connectivity {

namespace {

namespace asio = boost::asio;
namespace proxy = tallowby::proxy;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kHttpLimit{30'000};
// How long the streamable HTTP probe waits for the head of the server's own event stream.
constexpr milliseconds kEventStreamHeadWait{3'000};
// The largest JSON answer read into memory.
constexpr std::uint64_t kAnswerLimit = 16ull * 1024 * 1024;
constexpr const char* kJsonType = "application/json";
constexpr const char* kEventStreamType = "text/event-stream";

std::string initialize_body() {
  std::string line = initialize_request_line();
  line.pop_back();  // the stdio framing's line feed
  return line;
}

std::string initialized_body() {
  std::string line = initialized_notification_line();
  line.pop_back();
  return line;
}

bool has_media_type(const proxy::HeaderList& headers, std::string_view type) {
  const auto value = proxy::header_value(headers, "content-type");
  if (!value) {
    return false;
  }
  std::string_view v = core::trim_ascii_space(value->substr(0, value->find(';')));
  return core::ascii_iequals(v, type);
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace http_probe_detail {

// One probe's HTTP side: the client, the server's own headers and the session it was given.
struct HttpSide {
  std::shared_ptr<proxy::HttpClient> client;
  proxy::HeaderList defaults;
  std::atomic<bool>& mark;
  const ProbeControl& control;
  std::optional<std::string> session_id;

  proxy::HttpClientRequest request(std::string method, std::string url) const {
    proxy::HttpClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = defaults;
    const auto left = std::chrono::duration_cast<milliseconds>(control.deadline - Clock::now());
    r.timeout = std::clamp(left, milliseconds(1), kHttpLimit);
    return r;
  }

  proxy::HttpClientRequest post(std::string url, std::string body) const {
    proxy::HttpClientRequest r = request("POST", std::move(url));
    r.headers.push_back({"Content-Type", kJsonType});
    r.body = std::make_shared<const std::string>(std::move(body));
    return r;
  }
};

}  // namespace http_probe_detail

namespace {

using http_probe_detail::HttpSide;

// The failure of a 401: the mark is set unless the challenge is not visible text.
ProbeResult unauthorized(const proxy::UpstreamResponse& response, std::atomic<bool>& mark) {
  const auto challenge = proxy::header_value(response.headers, "www-authenticate");
  if (challenge && !proxy::is_visible_header_value(*challenge)) {
    return std::unexpected("invalid www-authenticate header value");
  }
  mark = true;
  return std::unexpected(challenge ? "MCP server requires authorization"
                                   : "MCP server answered HTTP 401");
}

std::string status_failure(std::uint16_t status) {
  return fmt::format("MCP server answered HTTP {}", status);
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace http_probe_detail {

// The next event of a server-sent event stream.
struct EventReader {
  proxy::ByteStream stream;
  proxy::SseBuffer buffer;

  awaitable<std::expected<proxy::SseFields, std::string>> next() {
    for (;;) {
      if (auto event = buffer.next_event()) {
        if (proxy::sse_blank(*event)) {
          continue;
        }
        co_return proxy::sse_fields(*event);
      }
      auto item = co_await stream();
      if (!item) {
        co_return std::unexpected("MCP event stream closed");
      }
      if (!*item) {
        co_return std::unexpected(item->error());
      }
      if (auto failed = buffer.push(**item)) {
        co_return std::unexpected(*failed);
      }
    }
  }

  // Reads "message" events (or events without a name) until the initialize answer.
  awaitable<ProbeResult> initialize_answer() {
    for (;;) {
      auto fields = co_await next();
      if (!fields) {
        co_return std::unexpected(fields.error());
      }
      if (fields->event && *fields->event != "message") {
        continue;
      }
      auto parsed = json::parse(fields->joined_data());
      if (!parsed) {
        continue;
      }
      if (auto outcome = initialize_outcome(*parsed)) {
        co_return *outcome;
      }
    }
  }
};

}  // namespace http_probe_detail

namespace {

using http_probe_detail::EventReader;

// The initialize answer in a JSON body: one message or a batch of them.
ProbeResult answer_in_json(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected("MCP answer is not JSON");
  }
  if (parsed->is_array()) {
    for (const json::Value& message : *parsed) {
      if (auto outcome = initialize_outcome(message)) {
        return *outcome;
      }
    }
  } else if (auto outcome = initialize_outcome(*parsed)) {
    return *outcome;
  }
  return std::unexpected("MCP answer without the initialize result");
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace http_probe_detail {

// Streamable HTTP: POST each message to the one URL; the answer comes as JSON or as an event
// stream; the session id the server assigns travels with every later request.
struct StreamableHttp {
  HttpSide side;
  std::string url;

  awaitable<ProbeResult> send(std::string body, bool answer_expected) {
    proxy::HttpClientRequest request = side.post(url, std::move(body));
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    if (side.session_id) {
      request.headers.push_back({"Mcp-Session-Id", *side.session_id});
    }
    auto sent = co_await side.client->send(std::move(request));
    if (!sent) {
      co_return std::unexpected(sent.error().text);
    }
    if (sent->status == 401) {
      co_return unauthorized(*sent, side.mark);
    }
    if (sent->status < 200 || sent->status >= 300) {
      co_return std::unexpected(status_failure(sent->status));
    }
    if (auto id = proxy::header_value(sent->headers, "mcp-session-id")) {
      side.session_id = std::string(*id);
    }
    if (!answer_expected) {
      co_return ProbeResult{};
    }
    if (has_media_type(sent->headers, kEventStreamType)) {
      EventReader reader{proxy::upstream_body_stream(std::move(sent->body)), {}};
      co_return co_await reader.initialize_answer();
    }
    if (!has_media_type(sent->headers, kJsonType)) {
      co_return std::unexpected("MCP answer of an unexpected content type");
    }
    auto answer =
        co_await proxy::collect_upstream_body(std::move(sent->body), kAnswerLimit, nullptr);
    if (!answer) {
      co_return std::unexpected(answer.error().display());
    }
    co_return answer_in_json(answer->bytes);
  }

  // The server's own event stream, opened as a client would; only a 401 counts (405: the
  // server has none). The stream is dropped at once.
  awaitable<void> open_event_stream() {
    proxy::HttpClientRequest request = side.request("GET", url);
    request.headers.push_back({"Accept", kEventStreamType});
    if (side.session_id) {
      request.headers.push_back({"Mcp-Session-Id", *side.session_id});
    }
    request.head_deadline = std::min(side.control.deadline, Clock::now() + kEventStreamHeadWait);
    auto opened = co_await side.client->send(std::move(request));
    if (opened && opened->status == 401) {
      side.mark = true;
    }
  }

  awaitable<ProbeResult> run() {
    if (auto init = co_await send(initialize_body(), true); !init) {
      co_return init;
    }
    if (auto done = co_await send(initialized_body(), false); !done) {
      co_return done;
    }
    co_await open_event_stream();
    co_return ProbeResult{};
  }
};

}  // namespace http_probe_detail

namespace {

using http_probe_detail::StreamableHttp;

// Ends a streamable HTTP session on the server; the outcome (405: not supported) is ignored.
awaitable<void> delete_session(std::shared_ptr<proxy::HttpClient> client, std::string url,
                               proxy::HeaderList headers, std::string session_id) {
  proxy::HttpClientRequest request;
  request.method = "DELETE";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back({"Mcp-Session-Id", std::move(session_id)});
  request.timeout = kHttpLimit;
  (void)co_await client->send(std::move(request));
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace http_probe_detail {

// HTTP with SSE: a GET opens the event stream, whose "endpoint" event names where messages are
// POSTed; the answers come back on the stream.
struct SseTransport {
  HttpSide side;
  std::string url;
  std::string endpoint;

  awaitable<ProbeResult> post(std::string body) {
    if (!same_origin_endpoint(url, endpoint)) {
      co_return std::unexpected("Cross-origin MCP message endpoint");
    }
    auto sent = co_await side.client->send(side.post(endpoint, std::move(body)));
    if (!sent) {
      co_return std::unexpected(sent.error().text);
    }
    if (sent->status == 401) {
      side.mark = true;
    }
    if (sent->status < 200 || sent->status >= 300) {
      co_return std::unexpected(status_failure(sent->status));
    }
    co_return ProbeResult{};
  }

  awaitable<ProbeResult> run() {
    if (auto origin = boost::urls::parse_uri(url); !origin) {
      co_return std::unexpected(origin.error().message());
    }
    proxy::HttpClientRequest request = side.request("GET", url);
    request.headers.push_back({"Accept", kEventStreamType});
    auto opened = co_await side.client->send(std::move(request));
    if (!opened) {
      co_return std::unexpected(opened.error().text);
    }
    if (opened->status == 401) {
      side.mark = true;
    }
    if (opened->status < 200 || opened->status >= 300) {
      co_return std::unexpected(status_failure(opened->status));
    }
    EventReader reader{proxy::upstream_body_stream(std::move(opened->body)), {}};
    for (;;) {
      auto fields = co_await reader.next();
      if (!fields) {
        co_return std::unexpected(fields.error());
      }
      if (fields->event == "endpoint") {
        auto resolved = resolve_message_endpoint(url, fields->joined_data());
        if (!resolved) {
          co_return std::unexpected(resolved.error());
        }
        endpoint = std::move(*resolved);
        break;
      }
    }
    if (auto init = co_await post(initialize_body()); !init) {
      co_return init;
    }
    if (auto answer = co_await reader.initialize_answer(); !answer) {
      co_return answer;
    }
    co_return co_await post(initialized_body());
  }
};

}  // namespace http_probe_detail

namespace {

using http_probe_detail::SseTransport;

awaitable<void> until_stopped(const ProbeControl& control) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!control.stopped()) {
    timer.expires_after(milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Runs `transport` until it ends or the probe is stopped (the transport is then cancelled).
template <class Transport>
awaitable<ProbeResult> run_bounded(Transport& transport, const ProbeControl& control) {
  auto ended = co_await (transport.run() || until_stopped(control));
  if (ended.index() == 0) {
    co_return std::get<0>(std::move(ended));
  }
  co_return std::unexpected("MCP probe stopped");
}

std::expected<std::shared_ptr<proxy::HttpClient>, std::string> probe_http_client(
    proxy::OutboundClients& outbound, const proxy::HttpClientOptions& settings,
    const std::string& url, const std::optional<std::string>& global_proxy_url) {
  if (proxy::is_loopback_url(url)) {
    auto direct = outbound.build_direct_client(settings);
    if (!direct) {
      return std::unexpected("Failed to build HTTP client: " + direct.error());
    }
    return direct;
  }
  return outbound.build_http_client(settings, global_proxy_url);
}

}  // namespace

ProbeResult check_probe_headers(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (!proxy::is_header_name(name)) {
      return std::unexpected(fmt::format("invalid HTTP header name: {}", name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(fmt::format("invalid HTTP header value of {}", name));
    }
  }
  return {};
}

std::expected<std::string, std::string> resolve_message_endpoint(std::string_view sse_url,
                                                                 std::string_view data) {
  if (auto absolute = boost::urls::parse_absolute_uri(data)) {
    if (core::ascii_iequals(absolute->scheme(), "http") ||
        core::ascii_iequals(absolute->scheme(), "https")) {
      return std::string(data);
    }
  }
  auto base = boost::urls::parse_uri(sse_url);
  if (!base) {
    return std::unexpected(base.error().message());
  }
  auto reference = boost::urls::parse_uri_reference(data);
  if (!reference) {
    return std::unexpected(reference.error().message());
  }
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) {
    return std::unexpected(done.error().message());
  }
  return std::string(resolved.buffer());
}

bool same_origin_endpoint(std::string_view sse_url, std::string_view endpoint) {
  auto origin = boost::urls::parse_uri_reference(sse_url);
  auto target = boost::urls::parse_uri_reference(endpoint);
  if (!origin || !target) {
    return false;
  }
  if (origin->has_scheme() != target->has_scheme() ||
      !core::ascii_iequals(origin->scheme(), target->scheme())) {
    return false;
  }
  if (origin->has_authority() != target->has_authority()) {
    return false;
  }
  return core::ascii_iequals(origin->encoded_authority(), target->encoded_authority());
}

ProbeResult probe_http_transport(const models::ConnectionSpec& spec, bool sse,
                                 std::atomic<bool>& auth_mark, const ProbeEnvironment& env,
                                 const ProbeControl& control) {
  if (!spec.url) {
    return std::unexpected("Missing MCP URL");
  }
  if (auto checked = check_probe_headers(spec.headers); !checked) {
    return checked;
  }
  if (!env.outbound) {
    return std::unexpected("MCP HTTP client is not available");
  }
  proxy::HttpClientOptions settings;
  settings.connect_timeout = kHttpLimit;
  settings.total_timeout = kHttpLimit;
  settings.max_redirects = 0;
  settings.max_idle_connections = 2;
  auto client = probe_http_client(*env.outbound, settings, *spec.url, env.global_proxy_url);
  if (!client) {
    return std::unexpected(client.error());
  }
  HttpSide side{.client = *client,
                .defaults = {},
                .mark = auth_mark,
                .control = control,
                .session_id = std::nullopt};
  for (const auto& [name, value] : spec.headers) {
    side.defaults.push_back({name, value});
  }
  runtime::Runtime& rt = env.outbound->runtime();
  auto strand = asio::make_strand(rt.io());
  try {
    if (sse) {
      SseTransport transport{std::move(side), *spec.url, {}};
      return asio::co_spawn(strand, run_bounded(transport, control), asio::use_future).get();
    }
    StreamableHttp transport{std::move(side), *spec.url};
    ProbeResult result =
        asio::co_spawn(strand, run_bounded(transport, control), asio::use_future).get();
    if (transport.side.session_id) {
      rt.spawn(delete_session(transport.side.client, *spec.url, transport.side.defaults,
                              *transport.side.session_id));
    }
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("MCP probe failed: ") + e.what());
  }
}

}  // namespace tallowby::services::mcp_connectivity
