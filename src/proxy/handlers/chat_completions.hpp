#pragma once
// The OpenAI Chat Completions endpoint of the local proxy, for Codex set to the Chat wire
// format: the body is forwarded to the Codex providers as it is, and the answer, streamed or
// whole, comes back through the response processor with one usage row. A failed forward is
// answered in the Codex error form.

#include "core/async.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> handle_chat_completions(const ProxyState& state,
                                                               ProxyRequest req);

}  // namespace tallowby::proxy::handlers
