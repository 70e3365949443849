#pragma once
// Prompt-cache breakpoints for Anthropic Messages bodies: marks the end of the tools, of the
// system prompt, the latest message and the previous user turn, never passing the four
// breakpoints a request may carry. Called by the forwarder's Bedrock step.

#include <cstddef>
#include <span>
#include <string_view>

#include "core/json_members.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::proxy::converters {

// Runs only when `enabled` and `cache_injection` are both on; never fails.
void inject_cache_breakpoints(json::Value& body, const models::OptimizerConfig& config);
// The log lines of the breakpoint injection: a body that already held `existing` breakpoints
// (none placed when that is the supported total or more), then the labels of those placed.
void log_cache_breakpoints(std::size_t existing, std::span<const std::string_view> placed);
// Marks the last block of the message that is not thinking; true when it added one.
bool mark_message_breakpoint(json::Value& message);
json::Value ephemeral_cache_control();
// Copies of the content's elements without tool results, each without `cache_control`.
json::Value content_blocks_without_cache_control(const json::Value& content);

}  // namespace tallowby::proxy::converters
