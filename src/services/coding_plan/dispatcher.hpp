#pragma once
// The coding-plan quota query: the team-plan and access-key checks, the vendor found from the
// base URL, and that vendor's branch; the records every branch builds, and the request
// environment the branches share. The `get_coding_plan_quota` command and the provider usage
// road call it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/service_endpoints.hpp"
#include "models/quota_records.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::coding_plan {

struct CodingPlanQuery {
  std::string base_url;
  std::string api_key;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;
};

struct CodingPlanAnswer {
  models::SubscriptionQuota quota;
  // Zhipu said the key has no coding plan: its balance answers instead.
  bool zhipu_without_plan = false;
};

// A failure is the text of an exchange that could not be completed.
using CodingPlanOutcome = std::expected<CodingPlanAnswer, std::string>;
using QuotaOutcome = std::expected<models::SubscriptionQuota, std::string>;

struct CodingPlanEnv {
  // The shared outbound client, taken anew for each query.
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  core::ServiceEndpoints endpoints;
  // The signed requests' clock; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

inline constexpr std::string_view kCodingPlanTool = "coding_plan";

// `not_found`, the text as error, no `queriedAt`.
models::SubscriptionQuota coding_plan_input_error_quota(std::string text);
// `valid`, the text as error, `queriedAt` now.
models::SubscriptionQuota coding_plan_error_quota(std::string text);
// `expired`, "Invalid API key", the text as error, `queriedAt` now.
models::SubscriptionQuota coding_plan_invalid_key_quota(std::string text);
// "Authentication failed (HTTP 401 Unauthorized)" as an invalid-key record.
models::SubscriptionQuota coding_plan_auth_failed_quota(std::uint16_t status);
// `valid`, successful, the label as `credentialMessage`, `queriedAt` now.
models::SubscriptionQuota coding_plan_success_quota(std::vector<models::QuotaTier> tiers,
                                                    std::optional<std::string> label);

// The arguments are references (see provider/usage.hpp): the caller keeps them alive.
awaitable<CodingPlanOutcome> query_coding_plan_quota(const CodingPlanEnv& env,
                                                     const CodingPlanQuery& query);

}  // namespace tallowby::services::coding_plan
