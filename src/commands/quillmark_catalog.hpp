#pragma once
// The maker's published documents for the interface: the release notices and the Codex key
// groups of the connector catalogue (services/quillmark_catalog does the fetching).

#include <memory>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "models/tool_records.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The notices that may be shown now, or "暂时连不上公告服务".
awaitable<Result<json::Value>> get_quillmark_notices(std::shared_ptr<services::AppContext> state);
// {"expiresAt", "groups"} from the main or backup documentation site.
awaitable<Result<json::Value>> get_quillmark_codex_groups(
    std::shared_ptr<services::AppContext> state, models::CatalogSite site);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_quillmark_notices, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_quillmark_codex_groups, "state", "site");
