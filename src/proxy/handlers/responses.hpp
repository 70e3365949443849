#pragma once
// The OpenAI Responses endpoint of the local proxy, for Codex and Grok Build, compaction
// requests included: intake, the forward, and the road the answer takes back by the wire the
// upstream answered in and the kind of provider (pass-through, the three Responses-upstream
// roads that repair the stream for Codex, and the Chat and Anthropic roads for converted
// requests). One usage row per answer that reports usage; a failed forward is answered in the
// Codex error form.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/app_type.hpp"
#include "proxy/rewriters/codex_namespace.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

struct ResponsesInstance {
  std::string_view tag;     // "Codex", "Grok Build"
  std::string_view app_id;  // "codex", "grokbuild"
  models::AppType app{};
  bool compact = false;  // the "/responses/compact" routes
};

awaitable<ProxyResult<ClientResponse>> handle_responses(const ProxyState& state, ProxyRequest req,
                                                        ResponsesInstance instance);

// Flat Chat tool name -> (namespace, tool name) of the request's namespace tools.
using NamespaceToolMap = rewriters::NamespaceToolMap;
NamespaceToolMap build_namespace_tool_map(const json::Value& body);

}  // namespace tallowby::proxy::handlers
