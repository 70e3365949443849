// Zhipu: the quota limits of a personal key (China or international site) or of a team plan,
// sorted into the five-hour and weekly slots, and the no-plan answer of a personal key.
#include <fmt/format.h>

#include <algorithm>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "live/predicates.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/vendors.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;

namespace {

// Shared by the personal and the team query; the team query appends its own query parameter.
constexpr std::string_view kQuotaPath = "/api/monitor/usage/quota/limit";

// One accepted limit, reduced to what the slots need. The key keeps the reset time as a number for
// sorting and the text is the same moment for display, so both are empty when the reply has no
// usable reset time.
struct ZhipuLimit {
  std::optional<std::int64_t> reset_key;
  double percentage = 0;
  std::optional<std::string> reset_text;
};

QuotaTier tier_of(std::string name, const ZhipuLimit& limit) {
  return QuotaTier{
      .name = std::move(name), .utilization = limit.percentage, .resets_at = limit.reset_text};
}

// "codingplan" once white space, "-" and "_" are gone, and a phrase saying it is missing.
bool says_no_coding_plan(const json::Value& answer) {
  const json::Value* success = json::find_member(answer, "success");
  // Only an explicit boolean false goes on to the message check; a missing or odd flag never
  // counts as "no plan".
  if (success == nullptr || !success->is_boolean() || success->get<bool>()) {
    return false;
  }
  const std::string* msg = json::find_string(answer, "msg");
  const std::string m = core::unicode_lower(msg != nullptr ? *msg : std::string());
  std::string squeezed;
  // Walks whole code points so that multi-byte white space is dropped too and the Chinese text is
  // copied intact. The step is at least one byte, which keeps the loop moving even if a decode
  // reports a length of 0.
  for (std::size_t i = 0; i < m.size();) {
    const auto ch = core::decode_utf8(m, i);
    const std::size_t len = std::max<std::size_t>(1, ch.len);
    if (!core::is_white_space(ch.code_point) && ch.code_point != U'-' && ch.code_point != U'_') {
      squeezed.append(m, i, len);
    }
    i += len;
  }
  // "Coding Plan", "coding-plan" and "coding_plan" all squeeze to the same word, so one search
  // covers them.
  if (squeezed.find("codingplan") == std::string::npos) {
    return false;
  }
  // The phrases are searched in the lower-cased message, not the squeezed one, because the English
  // ones contain spaces. "Coding Plan not found" passes both tests; "Coding Plan expired" passes
  // only the first.
  for (std::string_view phrase : {"不存在", "没有", "未开通", "not exist", "not found", "not have",
                                  "doesn't have", "no coding plan", "not subscribed"}) {
    if (m.find(phrase) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Fetches and parses one reply, and also hands the raw JSON to the caller. `answer_out` is written
// only when the fetch succeeds, and must stay alive until the coroutine finishes; both callers
// keep it as a local and await the result at once.
awaitable<QuotaOutcome> ask(const CodingPlanEnv& env, tallowby::proxy::HttpClientRequest request,
                            json::Value* answer_out) {
  auto client = env.client();
  auto answer = co_await http::fetch_usage_json(*client, std::move(request));
  if (!answer) {
    co_return map_usage_error(std::move(answer.error()));
  }
  *answer_out = std::move(*answer);
  co_return parse_zhipu_quota(*answer_out);
}

}  // namespace

// Picks at most one five-hour and one weekly limit from the reply. Limits whose unit names a slot
// are placed first, and the rest fill the slots still empty in order of reset time.
models::SubscriptionQuota parse_zhipu_quota(const json::Value& answer) {
  // Only an explicit false is an error here; a reply without "success" is judged by its "data"
  // member instead.
  if (const json::Value* s = json::find_member(answer, "success");
      s != nullptr && s->is_boolean() && !s->get<bool>()) {
    const std::string* msg = json::find_string(answer, "msg");
    return coding_plan_error_quota(
        fmt::format("API error: {}", msg != nullptr ? *msg : "Unknown error"));
  }
  const json::Value* data = json::find_member(answer, "data");
  if (data == nullptr) {
    return coding_plan_error_quota("Missing 'data' field in response");
  }
  std::optional<ZhipuLimit> five_hour;
  std::optional<ZhipuLimit> weekly;
  std::vector<ZhipuLimit> others;
  if (const json::Value* limits = json::find_member(*data, "limits");
      limits != nullptr && limits->is_array()) {
    for (const json::Value& element : *limits) {
      const std::string* type = json::find_string(element, "type");
      // Both accepted names are 12 characters long and are compared without regard to case;
      // entries of any other type are skipped.
      if (type == nullptr || type->size() != 12 ||
          !(core::ascii_iequals(*type, "TOKENS_LIMIT") ||
            core::ascii_iequals(*type, "CREDIT_LIMIT"))) {
        continue;
      }
      ZhipuLimit limit;
      if (const json::Value* p = json::find_member(element, "percentage"); p && p->is_number()) {
        limit.percentage = p->get<double>();
      }
      if (const json::Value* r = json::find_member(element, "nextResetTime")) {
        limit.reset_key = json_i64(*r);
      }
      // Without a usable reset time the limit is kept, but its tier shows none.
      if (limit.reset_key) {
        limit.reset_text = http::millis_to_rfc3339(*limit.reset_key);
      }
      const json::Value* u = json::find_member(element, "unit");
      const auto unit = u != nullptr ? json_i64(*u) : std::nullopt;
      // Unit 3 claims the five-hour slot and unit 6 the weekly one, first come first served. A
      // second limit with the same unit is not lost: it joins the others and may still fill the
      // free slot.
      if (unit == 3 && !five_hour) {
        five_hour = std::move(limit);
      } else if (unit == 6 && !weekly) {
        weekly = std::move(limit);
      } else {
        others.push_back(std::move(limit));
      }
    }
  }
  // Runs before the slots are filled because the earlier reset should take the shorter window.
  // Limits with equal reset times keep their order in the reply.
  std::stable_sort(others.begin(), others.end(), [](const ZhipuLimit& a, const ZhipuLimit& b) {
    return a.reset_key < b.reset_key;  // none sorts first
  });
  // With both slots empty, limits resetting at 2000 and 1000 arrive here as 1000, 2000: the first
  // becomes five-hour, the second weekly. If five-hour was already taken, 1000 becomes weekly and
  // 2000 is dropped.
  for (const ZhipuLimit& limit : others) {
    if (!five_hour) {
      five_hour = limit;
    } else if (!weekly) {
      weekly = limit;
    } else {
      break;
    }
  }
  std::vector<QuotaTier> tiers;
  // A slot nobody filled yields no tier, so the result has zero, one or two tiers, five-hour
  // first.
  if (five_hour) {
    tiers.push_back(tier_of("five_hour", *five_hour));
  }
  if (weekly) {
    tiers.push_back(tier_of("weekly_limit", *weekly));
  }
  std::optional<std::string> label;
  if (const std::string* level = json::find_string(*data, "level")) {
    label = *level;
  }
  return coding_plan_success_quota(std::move(tiers), std::move(label));
}

// Reads the same reply twice: once for the quota and once for the no-plan flag.
CodingPlanAnswer parse_zhipu_personal_quota(const json::Value& answer) {
  return CodingPlanAnswer{.quota = parse_zhipu_quota(answer),
                          .zhipu_without_plan = says_no_coding_plan(answer)};
}

awaitable<QuotaOutcome> query_zhipu_team_quota(const CodingPlanEnv& env, const std::string& api_key,
                                               const std::string& organization_id,
                                               const std::string& project_id) {
  json::Value answer;
  // The key goes into the header as it is, without a "Bearer " prefix. The organization and
  // project headers are what set this request apart from a personal one, along with the query
  // parameter.
  auto request = usage_get(env.endpoints.zhipu_cn + std::string(kQuotaPath) + "?type=2",
                           {{"Authorization", api_key},
                            {"bigmodel-organization", organization_id},
                            {"bigmodel-project", project_id},
                            {"Content-Type", "application/json"},
                            {"Accept-Language", "en-US,en"}});
  co_return co_await ask(env, std::move(request), &answer);
}

awaitable<CodingPlanOutcome> query_zhipu_personal_quota(const CodingPlanEnv& env,
                                                        const std::string& base_url,
                                                        const std::string& api_key) {
  // `base_url` only decides between the two configured sites; its own host and path are not used
  // for the request.
  const std::vector<std::string> cn{env.endpoints.zhipu_cn_domain};
  const std::string& site =
      live::host_matches_domain(base_url, cn) ? env.endpoints.zhipu_cn : env.endpoints.zhipu_intl;
  json::Value answer;
  auto request = usage_get(site + std::string(kQuotaPath), {{"Authorization", api_key},
                                                            {"Content-Type", "application/json"},
                                                            {"Accept-Language", "en-US,en"}});
  auto quota = co_await ask(env, std::move(request), &answer);
  // A failed fetch leaves `answer` unset, so the error is passed on before the reply is looked at.
  if (!quota) {
    co_return std::unexpected(std::move(quota.error()));
  }
  // The flag accompanies the quota rather than replacing it. It needs "success" to be false, so
  // whenever it is set the quota beside it is the "API error" one built from the same message.
  const bool without_plan = !answer.is_null() && says_no_coding_plan(answer);
  co_return CodingPlanAnswer{.quota = std::move(*quota), .zhipu_without_plan = without_plan};
}

}  // namespace tallowby::services::coding_plan
