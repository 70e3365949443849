#pragma once
// The steps the Codex endpoints' handlers (Responses, Chat Completions, images and search)
// share: the body decoded and parsed, the upstream endpoint with the tool's query, the stream
// flag, and the forward whose failure is recorded and answered in the Codex error form.

#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

struct ParsedCodexRequest {
  json::Value body;
  std::string raw;  // the decoded bytes
  // The parsed tree's share of the body budget; held until the request is answered.
  std::shared_ptr<void> tree_share;
};
// Undoes the body's content encoding and parses it; a body that is not JSON fails with
// `parse_error` "Failed to parse request body: {}".
ProxyResult<ParsedCodexRequest> parse_codex_request(const ProxyState& state, ProxyRequest& req,
                                                    ProxyErrorKind parse_error);

// `base`, then "?" and the query of the request target when it has one (an empty query too).
std::string endpoint_with_query(std::string_view base, std::string_view target);
// The body's `stream` is the JSON value true.
bool stream_requested(const json::Value& body);

// The forward of a Codex request: the answering upstream, or the finished Codex error answer
// (the failed request's row written first).
struct CodexForward {
  std::optional<forwarder::ForwardResult> result;
  std::optional<ClientResponse> finished;
};
awaitable<ProxyResult<CodexForward>> forward_codex_request(const ProxyState& state,
                                                           RequestContext& ctx,
                                                           const ProxyRequest& req,
                                                           std::string_view endpoint,
                                                           ParsedCodexRequest parsed, bool stream);

}  // namespace tallowby::proxy::handlers
