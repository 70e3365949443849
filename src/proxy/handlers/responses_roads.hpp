#pragma once
// The Responses handler's roads for requests the forwarder converted: the answer of a Chat
// Completions or Anthropic Messages upstream, brought back to the Responses form. Internal to
// the Responses handler.

#include "core/async.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/error.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> responses_chat_road(UpstreamResponse response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services,
                                                           ConnectionGuard guard, bool stream);
// `tools`: the tool context of the client's request, giving calls back their declared names.
awaitable<ProxyResult<ClientResponse>> responses_anthropic_road(
    UpstreamResponse response, const ResponseContext& ctx, const ResponseServices& services,
    ConnectionGuard guard, bool stream, const converters::ToolContext& tools);

// The usage row of one Responses JSON answer, written in the background.
void record_responses_json_usage(const ResponseContext& ctx, const ResponseServices& services,
                                 const json::Value& answer, std::uint16_t status);

}  // namespace tallowby::proxy::handlers
