#pragma once
// The Codex request on its way to an Anthropic Messages upstream, inside one upstream attempt:
// the body conversion and what follows it (the "[1m]" model suffix, the Claude Code identity,
// cache breakpoints), and the headers that road sends. Called by the Codex rewrites and the
// attempt.

#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/headers.hpp"

namespace tallowby::proxy::forwarder {

// The output limit an Anthropic request gets when Codex names none.
inline constexpr std::uint64_t kCodexAnthropicDefaultMaxTokens = 32000;
inline constexpr std::string_view kClaudeCliUserAgent = "claude-cli/1.0.119 (external, cli)";

// Converts the Responses body in place; a request that cannot be converted is the attempt's
// invalid-request error.
ProxyResult<void> convert_codex_request_to_anthropic(json::Value& body,
                                                     const CodexRewriteContext& ctx,
                                                     CodexRewriteResult& out);

// The header plan of the road: Anthropic's version header and Codex's own headers left out,
// the Claude Code identity headers when the provider asks for them, the 1M-context beta when the
// model's suffix was removed.
void plan_codex_anthropic_headers(UpstreamHeaderPlan& plan, const HeaderList& tool_headers,
                                  const models::Provider& provider, bool one_m_stripped);

}  // namespace tallowby::proxy::forwarder
