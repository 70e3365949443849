#include "proxy/forwarder/response_check.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/forwarder/upstream_checks.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::forwarder {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono;

namespace {

constexpr std::uint64_t kInspectLimit = 128ull * 1024 * 1024;
constexpr std::string_view kResponseCheckLog = "tallowby_lib::proxy::forwarder::response_check";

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

// Reads a body stream with deadlines that never lose a chunk: a read the deadline overtook stays
// pending and its chunk is the first item of the rest of the stream.
class TimedReader {
 public:
  TimedReader(asio::any_io_executor ex, ByteStream stream)
      : s_(std::make_shared<State>(ex, std::move(stream))) {}

  struct Elapsed {};
  // The next item, or Elapsed when `deadline` came first.
  awaitable<std::variant<std::optional<BodyItem>, Elapsed>> next(
      std::optional<steady_clock::time_point> deadline) {
    start();
    if (!deadline) {
      co_return co_await take();
    }
    asio::steady_timer timer(s_->ex, *deadline);
    auto r = co_await (s_->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      co_return Elapsed{};
    }
    s_->reading = false;
    co_return std::move(std::get<1>(std::get<0>(r)));
  }

  ByteStream rest() {
    return [s = s_]() -> awaitable<std::optional<BodyItem>> {
      if (!s->reading) {
        co_return co_await s->stream();
      }
      auto v = co_await s->ch.async_receive(asio::use_awaitable);
      s->reading = false;
      co_return v;
    };
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::optional<BodyItem>)>;
  struct State {
    State(asio::any_io_executor e, ByteStream s) : ex(e), stream(std::move(s)), ch(e, 1) {}
    asio::any_io_executor ex;
    ByteStream stream;
    Channel ch;
    bool reading = false;  // touched only by the one consumer
  };

  void start() {
    if (s_->reading) {
      return;
    }
    s_->reading = true;
    asio::co_spawn(
        s_->ex,
        [s = s_]() -> awaitable<void> {
          auto v = co_await s->stream();
          co_await s->ch.async_send(boost::system::error_code{}, std::move(v),
                                    asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }

  awaitable<std::variant<std::optional<BodyItem>, Elapsed>> take() {
    auto v = co_await s_->ch.async_receive(asio::use_awaitable);
    s_->reading = false;
    co_return v;
  }

  std::shared_ptr<State> s_;
};

// Reads a whole body and decodes it for inspection; the response goes on with the bytes as read.
awaitable<ProxyResult<std::string>> read_for_inspection(UpstreamResponse& response,
                                                        BodyBudget* budget) {
  auto collected = co_await collect_upstream_body(std::move(response.body), kInspectLimit, budget);
  if (!collected) {
    co_return std::unexpected(std::move(collected.error()));
  }
  std::string text = decoded_for_inspection(response.headers, collected->bytes);
  response.body = UpstreamBody{.buffered = std::move(collected->bytes)};
  co_return text;
}

std::optional<steady_clock::time_point> window_end(std::chrono::seconds window) {
  if (window.count() == 0) {
    return std::nullopt;
  }
  return steady_clock::now() + window;
}

// The chunks a priming pass holds back, and the events they form so far.
struct HeldChunks {
  std::vector<std::string> chunks;
  std::size_t bytes = 0;
  SseBuffer sse;
  void add(std::string chunk) {
    sse.push_bytes(chunk);
    bytes += chunk.size();
    chunks.push_back(std::move(chunk));
  }
};

// Holds a Responses stream until it shows output or a terminal event.
awaitable<ProxyResult<UpstreamResponse>> prime_responses_stream(UpstreamResponse response,
                                                                std::chrono::seconds window) {
  const auto end = window_end(window);
  TimedReader reader(co_await asio::this_coro::executor,
                     upstream_body_stream(std::move(response.body)));
  HeldChunks held;
  for (;;) {
    auto item = co_await reader.next(end);
    if (item.index() == 1) {
      co_return std::unexpected(ProxyError::timeout(
          fmt::format("Responses stream produced no semantic output within {}s", window.count())));
    }
    auto& got = std::get<0>(item);
    if (!got) {
      std::string_view pending = held.sse.unconsumed();
      StreamStartVerdict v = check_responses_pending_text(pending);
      if (std::holds_alternative<StreamContinue>(v) && !core::trim_white_space(pending).empty()) {
        v = classify_responses_priming_event(pending);
      }
      if (auto* e = std::get_if<ProxyError>(&v)) {
        co_return std::unexpected(std::move(*e));
      }
      if (std::holds_alternative<StreamCommit>(v)) {
        response.body = reassembled_body(std::move(held.chunks), std::nullopt);
        co_return response;
      }
      co_return std::unexpected(ProxyError::forward_failed(
          "Responses stream ended before producing output or a terminal event"));
    }
    if (!got->has_value()) {
      co_return std::unexpected(ProxyError::forward_failed(
          fmt::format("Failed while validating Responses stream start: {}", got->error())));
    }
    held.add(std::move(**got));
    StreamStartVerdict v = check_responses_pending_text(held.sse.unconsumed());
    while (std::holds_alternative<StreamContinue>(v)) {
      auto ev = held.sse.next_event();
      if (!ev) {
        break;
      }
      v = classify_responses_priming_event(*ev);
    }
    if (auto* e = std::get_if<ProxyError>(&v)) {
      co_return std::unexpected(std::move(*e));
    }
    if (std::holds_alternative<StreamCommit>(v)) {
      break;
    }
    if (held.bytes >= kPrimingLimit) {
      TLOG_WARN(kResponseCheckLog,
                "[Claude/Responses] semantic stream priming exceeded {} bytes; committing "
                "buffered stream",
                kPrimingLimit);
      break;
    }
  }
  response.body = reassembled_body(std::move(held.chunks), reader.rest());
  co_return response;
}

// Holds the start of a stream whose request replays opaque state until the upstream has shown
// whether it accepted that state; anything but a recognised rejection lets the stream through.
awaitable<ProxyResult<UpstreamResponse>> prime_opaque_state_stream(UpstreamResponse response,
                                                                   std::chrono::seconds window,
                                                                   const json::Value& replay) {
  constexpr std::chrono::seconds kMaxWindow{10};
  const auto end =
      steady_clock::now() + (window.count() == 0 ? kMaxWindow : std::min(window, kMaxWindow));
  TimedReader reader(co_await asio::this_coro::executor,
                     upstream_body_stream(std::move(response.body)));
  HeldChunks held;
  for (;;) {
    auto item = co_await reader.next(end);
    if (item.index() == 1) {
      break;
    }
    auto& got = std::get<0>(item);
    if (!got) {
      response.body = reassembled_body(std::move(held.chunks), std::nullopt);
      co_return response;
    }
    if (!got->has_value()) {
      co_return std::unexpected(
          ProxyError::forward_failed(fmt::format("读取流式响应失败: {}", got->error())));
    }
    held.add(std::move(**got));
    StreamStartVerdict v = StreamContinue{};
    while (std::holds_alternative<StreamContinue>(v)) {
      auto ev = held.sse.next_event();
      if (!ev) {
        break;
      }
      v = classify_stream_start_event(*ev, replay);
    }
    if (auto* e = std::get_if<ProxyError>(&v)) {
      co_return std::unexpected(std::move(*e));
    }
    if (std::holds_alternative<StreamCommit>(v) || held.bytes > kPrimingLimit) {
      break;
    }
  }
  response.body = reassembled_body(std::move(held.chunks), reader.rest());
  co_return response;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace response_check_detail {

// What the success check looks at after the wait, by the road and the answer's head.
enum class Inspection : std::uint8_t {
  None,
  AnthropicEnvelope,  // the whole body, for an error envelope behind the 2xx
  ResponsesBody,      // the whole body, for a failed Responses answer
  ResponsesStream,    // the stream's start, until it shows output or a terminal event
  OpaqueStateStream,  // the stream's start, until the replayed state is accepted or refused
};

}  // namespace response_check_detail

namespace {

using response_check_detail::Inspection;

Inspection inspection_of(const HeaderList& headers, const SuccessCheck& check) {
  const bool json_answer = is_json_content_type(headers);
  const bool whole = !check.wait.streaming || json_answer;
  if (check.codex_to_anthropic && whole) {
    return Inspection::AnthropicEnvelope;
  }
  if (check.api_format && *check.api_format == "openai_responses") {
    return whole ? Inspection::ResponsesBody : Inspection::ResponsesStream;
  }
  if (check.replay_body != nullptr && !json_answer) {
    return Inspection::OpaqueStateStream;
  }
  return Inspection::None;
}

// The longest wait for a streaming answer's first frame: none when there is no limit.
std::optional<milliseconds> first_frame_wait(const FirstBytesWait& wait,
                                             steady_clock::time_point now) {
  if (!wait.deadline && wait.streaming_first_byte_timeout.count() == 0) {
    return std::nullopt;
  }
  auto limit = wait.deadline ? duration_cast<milliseconds>(*wait.deadline - now)
                             : duration_cast<milliseconds>(wait.streaming_first_byte_timeout);
  if (wait.deadline && wait.streaming_first_byte_timeout.count() != 0) {
    limit = std::min(limit, duration_cast<milliseconds>(wait.streaming_first_byte_timeout));
  }
  return limit;
}

// The longest wait for a complete answer's body: none when there is no limit.
std::optional<milliseconds> whole_body_wait(const FirstBytesWait& wait,
                                            steady_clock::time_point now) {
  if (!wait.deadline && wait.non_streaming_timeout.count() == 0) {
    return std::nullopt;
  }
  return wait.deadline ? duration_cast<milliseconds>(*wait.deadline - now)
                       : duration_cast<milliseconds>(wait.non_streaming_timeout);
}

// The response going on with its whole body read.
ProxyResult<UpstreamResponse> with_body(UpstreamResponse& response,
                                        ProxyResult<CollectedBody>& collected) {
  if (!collected) {
    return std::unexpected(std::move(collected.error()));
  }
  response.body = UpstreamBody{.buffered = std::move(collected->bytes)};
  return std::move(response);
}

// The first step without waiting, when it needs none: no limit applies, the limit has run out
// already, or the body is in memory. None, and the response untouched, when it must wait.
std::optional<ProxyResult<UpstreamResponse>> first_bytes_at(UpstreamResponse& response,
                                                            const FirstBytesWait& wait,
                                                            BodyBudget* budget,
                                                            steady_clock::time_point now) {
  if (wait.streaming) {
    const std::optional<milliseconds> limit = first_frame_wait(wait, now);
    if (!limit) {
      return std::move(response);
    }
    if (limit->count() <= 0) {
      return std::unexpected(ProxyError::timeout("Copilot Auto first chunk deadline elapsed"));
    }
    // A body that came whole with the head has its first bytes here: nothing to wait for.
    if (!response.body.stream) {
      return std::move(response);
    }
    return std::nullopt;
  }
  const std::optional<milliseconds> limit = whole_body_wait(wait, now);
  if (!limit) {
    return std::move(response);
  }
  if (limit->count() <= 0) {
    return std::unexpected(ProxyError::timeout("Copilot Auto response body deadline elapsed"));
  }
  if (auto collected = collect_buffered_body(response.body, kInspectLimit, budget)) {
    return with_body(response, *collected);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxyResult<UpstreamResponse>> upstream_success_now(UpstreamResponse& response,
                                                                  const SuccessCheck& check,
                                                                  BodyBudget* budget) {
  if (inspection_of(response.headers, check) != Inspection::None) {
    return std::nullopt;
  }
  return first_bytes_at(response, check.wait, budget, steady_clock::now());
}

awaitable<ProxyResult<UpstreamResponse>> check_upstream_success(UpstreamResponse response,
                                                                const SuccessCheck& check,
                                                                BodyBudget* budget) {
  const Inspection inspection = inspection_of(response.headers, check);
  auto waited = co_await await_first_bytes(std::move(response), check.wait, budget);
  if (!waited) {
    co_return std::unexpected(std::move(waited.error()));
  }
  response = std::move(*waited);
  switch (inspection) {
    case Inspection::None:
      break;
    case Inspection::AnthropicEnvelope: {
      auto text = co_await read_for_inspection(response, budget);
      if (!text) {
        co_return std::unexpected(std::move(text.error()));
      }
      if (auto detail = anthropic_error_envelope_detail(*text)) {
        co_return std::unexpected(
            ProxyError::transform("Anthropic upstream returned a 2xx error envelope: " + *detail));
      }
      break;
    }
    case Inspection::ResponsesStream:
      co_return co_await prime_responses_stream(std::move(response),
                                                check.wait.streaming_first_byte_timeout);
    case Inspection::ResponsesBody: {
      auto text = co_await read_for_inspection(response, budget);
      if (!text) {
        co_return std::unexpected(std::move(text.error()));
      }
      if (auto summary = responses_failure_detail(*text)) {
        if (auto specific = responses_opaque_state_failure(*text)) {
          co_return std::unexpected(std::move(*specific));
        }
        co_return std::unexpected(
            ProxyError::transform("Responses upstream returned a 2xx failure: " + *summary));
      }
      break;
    }
    case Inspection::OpaqueStateStream:
      co_return co_await prime_opaque_state_stream(
          std::move(response), check.wait.streaming_first_byte_timeout, *check.replay_body);
  }
  co_return response;
}

awaitable<ProxyResult<UpstreamResponse>> await_first_bytes(UpstreamResponse response,
                                                           const FirstBytesWait& wait,
                                                           BodyBudget* budget) {
  const auto now = steady_clock::now();
  if (auto ready = first_bytes_at(response, wait, budget, now)) {
    co_return std::move(*ready);
  }
  if (wait.streaming) {
    const milliseconds limit = *first_frame_wait(wait, now);
    ByteStream stream = upstream_body_stream(std::move(response.body));
    auto first_read = stream();
    auto r = co_await runtime::within(limit, std::move(first_read));
    if (!r) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）",
                                          duration_cast<seconds>(limit).count())));
    }
    std::optional<BodyItem> first = std::move(*r);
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
  const milliseconds limit = *whole_body_wait(wait, now);
  const auto deadline = now + limit;
  auto read =
      co_await collect_upstream_body_until(std::move(response.body), kInspectLimit, budget, deadline);
  if (!read) {
    co_return std::unexpected(
        ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）",
                                        duration_cast<seconds>(limit).count())));
  }
  co_return with_body(response, *read);
}

awaitable<ProxyResult<UpstreamErrorBody>> read_upstream_error_body(
    UpstreamResponse response, std::optional<steady_clock::time_point> deadline,
    BodyBudget* budget) {
  UpstreamErrorBody out;
  out.status = response.status;
  std::string bytes;
  if (deadline) {
    const steady_clock::time_point until = *deadline;
    auto read =
        co_await collect_upstream_body_until(std::move(response.body), kInspectLimit, budget, until);
    if (!read) {
      co_return std::unexpected(ProxyError::timeout("Copilot Auto request deadline elapsed"));
    }
    ProxyResult<CollectedBody>& collected = *read;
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
