#pragma once
// The Claude-side steps of an upstream attempt that depend on the provider's wire format: the
// thinking-replay repair, the conversion to the provider's API format with the upstream path
// that goes with it, and the Bedrock optimisers (thinking and cache breakpoints) that the
// failover loop runs on every body it hands to a Bedrock-style provider.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_sink.hpp"
#include "models/provider.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/endpoint.hpp"

namespace tallowby::proxy::forwarder {

// What the transform reads of the provider, with the request's session key.
converters::ClaudeTransformTarget claude_transform_target(
    const models::Provider& provider, const json::Value& request,
    const std::optional<std::string>& session_id);

struct ClaudeConversion {
  bool converted = false;  // the body changed its wire format or was repaired
  std::string endpoint;    // the upstream path (with its query) for the body
  // The model a converted body names only in its path (Gemini).
  std::optional<std::string> path_model;
};
// Where a Gemini conversion finds the earlier turns of the client's own session.
struct GeminiReplay {
  converters::gemini::GeminiShadowStore* store = nullptr;
  std::optional<std::string> session_id;  // the client's own id; none for a made-up one
};
// The client's request text for a Chat Completions body written straight from it. The attempt
// offers it only while nothing it runs after the conversion can change the body (no privacy
// filter, no override, no Copilot shaping, no debug log that prints the converted tree).
struct ChatTextRoad {
  std::string_view client_text;  // the text the body was parsed from
  std::string payload;           // the upstream body's text, when it was written from the text
  // The body is the text's head (RequestEnvelope): made whole from the text wherever the road
  // cannot take it.
  bool head_only = false;
  // The intake's document of the text, taken when it was read from these very bytes.
  const ReadText* read = nullptr;
  // Whether the failover loop shares the text with the body that leaves (KeptBytes): a payload
  // written from the text then comes with the long literals it copied unchanged.
  bool note_copies = false;
  std::vector<json::SourceCopy> copies;
};
// The formats whose road below takes the request as its head (RequestEnvelope) and makes it
// whole itself where it must: nothing before their conversion reads the conversation, and where
// the writer declines, the tree is rebuilt from the text. Another format joins by its name here.
bool text_road_takes_heads(std::string_view api_format);

// Repairs the body for the provider's format, replaces the media the provider's model cannot
// take (with the rectifier's media fallback on) and converts the body when the format needs it;
// a conversion failure is a TransformError. With `text_road`, a Chat body the edits before the
// conversion left as the client sent it (apart from its model and an added thinking) is written
// into its payload, as finalize_upstream_body's sorted text, and `body` keeps only the members
// the attempt reads afterwards ("model", "stream", "thinking", "output_config"). A Responses
// body is written the same way; `body` then keeps its "model" and "stream".
ProxyResult<ClaudeConversion> prepare_claude_body(
    json::Value& body, const models::Provider& provider, std::string_view api_format,
    std::string_view endpoint, const std::optional<std::string>& session_id,
    const models::RectifierConfig* rectifier = nullptr, const GeminiReplay& gemini = {},
    ChatTextRoad* text_road = nullptr);

// True when the provider's env sets CLAUDE_CODE_USE_BEDROCK to the text "1".
bool is_bedrock_provider(const models::Provider& provider);
// The thinking optimiser and the cache breakpoints, for Bedrock-style providers while the
// optimiser is enabled.
void apply_bedrock_optimizer(const models::OptimizerConfig& config, json::Value& body,
                             const models::Provider& provider);

}  // namespace tallowby::proxy::forwarder
