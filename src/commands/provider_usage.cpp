#include "commands/provider_usage.hpp"

#include <utility>

#include "commands/provider.hpp"
#include "commands/tray.hpp"
#include "core/log.hpp"
#include "models/app_type.hpp"
#include "models/record_impl.hpp"
#include "services/app_context.hpp"
#include "services/provider/grok_direct.hpp"
#include "services/provider/usage.hpp"
#include "services/provider/usage_cache.hpp"

namespace tallowby::commands::provider {

using models::AppType;
using models::UsageResult;
namespace svc = services::provider;

awaitable<Result<UsageResult>> refresh_provider_usage(shell::Application* app,
                                                      services::AppContext& state,
                                                      std::string app_id, std::string provider_id) {
  const AppType tool = CO_TRY(models::parse_app_type(app_id));
  // The services record lives in the context for as long as the query runs.
  std::shared_ptr<svc::UsageServices> services = state.usage_services;
  auto outcome = co_await svc::query_provider_usage(state, *services, tool, provider_id);
  if (!outcome) {
    co_return fail(AppError::message(std::move(outcome.error())));
  }
  json::Value payload{{"kind", "script"},
                      {"appType", models::app_type_id(tool)},
                      {"providerId", provider_id},
                      {"data", models::to_value(*outcome)}};
  Status sent = state.emit ? state.emit(kUsageCacheUpdatedEvent, std::move(payload))
                           : fail(AppError::message("no event sink"));
  if (!sent) {
    TLOG_ERROR(kLogTarget, "emit usage-cache-updated (script) 失败: {}", sent.error().display());
  }
  state.usage_cache->cache_provider_usage(tool, provider_id, *outcome);
  schedule_tray_title_refresh(app);
  co_return std::move(*outcome);
}

awaitable<Result<UsageResult>> query_provider_usage_command(
    const CommandContext& ctx, std::shared_ptr<services::AppContext> state, std::string provider_id,
    std::string app) {
  co_return co_await refresh_provider_usage(ctx.app.get(), *state, std::move(app),
                                            std::move(provider_id));
}

awaitable<Result<UsageResult>> test_usage_script(
    std::shared_ptr<services::AppContext> state, std::string provider_id, std::string app,
    std::string script_code, std::optional<std::uint64_t> timeout,
    std::optional<std::string> api_key, std::optional<std::string> base_url,
    std::optional<std::string> access_token, std::optional<std::string> user_id,
    std::optional<std::string> template_type) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  CO_TRY_ASSIGN(auto provider, svc::load_provider_with_live_overlay(*state, tool, provider_id));
  if (!provider) {
    co_return fail(svc::provider_not_found_error(provider_id));
  }
  const svc::QueryCredentials creds = svc::resolve_provider_query_credentials(
      state->tool_writers, tool, *provider, api_key, base_url);
  std::shared_ptr<svc::UsageServices> services = state->usage_services;
  const svc::UsageScriptInput input{.code = std::move(script_code),
                                    .api_key = creds.api_key,
                                    .base_url = creds.base_url,
                                    .timeout_secs = timeout.value_or(10),
                                    .access_token = std::move(access_token),
                                    .user_id = std::move(user_id),
                                    .template_type = std::move(template_type)};
  co_return co_await svc::run_usage_script(*state, services->script_engine, input);
}

}  // namespace tallowby::commands::provider

#define TALLOWBY_PROVIDER_USAGE_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_USAGE_COMMANDS(TALLOWBY_PROVIDER_USAGE_INSTANTIATE)
