#include "commands/diagnostics.hpp"
// Before the application context: its header names a services::proxy namespace that would
// shadow the proxy library inside the account manager's header.
#include "services/accounts/copilot/manager.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "commands/frame.hpp"
#include "proxy/outbound_clients.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "models/provider_auth.hpp"
#include "services/provider/tool_cli.hpp"
#include "services/stream_check/stream_check.hpp"
#include "services/tool_ops.hpp"
#include "settings/settings_store.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "services/ip_diagnostics/ip_diagnostics.hpp"
#include "services/model_fetch/agy_models.hpp"
#include "services/model_fetch/model_fetch.hpp"
#include "database/dao/settings_keys.hpp"
#include "platform/private_temp.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/install.hpp"
#include "services/speedtest/speedtest.hpp"

namespace tallowby::commands {
namespace {

Result<std::shared_ptr<proxy::OutboundClients>> outbound_of(const CommandContext& ctx,
                                                           std::string_view what) {
  services::AppContext* context = TRY(services_of(ctx));
  if (!context->outbound) {
    return fail(AppError::message(
        fmt::format("{} needs the outbound HTTP clients, which are not set up yet", what)));
  }
  return context->outbound;
}

// A listing as a JSON array of its records, or its failure text as the error.
template <class T>
Result<json::Value> json_list(std::expected<std::vector<T>, std::string> listed) {
  if (!listed) {
    return fail(AppError::message(std::move(listed.error())));
  }
  json::Value out = json::Value::array();
  for (const auto& item : *listed) {
    out.push_back(item.to_json());
  }
  return out;
}

}  // namespace

awaitable<Result<json::Value>> stream_check_provider(
    const CommandContext& ctx, std::shared_ptr<services::accounts::copilot::CopilotAuthState> state,
    std::string app, std::string provider_id) {
  namespace sc = services::stream_check;
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  services::AppContext* context = CO_TRY(services_of(ctx));
  auto outbound = CO_TRY(outbound_of(ctx, "The reachability check"));
  auto listing = database::dao::list_providers_with_skipped(context->db, tool);
  if (!listing) {
    co_return fail(std::move(listing.error()));
  }
  for (const auto& skipped : listing->skipped) {
    if (skipped.id == provider_id) {
      co_return fail(AppError::database(skipped.reason));
    }
  }
  auto found = listing->records.find(provider_id);
  if (found == listing->records.end()) {
    co_return fail(AppError::message(fmt::format("供应商 {} 不存在", provider_id)));
  }
  models::Provider provider = found->second;
  std::optional<std::string> copilot_endpoint;
  const bool full_url = provider.meta && provider.meta->is_full_url.value_or(false);
  if (models::provider_auth_kind_with_copilot_url(provider) ==
          models::ProviderAuthKind::GithubCopilot &&
      !full_url) {
    if (!state || !state->manager) {
      co_return fail(AppError::message(
          "The Copilot endpoint of this card needs the Copilot account manager, which is not "
          "available"));
    }
    auto held = co_await state->lock.lock_shared();
    auto& manager = *state->manager;
    std::optional<std::string> account;
    if (provider.meta) {
      account = provider.meta->bound_account_id(models::kAuthGithubCopilot);
    }
    if (!account) {
      auto migrated = co_await manager.ensure_copilot_legacy_migrated();
      (void)migrated;  // the check goes on whatever the migration did
      auto fallback = co_await manager.effective_default_copilot_account_id();
      account = std::move(fallback);
    }
    if (account) {
      auto endpoint = co_await manager.fetch_copilot_api_endpoints(*account);
      copilot_endpoint = std::move(endpoint);
    } else {
      copilot_endpoint = context->endpoints.copilot_api;
    }
  }
  sc::CheckEnv env;
  env.endpoints = context->endpoints;
  env.client_for = [outbound](std::string_view url) {
    return outbound->http_client_for_stream_check(url);
  };
  auto result = co_await sc::check_provider(std::move(env), tool, std::move(provider),
                                            std::move(copilot_endpoint));
  if (!result) {
    co_return fail(std::move(result.error()));
  }
  co_return result->to_json();
}

awaitable<Result<json::Value>> fetch_models_for_config(
    const CommandContext& ctx, std::string base_url, std::string api_key,
    std::optional<bool> is_full_url, std::optional<std::string> models_url,
    std::optional<std::string> custom_user_agent, std::optional<std::string> api_format,
    std::optional<std::map<std::string, std::string>> request_headers,
    std::optional<bool> include_non_chat_models) {
  auto outbound = CO_TRY(outbound_of(ctx, "The model list"));
  services::model_fetch::ModelFetchRequest request{
      .base_url = std::move(base_url),
      .api_key = std::move(api_key),
      .is_full_url = is_full_url.value_or(false),
      .models_url = std::move(models_url),
      .custom_user_agent = std::move(custom_user_agent),
      .api_format = std::move(api_format),
      .request_headers = std::move(request_headers),
      .include_non_chat_models = include_non_chat_models.value_or(false)};
  services::model_fetch::ClientForUrl client_for = [outbound](std::string_view url) {
    return outbound->http_client_for_url(url);
  };
  auto models =
      co_await services::model_fetch::fetch_models_for_config(client_for, std::move(request));
  co_return json_list(std::move(models));
}

awaitable<Result<json::Value>> get_opencode_models() {
  auto body = runtime::erased_job([]() -> Result<json::Value> {
    const auto dir = tools::opencode::config_dir(
        core::get_home_dir(), settings::config_dir_override(models::AppType::OpenCode));
    return json_list(services::list_opencode_models(dir, services::managed_tool_cli_runner()));
  });
  co_return co_await worker_body("OpenCode model discovery task failed: {}", std::move(body));
}

awaitable<Result<json::Value>> get_agy_models(const CommandContext& ctx,
                                              std::optional<std::string> api_key,
                                              std::optional<std::string> base_url) {
  services::AppContext* context = CO_TRY(services_of(ctx));
  namespace mf = services::model_fetch;
  const auto home = core::get_home_dir();
  mf::AgyModelsEnv env{
      .home = home,
      .find_agy = [home] { return tools::antigravity::find_agy_install(home); },
      .config_dir_override =
          [] {
            return tools::antigravity::normalize_agy_config_dir_override(
                settings::config_dir_override(models::AppType::Agy));
          },
      .global_proxy_url = [db = context->db]() -> std::optional<std::string> {
        auto stored = database::dao::load_global_proxy_url(db);
        return stored ? *stored : std::nullopt;
      },
      .make_temp_dir = [] { return platform::make_private_temp_subdir("agy-models-"); },
      .run = {},
      .timeout = std::chrono::seconds(20)};
  auto body = runtime::erased_job([env = std::move(env), api_key = std::move(api_key),
                                   base_url = std::move(base_url)]() -> Result<json::Value> {
    return json_list(mf::list_agy_models(env, api_key, base_url));
  });
  auto listed = co_await worker_body("{}", std::move(body));
  co_return listed;
}

awaitable<Result<json::Value>> test_api_endpoints(const CommandContext& ctx,
                                                  std::vector<std::string> urls,
                                                  std::optional<std::uint64_t> timeout_secs) {
  auto outbound = CO_TRY(outbound_of(ctx, "The endpoint speed test"));
  services::model_fetch::ClientForUrl client_for = [outbound](std::string_view url) {
    return outbound->http_client_for_url(url);
  };
  auto records =
      co_await services::speedtest::test_endpoints(client_for, std::move(urls), timeout_secs);
  json::Value out = json::Value::array();
  for (const auto& r : records) {
    out.push_back(r.to_json());
  }
  co_return out;
}

awaitable<Result<json::Value>> diagnose_ip(const CommandContext& ctx, std::string url) {
  auto outbound = CO_TRY(outbound_of(ctx, "The IP diagnosis"));
  const std::string_view trimmed = core::trim_white_space(url);
  proxy::HttpClientOptions settings = proxy::default_client_settings();
  settings.total_timeout = std::chrono::seconds(10);
  settings.connect_timeout = std::chrono::seconds(5);
  settings.max_redirects = 0;
  auto client = outbound->build_http_client(
      settings, trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
  if (!client) {
    co_return fail(AppError::message("invalidProxy"));
  }
  services::AppContext* context = CO_TRY(services_of(ctx));
  auto diagnosis = co_await services::ip_diagnostics::diagnose(*client, context->endpoints);
  co_return diagnosis.to_json();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::fetch_models_for_config, "baseUrl", "apiKey",
                                 "isFullUrl", "modelsUrl", "customUserAgent", "apiFormat",
                                 "requestHeaders", "includeNonChatModels");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::test_api_endpoints, "urls", "timeoutSecs");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::diagnose_ip, "url");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::stream_check_provider, "state", "appType",
                                 "providerId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_opencode_models);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_agy_models, "apiKey", "baseUrl");
