#include "services/provider/usage.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "models/provider_auth.hpp"
#include "services/app_context.hpp"
#include "services/provider/endpoints.hpp"
#include "services/provider/grok_direct.hpp"
#include "services/provider/service_internal.hpp"
#include "services/usage_script/engine.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using models::SubscriptionQuota;
using models::UsageData;
using models::UsageResult;

namespace {

// What an empty service slot answers; the road wraps it in its own message.
AppError missing_service(std::string_view name) {
  return AppError::message(fmt::format("{} is not available yet", name));
}

UsageResult failed_result(std::optional<std::string> error) {
  return UsageResult{.success = false, .data = std::nullopt, .error = std::move(error)};
}

// A successful result; no `data` when there are no rows.
UsageResult successful_rows(std::vector<UsageData> rows) {
  UsageResult result{.success = true};
  if (!rows.empty()) {
    result.data = std::move(rows);
  }
  return result;
}

UsageData percent_row(const models::QuotaTier& tier) {
  return UsageData{.plan_name = tier.name,
                   .extra = std::nullopt,
                   .is_valid = true,
                   .invalid_message = std::nullopt,
                   .total = 100.0,
                   .used = tier.utilization,
                   .remaining = 100.0 - tier.utilization,
                   .unit = "%"};
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  });
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
           return lower(x) == lower(y);
         });
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

const models::UsageScript* script_of(const std::optional<Provider>& provider) {
  if (!provider || !provider->meta || !provider->meta->usage_script) {
    return nullptr;
  }
  return &*provider->meta->usage_script;
}

bool is_transport_failure(const AppError& error) {
  return error.kind == ErrorKind::Localized && (error.key == "usage_script.request_failed" ||
                                                error.key == "usage_script.read_response_failed");
}

AppError localized_text(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// ---- roads -----------------------------------------------------------------------------------

awaitable<UsageOutcome> copilot_road(const UsageServices& services,
                                     const std::optional<Provider>& provider) {
  std::optional<std::string> account;
  if (provider && provider->meta) {
    account = provider->meta->bound_account_id(models::kAuthGithubCopilot);
  }
  if (!services.copilot_usage || (!account && !services.copilot_default_account)) {
    co_return std::unexpected(fmt::format("Failed to fetch Copilot usage: {}",
                                          missing_service("Copilot usage").display()));
  }
  if (!account) {
    auto fallback = co_await services.copilot_default_account();
    if (!fallback) {
      co_return std::unexpected(
          fmt::format("Failed to fetch Copilot usage: {}", fallback.error().display()));
    }
    if (!*fallback) {
      co_return std::unexpected(
          std::string("Failed to fetch Copilot usage: GitHub 令牌无效或已过期"));
    }
    account = std::move(*fallback);
  }
  auto figures = co_await services.copilot_usage(*account);
  if (!figures) {
    co_return std::unexpected(
        fmt::format("Failed to fetch Copilot usage: {}", figures.error().display()));
  }
  co_return copilot_usage_result(*figures);
}

// A balance service's answer as it comes; its hard failure as "Failed to query balance: {}".
awaitable<UsageOutcome> ask_balance(const BalanceService& service, std::string_view name,
                                    const std::string& base_url, const std::string& api_key) {
  Result<UsageResult> balance = fail(missing_service(name));
  if (service) {
    balance = co_await service(base_url, api_key);
  }
  if (!balance) {
    co_return std::unexpected(
        fmt::format("Failed to query balance: {}", balance.error().display()));
  }
  co_return std::move(*balance);
}

awaitable<UsageOutcome> coding_plan_road(AppContext& ctx, const UsageServices& services,
                                         AppType app, const std::optional<Provider>& provider) {
  const models::UsageScript* script = script_of(provider);
  const QueryCredentials creds = resolve_usage_script_credentials(
      ctx.tool_writers, app, provider ? &*provider : nullptr, script);
  CodingPlanQuery query{.base_url = creds.base_url, .api_key = creds.api_key};
  if (script != nullptr) {
    query.access_key_id = script->access_key_id;
    query.secret_access_key = script->secret_access_key;
    query.coding_plan_provider = script->coding_plan_provider;
    query.team_organization_id = script->team_organization_id;
    query.team_project_id = script->team_project_id;
  }
  Result<CodingPlanAnswer> answer = fail(missing_service("Coding plan"));
  if (services.coding_plan) {
    answer = co_await services.coding_plan(query);
  }
  if (!answer) {
    co_return std::unexpected(
        fmt::format("Failed to query coding plan: {}", answer.error().display()));
  }
  if (answer->zhipu_without_plan) {
    co_return co_await ask_balance(services.zhipu_balance, "Zhipu balance", creds.base_url,
                                   creds.api_key);
  }
  co_return coding_plan_usage_result(answer->quota);
}

awaitable<UsageOutcome> balance_road(AppContext& ctx, const UsageServices& services, AppType app,
                                     const std::optional<Provider>& provider) {
  mode::EndpointAndKey creds;
  if (provider) {
    creds = provider_endpoint_and_key(ctx.tool_writers, *provider, app);
  }
  co_return co_await ask_balance(services.balance, "Balance", creds.base_url, creds.api_key);
}

awaitable<UsageOutcome> subscription_road(const UsageServices& services, AppType app,
                                          const std::optional<Provider>& provider) {
  const models::UsageScript* script = script_of(provider);
  if (script == nullptr || !script->enabled) {
    co_return failed_result("Usage query is disabled");
  }
  // The xAI sources' failures are shown as they come; the others are wrapped.
  std::optional<std::string> xai_account;
  bool via_xai = false;
  if (provider && models::provider_auth_kind(*provider) == models::ProviderAuthKind::XaiOauth) {
    via_xai = true;
    if (provider->meta) {
      xai_account = provider->meta->bound_account_id(models::kAuthXaiOauth);
    }
  } else if (app == AppType::GrokBuild && provider && services.bound_xai_account) {
    xai_account = services.bound_xai_account(*provider);
    via_xai = xai_account.has_value();
  }
  Result<SubscriptionQuota> quota = fail(missing_service("Subscription quota"));
  if (via_xai) {
    quota = fail(missing_service("xAI quota"));
    if (services.grok_quota_via_xai) {
      quota = co_await services.grok_quota_via_xai(xai_account);
    }
    if (!quota) {
      co_return std::unexpected(quota.error().display());
    }
  } else {
    if (app == AppType::GrokBuild) {
      if (services.grok_quota_with_fallback) {
        quota = co_await services.grok_quota_with_fallback();
      } else {
        quota = fail(missing_service("Grok quota"));
      }
    } else if (services.subscription_quota) {
      quota = co_await services.subscription_quota(models::app_type_id(app));
    }
    if (!quota) {
      co_return std::unexpected(
          fmt::format("Failed to query subscription quota: {}", quota.error().display()));
    }
  }
  if (!quota->success) {
    co_return failed_result(quota->error ? quota->error : quota->credential_message);
  }
  co_return subscription_usage_result(*quota);
}

}  // namespace

// ---- entry -----------------------------------------------------------------------------------

awaitable<UsageOutcome> query_provider_usage(AppContext& ctx, const UsageServices& services,
                                             AppType app, const std::string& provider_id) {
  auto listing = database::dao::list_providers_with_skipped(ctx.db, app);
  if (!listing) {
    co_return std::unexpected(
        fmt::format("Failed to get providers: {}", listing.error().display()));
  }
  std::optional<Provider> provider;
  for (const auto& skipped : listing->skipped) {
    if (skipped.id == provider_id) {
      co_return std::unexpected(
          fmt::format("Failed to get providers: {}", AppError::database(skipped.reason).display()));
    }
  }
  if (auto it = listing->records.find(provider_id); it != listing->records.end()) {
    provider = it->second;
  }
  const models::UsageScript* script = script_of(provider);
  const std::string template_type =
      script != nullptr && script->template_type ? *script->template_type : std::string();

  const bool copilot_login = provider && app != AppType::Copilot &&
                             models::provider_auth_kind_with_copilot_url(*provider) ==
                                 models::ProviderAuthKind::GithubCopilot;
  if (copilot_login || template_type == "github_copilot") {
    co_return co_await copilot_road(services, provider);
  }
  if (template_type == "token_plan") {
    co_return co_await coding_plan_road(ctx, services, app, provider);
  }
  if (template_type == "balance") {
    co_return co_await balance_road(ctx, services, app, provider);
  }
  if (template_type == "official_subscription") {
    co_return co_await subscription_road(services, app, provider);
  }
  auto scripted = co_await query_script_usage(ctx, services, app, provider_id);
  if (!scripted) {
    co_return std::unexpected(scripted.error().display());
  }
  co_return std::move(*scripted);
}

AppError provider_not_found_error(std::string_view provider_id) {
  return localized_text("provider.not_found", fmt::format("供应商不存在: {}", provider_id),
                        fmt::format("Provider not found: {}", provider_id));
}

awaitable<Result<UsageResult>> query_script_usage(AppContext& ctx, const UsageServices& services,
                                                  AppType app, const std::string& provider_id) {
  CO_TRY_ASSIGN(auto provider, load_provider_with_live_overlay(ctx, app, provider_id));
  if (!provider) {
    co_return fail(provider_not_found_error(provider_id));
  }
  const models::UsageScript* script = script_of(provider);
  if (script == nullptr) {
    co_return fail(localized_text("provider.usage.script.missing", "未配置用量查询脚本",
                                  "Usage script is not configured"));
  }
  if (!script->enabled) {
    co_return fail(
        localized_text("provider.usage.disabled", "用量查询未启用", "Usage query is disabled"));
  }
  const QueryCredentials creds = resolve_provider_query_credentials(
      ctx.tool_writers, app, *provider, script->api_key, script->base_url);
  // g++ 12 destroys an aggregate temporary written inside a co_await expression twice: the
  // input is a named local.
  UsageScriptInput input{.code = script->code,
                         .api_key = creds.api_key,
                         .base_url = creds.base_url,
                         .timeout_secs = script->timeout.value_or(10),
                         .access_token = script->access_token,
                         .user_id = script->user_id,
                         .template_type = script->template_type};
  co_return co_await run_usage_script(ctx, services.script_engine, input);
}

awaitable<Result<UsageResult>> run_usage_script(AppContext& ctx,
                                                const usage_script::ScriptEngine& engine,
                                                const UsageScriptInput& input) {
  const bool custom = input.template_type == "custom";
  usage_script::ScriptRun run{
      .code = usage_script::render_usage_script_template(input.code, input.api_key, input.base_url,
                                                         input.access_token, input.user_id),
      .base_url = input.base_url,
      .timeout_secs = input.timeout_secs,
      .custom = custom};
  const std::string token = input.access_token.value_or("");
  const std::string user = input.user_id.value_or("");

  std::optional<AppError> failure;
  if (!input.base_url.empty() && !custom) {
    if (auto checked = usage_script::validate_usage_script_base_url(input.base_url); !checked) {
      failure = std::move(checked.error());
    }
  }
  if (!failure) {
    // The engine and its result check run on a blocking worker; a worker that dies is
    // reported as such, not as the script's failure.
    // Without an engine of the caller's, the engine program beside the executable runs it.
    usage_script::ScriptEngine chosen =
        engine
            ? engine
            : usage_script::make_script_engine({.program = usage_script::default_engine_program(),
                                                .runtime = ctx.runtime,
                                                .outbound = ctx.outbound});
    auto body = [chosen = std::move(chosen), run = std::move(run)]() -> Result<json::Value> {
      json::Value value = TRY(chosen(run));
      TRY_VOID(usage_script::validate_script_result(value));
      return value;
    };
    auto worker = co_await runtime::blocking(ctx.runtime, std::move(body));
    if (!worker) {
      const std::string why = worker.error().display();
      failure =
          localized_text("usage_script.worker_failed", fmt::format("用量脚本工作线程失败: {}", why),
                         fmt::format("Usage script worker failed: {}", why));
    } else if (!*worker) {
      failure = std::move(worker->error());
    } else {
      auto rows = models::read_usage_rows(**worker);
      if (!rows) {
        co_return fail(
            usage_data_format_error(input.base_url, input.api_key, token, user, rows.error()));
      }
      co_return UsageResult{.success = true, .data = std::move(*rows), .error = std::nullopt};
    }
  }
  TLOG_WARN(kUsageLogTarget, "[Usage] 用量脚本查询失败 ({}): {}",
            core::url_origin_for_log(input.base_url),
            sanitize_usage_error(failure->display(), input.api_key, token, user));
  if (is_transport_failure(*failure)) {
    co_return fail(std::move(*failure));
  }
  std::optional<std::string> language;
  if (failure->kind == ErrorKind::Localized) {
    language = settings::read_settings()->language;
  }
  co_return failed_result(usage_failure_message(*failure, language));
}

// ---- rows and texts --------------------------------------------------------------------------

UsageResult copilot_usage_result(const CopilotUsageFigures& figures) {
  UsageData row{.plan_name = figures.plan,
                .extra = fmt::format("Reset: {}", figures.quota_reset_date),
                .is_valid = true,
                .invalid_message = std::nullopt,
                .total = static_cast<double>(figures.entitlement),
                .used = static_cast<double>(figures.entitlement - figures.remaining),
                .remaining = static_cast<double>(figures.remaining),
                .unit = "requests"};
  return UsageResult{.success = true, .data = std::vector<UsageData>{std::move(row)}};
}

UsageResult coding_plan_usage_result(const SubscriptionQuota& quota) {
  if (!quota.success) {
    return failed_result(quota.error);
  }
  std::optional<std::string> label;
  if (quota.credential_message) {
    label =
        fmt::format("ZenMux·{}", ascii_upper(core::trim_white_space(*quota.credential_message)));
  }
  const bool dollars = !quota.tiers.empty() && quota.tiers.front().used_value_usd.has_value();
  std::vector<UsageData> rows;
  for (const auto& tier : quota.tiers) {
    UsageData row = percent_row(tier);
    if (dollars) {
      json::Value extra = json::Value::object();
      extra["resetsAt"] = tier.resets_at ? json::Value(*tier.resets_at) : json::Value();
      if (tier.used_value_usd) {
        extra["usedValueUsd"] = *tier.used_value_usd;
      }
      if (tier.max_value_usd) {
        extra["maxValueUsd"] = *tier.max_value_usd;
      }
      if (rows.empty() && label) {
        extra["planLabel"] = *label;
      }
      row.extra = json::dump_compact(extra);
    } else {
      row.extra = tier.resets_at;
    }
    rows.push_back(std::move(row));
  }
  return successful_rows(std::move(rows));
}

UsageResult subscription_usage_result(const SubscriptionQuota& quota) {
  std::vector<UsageData> rows;
  for (const auto& tier : quota.tiers) {
    UsageData row = percent_row(tier);
    row.extra = tier.resets_at;
    rows.push_back(std::move(row));
  }
  return successful_rows(std::move(rows));
}

std::string sanitize_usage_error(std::string_view message, std::string_view api_key,
                                 std::string_view access_token, std::string_view user_id) {
  if (message.starts_with("HTTP ")) {
    const std::string_view rest = message.substr(5);
    const auto cut = rest.find(" : ");
    return fmt::format("HTTP {}", cut == std::string_view::npos ? rest : rest.substr(0, cut));
  }
  // Shared by every caller; RE2 matching is thread-safe.
  static const re2::RE2 kUrl(R"((?i)[a-z][a-z0-9+.-]*://\S+)");
  std::string out;
  out.reserve(message.size());
  re2::StringPiece input(message.data(), message.size());
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= message.size() &&
         kUrl.Match(input, pos, message.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - message.data());
    out.append(message.substr(pos, start - pos));
    out += core::url_origin_for_log(std::string_view(match.data(), match.size()));
    pos = start + match.size();
  }
  out.append(message.substr(std::min(pos, message.size())));
  std::vector<std::string> secrets;
  for (std::string_view secret : {api_key, access_token, user_id}) {
    if (!secret.empty()) {
      secrets.emplace_back(secret);
    }
  }
  return core::redact_secrets(out, secrets, 1);
}

AppError usage_data_format_error(std::string_view base_url, std::string_view api_key,
                                 std::string_view access_token, std::string_view user_id,
                                 std::string_view why) {
  TLOG_WARN(kUsageLogTarget, "[Usage] 用量脚本返回的数据格式错误 ({}): {}",
            core::url_origin_for_log(base_url),
            sanitize_usage_error(why, api_key, access_token, user_id));
  return models::usage_data_format_error(why);
}

Status validate_usage_script_interval(const models::UsageScript& script) {
  return models::check_auto_query_interval(script);
}

std::string usage_failure_message(const AppError& error,
                                  const std::optional<std::string>& language) {
  if (error.kind != ErrorKind::Localized) {
    return error.display();
  }
  static constexpr std::string_view kEnglish[] = {"en", "de", "tr", "ko", "ru"};
  const bool english = language && std::find(std::begin(kEnglish), std::end(kEnglish), *language) !=
                                       std::end(kEnglish);
  // Every other language ("zh", "zh-TW", "ja") and none set read the Chinese text.
  return english ? error.en : error.zh;
}

// ---- credentials -----------------------------------------------------------------------------

QueryCredentials resolve_provider_query_credentials(const tools::ToolWriterTable& table,
                                                    AppType app, const Provider& provider,
                                                    const std::optional<std::string>& api_key,
                                                    const std::optional<std::string>& base_url) {
  const mode::EndpointAndKey own = provider_endpoint_and_key(table, provider, app);
  QueryCredentials creds{.api_key = own.api_key, .base_url = own.base_url};
  if (api_key) {
    if (auto trimmed = core::trim_white_space(*api_key); !trimmed.empty()) {
      creds.api_key = std::string(trimmed);
    }
  }
  if (base_url) {
    if (auto trimmed = core::trim_white_space(*base_url); !trimmed.empty()) {
      creds.base_url = without_trailing_slashes(trimmed);
    }
  }
  if (app == AppType::Qoder) {
    creds.api_key = core::resolve_env_placeholder(creds.api_key);
  }
  return creds;
}

QueryCredentials resolve_usage_script_credentials(const tools::ToolWriterTable& table, AppType app,
                                                  const Provider* provider,
                                                  const models::UsageScript* script) {
  auto own = [&]() -> QueryCredentials {
    if (provider == nullptr) {
      return {};
    }
    const mode::EndpointAndKey ek = provider_endpoint_and_key(table, *provider, app);
    return {.api_key = ek.api_key, .base_url = ek.base_url};
  };
  if (script != nullptr && script->coding_plan_provider &&
      equals_ascii_ignore_case(*script->coding_plan_provider, "zenmux")) {
    const QueryCredentials mine{
        .api_key = script->api_key.value_or(""),
        .base_url = without_trailing_slashes(script->base_url.value_or(""))};
    if (!mine.base_url.empty() && !mine.api_key.empty()) {
      return mine;
    }
    if (provider != nullptr) {
      QueryCredentials theirs = own();
      if (!theirs.base_url.empty() && !theirs.api_key.empty()) {
        return theirs;
      }
    }
    return mine;
  }
  return own();
}

}  // namespace tallowby::services::provider
