#pragma once
// A provider card's quota or balance: the road the card's usage settings choose (GitHub Copilot
// usage, a coding plan, an account balance, an official subscription, or the card's own usage
// script), the rows each road builds, and which failures the interface sees inside a failed
// result and which end the query with an error text. The outside services are slots of
// `UsageServices` passed in by the caller; the command layer and the usage refresh call this.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/quota_records.hpp"
#include "models/usage_result.hpp"
#include "models/usage_script.hpp"
#include "services/coding_plan/dispatcher.hpp"
#include "services/usage_script/runner.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

inline constexpr std::string_view kUsageLogTarget = "tallowby_lib::services::provider::usage";

// ---- Outside services ------------------------------------------------------------------------

// A Copilot account's premium-request figures.
struct CopilotUsageFigures {
  std::string plan;
  std::string quota_reset_date;
  std::int64_t entitlement = 0;
  std::int64_t remaining = 0;
};

using coding_plan::CodingPlanAnswer;
using coding_plan::CodingPlanQuery;

// An account-balance query of a base URL and key.
using BalanceService = std::function<awaitable<Result<models::UsageResult>>(
    const std::string& base_url, const std::string& api_key)>;

// The services the roads call, each owned elsewhere. An empty slot fails with a text naming it,
// which the road wraps in its own message.
struct UsageServices {
  // The Copilot account manager: the effective default account after its legacy migration
  // (none when it has no account), and one account's usage.
  std::function<awaitable<Result<std::optional<std::string>>>()> copilot_default_account;
  std::function<awaitable<Result<CopilotUsageFigures>>(const std::string& account_id)>
      copilot_usage;
  std::function<awaitable<Result<CodingPlanAnswer>>(const CodingPlanQuery& query)> coding_plan;
  BalanceService zhipu_balance;
  BalanceService balance;
  std::function<awaitable<Result<models::SubscriptionQuota>>(std::string_view tool)>
      subscription_quota;
  // The Antigravity sign-in's quota, for the subscription dispatcher ("agy").
  std::function<awaitable<Result<models::SubscriptionQuota>>()> agy_subscription;
  // Grok: the quota through an xAI sign-in (the bound account, else the default one), and the
  // quota with the Grok CLI's own sign-in as fallback.
  std::function<awaitable<Result<models::SubscriptionQuota>>(
      const std::optional<std::string>& account_id)>
      grok_quota_via_xai;
  std::function<awaitable<Result<models::SubscriptionQuota>>()> grok_quota_with_fallback;
  // The xAI account a Grok Build card is bound to (none when it is not).
  std::function<std::optional<std::string>(const models::Provider& provider)> bound_xai_account;
  // The usage-script engine, run on a blocking worker; empty: the engine program beside the
  // executable (services/usage_script/engine).
  usage_script::ScriptEngine script_engine;
};

// ---- Queries ---------------------------------------------------------------------------------

using UsageOutcome = std::expected<models::UsageResult, std::string>;

// The card's usage by the first road whose condition holds. Errors are texts. The arguments are
// references (g++ 12 destroys a by-value argument built in a co_await expression twice): the
// caller keeps them alive until the query completes.
awaitable<UsageOutcome> query_provider_usage(AppContext& ctx, const UsageServices& services,
                                             models::AppType app, const std::string& provider_id);

// "provider.not_found": "供应商不存在: {}" / "Provider not found: {}" with the id.
AppError provider_not_found_error(std::string_view provider_id);

// The usage-script road: the card (for Qoder with its live entry), its enabled script, the
// credentials, then `run_usage_script`.
awaitable<Result<models::UsageResult>> query_script_usage(AppContext& ctx,
                                                          const UsageServices& services,
                                                          models::AppType app,
                                                          const std::string& provider_id);

struct UsageScriptInput {
  std::string code;
  std::string api_key;
  std::string base_url;
  std::uint64_t timeout_secs = 10;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
};

// Renders and runs one script on a blocking worker. A refused base URL and most script
// failures come back as a failed result in the interface language; a failed request or
// response read, and rows that do not read, are errors.
awaitable<Result<models::UsageResult>> run_usage_script(AppContext& ctx,
                                                        const usage_script::ScriptEngine& engine,
                                                        const UsageScriptInput& input);

// ---- Rows and texts --------------------------------------------------------------------------

models::UsageResult copilot_usage_result(const CopilotUsageFigures& figures);
// Rows of a coding-plan quota (percentages, with the dollar figures as JSON in `extra`).
models::UsageResult coding_plan_usage_result(const models::SubscriptionQuota& quota);
models::UsageResult subscription_usage_result(const models::SubscriptionQuota& quota);

// A failure text fit for a log line: an HTTP status keeps its status only, URLs become their
// origin, and the key, access token and user id are masked.
std::string sanitize_usage_error(std::string_view message, std::string_view api_key,
                                 std::string_view access_token, std::string_view user_id);

// Logs the rows' reading error and answers "usage_script.data_format_error".
AppError usage_data_format_error(std::string_view base_url, std::string_view api_key,
                                 std::string_view access_token, std::string_view user_id,
                                 std::string_view why);

// "usage_script.interval_too_large" above 1440 minutes.
Status validate_usage_script_interval(const models::UsageScript& script);

// The message of a failed result: a localised error in the interface language (English for
// "en", "de", "tr", "ko" and "ru", Chinese for every other language and for none set), any
// other error as displayed.
std::string usage_failure_message(const AppError& error,
                                  const std::optional<std::string>& language);

// ---- Credentials -----------------------------------------------------------------------------

struct QueryCredentials {
  std::string api_key;
  std::string base_url;
  friend bool operator==(const QueryCredentials&, const QueryCredentials&) = default;
};

// The card's own endpoint and key, overridden by explicit values that are not blank (the base
// URL without trailing "/"); Qoder's key may name an environment variable.
QueryCredentials resolve_provider_query_credentials(const tools::ToolWriterTable& table,
                                                    models::AppType app,
                                                    const models::Provider& provider,
                                                    const std::optional<std::string>& api_key,
                                                    const std::optional<std::string>& base_url);

// The token-plan template's credentials: a ZenMux script's own base URL and key when both are
// set, else the card's when both are set, else the script's; any other script the card's.
QueryCredentials resolve_usage_script_credentials(const tools::ToolWriterTable& table,
                                                  models::AppType app,
                                                  const models::Provider* provider,
                                                  const models::UsageScript* script);

}  // namespace tallowby::services::provider
