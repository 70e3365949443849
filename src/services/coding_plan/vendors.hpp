#pragma once
// The vendor branches of the coding-plan query and their answer parsers. Each branch sends its
// requests one after another through the shared usage request and builds one quota record; a
// failed exchange is the branch's error text. Included by the dispatcher and the tests only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/coding_plan/dispatcher.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::coding_plan {

// ---- shared by the branches ------------------------------------------------------------------

// The signed 64-bit integer a JSON value holds, if any (floats and larger values give none).
std::optional<std::int64_t> json_i64(const json::Value& value);
// `json_number_as_f64` of the member, none when missing.
std::optional<double> member_number(const json::Value& object, std::string_view key);
// A GET with the given headers and the usage time-out.
tallowby::proxy::HttpClientRequest usage_get(std::string url, tallowby::proxy::HeaderList headers);
// The common mapping of a failed exchange: Network is the failure text, Api an error record,
// Unauthorized the authentication-failed record.
QuotaOutcome map_usage_error(usage_http::UsageHttpError error);

// ---- MiniMax ----------------------------------------------------------------------------------
awaitable<QuotaOutcome> query_minimax_coding_plan(const CodingPlanEnv& env, bool china,
                                                  const std::string& api_key);
std::vector<models::QuotaTier> parse_minimax_model_remains(const json::Value& answer);
// The record of an answer (the status block first, then the windows).
models::SubscriptionQuota minimax_quota_from_answer(const json::Value& answer);

// ---- OpenCode Go ------------------------------------------------------------------------------
awaitable<QuotaOutcome> query_opencode_go_usage(const CodingPlanEnv& env,
                                                const std::string& api_key);
std::vector<models::QuotaTier> parse_opencode_go_usage(const json::Value& answer);

// ---- ZenMux -----------------------------------------------------------------------------------
awaitable<QuotaOutcome> query_zenmux_plan_quota(const CodingPlanEnv& env,
                                                const std::string& base_url,
                                                const std::string& api_key);
models::SubscriptionQuota parse_zenmux_plan_quota(const json::Value& answer);

// ---- Zhipu ------------------------------------------------------------------------------------
awaitable<QuotaOutcome> query_zhipu_team_quota(const CodingPlanEnv& env, const std::string& api_key,
                                               const std::string& organization_id,
                                               const std::string& project_id);
awaitable<CodingPlanOutcome> query_zhipu_personal_quota(const CodingPlanEnv& env,
                                                        const std::string& base_url,
                                                        const std::string& api_key);
models::SubscriptionQuota parse_zhipu_quota(const json::Value& answer);
// The record of `parse_zhipu_quota` and whether Zhipu said the key has no coding plan.
CodingPlanAnswer parse_zhipu_personal_quota(const json::Value& answer);

// ---- Kimi -------------------------------------------------------------------------------------
// The coding base of the host the provider's base URL lies on.
std::string kimi_coding_base(const core::ServiceEndpoints& endpoints, std::string_view base_url);
awaitable<QuotaOutcome> query_kimi_usage(const CodingPlanEnv& env, const std::string& coding_base,
                                         const std::string& api_key);
models::SubscriptionQuota parse_kimi_usage(const json::Value& answer);

// ---- Command Code -----------------------------------------------------------------------------
awaitable<QuotaOutcome> query_command_code_plan(const CodingPlanEnv& env,
                                                const std::string& api_key);
models::SubscriptionQuota parse_command_code_quota(const json::Value& credits,
                                                   const json::Value* subscription,
                                                   const json::Value& usage_summary);
std::optional<models::QuotaTier> parse_command_code_window(const json::Value* value,
                                                           std::string name);

// ---- Xiaomi MiMo ------------------------------------------------------------------------------
inline constexpr std::string_view kMimoTokenPlanKeyPrefix = "tp";
awaitable<QuotaOutcome> query_mimo_token_plan(const CodingPlanEnv& env, const std::string& api_key);
std::vector<models::QuotaTier> parse_mimo_token_plan(const json::Value& answer);

// ---- Ollama Cloud -----------------------------------------------------------------------------
awaitable<QuotaOutcome> query_ollama_cloud_plan(const CodingPlanEnv& env,
                                                const std::string& api_key);
std::vector<models::QuotaTier> parse_ollama_balance(const json::Value& answer);
// The record of an answer: the windows, else the pay-as-you-go or shape text.
models::SubscriptionQuota ollama_quota_from_answer(const json::Value& answer);

}  // namespace tallowby::services::coding_plan
