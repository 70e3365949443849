#include "services/subscription/env.hpp"

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/balance/balance.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/usage.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/codex/files.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/auth.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::services::subscription {

QueryEnv make_query_env(AppContext& ctx) {
  using models::AppType;
  const auto home = core::get_home_dir();
  QueryEnv env;
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound = ctx.outbound;
  env.client = [outbound] { return outbound->global_http_client(); };
  env.endpoints = ctx.endpoints;
  env.runtime = &ctx.runtime;
  env.home = home;
  env.claude_config_dir = tools::claude_code::claude_config_dir(home);
  env.claude_dir_overridden = settings::config_dir_override(AppType::Claude).has_value();
  env.codex_auth_file = tools::codex::codex_auth_path(
      tools::codex::codex_config_dir(home, settings::config_dir_override(AppType::Codex)));
  env.gemini_creds_file = tools::gemini::gemini_config_dir(home) / "oauth_creds.json";
  env.grok_auth_file = tools::grok::grok_auth_json_path(
      tools::grok::grok_config_dir(settings::config_dir_override(AppType::GrokBuild), home));
  if (ctx.provider_hooks && ctx.provider_hooks->claude_accounts) {
    env.refresh_claude_cached_usage = ctx.provider_hooks->claude_accounts->refresh_cached_usage;
  }
  if (ctx.usage_services) {
    env.agy_subscription = ctx.usage_services->agy_subscription;
  }
  return env;
}

balance::BalanceEnv make_balance_env(AppContext& ctx) {
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound = ctx.outbound;
  return balance::BalanceEnv{.client = [outbound] { return outbound->global_http_client(); },
                             .endpoints = ctx.endpoints};
}

namespace {

Result<models::UsageResult> as_result(balance::BalanceOutcome outcome) {
  if (!outcome) {
    return fail(AppError::message(std::move(outcome.error())));
  }
  return std::move(*outcome);
}

}  // namespace

void bind_quota_services(AppContext& ctx) {
  provider::UsageServices& slots = *ctx.usage_services;
  AppContext* c = &ctx;
  if (!slots.balance) {
    slots.balance = [c](const std::string& base_url,
                        const std::string& api_key) -> awaitable<Result<models::UsageResult>> {
      const balance::BalanceEnv env = make_balance_env(*c);
      auto outcome = co_await balance::query_balance(env, base_url, api_key);
      co_return as_result(std::move(outcome));
    };
  }
  if (!slots.zhipu_balance) {
    slots.zhipu_balance =
        [c](const std::string& base_url,
            const std::string& api_key) -> awaitable<Result<models::UsageResult>> {
      const balance::BalanceEnv env = make_balance_env(*c);
      auto outcome = co_await balance::query_zhipu_balance(env, base_url, api_key);
      co_return as_result(std::move(outcome));
    };
  }
  if (!slots.subscription_quota) {
    slots.subscription_quota =
        [c](std::string_view tool) -> awaitable<Result<models::SubscriptionQuota>> {
      const QueryEnv env = make_query_env(*c);
      const std::string id(tool);
      auto outcome = co_await query_subscription_quota(env, id);
      if (!outcome) {
        co_return fail(AppError::message(std::move(outcome.error())));
      }
      co_return std::move(*outcome);
    };
  }
}

}  // namespace tallowby::services::subscription
