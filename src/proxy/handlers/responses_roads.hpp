#pragma once
// The Responses handler's roads for requests the forwarder converted: the answer of a Chat
// Completions or Anthropic Messages upstream, brought back to the Responses form. Internal to
// the Responses handler.

#include "core/async.hpp"
#include "proxy/error.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> responses_chat_road(UpstreamResponse response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services,
                                                           ConnectionGuard guard, bool stream);
awaitable<ProxyResult<ClientResponse>> responses_anthropic_road(UpstreamResponse response,
                                                                const ResponseContext& ctx,
                                                                const ResponseServices& services,
                                                                ConnectionGuard guard, bool stream);

}  // namespace tallowby::proxy::handlers
