// Xiaomi MiMo: the Token Plan's credits as one window.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

namespace {

// "YYYY-MM-DD HH:MM:SS", the whole text, as UTC in RFC 3339 form.
std::optional<std::string> plain_date_time(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return fmt::format("{}T{}+00:00", text.substr(0, 10), text.substr(11));
}

}  // namespace

std::vector<QuotaTier> parse_mimo_token_plan(const json::Value& answer) {
  const json::Value* quota = json::find_member(answer, "quota");
  if (quota == nullptr || !quota->is_object()) {
    return {};
  }
  const auto total = member_number(*quota, "total_credits");
  if (!total || !std::isfinite(*total) || !(*total > 0)) {
    return {};
  }
  std::optional<double> used = member_number(*quota, "used_credits");
  if (!used) {
    if (auto remaining = member_number(*quota, "remaining_credits")) {
      used = *total - *remaining;
    } else {
      return {};
    }
  }
  const double utilization = std::clamp(*used / *total * 100.0, 0.0, 100.0);
  std::optional<std::string> reset;
  if (const json::Value* period = json::find_member(answer, "period")) {
    if (const json::Value* end = json::find_member(*period, "end_at")) {
      if (end->is_string()) {
        const std::string& raw = end->get_ref<const std::string&>();
        reset = plain_date_time(core::trim_white_space(raw));
        if (!reset) {
          reset = raw;
        }
      } else {
        reset = http::reset_time_from_json(*end);
      }
    }
  }
  return {QuotaTier{.name = "credits", .utilization = utilization, .resets_at = reset}};
}

awaitable<QuotaOutcome> query_mimo_token_plan(const CodingPlanEnv& env,
                                              const std::string& api_key) {
  auto client = env.client();
  auto request =
      usage_get(env.endpoints.mimo_token_plan_api + "/v1/platform/token_plan",
                {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}});
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    if (answer.error().kind == http::UsageHttpError::Kind::Unauthorized) {
      if (answer.error().status == 401) {
        co_return coding_plan_invalid_key_quota(
            fmt::format("Authentication failed (HTTP 401): use the Token Plan API key ({}-...)",
                        kMimoTokenPlanKeyPrefix));
      }
      co_return coding_plan_invalid_key_quota(fmt::format(
          "MiMo rejected this API key: region not supported or blocked by risk control (HTTP {})",
          answer.error().status));
    }
    co_return map_usage_error(std::move(answer.error()));
  }
  auto tiers = parse_mimo_token_plan(*answer);
  if (tiers.empty()) {
    co_return coding_plan_error_quota("No Token Plan credits on this account");
  }
  co_return coding_plan_success_quota(std::move(tiers), std::nullopt);
}

}  // namespace tallowby::services::coding_plan
