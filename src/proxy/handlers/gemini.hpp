#pragma once
// The Gemini API handler (Gemini CLI's generateContent, streamGenerateContent and the other
// calls under the Gemini model paths): the body as read (no content decoding, empty allowed),
// the provider through the request context as app gemini, the path and query forwarded as they
// came, and the answer passed back with the Gemini usage readers.

#include "core/async.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> handle_gemini(const ProxyState& state, ProxyRequest req);

// An empty body as JSON null, any other as parsed; a parse failure is InternalError "Failed to
// parse request body: {}".
ProxyResult<json::Value> parse_optional_json_body(std::string_view body);

}  // namespace tallowby::proxy::handlers
