#pragma once
// An upstream byte stream run through a push converter (feed, end, fail, take_events,
// finished): each pull answers the events the converter has ready, joined, pulling upstream
// chunks until there are some. A converter that reports a failure ends the stream with it as
// the error item.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

template <class Converter>
ByteStream push_converter_stream(ByteStream upstream, std::shared_ptr<Converter> converter,
                                 std::function<void(Converter&)> at_end = {}) {
  struct State {
    ByteStream in;
    std::shared_ptr<Converter> conv;
    std::function<void(Converter&)> at_end;
    bool upstream_done = false;
    bool failure_sent = false;
  };
  auto st =
      std::make_shared<State>(State{std::move(upstream), std::move(converter), std::move(at_end)});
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
      if (st->conv->finished()) {
        if constexpr (requires { st->conv->failure(); }) {
          if (st->conv->failure() && !st->failure_sent) {
            st->failure_sent = true;
            co_return BodyItem(std::unexpected(*st->conv->failure()));
          }
        }
        co_return std::nullopt;
      }
      if (st->upstream_done) {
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

}  // namespace tallowby::proxy::handlers
