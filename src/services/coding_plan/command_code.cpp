// Command Code: who-am-I, credits, subscription and the period's spending, one after another.
#include <algorithm>
#include <functional>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

std::optional<QuotaTier> parse_command_code_window(const json::Value* value, std::string name) {
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  const auto used = member_number(*value, "used");
  const auto cap = member_number(*value, "cap");
  if (!used || !cap || !(*cap > 0)) {
    return std::nullopt;
  }
  std::optional<std::string> reset;
  if (const json::Value* r = json::find_member(*value, "resetAt")) {
    reset = http::reset_time_from_json(*r);
  }
  return QuotaTier{
      .name = std::move(name), .utilization = *used / *cap * 100.0, .resets_at = reset};
}

models::SubscriptionQuota parse_command_code_quota(const json::Value& credits_answer,
                                                   const json::Value* subscription,
                                                   const json::Value& usage_summary) {
  const json::Value* credits = json::find_member(credits_answer, "credits");
  if (credits == nullptr) {
    return coding_plan_error_quota("Missing 'credits' field in response");
  }
  const auto count = [&](std::string_view key) {
    return std::max(member_number(*credits, key).value_or(0.0), 0.0);
  };
  const double monthly = count("monthlyCredits");
  const double purchased = count("purchasedCredits");
  const double free = count("freeCredits");
  const auto total_cost = member_number(usage_summary, "totalCost");
  if (!total_cost) {
    return coding_plan_error_quota("Missing 'totalCost' field in response");
  }
  std::optional<std::string> period_end;
  std::optional<std::string> plan_id;
  if (subscription != nullptr) {
    if (const json::Value* data = json::find_member(*subscription, "data");
        data != nullptr && data->is_object()) {
      if (const json::Value* end = json::find_member(*data, "currentPeriodEnd")) {
        period_end = http::reset_time_from_json(*end);
      }
      if (const std::string* id = json::find_string(*data, "planId")) {
        plan_id = *id;
      }
    }
  }
  if (!plan_id) {
    if (const std::string* id = json::find_string(*credits, "planId")) {
      plan_id = *id;
    }
  }
  std::vector<QuotaTier> tiers;
  const json::Value* windows = json::find_member(credits_answer, "windowLimits");
  if (windows == nullptr) {
    windows = json::find_member(*credits, "windowLimits");
  }
  if (windows != nullptr) {
    const json::Value* limited = json::find_member(*windows, "limited");
    if (limited != nullptr && limited->is_boolean() && limited->get<bool>()) {
      if (auto t =
              parse_command_code_window(json::find_member(*windows, "fiveHour"), "five_hour")) {
        tiers.push_back(std::move(*t));
      }
      if (auto t =
              parse_command_code_window(json::find_member(*windows, "weekly"), "weekly_limit")) {
        tiers.push_back(std::move(*t));
      }
    }
  }
  const double spent = std::max(*total_cost, 0.0);
  const double total = purchased + monthly + free + spent;
  tiers.push_back(QuotaTier{.name = "monthly",
                            .utilization = total > 0 ? spent / total * 100.0 : 0.0,
                            .resets_at = period_end});
  return coding_plan_success_quota(std::move(tiers), std::move(plan_id));
}

awaitable<QuotaOutcome> query_command_code_plan(const CodingPlanEnv& env,
                                                const std::string& api_key) {
  auto client = env.client();
  const std::string& origin = env.endpoints.command_code_api;
  http::UsageHttpError failure;
  const std::function<awaitable<std::optional<json::Value>>(std::string_view,
                                                            const http::QueryPairs&)>
      get = [&](std::string_view path,
                const http::QueryPairs& query) -> awaitable<std::optional<json::Value>> {
    auto answer =
        co_await http::get_command_code_json(*client, origin, std::string(path), query, api_key);
    if (!answer) {
      failure = std::move(answer.error());
      co_return std::nullopt;
    }
    co_return std::move(*answer);
  };
  const http::QueryPairs who_query{{"limits", "1"}};
  const auto who = co_await get("/alpha/whoami", who_query);
  if (!who) {
    co_return map_usage_error(std::move(failure));
  }
  std::optional<std::string> org_id;
  if (const json::Value* org = json::find_member(*who, "org")) {
    if (const std::string* id = json::find_string(*org, "id")) {
      org_id = *id;
    }
  }
  http::QueryPairs org_query;
  if (org_id) {
    org_query.emplace_back("orgId", *org_id);
  }
  const auto credits = co_await get("/alpha/billing/credits", org_query);
  if (!credits) {
    co_return map_usage_error(std::move(failure));
  }
  const auto subscription = co_await get("/alpha/billing/subscriptions", org_query);
  if (!subscription) {
    co_return map_usage_error(std::move(failure));
  }
  http::QueryPairs summary_query;
  if (const json::Value* data = json::find_member(*subscription, "data")) {
    if (const std::string* since = json::find_string(*data, "currentPeriodStart")) {
      summary_query.emplace_back("since", *since);
    }
  }
  if (org_id) {
    summary_query.emplace_back("orgId", *org_id);
  }
  const auto summary = co_await get("/alpha/usage/summary", summary_query);
  if (!summary) {
    co_return map_usage_error(std::move(failure));
  }
  co_return parse_command_code_quota(*credits, &*subscription, *summary);
}

}  // namespace tallowby::services::coding_plan
