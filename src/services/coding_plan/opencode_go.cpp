// OpenCode Go: the rolling, weekly and monthly percentages of the Zen usage endpoint.
#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

std::vector<QuotaTier> parse_opencode_go_usage(const json::Value& answer) {
  std::vector<QuotaTier> tiers;
  const json::Value* usage = json::find_member(answer, "usage");
  if (usage == nullptr || !usage->is_object()) {
    return tiers;
  }
  constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"rolling", "five_hour"}, {"weekly", "weekly_limit"}, {"monthly", "monthly"}};
  for (const auto& [key, name] : kRows) {
    const json::Value* row = json::find_member(*usage, key);
    if (row == nullptr || !row->is_object()) {
      continue;
    }
    const auto percent = member_number(*row, "percent");
    if (!percent) {
      continue;
    }
    std::optional<std::string> reset;
    if (*percent > 0) {
      if (const json::Value* r = json::find_member(*row, "resetsAt")) {
        reset = http::reset_time_from_json(*r);
      }
    }
    tiers.push_back(
        QuotaTier{.name = std::string(name), .utilization = *percent, .resets_at = reset});
  }
  return tiers;
}

awaitable<QuotaOutcome> query_opencode_go_usage(const CodingPlanEnv& env,
                                                const std::string& api_key) {
  auto client = env.client();
  auto request =
      usage_get(env.endpoints.opencode_api + "/zen/go/v1/usage",
                {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    if (answer.error().kind == http::UsageHttpError::Kind::Unauthorized &&
        answer.error().status == 403) {
      co_return coding_plan_error_quota(
          "API key is valid but has no OpenCode Go subscription (HTTP 403)");
    }
    co_return map_usage_error(std::move(answer.error()));
  }
  auto tiers = parse_opencode_go_usage(*answer);
  if (tiers.empty()) {
    co_return coding_plan_error_quota("Unexpected usage response shape");
  }
  co_return coding_plan_success_quota(std::move(tiers), std::nullopt);
}

}  // namespace tallowby::services::coding_plan
