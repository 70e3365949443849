#include "proxy/forwarder/response_check.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"

namespace tallowby::proxy::forwarder {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono;

namespace {

constexpr std::uint64_t kInspectLimit = 128ull * 1024 * 1024;

std::string decoded_for_inspection(const HeaderList& headers, std::string bytes) {
  if (auto enc = content_encoding_of(headers)) {
    if (auto out = decode_content_encoding(*enc, bytes, kInspectLimit); out && *out) {
      return std::move(**out);
    }
  }
  return bytes;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80                   ? 1
            : (b >= 0xC2 && b <= 0xDF) ? 2
            : (b >= 0xE0 && b <= 0xEF) ? 3
            : (b >= 0xF0 && b <= 0xF4) ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) {
      return false;
    }
    for (int k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    if (n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((b == 0xE0 && c1 < 0xA0) || (b == 0xED && c1 > 0x9F)) {
        return false;
      }
    } else if (n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((b == 0xF0 && c1 < 0x90) || (b == 0xF4 && c1 > 0x8F)) {
        return false;
      }
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

awaitable<ProxyResult<UpstreamResponse>> await_first_bytes(UpstreamResponse response,
                                                           const FirstBytesWait& wait,
                                                           BodyBudget* budget) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = steady_clock::now();
  if (wait.streaming) {
    if (!wait.deadline && wait.streaming_first_byte_timeout.count() == 0) {
      co_return response;
    }
    auto limit = wait.deadline ? duration_cast<milliseconds>(*wait.deadline - now)
                               : duration_cast<milliseconds>(wait.streaming_first_byte_timeout);
    if (wait.deadline && wait.streaming_first_byte_timeout.count() != 0) {
      limit = std::min(limit, duration_cast<milliseconds>(wait.streaming_first_byte_timeout));
    }
    if (limit.count() <= 0) {
      co_return std::unexpected(ProxyError::timeout("Copilot Auto first chunk deadline elapsed"));
    }
    ByteStream stream = upstream_body_stream(std::move(response.body));
    asio::steady_timer timer(ex, limit);
    auto r = co_await (stream() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）",
                                          duration_cast<seconds>(limit).count())));
    }
    std::optional<BodyItem> first = std::move(std::get<0>(r));
    if (!first) {
      co_return std::unexpected(ProxyError::forward_failed("流式响应在首包到达前结束"));
    }
    if (!first->has_value()) {
      co_return std::unexpected(
          ProxyError::forward_failed(fmt::format("读取流式响应首包失败: {}", first->error())));
    }
    std::vector<std::string> parts;
    parts.push_back(std::move(**first));
    response.body = reassembled_body(std::move(parts), std::move(stream));
    co_return response;
  }
  if (!wait.deadline && wait.non_streaming_timeout.count() == 0) {
    co_return response;
  }
  auto limit = wait.deadline ? duration_cast<milliseconds>(*wait.deadline - now)
                             : duration_cast<milliseconds>(wait.non_streaming_timeout);
  if (limit.count() <= 0) {
    co_return std::unexpected(ProxyError::timeout("Copilot Auto response body deadline elapsed"));
  }
  asio::steady_timer timer(ex, limit);
  auto r = co_await (collect_upstream_body(std::move(response.body), kInspectLimit, budget) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    co_return std::unexpected(
        ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）",
                                        duration_cast<seconds>(limit).count())));
  }
  auto collected = std::move(std::get<0>(r));
  if (!collected) {
    co_return std::unexpected(std::move(collected.error()));
  }
  response.body = UpstreamBody{std::move(collected->bytes), {}};
  co_return response;
}

awaitable<ProxyResult<UpstreamErrorBody>> read_upstream_error_body(
    UpstreamResponse response, std::optional<steady_clock::time_point> deadline,
    BodyBudget* budget) {
  UpstreamErrorBody out;
  out.status = response.status;
  std::string bytes;
  if (deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *deadline);
    auto r = co_await (collect_upstream_body(std::move(response.body), kInspectLimit, budget) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      co_return std::unexpected(ProxyError::timeout("Copilot Auto request deadline elapsed"));
    }
    auto collected = std::move(std::get<0>(r));
    if (!collected) {
      co_return std::unexpected(std::move(collected.error()));
    }
    bytes = std::move(collected->bytes);
  } else {
    auto collected =
        co_await collect_upstream_body(std::move(response.body), kInspectLimit, budget);
    if (!collected) {
      co_return std::unexpected(std::move(collected.error()));
    }
    bytes = std::move(collected->bytes);
  }
  bytes = decoded_for_inspection(response.headers, std::move(bytes));
  if (valid_utf8(bytes)) {
    out.body = std::move(bytes);
  }
  co_return out;
}

}  // namespace tallowby::proxy::forwarder
