#include "proxy/handlers/codex_streams.hpp"

#include <deque>

#include "core/runtime.hpp"
#include "proxy/converters/chat_stream_to_responses.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::handlers {
namespace {

// Events joined into one chunk up to this size; a larger event leaves as it is, uncopied.
constexpr std::size_t kJoinedChunkBytes = 64 * 1024;

// Hands out the queued events, refilling the queue from the upstream through `pull` until it
// says the stream is over. Small events waiting at once leave joined in one chunk (an error
// item stays on its own): the server writes each chunk with its own system call, and a Chat
// stream read in one piece becomes hundreds of events. Large ones (the final items repeat the
// whole answer) are not copied into a joined chunk, so a long answer is not held twice.
template <class Pull>
ByteStream event_queue_stream(Pull pull) {
  struct State {
    Pull pull;
    std::deque<BodyItem> queue;
    bool over = false;
  };
  auto st = std::make_shared<State>(State{std::move(pull), {}, false});
  return [st]() -> awaitable<std::optional<BodyItem>> {
    while (st->queue.empty() && !st->over) {
      st->over = co_await st->pull(st->queue);
    }
    if (st->queue.empty()) {
      co_return std::nullopt;
    }
    BodyItem item = std::move(st->queue.front());
    st->queue.pop_front();
    if (item.has_value()) {
      std::size_t joined = item->size();
      std::size_t texts = 0;
      for (const BodyItem& next : st->queue) {
        if (!next.has_value() || joined + next->size() > kJoinedChunkBytes) {
          break;
        }
        joined += next->size();
        ++texts;
      }
      item->reserve(joined);
      for (; texts > 0; --texts) {
        item->append(*st->queue.front());
        st->queue.pop_front();
      }
    }
    co_return item;
  };
}

void append_events(std::deque<BodyItem>& queue, std::vector<std::string> events) {
  for (auto& e : events) {
    queue.emplace_back(std::move(e));
  }
}

}  // namespace

const EmptyUsageSkip kResponsesStreamRecorder{"tallowby_lib::proxy::handlers",
                                              "[Codex] 流式响应 usage 全 0 或缺失，跳过消费记录"};
const EmptyUsageSkip kAnthropicStreamRecorder{
    "tallowby_lib::proxy::handlers",
    "[Codex] Anthropic streaming response usage is all-zero or missing, skipping usage recording"};

ByteStream chat_to_responses_byte_stream(ByteStream upstream, converters::ToolContext tools) {
  auto conv = std::make_shared<converters::ChatToResponsesStream>(std::move(tools));
  auto in = std::make_shared<ByteStream>(std::move(upstream));
  return event_queue_stream([conv, in](std::deque<BodyItem>& queue) -> awaitable<bool> {
    if (conv->finished()) {
      co_return true;
    }
    std::optional<BodyItem> item = co_await (*in)();
    if (!item) {
      conv->end();
    } else if (!item->has_value()) {
      conv->fail(item->error());
    } else {
      conv->feed(**item);
    }
    append_events(queue, conv->take_chunks());
    co_return conv->finished();
  });
}

ByteStream compaction_event_stream(ByteStream upstream) {
  auto conv = std::make_shared<rewriters::CompactionEventConverter>();
  auto in = std::make_shared<ByteStream>(std::move(upstream));
  return event_queue_stream([conv, in](std::deque<BodyItem>& queue) -> awaitable<bool> {
    std::optional<BodyItem> item = co_await (*in)();
    if (!item) {
      conv->end();
      append_events(queue, conv->take_events());
      co_return true;
    }
    if (!item->has_value()) {
      queue.emplace_back(std::unexpected(item->error()));
      co_return true;
    }
    if (auto failure = conv->feed(**item)) {
      append_events(queue, conv->take_events());
      queue.emplace_back(std::unexpected(std::move(*failure)));
      co_return true;
    }
    append_events(queue, conv->take_events());
    co_return false;
  });
}

}  // namespace tallowby::proxy::handlers
