#pragma once
// Claude Desktop's gateway on the proxy: the token check both of its routes run first, and the
// model list it asks for (the provider that would serve its next message, plus the models of its
// stack), answered locally.

#include "core/async.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

// The credential a request presents: a visible-ASCII "authorization" value without a leading
// "Bearer " / "bearer ", else a visible-ASCII "x-api-key" value; trimmed. None without either.
std::optional<std::string> presented_gateway_credential(const HeaderList& headers);

// AuthError "Claude Desktop gateway authentication failed" unless the request presents the
// gateway token (made and saved when none exists yet).
awaitable<ProxyResult<void>> check_claude_desktop_gateway(const ProxyState& state,
                                                          const HeaderList& headers);

awaitable<ProxyResult<ClientResponse>> handle_claude_desktop_models(const ProxyState& state,
                                                                    const HeaderList& headers);

// {"data": Claude Code's stack models, "has_more": false}; a failed read gives an empty list.
awaitable<json::Value> claude_stack_models_list(const ProxyState& state);

// A models request from Claude Code: an "anthropic-version" header, or a `limit` query
// parameter without `client_version`.
bool is_claude_models_request(std::string_view target, const HeaderList& headers);

}  // namespace tallowby::proxy::handlers
