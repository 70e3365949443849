#pragma once
// The byte stream of a push converter (feed / end / fail / take_events / finished): each pull
// hands out the events produced so far, joined, and reads the upstream only when none are
// waiting. Used by the handlers that answer in another wire format than the upstream's.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

template <typename Converter>
ByteStream push_converted_stream(ByteStream upstream, std::unique_ptr<Converter> converter) {
  struct State {
    ByteStream in;
    std::unique_ptr<Converter> conv;
    bool upstream_done = false;
  };
  auto st = std::make_shared<State>(State{std::move(upstream), std::move(converter)});
  return [st]() -> awaitable<std::optional<BodyItem>> {
    while (true) {
      std::vector<std::string> events = st->conv->take_events();
      if (!events.empty()) {
        std::string joined;
        for (const auto& e : events) {
          joined += e;
        }
        co_return BodyItem(std::move(joined));
      }
      if (st->conv->finished() || st->upstream_done) {
        co_return std::nullopt;
      }
      std::optional<BodyItem> item = co_await st->in();
      if (!item) {
        st->upstream_done = true;
        st->conv->end();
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

}  // namespace tallowby::proxy::handlers
