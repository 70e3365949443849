/*
 * Carries out a script's single HTTP request: JSON text becomes a RequestConfig through the record
 * description and the header codec, and the exchange turns that record into body text or a
 * localised error. The order inside the exchange matters: the listener guard runs before a client
 * is chosen, the method and headers are checked before anything is sent, and the size cap is
 * applied while the body arrives. The status is judged last, once the body is complete, so that an
 * excerpt of it can go into the error.
 */
#include "services/usage_script/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <functional>
#include <set>

#include "core/json_reader.hpp"
#include "models/record_impl.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/forwarder/headers.hpp"
#include "proxy/http_client.hpp"
#include "proxy/listener_address.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/response_head.hpp"

namespace tallowby::services::usage_script {

namespace {

namespace asio = boost::asio;

AppError request_localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  // The view leaves out the literal's terminator, so a NUL byte is not found, and neither is a
  // byte from 0x80 up. Space, colon, CR and LF are not in the set either, so a name cannot end its
  // own header line early.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested first; an empty method or header
  // name is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

std::optional<std::uint16_t> effective_port(const boost::urls::url_view& url) {
  if (url.has_port()) {
    return url.port_number();
  }
  if (url.scheme_id() == boost::urls::scheme::http) {
    return 80;
  }
  if (url.scheme_id() == boost::urls::scheme::https) {
    return 443;
  }
  return std::nullopt;
}

AppError self_forwarding_error() {
  return request_localized("usage_script.self_forwarding_blocked", "请求地址不能指向 Tallowby 自身代理端口",
                   "Request URL cannot target Tallowby's own proxy listener");
}

AppError request_failed(std::string_view why) {
  return request_localized("usage_script.request_failed", fmt::format("请求失败: {}", why),
                   fmt::format("Request failed: {}", why));
}

AppError read_failed(std::string_view why) {
  return request_localized("usage_script.read_response_failed", fmt::format("读取响应失败: {}", why),
                   fmt::format("Failed to read response: {}", why));
}

AppError too_large() {
  return request_localized("usage_script.response_too_large",
                   fmt::format("响应体过大，超过 {} 字节上限", kResponseBodyCap),
                   fmt::format("Response body exceeds limit of {} bytes", kResponseBodyCap));
}

// At most 200 bytes of an error body, cut at a character boundary, "..." when cut.
std::string excerpt(std::string_view body) {
  constexpr std::size_t kExcerpt = 200;
  if (body.size() <= kExcerpt) {
    return std::string(body);
  }
  std::size_t end = kExcerpt;
  // The body is longer than 200 bytes here, so body[200], the first byte left out, exists. While
  // that byte is a UTF-8 continuation byte the cut would split a character and moves back: a
  // three-byte character at offsets 199 to 201 puts the cut at 199.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) {
    --end;
  }
  return fmt::format("{}...", body.substr(0, end));
}

}  // namespace

const models::RecordDesc<RequestConfig>& record_desc(models::Tag<RequestConfig>) {
  using R = RequestConfig;
  // Built on first use and kept for the life of the program, because callers receive a reference
  // to it. `headers` takes its default when the key is missing, which gives an empty list.
  static const auto d = models::record<R>("RequestConfig")
                            .field("url", &R::url)
                            .field("method", &R::method)
                            .field("headers", &R::headers, models::UseDefault{})
                            .field("body", &R::body);
  return d;
}

std::expected<RequestConfig, std::string> read_request_config(std::string_view text) {
  auto request = models::from_text<RequestConfig>(text);
  if (!request) {
    return std::unexpected(request.error().display());
  }
  return std::move(*request);
}

std::chrono::seconds request_time_limit(std::uint64_t timeout_secs) {
  // The clamp works on the unsigned value before it becomes a signed duration, so a huge setting
  // cannot turn negative: 0 gives 2, 10 stays 10, 600 gives 30.
  return std::chrono::seconds(std::clamp<std::uint64_t>(timeout_secs, 2, 30));
}

awaitable<Status> check_self_forwarding(std::string url_text,
                                        std::vector<tallowby::proxy::ListenerEndpoint> listeners) {
  // The parsed view points into url_text, which is why the text is a by-value parameter: it then
  // lives in the coroutine frame across every suspension below.
  auto parsed = boost::urls::parse_uri(url_text);
  if (listeners.empty() || !parsed || !parsed->has_authority()) {
    co_return Status{};
  }
  const boost::urls::url_view url = *parsed;
  const auto port = effective_port(url);
  if (!port) {
    co_return Status{};
  }
  // The addresses the URL's host stands for, worked out once, on the first listener with the
  // URL's port.
  std::optional<std::vector<asio::ip::address>> candidates;
  // The closure captures locals of this frame by reference and its coroutine uses them after
  // suspending. Holding it in a named variable keeps the closure alive until the co_await on it
  // has finished.
  const std::function<awaitable<std::vector<asio::ip::address>>()> candidates_of =
      [&]() -> awaitable<std::vector<asio::ip::address>> {
    std::vector<asio::ip::address> out;
    switch (url.host_type()) {
      case boost::urls::host_type::ipv4:
        out.emplace_back(asio::ip::make_address_v4(url.host_ipv4_address().to_bytes()));
        co_return out;
      case boost::urls::host_type::ipv6:
        out.emplace_back(asio::ip::make_address_v6(url.host_ipv6_address().to_bytes()));
        co_return out;
      case boost::urls::host_type::name:
        break;
      default:
        // A host in any other form has no address to compare, so the list stays empty and no
        // listener matches.
        co_return out;
    }
    // Loopback names are answered without a lookup and with both families, since the listener may
    // be bound to either one.
    if (tallowby::proxy::is_loopback_url(url_text)) {
      out.emplace_back(asio::ip::make_address_v4("127.0.0.1"));
      out.emplace_back(asio::ip::make_address_v6("::1"));
      co_return out;
    }
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // redirect_error puts a failed lookup into ec instead of throwing. The list then stays empty,
    // and the caller keeps that empty answer, so the lookup is not repeated for the next listener.
    auto results =
        co_await resolver.async_resolve(std::string(url.encoded_host()), std::to_string(*port),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      for (const auto& entry : results) {
        out.push_back(entry.endpoint().address());
      }
    }
    co_return out;
  };
  for (const tallowby::proxy::ListenerEndpoint& listener : listeners) {
    // Ports are compared before anything else, so a URL whose port no listener uses costs no name
    // lookup.
    if (listener.port == 0 || listener.port != *port) {
      continue;
    }
    std::string_view host = listener.address;
    // make_address takes an IPv6 address without brackets, so "[::1]" becomes "::1" first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const asio::ip::address listen = asio::ip::make_address(host, ec);
    if (ec) {
      continue;
    }
    // The optional separates "not worked out yet" from "worked out, but no address found".
    if (!candidates) {
      candidates = co_await candidates_of();
    }
    for (const asio::ip::address& candidate : *candidates) {
      if (tallowby::proxy::ip_addrs_equivalent(candidate, listen)) {
        co_return fail(self_forwarding_error());
      }
    }
  }
  co_return Status{};
}

awaitable<Result<std::string>> send_usage_http_request(tallowby::proxy::OutboundClients& outbound,
                                                       RequestConfig request,
                                                       std::uint64_t timeout_secs) {
  Status guard = co_await check_self_forwarding(request.url, outbound.listener_endpoints());
  if (!guard) {
    co_return fail(std::move(guard.error()));
  }
  auto client = outbound.http_client_for_stream_check(request.url);
  if (!client) {
    co_return fail(request_localized("usage_script.http_client_failed",
                             fmt::format("创建 HTTP 客户端失败: {}", client.error()),
                             fmt::format("Failed to build HTTP client: {}", client.error())));
  }
  if (!is_token(request.method)) {
    co_return fail(request_localized("usage_script.invalid_http_method",
                             fmt::format("不支持的 HTTP 方法: {}", request.method),
                             fmt::format("Unsupported HTTP method: {}", request.method)));
  }
  tallowby::proxy::HttpClientRequest send{.method = request.method,
                                          .url = request.url,
                                          .headers = {},
                                          .body = nullptr,
                                          .timeout = request_time_limit(timeout_secs),
                                          .head_deadline = std::nullopt};
  for (auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      co_return fail(request_failed(fmt::format("invalid header name: {}", name)));
    }
    // The error names the header and leaves out its value, which may be a credential.
    if (!proxy::forwarder::is_header_value(value)) {
      co_return fail(request_failed(fmt::format("invalid header value for {}", name)));
    }
    send.headers.push_back(tallowby::proxy::Header{std::move(name), std::move(value)});
  }
  // An absent or null `body` leaves the pointer null; an empty string gives a pointer to an empty
  // text.
  if (request.body) {
    send.body = std::make_shared<const std::string>(std::move(*request.body));
  }
  auto response = co_await (*client)->send(std::move(send));
  if (!response) {
    co_return fail(request_failed(response.error().text));
  }
  if (auto length = tallowby::proxy::header_value(response->headers, "content-length")) {
    std::uint64_t announced = 0;
    const auto* end = length->data() + length->size();
    // An early refusal that saves reading an oversized body. A length that is not a plain number,
    // or too big for 64 bits, leaves `announced` unusable or at 0 and is passed over; the count in
    // the loop below still holds the cap.
    if (std::from_chars(length->data(), end, announced).ptr == end &&
        announced > kResponseBodyCap) {
      co_return fail(too_large());
    }
  }
  tallowby::proxy::ByteStream stream =
      tallowby::proxy::upstream_body_stream(std::move(response->body));
  std::string bytes;
  while (auto item = co_await stream()) {
    if (!*item) {
      co_return fail(read_failed(item->error()));
    }
    // `bytes` never exceeds the cap, so the subtraction cannot wrap, whereas a sum could. With
    // 2,097,000 bytes held, a chunk of 152 still fits and one of 153 is refused.
    if ((*item)->size() > kResponseBodyCap - bytes.size()) {
      co_return fail(too_large());
    }
    bytes += **item;
  }
  // Converted before the status check so that the excerpt is cut from valid UTF-8. The cap counts
  // raw bytes; the text can come out longer, as a replacement character takes three bytes.
  std::string text = core::utf8_lossy(bytes);
  // Redirect statuses count as errors here too. An error answer over the size cap has already
  // ended as too large, without its status being reported.
  if (response->status < 200 || response->status > 299) {
    const std::string why = fmt::format("{} : {}", proxy::status_with_reason(response->status), excerpt(text));
    co_return fail(request_localized("usage_script.http_error", fmt::format("HTTP {}", why),
                             fmt::format("HTTP {}", why)));
  }
  co_return text;
}

}  // namespace tallowby::services::usage_script

namespace tallowby::models {

using services::usage_script::HeaderList;

bool Codec<HeaderList>::read(json::Reader& rd, HeaderList& out) {
  if (rd.peek() != json::Next::Object) {
    return detail::fail_invalid_type_text(rd, expected());
  }
  out.clear();
  // The list is a plain vector and would accept repeats, so the names are tracked beside it.
  // "X-Key" and "x-key" differ here and both stay in the list.
  std::set<std::string, std::less<>> seen;
  return json::read_object(rd, [&](const std::string& name) {
    if (!seen.insert(name).second) {
      return rd.fail(msg_duplicate_field(name));
    }
    std::string value;
    // On failure `out` keeps the headers read so far, so its content counts only when the function
    // returns true.
    if (!Codec<std::string>::read(rd, value)) {
      return false;
    }
    out.emplace_back(name, std::move(value));
    return true;
  });
}

// A parsed value holds each name once already.
bool Codec<HeaderList>::from(const json::Value& v, HeaderList& out, ValueCtx& c) {
  if (!v.is_object()) {
    return c.fail(msg_invalid_type_of(v, expected()));
  }
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value;
    if (!Codec<std::string>::from(it.value(), value, c)) {
      return false;
    }
    out.emplace_back(it.key(), std::move(value));
  }
  return true;
}

json::Value Codec<HeaderList>::write(const HeaderList& list) {
  // Starting from an explicit object makes an empty list come out as {} rather than null.
  json::Value o = json::Value::object();
  for (const auto& [name, value] : list) {
    o[name] = value;
  }
  return o;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::usage_script::RequestConfig);
