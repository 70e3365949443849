#pragma once
// The model-list routes ("/models", "/v1/models"): Claude Code's requests get the Claude stack's
// list; Codex gets the catalogue file its configuration names inside its folder, else the
// official list fetched with the user's own ChatGPT sign-in when the current Codex provider runs
// on it, else an empty list, on which Codex uses its built-in one. Never an error of its own.

#include "core/async.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ClientResponse> serve_models_list(ProxyState state, const ProxyRequest& req);

// An "authorization" value of exactly "Bearer <token>" (any case of the scheme, visible ASCII
// or tab only) whose token is not the takeover placeholder.
bool has_real_bearer_token(const HeaderList& headers);

// The official answer's body as the tool receives it when the proxy asked for compression:
// decoded, with "content-encoding" removed; none (fall back) when it cannot be decoded.
std::optional<std::string> decode_official_models_body(HeaderList& headers, std::string body);

}  // namespace tallowby::proxy::handlers
