#pragma once
// The Codex-family request rewrites inside one upstream attempt: which road a Responses request
// takes (native Responses, converted to Chat Completions, converted to Anthropic Messages), the
// conversion of the body for the two converted roads, and the edits a native non-official
// upstream needs. The attempt calls `codex_route` once, `convert_codex_request` in its body
// conversion step and `rewrite_codex_native_request` after the request body preparation.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/service_endpoints.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/endpoint.hpp"

namespace tallowby::proxy::providers {
struct ProviderAdapter;
}

namespace tallowby::proxy::forwarder {

// The road flags of a Codex-family request on one provider.
struct CodexRoute {
  bool to_chat = false;        // Responses request to a Chat Completions upstream
  bool to_anthropic = false;   // Responses request to an Anthropic Messages upstream
  bool official = false;       // app codex on the official ChatGPT login
  bool copilot_codex = false;  // app codex, Copilot provider, Responses endpoint
  bool stacked = false;        // the model named a stack route (app codex)
};
// `is_copilot`: the attempt's Copilot flag for this provider.
CodexRoute codex_route(models::AppType app, std::string_view endpoint,
                       const models::Provider& provider, bool is_copilot, bool stacked);

// The upstream endpoint: Chat Completions or Messages for the converted roads (query kept), else
// the client's endpoint.
MappedEndpoint codex_upstream_endpoint(std::string_view endpoint, const CodexRoute& route);

// The upstream URL of a request through a non-Claude adapter: a full-URL card's base as it is
// (or its image or search URL), a base that already names the image or search endpoint, a
// converted road's Chat Completions or Messages path (the base itself when it already ends with
// that path), else the client's endpoint under the base.
ProxyResult<std::string> family_upstream_url(const providers::ProviderAdapter& adapter,
                                             models::AppType app, const models::Provider& provider,
                                             std::string_view base, const MappedEndpoint& mapped,
                                             const CodexRoute& route);

// What the rewrites need besides the body.
struct CodexRewriteContext {
  models::AppType app{};
  const models::Provider* provider = nullptr;
  CodexRoute route;
  bool stack_route = false;  // the request's model named a stack route (any app)
  std::optional<std::string> client_session_id;
  std::optional<std::string> session_extra_id;
  bool cache_injection = true;
  const core::CodexUpstreamHosts* hosts = nullptr;
  std::string upstream_url;  // where the body goes
  // The tool's request text the body was read from, offered by the attempt only where no step
  // before the conversion changed the body but its model and output limit, and none after it
  // reads or edits the upstream body (no privacy pass, override, Copilot shaping, debug lines or
  // restored history); empty otherwise. When the conversion writes the Chat or Anthropic body
  // from it, the text is the result's `payload` and `body` keeps only "model" and "stream". With
  // it, the media repair's settings, which decide whether an Anthropic body must stay a tree.
  std::string_view client_text;
  const models::RectifierConfig* rectifier = nullptr;
};

struct CodexRewriteResult {
  bool converted = false;
  bool one_m_stripped = false;  // a "[1m]" suffix was removed from an Anthropic-bound model
  // The upstream body's text when it was written from the client's text (the body then keeps
  // only its "model" and "stream"); empty otherwise.
  std::string payload;
};

// The conversion of a Responses body for a Chat Completions (`route.to_chat`) or Anthropic
// Messages (`route.to_anthropic`) upstream; with neither, the body is unchanged. A conversion
// failure is the attempt's error.
ProxyResult<CodexRewriteResult> convert_codex_request(json::Value& body,
                                                      const CodexRewriteContext& ctx);

// The history repairs for a native Responses upstream other than the official one, run before
// the request body preparation: tool outputs regrouped with their call batch. Never fails.
void repair_codex_native_history(json::Value& body, const CodexRewriteContext& ctx);

// The edits for a native Responses upstream of apps codex and grokbuild, run after the request
// body preparation: OpenAI-only fields dropped for third-party upstreams, hosted web search
// dropped for stacked models that lack it. Never fails.
CodexRewriteResult rewrite_codex_native_request(json::Value& body, const CodexRewriteContext& ctx);

}  // namespace tallowby::proxy::forwarder
