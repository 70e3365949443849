#pragma once
// Drives a push converter (feed, end, fail, take_events, finished) over an upstream byte
// stream: the upstream is read only while the converter has nothing ready, and released once
// the converter has finished. Used by the converted Claude roads. Includes
// Asio: only the files that build such streams include it.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

// `frame_per_chunk`: each produced event is its own chunk; otherwise the events ready at once
// are joined into one chunk.
template <class Converter>
ByteStream drive_push_converter(ByteStream upstream, std::shared_ptr<Converter> conv,
                                bool frame_per_chunk) {
  struct State {
    ByteStream in;
    std::shared_ptr<Converter> conv;
    std::deque<std::string> ready;
    bool upstream_done = false;
  };
  auto st = std::make_shared<State>(State{std::move(upstream), std::move(conv), {}, false});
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

// The Responses event stream (or a plain JSON body) as the Anthropic event stream, one frame
// per chunk; `tool_name` and `max_uses` are the client's hosted web-search tool and limit.
ByteStream new_responses_to_anthropic_stream(ByteStream upstream,
                                             std::optional<std::string> tool_name,
                                             std::optional<std::uint64_t> max_uses);

}  // namespace tallowby::proxy::handlers
