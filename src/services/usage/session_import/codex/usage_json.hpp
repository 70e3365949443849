#pragma once
// The usage objects of rollout lines as the Codex parser and the parent summaries read them
// (for their .cpp files only: it brings in the JSON value).

#include <optional>

#include "core/json.hpp"
#include "services/usage/session_import/codex/parser.hpp"

namespace tallowby::services::usage::session_import::codex {

CodexTokenUsage read_token_usage(const json::Value& usage);
// info.total_token_usage and info.last_token_usage; none when neither is an object.
std::optional<TokenUsagePair> read_token_usage_pair(const json::Value& info);
// Present when the object has one of the usage keys.
std::optional<UsageCounts> read_usage_counts(const json::Value* usage);

}  // namespace tallowby::services::usage::session_import::codex
