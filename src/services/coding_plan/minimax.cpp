// MiniMax: the remains endpoint's "general" family, its interval and weekly windows.
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

namespace {

std::optional<double> json_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::string> reset_of(const json::Value& element, std::string_view key) {
  const json::Value* v = json::find_member(element, key);
  const auto millis = v != nullptr ? json_i64(*v) : std::nullopt;
  return millis ? http::millis_to_rfc3339(*millis) : std::nullopt;
}

}  // namespace

std::vector<QuotaTier> parse_minimax_model_remains(const json::Value& answer) {
  std::vector<QuotaTier> tiers;
  const json::Value* remains = json::find_member(answer, "model_remains");
  if (remains == nullptr || !remains->is_array()) {
    return tiers;
  }
  for (const json::Value& element : *remains) {
    const std::string* name = json::find_string(element, "model_name");
    if (!element.is_object() || name == nullptr || *name != "general") {
      continue;
    }
    if (auto p = json_number(json::find_member(element, "current_interval_remaining_percent"))) {
      tiers.push_back(QuotaTier{.name = "five_hour",
                                .utilization = 100.0 - *p,
                                .resets_at = reset_of(element, "end_time")});
    }
    const json::Value* status = json::find_member(element, "current_weekly_status");
    const auto code = status != nullptr ? json_i64(*status) : std::nullopt;
    if (code == 1 || code == 2) {
      if (auto w = json_number(json::find_member(element, "current_weekly_remaining_percent"))) {
        tiers.push_back(QuotaTier{.name = "weekly_limit",
                                  .utilization = 100.0 - *w,
                                  .resets_at = reset_of(element, "weekly_end_time")});
      }
    }
    break;
  }
  return tiers;
}

models::SubscriptionQuota minimax_quota_from_answer(const json::Value& answer) {
  if (const json::Value* base = json::find_member(answer, "base_resp")) {
    std::int64_t code = -1;
    std::string message = "Unknown error";
    if (base->is_object()) {
      if (const json::Value* c = json::find_member(*base, "status_code")) {
        code = json_i64(*c).value_or(-1);
      }
      if (const std::string* m = json::find_string(*base, "status_msg")) {
        message = *m;
      }
    }
    if (code != 0) {
      return coding_plan_error_quota(fmt::format("API error (code {}): {}", code, message));
    }
  }
  return coding_plan_success_quota(parse_minimax_model_remains(answer), std::nullopt);
}

awaitable<QuotaOutcome> query_minimax_coding_plan(const CodingPlanEnv& env, bool china,
                                                  const std::string& api_key) {
  const std::string& origin = china ? env.endpoints.minimax_cn_api : env.endpoints.minimax_intl_api;
  auto client = env.client();
  auto request =
      usage_get(origin + "/v1/api/openplatform/coding_plan/remains",
                {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    co_return map_usage_error(std::move(answer.error()));
  }
  co_return minimax_quota_from_answer(*answer);
}

}  // namespace tallowby::services::coding_plan
