// Kimi: the coding base by host, and the usage endpoint's three answer shapes.
#include <cmath>

#include "core/runtime.hpp"
#include "live/predicates.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

namespace {

QuotaTier figures_tier(std::string name, const json::Value* d) {
  double limit = 1;
  double remaining = 0;
  std::optional<std::string> reset;
  if (d != nullptr && d->is_object()) {
    limit = member_number(*d, "limit").value_or(1.0);
    remaining = member_number(*d, "remaining").value_or(0.0);
    if (const json::Value* r = json::find_member(*d, "resetTime")) {
      reset = http::reset_time_from_json(*r);
    }
  }
  const double used = std::max(limit - remaining, 0.0);
  const double utilization = limit > 0 ? used / limit * 100.0 : 0.0;
  return QuotaTier{.name = std::move(name), .utilization = utilization, .resets_at = reset};
}

bool has_tier(const std::vector<QuotaTier>& tiers, std::string_view name) {
  return std::any_of(tiers.begin(), tiers.end(),
                     [&](const QuotaTier& t) { return t.name == name; });
}

}  // namespace

std::string kimi_coding_base(const core::ServiceEndpoints& endpoints, std::string_view base_url) {
  const std::vector<std::string> global{endpoints.kimi_global_host};
  return (live::host_matches_domain(base_url, global) ? endpoints.kimi_global_api
                                                      : endpoints.kimi_cn_api) +
         "/coding/v1";
}

models::SubscriptionQuota parse_kimi_usage(const json::Value& answer) {
  std::vector<QuotaTier> tiers;
  if (answer.is_object()) {
    if (const json::Value* limits = json::find_member(answer, "limits");
        limits != nullptr && limits->is_array()) {
      for (const json::Value& element : *limits) {
        const json::Value* detail = json::find_member(element, "detail");
        if (detail != nullptr) {
          tiers.push_back(figures_tier("five_hour", detail));
        }
      }
    }
    if (const json::Value* usage = json::find_member(answer, "usage")) {
      tiers.push_back(figures_tier("weekly_limit", usage));
    }
    if (const json::Value* usages = json::find_member(answer, "usages");
        usages != nullptr && usages->is_object()) {
      constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
          {"limit_5h", "five_hour"},
          {"limit_7d", "weekly_limit"},
          {"limit_month_total", "kimi_monthly_total"},
          {"limit_month_code", "kimi_monthly_code"}};
      for (const auto& [key, name] : kKeys) {
        const json::Value* entry = json::find_member(*usages, key);
        if (has_tier(tiers, name) || entry == nullptr || !entry->is_object()) {
          continue;
        }
        const auto ratio = member_number(*entry, "used_ratio");
        if (!ratio) {
          continue;
        }
        const double u = *ratio * 100.0;
        if (!std::isfinite(u) || u < 0) {
          continue;
        }
        std::optional<std::string> reset;
        if (const json::Value* r = json::find_member(*entry, "reset_time")) {
          reset = http::reset_time_from_json(*r);
        }
        tiers.push_back(QuotaTier{.name = std::string(name), .utilization = u, .resets_at = reset});
      }
    }
  }
  return coding_plan_success_quota(std::move(tiers), std::nullopt);
}

awaitable<QuotaOutcome> query_kimi_usage(const CodingPlanEnv& env, const std::string& coding_base,
                                         const std::string& api_key) {
  std::string base = coding_base;
  while (base.ends_with('/')) {
    base.pop_back();
  }
  auto client = env.client();
  auto request = usage_get(
      base + "/usages", {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    co_return map_usage_error(std::move(answer.error()));
  }
  co_return parse_kimi_usage(*answer);
}

}  // namespace tallowby::services::coding_plan
