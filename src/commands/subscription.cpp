#include "commands/subscription.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/codex_oauth.hpp"
#include "commands/provider_usage.hpp"
#include "commands/tray.hpp"
#include "commands/xai_oauth.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/app_type.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/agy/quota.hpp"
#include "services/accounts/xai_oauth/quota.hpp"
#include "services/app_context.hpp"
#include "shell/application.hpp"
#include "services/provider/endpoints.hpp"
#include "services/provider/grok_direct.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/claude_account.hpp"
#include "services/subscription/env.hpp"
#include "services/subscription/grok.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::commands {

namespace sub = services::subscription;
using models::SubscriptionQuota;

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";

void log_failure(const TrayUsageItem& item, const std::string& failure,
                 const std::vector<std::string>& secrets) {
  TLOG_DEBUG(kTrayTarget, "[Tray] 刷新{}供应商 {} 用量失败: {}", item.app_display_name,
             item.provider_id, core::redact_secrets(failure, secrets, 1));
}

// The access token of a tool's own sign-in, masked wherever a failure text quotes it.
std::vector<std::string> signin_secrets(const sub::QueryEnv& env, std::string_view tool) {
  const sub::ReadClock clock = sub::read_clock_now();
  sub::ToolCredential c;
  if (tool == "claude") {
    c = sub::read_claude_credentials(env.claude_config_dir / ".credentials.json", clock);
  } else if (tool == "codex") {
    c = sub::read_codex_credentials(env.codex_auth_file, clock);
  } else if (tool == "gemini") {
    c = sub::read_gemini_credentials(env.gemini_creds_file, clock);
  } else if (tool == "grokbuild") {
    c = sub::read_grok_credentials(env.grok_auth_file, env.endpoints.xai_auth_issuer, clock);
  }
  std::vector<std::string> out;
  if (c.access_token && !c.access_token->empty()) {
    out.push_back(*c.access_token);
  }
  if (tool == "gemini" && c.companion && !c.companion->empty()) {
    out.push_back(*c.companion);
  }
  return out;
}

// The record of a tool's own sign-in: the event (for an app), then the cache, then the tray.
void publish_subscription_quota(shell::Application* app, services::AppContext& state,
                                models::AppType tool, const SubscriptionQuota& quota) {
  json::Value payload{{"kind", "subscription"},
                      {"appType", models::app_type_id(tool)},
                      {"data", models::to_value(quota)}};
  Status sent = state.emit ? state.emit(provider::kUsageCacheUpdatedEvent, std::move(payload))
                           : fail(AppError::message("no event sink"));
  if (!sent) {
    TLOG_ERROR(kSubscriptionLogTarget, "emit usage-cache-updated (subscription) 失败: {}",
               sent.error().display());
  }
  state.usage_cache->cache_subscription_quota(tool, quota);
  schedule_tray_title_refresh(app);
}

awaitable<sub::QuotaOutcome> own_signin_quota(services::AppContext& state, const sub::QueryEnv& env,
                                              const std::string& tool,
                                              const TrayQuotaServices& services) {
  std::function<awaitable<Result<SubscriptionQuota>>()> other;
  if (tool == "agy" && services.agy_subscription) {
    other = services.agy_subscription;
  } else if (tool == "grokbuild") {
    if (!services.grok_subscription) {
      co_return co_await sub::query_grok_subscription(env, true);
    }
    other = services.grok_subscription;
  }
  if (other) {
    auto answer = co_await other();
    if (!answer) {
      co_return std::unexpected(answer.error().display());
    }
    co_return std::move(*answer);
  }
  co_return co_await sub::query_subscription_quota(env, tool);
}

awaitable<void> account_item(shell::Application* app, services::AppContext& state,
                             const TrayUsageItem& item, const AccountQuotaQuery& query,
                             void (services::provider::UsageCache::*store)(std::string,
                                                                           SubscriptionQuota)) {
  if (!query) {
    co_return;
  }
  std::optional<std::string> account;
  if (item.account_id) {
    const std::string trimmed(core::trim_white_space(*item.account_id));
    if (!trimmed.empty()) {
      account = trimmed;
    }
  }
  AccountQuotaAnswer answer = co_await query(account);
  switch (answer.kind) {
    case AccountQuotaAnswer::Kind::NoAccount:
      co_return;
    case AccountQuotaAnswer::Kind::Failure:
      log_failure(item, answer.failure, answer.secrets);
      co_return;
    case AccountQuotaAnswer::Kind::Record:
      break;
  }
  ((*state.usage_cache).*store)(answer.account_id, answer.quota);
  schedule_tray_title_refresh(app);
}

}  // namespace

awaitable<void> refresh_tray_usage_item(shell::Application* app, services::AppContext& state,
                                        const TrayUsageItem& item,
                                        const TrayQuotaServices& services) {
  using Cache = services::provider::UsageCache;
  try {
    switch (item.kind) {
      case TrayUsageKind::CodexAccount:
        co_await account_item(app, state, item, services.codex_account,
                              &Cache::cache_codex_oauth_quota);
        co_return;
      case TrayUsageKind::XaiAccount:
        co_await account_item(app, state, item, services.xai_account,
                              &Cache::cache_xai_oauth_quota);
        co_return;
      case TrayUsageKind::AgyAccount:
        co_await account_item(app, state, item, services.agy_account,
                              &Cache::cache_agy_account_quota);
        co_return;
      case TrayUsageKind::ClaudeAccount: {
        const std::string id(core::trim_white_space(item.account_id.value_or("")));
        const sub::QueryEnv env = sub::make_query_env(state);
        const std::filesystem::path app_dir = settings::app_config_dir();
        std::shared_ptr<services::provider::ClaudeAccountService> accounts =
            state.provider_hooks->claude_accounts;
        auto answer = co_await sub::query_claude_account_quota(env, *accounts, app_dir, id);
        if (!answer) {
          log_failure(item, answer.error(), {});
          co_return;
        }
        state.usage_cache->cache_claude_account_quota(id, answer->quota);
        schedule_tray_title_refresh(app);
        co_return;
      }
      case TrayUsageKind::Subscription: {
        const sub::QueryEnv env = sub::make_query_env(state);
        auto answer = co_await own_signin_quota(state, env, item.app_id, services);
        if (!answer) {
          log_failure(item, answer.error(), signin_secrets(env, item.app_id));
          co_return;
        }
        auto tool = models::parse_app_type(item.app_id);
        if (!tool) {
          co_return;
        }
        publish_subscription_quota(app, state, *tool, *answer);
        co_return;
      }
      case TrayUsageKind::ProviderUsage: {
        auto result =
            co_await provider::refresh_provider_usage(app, state, item.app_id, item.provider_id);
        if (!result) {
          std::vector<std::string> secrets;
          if (auto tool = models::parse_app_type(item.app_id)) {
            auto card =
                services::provider::load_provider_with_live_overlay(state, *tool, item.provider_id);
            if (card && *card) {
              const auto creds =
                  services::provider::provider_endpoint_and_key(state.tool_writers, **card, *tool);
              if (!creds.api_key.empty()) {
                secrets.push_back(creds.api_key);
              }
            }
          }
          log_failure(item, result.error().display(), secrets);
        }
        co_return;
      }
    }
  } catch (const std::exception& e) {
    TLOG_ERROR(kTrayTarget, "[Tray] 刷新{}供应商 {} 用量异常: {}", item.app_display_name,
               item.provider_id, e.what());
  }
}

TrayQuotaServices tray_quota_services(
    std::shared_ptr<services::AppContext> state,
    std::shared_ptr<services::accounts::agy_account::AgyAccountState> agy) {
  TrayQuotaServices services;
  if (!state) {
    return services;
  }
  if (agy) {
    namespace accounts = services::accounts::agy_account;
    services.agy_subscription = [agy]() -> awaitable<Result<SubscriptionQuota>> {
      auto cached =
          co_await accounts::query_agy_quota_cached(*agy, std::nullopt, false, accounts::kQuotaTtl);
      if (!cached.outcome) {
        co_return fail(AppError::message(std::move(cached.outcome.error())));
      }
      co_return std::move(*cached.outcome);
    };
    services.agy_account =
        [agy](const std::optional<std::string>& account) -> awaitable<AccountQuotaAnswer> {
      AccountQuotaAnswer answer;
      const std::optional<std::string> wanted = account;
      auto cached =
          co_await accounts::query_agy_quota_cached(*agy, wanted, false, std::chrono::seconds(300));
      if (!cached.outcome) {
        answer.kind = AccountQuotaAnswer::Kind::Failure;
        answer.failure = std::move(cached.outcome.error());
        co_return answer;
      }
      if (!wanted) {
        co_return answer;
      }
      answer.kind = AccountQuotaAnswer::Kind::Record;
      answer.account_id = *wanted;
      answer.quota = std::move(*cached.outcome);
      co_return answer;
    };
  }
  services.codex_account = codex_account_quota_query(state);
  services.xai_account = xai_account_quota_query(state);
  if (state->xai_oauth) {
    services.grok_subscription = [state]() -> awaitable<Result<SubscriptionQuota>> {
      auto quota = co_await services::accounts::xai_oauth::query_grok_quota_with_fallback(
          *state, state->xai_oauth.get(), true);
      if (!quota) {
        co_return fail(AppError::message(std::move(quota.error())));
      }
      co_return std::move(*quota);
    };
  }
  return services;
}

awaitable<Result<json::Value>> get_subscription_quota(const CommandContext& ctx,
                                                      std::shared_ptr<services::AppContext> state,
                                                      std::string tool) {
  const sub::QueryEnv env = sub::make_query_env(*state);
  std::shared_ptr<services::accounts::agy_account::AgyAccountState> agy;
  if (ctx.app) {
    agy = ctx.app->state<services::accounts::agy_account::AgyAccountState>();
  }
  const TrayQuotaServices services = tray_quota_services(state, agy);
  auto answer = co_await own_signin_quota(*state, env, tool, services);
  if (!answer) {
    co_return fail(AppError::message(std::move(answer.error())));
  }
  if (auto app = models::parse_app_type(tool)) {
    publish_subscription_quota(ctx.app.get(), *state, *app, *answer);
  }
  co_return models::to_value(*answer);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_subscription_quota, "state", "tool");
