#pragma once
// The deep-link commands: the parked link (peek and acknowledge), the dialog's merge preview and
// icon, and the confirmed import, dispatched by resource to the MCP, skill, prompt and provider
// importers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "models/deeplink_request.hpp"
#include "services/deeplink/pending_deeplink.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using services::deeplink::PendingDeepLinkSlot;

// Inline.
Result<std::optional<services::deeplink::PendingDeepLink>> peek_pending_deeplink(
    std::shared_ptr<PendingDeepLinkSlot> slot);
Status ack_pending_deeplink(std::shared_ptr<PendingDeepLinkSlot> slot, std::uint64_t id);
Result<models::DeepLinkImportRequest> merge_deeplink_config(models::DeepLinkImportRequest request);

// Task.
awaitable<Result<json::Value>> import_from_deeplink_unified(
    std::shared_ptr<services::AppContext> state, std::shared_ptr<PendingDeepLinkSlot> slot,
    models::DeepLinkImportRequest request);
// The icon as a data: URL, or null when it is refused or cannot be fetched.
awaitable<Result<std::optional<std::string>>> fetch_deeplink_icon(
    std::shared_ptr<services::AppContext> state, std::string url);

// The importers of the resources other than providers, each answering its summary object.
Result<json::Value> import_mcp_from_deeplink(services::AppContext& state,
                                             const models::DeepLinkImportRequest& request);
Result<json::Value> import_skill_from_deeplink(services::AppContext& state,
                                               const models::DeepLinkImportRequest& request);
Result<json::Value> import_prompt_from_deeplink(services::AppContext& state,
                                                const models::DeepLinkImportRequest& request);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::peek_pending_deeplink, "pendingDeepLink");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::ack_pending_deeplink, "pendingDeepLink", "id");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::merge_deeplink_config, "request");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_from_deeplink_unified, "state",
                            "pendingDeepLink", "request");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::fetch_deeplink_icon, "state", "url");
