// ZenMux: the five-hour and seven-day allowances in fractions and dollars, and the plan label.
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

// Failures inside the reply become an error quota, not an exception or a missing result. A reply
// that is not an object, a failed "success" check and an absent "data" member each get their own
// message.
models::SubscriptionQuota parse_zenmux_plan_quota(const json::Value& answer) {
  if (!answer.is_object()) {
    return coding_plan_error_quota("API error: Unknown error");
  }
  const json::Value* success = json::find_member(answer, "success");
  // Only a boolean true passes. A missing flag, or one of another type such as the string "true",
  // is treated as a failure.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const std::string* message = json::find_string(answer, "message");
    return coding_plan_error_quota(
        fmt::format("API error: {}", message != nullptr ? *message : "Unknown error"));
  }
  const json::Value* data = json::find_member(answer, "data");
  if (data == nullptr) {
    return coding_plan_error_quota("Missing 'data' field in response");
  }
  std::vector<QuotaTier> tiers;
  std::optional<std::string> label;
  // A "data" of another type, such as null, still counts as success, with no tiers and no label.
  if (data->is_object()) {
    constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"quota_5_hour", "five_hour"}, {"quota_7_day", "weekly_limit"}};
    for (const auto& [key, name] : kRows) {
      // An allowance absent from the reply gets no tier, while one that is present but not an
      // object still gets a tier with just its name filled in.
      const json::Value* q = json::find_member(*data, key);
      if (q == nullptr) {
        continue;
      }
      QuotaTier tier{.name = std::string(name)};
      if (q->is_object()) {
        // The reply gives a fraction and the tier holds a percentage: 0.25 becomes 25.0, and a
        // missing number becomes 0.
        tier.utilization = member_number(*q, "usage_percentage").value_or(0.0) * 100.0;
        if (const std::string* r = json::find_string(*q, "resets_at")) {
          tier.resets_at = *r;
        }
        // The dollar values have no fallback, so an unknown amount stays distinct from zero.
        tier.used_value_usd = member_number(*q, "used_value_usd");
        tier.max_value_usd = member_number(*q, "max_value_usd");
      }
      tiers.push_back(std::move(tier));
    }
    std::string tier_name;
    if (const json::Value* plan = json::find_member(*data, "plan"); plan && plan->is_object()) {
      if (const std::string* t = json::find_string(*plan, "tier")) {
        tier_name = *t;
      }
    }
    const std::string* status = json::find_string(*data, "account_status");
    // Tier "pro" with status "active" gives "pro (active)"; without a tier name the status alone
    // makes no label.
    if (!tier_name.empty()) {
      label = fmt::format("{} ({})", tier_name, status != nullptr ? *status : "");
    }
  }
  return coding_plan_success_quota(std::move(tiers), std::move(label));
}

awaitable<QuotaOutcome> query_zenmux_plan_quota(const CodingPlanEnv& env,
                                                const std::string& base_url,
                                                const std::string& api_key) {
  auto client = env.client();
  auto request =
      usage_get(base_url, {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    // Only a failed fetch goes through the error mapping; an error told by the reply itself comes
    // back as a quota.
    co_return map_usage_error(std::move(answer.error()));
  }
  co_return parse_zenmux_plan_quota(*answer);
}

}  // namespace tallowby::services::coding_plan
