// The Gemini half of the Claude handler's converted road: the answer converters given the
// proxy's shadow store, the provider, the client's session and tool schemas.

#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"
#include "proxy/converters/gemini/gemini_answer_doc.hpp"
#include "proxy/converters/gemini/gemini_stream.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/push_stream.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kGeminiRoadConvertTarget = "tallowby_lib::proxy::providers::transform_gemini";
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
  using Converter = converters::gemini::GeminiToAnthropicStream;
  return push_converted_stream(std::move(upstream),
                               std::make_shared<Converter>(answer_context(ctx, request)),
                               std::function<void(Converter&)>(
                                   [](Converter& c) { c.dropped().warn(kGeminiRoadConvertTarget, kTag); }));
}

std::expected<json::Value, std::string> gemini_answer_to_anthropic(
    json::Value upstream, const ResponseContext& ctx, const ConvertedRequest& request) {
  converters::DropTally dropped;
  auto out = converters::gemini::gemini_response_to_anthropic(
      std::move(upstream), answer_context(ctx, request), dropped);
  dropped.warn(kGeminiRoadConvertTarget, kTag);
  return out;
}

std::optional<converters::gemini::GeminiAnswerText> gemini_answer_text(
    std::string_view body, const ResponseContext& ctx, const ConvertedRequest& request) {
  auto doc = json::Document::parse(body);
  if (!doc) {
    return std::nullopt;
  }
  converters::DropTally dropped;
  auto out = converters::gemini::gemini_answer_to_anthropic_text(
      doc->root(), answer_context(ctx, request), dropped,
      known_model_name(ctx.app_id, ctx.request_model), body.size());
  dropped.warn(kGeminiRoadConvertTarget, kTag);
  return out;
}

}  // namespace tallowby::proxy::handlers
