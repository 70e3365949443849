#pragma once
// `get_coding_plan_quota`: the coding-plan quota of a base URL and key (or a Volcengine AccessKey
// pair, or a Zhipu team plan) as a quota record.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "models/quota_records.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The record alone (refusals and vendor errors included); fails only when no usable answer
// came back. Nothing is stored.
awaitable<Result<models::SubscriptionQuota>> get_coding_plan_quota(
    std::shared_ptr<services::AppContext> state, std::string base_url, std::string api_key,
    std::optional<std::string> access_key_id, std::optional<std::string> secret_access_key,
    std::optional<std::string> coding_plan_provider,
    std::optional<std::string> team_organization_id, std::optional<std::string> team_project_id);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_coding_plan_quota, "state", "baseUrl",
                            "apiKey", "accessKeyId", "secretAccessKey", "codingPlanProvider",
                            "teamOrganizationId", "teamProjectId");
