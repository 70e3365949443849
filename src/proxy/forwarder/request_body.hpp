#pragma once
// The last edits of an upstream request body: the preparation of a Codex Responses request for
// an upstream that takes it as is (with the sanitising xAI needs), the Claude Code identity in a
// Messages `system` prompt, the provider's local body override merged in, private members (names
// beginning with "_") removed outside schema property names and tool-call payloads, then every
// object's keys sorted; and the rebuild of the client's body for a later provider from its kept
// raw bytes.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/kept_bytes.hpp"

namespace tallowby::proxy::forwarder {

// A Codex or Grok Build Responses body for a native Responses upstream; for xAI's Responses API
// also the fields, tools and items it refuses are removed or rewritten. `stacked`: the model came
// from a stack route and is kept. Answers whether the body changed.
ProxyResult<bool> prepare_responses_upstream_body(const models::Provider& provider,
                                                  json::Value& body, bool stacked);
// Whether the provider's Responses upstream is xAI's (by login, configuration or a Grok model on
// a Copilot provider).
bool codex_provider_uses_responses_wire(const models::Provider& provider, const json::Value& body);

inline constexpr std::string_view kClaudeCodeIdentity =
    "You are Claude Code, Anthropic's official CLI for Claude.";
// The identity text as the first block of `system`.
void inject_claude_code_identity(json::Value& body);

// Removes private members in place (keep: names never removed); the removed names come back
// while debug logging is on, and none otherwise.
std::vector<std::string> filter_private_params(json::Value& body,
                                               const std::vector<std::string>& keep = {});
json::Value finalize_upstream_body(json::Value body);

// Merges the override object into the body ("stream" at the top level is never overridden;
// objects merge key by key, anything else replaces). A non-object override changes nothing.
// Answers whether the body changed.
bool apply_body_override(json::Value& body, const std::optional<json::Value>& override_value);
bool merge_override_value(json::Value& target, const json::Value& patch, bool top_level);

// What the failover loop keeps of one client request for the providers after the first.
struct RetryMaterial {
  KeptBytes raw;                     // the client's bytes; empty when none were kept
  std::optional<json::Value> model;  // the "model" every replayed body carries
};
// The body parsed again from the raw bytes (null without bytes), with `model` put back.
ProxyResult<json::Value> replay_request_body(const RetryMaterial& material);
// The retry body, replayed once into `slot` (and given the Bedrock optimisers the first
// attempt's body had) and reused by later calls.
ProxyResult<const json::Value*> prepare_retry_body(std::optional<json::Value>& slot,
                                                   const models::OptimizerConfig& optimizer,
                                                   const RetryMaterial& material,
                                                   const models::Provider& provider);

}  // namespace tallowby::proxy::forwarder
