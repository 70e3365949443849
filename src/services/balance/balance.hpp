#pragma once
// Account balances of pay-as-you-go API keys: the vendor is recognised from the host of the
// provider's base URL (DeepSeek, StepFun, SiliconFlow China and international, OpenRouter,
// Novita, Xiaomi MiMo), its billing endpoint is asked once with the key, and the answer
// becomes usage rows. Zhipu's account balance answers for a key without a coding plan. Called
// by the provider usage query and the `get_balance` command; nothing is saved here.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/service_endpoints.hpp"
#include "models/usage_result.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::balance {

enum class BalanceKind : std::uint8_t {
  DeepSeek,
  StepFun,
  SiliconFlowCn,
  SiliconFlowEn,
  OpenRouter,
  Novita,
  Mimo
};

struct BalanceEnv {
  // The shared outbound client, taken anew for each query.
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  core::ServiceEndpoints endpoints;
};

// The first kind whose configured host the base URL's host matches.
std::optional<BalanceKind> balance_kind_for_base_url(const core::ServiceEndpoints& endpoints,
                                                     std::string_view base_url);

using BalanceOutcome = std::expected<models::UsageResult, std::string>;

// Fails (an error text) only when the exchange could not be completed.
awaitable<BalanceOutcome> query_balance(const BalanceEnv& env, const std::string& base_url,
                                        const std::string& api_key);
awaitable<BalanceOutcome> query_zhipu_balance(const BalanceEnv& env, const std::string& base_url,
                                              const std::string& api_key);
awaitable<BalanceOutcome> query_siliconflow_balance(const BalanceEnv& env,
                                                    const std::string& api_key, bool china);

// "Authentication failed (HTTP {})" with one invalid row carrying the same text.
models::UsageResult balance_auth_failed(std::uint16_t status);

models::UsageResult parse_deepseek_balance_infos(const json::Value& answer);
models::UsageResult parse_stepfun_balance(const json::Value& answer);
models::UsageResult parse_siliconflow_balance(const json::Value& answer, bool china);
models::UsageResult parse_openrouter_credits(const json::Value& answer);
models::UsageResult parse_novita_balance(const json::Value& answer);
models::UsageResult read_balance_infos(const json::Value& answer);
models::UsageResult parse_zhipu_balance(const json::Value& answer, bool china,
                                        std::string_view intl_brand);

}  // namespace tallowby::services::balance
