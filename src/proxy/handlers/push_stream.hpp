#pragma once
// The byte stream of a push converter (feed / end / fail / take_events / finished): each pull
// hands out the events produced so far and reads the upstream only when none are waiting; once
// the converter has finished, the upstream is released. A converter that reports a failure
// (`failure()`) ends the stream with it as the error item. Used by the handlers that answer in
// another wire format than the upstream's (they include Asio anyway).

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

// `frame_per_chunk`: each event is its own chunk; otherwise the events ready at once are joined
// into one chunk. `at_end` runs once when the upstream has ended and the converter was told so.
template <typename Converter>
ByteStream push_converted_stream(ByteStream upstream, std::shared_ptr<Converter> converter,
                                 bool frame_per_chunk = false,
                                 std::function<void(Converter&)> at_end = {}) {
  struct State {
    ByteStream in;
    std::shared_ptr<Converter> conv;
    std::function<void(Converter&)> at_end;
    std::deque<std::string> ready;
    bool upstream_done = false;
    bool failure_sent = false;
  };
  auto st = std::make_shared<State>(
      State{std::move(upstream), std::move(converter), std::move(at_end), {}, false, false});
  return [st, frame_per_chunk]() -> awaitable<std::optional<BodyItem>> {
    while (true) {
      if (st->ready.empty()) {
        for (auto& e : st->conv->take_events()) {
          st->ready.push_back(std::move(e));
        }
      }
      if (!st->ready.empty()) {
        std::string chunk = std::move(st->ready.front());
        st->ready.pop_front();
        if (!frame_per_chunk) {
          for (auto& e : st->ready) {
            chunk += e;
          }
          st->ready.clear();
        }
        co_return BodyItem(std::move(chunk));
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

// The Responses event stream (or a plain JSON body) as the Anthropic event stream, one frame
// per chunk; `tool_name` and `max_uses` are the client's hosted web-search tool and limit.
ByteStream new_responses_to_anthropic_stream(ByteStream upstream,
                                             std::optional<std::string> tool_name,
                                             std::optional<std::uint64_t> max_uses);

}  // namespace tallowby::proxy::handlers
