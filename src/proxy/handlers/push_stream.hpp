#pragma once
// The byte stream of a push converter (feed / end / fail / take_events or take_output /
// finished): each pull hands out the events produced so far, joined into one chunk (the server
// writes each chunk with its own system call), and reads the upstream only when none are
// waiting; once the converter has finished, the upstream is released. A converter that reports a failure
// (`failure()`) ends the stream with it as the error item. Used by the handlers that answer in
// another wire format than the upstream's (they include Asio anyway).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

// `at_end` runs once when the upstream has ended and the converter was told so. With
// `ends_next`, it is set to tell whether the stream's next pull ends it at once: the converter
// has finished (or the upstream ended) with no failure to report, and nothing it made waits to
// be taken (known only of a converter that says so through `has_output()`).
template <typename Converter>
ByteStream push_converted_stream(ByteStream upstream, std::shared_ptr<Converter> converter,
                                 std::function<void(Converter&)> at_end = {},
                                 std::function<bool()>* ends_next = nullptr) {
  struct State {
    ByteStream in;
    std::shared_ptr<Converter> conv;
    std::function<void(Converter&)> at_end;
    bool upstream_done = false;
    bool failure_sent = false;
  };
  auto st = std::make_shared<State>(
      State{std::move(upstream), std::move(converter), std::move(at_end), false, false});
  if (ends_next != nullptr) {
    *ends_next = [st] {
      if (!st->conv->finished() && !st->upstream_done) {
        return false;
      }
      if constexpr (requires { st->conv->failure(); }) {
        if (st->conv->failure() && !st->failure_sent) {
          return false;
        }
      }
      if constexpr (requires { st->conv->has_output(); }) {
        return !st->conv->has_output();
      } else {
        return false;
      }
    };
  }
  return [st]() -> awaitable<std::optional<BodyItem>> {
    while (true) {
      if constexpr (requires { st->conv->take_output(); }) {
        std::string chunk = st->conv->take_output();
        if (!chunk.empty()) {
          co_return BodyItem(std::move(chunk));
        }
      } else {
        std::vector<std::string> ready = st->conv->take_events();
        if (!ready.empty()) {
          std::size_t size = 0;
          for (const auto& e : ready) {
            size += e.size();
          }
          std::string chunk = std::move(ready.front());
          chunk.reserve(size);
          for (std::size_t i = 1; i < ready.size(); ++i) {
            chunk += ready[i];
          }
          co_return BodyItem(std::move(chunk));
        }
      }
      if (st->conv->finished() || st->upstream_done) {
        st->in = nullptr;  // nothing more is read: the upstream goes now
        if constexpr (requires { st->conv->failure(); }) {
          if (st->conv->failure() && !st->failure_sent) {
            st->failure_sent = true;
            co_return BodyItem(std::unexpected(*st->conv->failure()));
          }
        }
        co_return std::nullopt;
      }
      std::optional<BodyItem> item = co_await st->in();
      if (!item) {
        st->upstream_done = true;
        st->conv->end();
        if (st->at_end) {
          st->at_end(*st->conv);
        }
      } else if (!item->has_value()) {
        st->upstream_done = true;
        st->conv->fail(item->error());
      } else {
        st->conv->feed(**item);
      }
    }
  };
}

// A stream of events prepared whole, handed out in one piece.
inline ByteStream prepared_events_stream(std::vector<std::string> events) {
  auto joined = std::make_shared<std::optional<std::string>>(std::string());
  for (const auto& e : events) {
    **joined += e;
  }
  return [joined]() -> awaitable<std::optional<BodyItem>> {
    if (!*joined) {
      co_return std::nullopt;
    }
    std::string out = std::move(**joined);
    joined->reset();
    co_return BodyItem(std::move(out));
  };
}

// The Responses event stream (or a plain JSON body) as the Anthropic event stream; `tool_name`
// and `max_uses` are the client's hosted web-search tool and limit.
ByteStream new_responses_to_anthropic_stream(ByteStream upstream,
                                             std::optional<std::string> tool_name,
                                             std::optional<std::uint64_t> max_uses);

}  // namespace tallowby::proxy::handlers
