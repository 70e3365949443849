#pragma once
// Codex's image generation, image editing and search calls: the tool's JSON body goes to the
// Codex providers unconverted (only its content encoding undone; the search endpoint may name a
// stack route), and the answer comes back through the response processor. A failed forward is
// answered in the Codex error form.

#include <string_view>

#include "core/async.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

// `endpoint` is the canonical one ("/images/generations", "/images/edits", "/alpha/search"),
// whatever alias the tool used.
awaitable<ProxyResult<ClientResponse>> handle_passthrough(const ProxyState& state, ProxyRequest req,
                                                          std::string_view endpoint);

}  // namespace tallowby::proxy::handlers
