#pragma once
// The session browser's search commands: a cancellable content search and the start of the
// background index synchronisation; and whether Pi's session folder can be listed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::commands {

// Task: the hits of one search, cancellable by `requestId`.
awaitable<Result<json::Value>> search_session_content(
    const CommandContext& ctx, std::string query,
    std::optional<std::vector<std::string>> provider_ids, std::optional<std::uint64_t> limit,
    std::optional<std::string> request_id);
// Task: starts (or asks for one more) synchronisation; answers the current status.
awaitable<Result<json::Value>> sync_session_index(const CommandContext& ctx);
// Inline: cancels the search registered (now or later) under the id.
Result<json::Value> cancel_session_content_search(const CommandContext& ctx,
                                                  std::string request_id);
// Inline: {"status":"available"}, {"status":"requires_project_context","configuredPath":…} or
// {"status":"unavailable","reason":…} for Pi's session folder, found afresh.
Result<json::Value> get_pi_session_discovery();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::search_session_content, "query", "providerIds",
                            "limit", "requestId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_session_index);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::cancel_session_content_search, "requestId");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_pi_session_discovery);
