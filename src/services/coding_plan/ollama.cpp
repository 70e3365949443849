// Ollama Cloud: the plan's included credits, as a monthly money window or as the session and
// weekly windows.
#include <algorithm>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

std::vector<QuotaTier> parse_ollama_balance(const json::Value& answer) {
  const json::Value* included = json::find_member(answer, "included");
  if (included == nullptr) {
    return {};
  }
  const auto balance = member_number(*included, "balance_usd");
  const auto allowance = member_number(*included, "allowance_usd");
  if (balance && allowance && *allowance > 0) {
    const double used = std::clamp(*allowance - *balance, 0.0, *allowance);
    std::optional<std::string> reset;
    if (const json::Value* period = json::find_member(*included, "period");
        period != nullptr && period->is_object()) {
      if (const json::Value* until = json::find_member(*period, "until")) {
        reset = http::reset_time_from_json(*until);
      }
    }
    return {
        QuotaTier{.name = "monthly", .utilization = used / *allowance * 100.0, .resets_at = reset}};
  }
  std::vector<QuotaTier> tiers;
  constexpr std::pair<std::string_view, std::string_view> kPairs[] = {{"session", "five_hour"},
                                                                      {"weekly", "weekly_limit"}};
  for (const auto& [key, name] : kPairs) {
    const json::Value* window = json::find_member(*included, key);
    if (window == nullptr || !window->is_object()) {
      continue;
    }
    const auto remaining = member_number(*window, "remaining_percent");
    if (!remaining) {
      continue;
    }
    std::optional<std::string> reset;
    if (const json::Value* r = json::find_member(*window, "resets_at")) {
      reset = http::reset_time_from_json(*r);
    }
    tiers.push_back(QuotaTier{.name = std::string(name),
                              .utilization = std::clamp(100.0 - *remaining, 0.0, 100.0),
                              .resets_at = reset});
  }
  return tiers;
}

models::SubscriptionQuota ollama_quota_from_answer(const json::Value& answer) {
  auto tiers = parse_ollama_balance(answer);
  if (!tiers.empty()) {
    return coding_plan_success_quota(std::move(tiers), std::nullopt);
  }
  const json::Value* included = json::find_member(answer, "included");
  const auto allowance =
      included != nullptr ? member_number(*included, "allowance_usd") : std::nullopt;
  if (allowance && !(*allowance > 0)) {
    return coding_plan_error_quota(
        "No included Ollama Cloud credits on this account (pay-as-you-go)");
  }
  return coding_plan_error_quota("Unexpected balance response shape");
}

awaitable<QuotaOutcome> query_ollama_cloud_plan(const CodingPlanEnv& env,
                                                const std::string& api_key) {
  auto client = env.client();
  auto request =
      usage_get(env.endpoints.ollama_api + "/api/balance",
                {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    if (answer.error().kind == http::UsageHttpError::Kind::Unauthorized &&
        answer.error().status == 403) {
      co_return coding_plan_error_quota("Ollama account is suspended (HTTP 403)");
    }
    co_return map_usage_error(std::move(answer.error()));
  }
  co_return ollama_quota_from_answer(*answer);
}

}  // namespace tallowby::services::coding_plan
