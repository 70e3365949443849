// The Gemini half of the Claude handler's converted road: the answer converters given the
// proxy's shadow store, the provider, the client's session and tool schemas.

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"
#include "proxy/converters/gemini/gemini_stream.hpp"
#include "proxy/handlers/converted.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kConvertTarget = "tallowby_lib::proxy::providers::transform_gemini";
constexpr std::string_view kTag = "[Claude/Gemini]";

converters::gemini::GeminiAnswerContext answer_context(const ResponseContext& ctx,
                                                       const ConvertedRequest& request) {
  converters::gemini::GeminiAnswerContext out;
  out.store = request.gemini_shadow;
  out.provider_id = ctx.provider_id;
  out.session_id = request.gemini_session;
  out.tool_schemas = request.tool_schemas;
  return out;
}

}  // namespace

ByteStream gemini_to_anthropic_byte_stream(ByteStream upstream, const ResponseContext& ctx,
                                           const ConvertedRequest& request) {
  struct State {
    ByteStream in;
    converters::gemini::GeminiToAnthropicStream conv;
    bool upstream_done = false;
    bool failure_sent = false;
    State(ByteStream s, converters::gemini::GeminiAnswerContext c)
        : in(std::move(s)), conv(std::move(c)) {}
  };
  auto st = std::make_shared<State>(std::move(upstream), answer_context(ctx, request));
  return [st]() -> awaitable<std::optional<BodyItem>> {
    while (true) {
      std::vector<std::string> events = st->conv.take_events();
      if (!events.empty()) {
        std::string joined;
        for (const auto& e : events) {
          joined += e;
        }
        co_return BodyItem(std::move(joined));
      }
      if (st->conv.finished()) {
        if (st->conv.failure() && !st->failure_sent) {
          st->failure_sent = true;
          co_return BodyItem(std::unexpected(*st->conv.failure()));
        }
        co_return std::nullopt;
      }
      if (st->upstream_done) {
        co_return std::nullopt;
      }
      std::optional<BodyItem> item = co_await st->in();
      if (!item) {
        st->upstream_done = true;
        st->conv.end();
        st->conv.dropped().warn(kConvertTarget, kTag);
      } else if (!item->has_value()) {
        st->upstream_done = true;
        st->conv.fail(item->error());
      } else {
        st->conv.feed(**item);
      }
    }
  };
}

std::expected<json::Value, std::string> gemini_answer_to_anthropic(
    json::Value upstream, const ResponseContext& ctx, const ConvertedRequest& request) {
  converters::DropTally dropped;
  auto out = converters::gemini::gemini_response_to_anthropic(
      std::move(upstream), answer_context(ctx, request), dropped);
  dropped.warn(kConvertTarget, kTag);
  return out;
}

}  // namespace tallowby::proxy::handlers
