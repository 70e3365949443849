#include "commands/coding_plan.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "services/app_context.hpp"
#include "services/coding_plan/env.hpp"

namespace tallowby::commands {

namespace {
constexpr std::string_view kTarget = "tallowby_lib::commands::coding_plan";
}

awaitable<Result<models::SubscriptionQuota>> get_coding_plan_quota(
    std::shared_ptr<services::AppContext> state, std::string base_url, std::string api_key,
    std::optional<std::string> access_key_id, std::optional<std::string> secret_access_key,
    std::optional<std::string> coding_plan_provider,
    std::optional<std::string> team_organization_id, std::optional<std::string> team_project_id) {
  const services::coding_plan::CodingPlanEnv env =
      services::coding_plan::make_coding_plan_env(*state);
  const services::coding_plan::CodingPlanQuery query{
      .base_url = std::move(base_url),
      .api_key = std::move(api_key),
      .access_key_id = std::move(access_key_id),
      .secret_access_key = std::move(secret_access_key),
      .coding_plan_provider = std::move(coding_plan_provider),
      .team_organization_id = std::move(team_organization_id),
      .team_project_id = std::move(team_project_id)};
  auto outcome = co_await services::coding_plan::query_coding_plan_quota(env, query);
  if (!outcome) {
    // The texts carry no credentials; masked anyway in case a vendor echoes one back.
    TLOG_WARN(kTarget, "Coding plan quota query failed: {}",
              core::redact_secrets(outcome.error(),
                                   {query.api_key, query.secret_access_key.value_or(""),
                                    query.access_key_id.value_or("")},
                                   8));
    co_return fail(AppError::message(std::move(outcome.error())));
  }
  co_return std::move(outcome->quota);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_coding_plan_quota, "state", "baseUrl",
                                 "apiKey", "accessKeyId", "secretAccessKey", "codingPlanProvider",
                                 "teamOrganizationId", "teamProjectId");
