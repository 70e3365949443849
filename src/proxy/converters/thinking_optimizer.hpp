#pragma once
// Extended thinking for Bedrock-style Claude providers: the optimiser that turns thinking on
// with the largest budget `max_tokens` allows (or the adaptive form for the models that take
// it) and lists the matching beta flags; and the model-family tests the conversions share.
// Called by the forwarder's Bedrock step and by the Claude-side request preparation.

#include <string>
#include <string_view>

#include "core/json_members.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::proxy::converters {

// The model trimmed (Unicode white space), ASCII letters lower-cased, "." and "_" as "-".
std::string normalized_model_id(std::string_view model);
bool supports_adaptive_thinking(std::string_view model);
bool adaptive_thinking_by_default(std::string_view model);
bool requires_thinking(std::string_view model);
bool allows_thinking_without_replay(std::string_view model);

// Rewrites the body in place when `thinking_optimizer` is on; never fails.
void optimize_thinking(json::Value& body, const models::OptimizerConfig& config);
// Adds the flag to the body's `anthropic_beta` array (a non-array value is replaced).
void add_anthropic_beta(json::Value& body, std::string_view flag);

}  // namespace tallowby::proxy::converters
