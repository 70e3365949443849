#include "services/accounts/xai_oauth/quota.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/response_head.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/env.hpp"
#include "services/subscription/grok.hpp"
#include "services/subscription/quota.hpp"
#include "services/usage_http/usage_http.hpp"
#include "tools/grok/login.hpp"

namespace tallowby::services::accounts::xai_oauth {

namespace {

namespace sub = services::subscription;
using Kind = XaiOAuthError::Kind;
using models::SubscriptionQuota;
using QuotaOutcome = std::expected<SubscriptionQuota, std::string>;

constexpr std::chrono::milliseconds kModelsTimeout{15'000};

struct ModelEntry {
  std::string id;
  std::optional<std::string> owned_by;
};

struct ModelsReply {
  std::vector<ModelEntry> data;
};

const models::RecordDesc<ModelEntry>& record_desc(models::Tag<ModelEntry>) {
  static const auto d = models::record<ModelEntry>("ModelEntry")
                            .field("id", &ModelEntry::id)
                            .field("owned_by", &ModelEntry::owned_by);
  return d;
}

const models::RecordDesc<ModelsReply>& record_desc(models::Tag<ModelsReply>) {
  static const auto d =
      models::record<ModelsReply>("ModelsReply").field("data", &ModelsReply::data);
  return d;
}

std::string token_unavailable(const XaiOAuthError& e) {
  return fmt::format("xAI OAuth token unavailable: {}", e.display());
}

}  // namespace

std::optional<std::vector<XaiModel>> parse_xai_models_reply(std::string_view body) {
  auto reply = models::from_text<ModelsReply>(body);
  if (!reply) {
    return std::nullopt;
  }
  std::vector<XaiModel> out;
  out.reserve(reply->data.size());
  for (auto& e : reply->data) {
    out.push_back(XaiModel{std::move(e.id), std::move(e.owned_by)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const XaiModel& a, const XaiModel& b) { return a.id < b.id; });
  return out;
}

json::Value xai_models_json(const std::vector<XaiModel>& list) {
  json::Value out = json::Value::array();
  for (const auto& m : list) {
    json::Value item = json::Value::object();
    item["id"] = m.id;
    item["ownedBy"] = m.owned_by ? json::Value(*m.owned_by) : json::Value(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

awaitable<std::optional<std::string>> resolve_xai_account_id(
    XaiOAuthManager& manager, std::optional<std::string> account_id) {
  if (account_id) {
    std::string trimmed(core::trim_white_space(*account_id));
    if (!trimmed.empty()) {
      co_return trimmed;
    }
  }
  co_return co_await manager.effective_default_xai_account_id();
}

awaitable<std::expected<std::vector<XaiModel>, std::string>> get_xai_oauth_models(
    AppContext& ctx, XaiOAuthManager& manager, std::optional<std::string> account_id) {
  auto handle = co_await manager.handle_lock().lock_shared();
  auto id = co_await resolve_xai_account_id(manager, std::move(account_id));
  if (!id) {
    co_return std::unexpected(std::string("No usable xAI account available"));
  }
  auto token = co_await manager.get_valid_xai_access_token(*id);
  if (!token) {
    co_return std::unexpected(token_unavailable(token.error()));
  }
  // The shared outbound client follows no redirect: the bearer never reaches another host.
  std::shared_ptr<tallowby::proxy::HttpClient> client = ctx.outbound->global_http_client();
  std::string base = ctx.endpoints.xai_api;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  tallowby::proxy::HttpClientRequest request;
  request.method = "GET";
  request.url = base + "/models";
  request.headers = {{"Authorization", "Bearer " + *token}};
  request.timeout = kModelsTimeout;
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(fmt::format("xAI models request failed: {}", sent.error().text));
  }
  if (sent->status < 200 || sent->status >= 300) {
    co_return std::unexpected(fmt::format("xAI models request failed: HTTP {}",
                                          tallowby::proxy::status_with_reason(sent->status)));
  }
  auto body = co_await usage_http::read_body(std::move(sent->body));
  std::optional<std::vector<XaiModel>> list;
  if (body) {
    list = parse_xai_models_reply(*body);
  }
  if (!list) {
    co_return std::unexpected(std::string("xAI models response was not valid JSON"));
  }
  co_return std::move(*list);
}

awaitable<QuotaOutcome> query_grok_quota_via_xai_oauth(AppContext& ctx, XaiOAuthManager& manager,
                                                       std::optional<std::string> account_id,
                                                       bool fetch_plan_name) {
  auto handle = co_await manager.handle_lock().lock_shared();
  auto id = co_await resolve_xai_account_id(manager, std::move(account_id));
  if (!id) {
    co_return sub::subscription_quota_empty(kXaiQuotaTool);
  }
  auto token = co_await manager.get_valid_xai_access_token(*id);
  if (!token) {
    const std::string text = token_unavailable(token.error());
    if (token.error().is_transient()) {
      co_return std::unexpected(text);
    }
    co_return sub::subscription_quota_with_status(kXaiQuotaTool, models::CredentialStatus::Expired,
                                                  text);
  }
  const sub::QueryEnv env = sub::make_query_env(ctx);
  const std::string tool(kXaiQuotaTool);
  const std::string hint(kXaiReloginHint);
  co_return co_await sub::query_grok_billing_quota(env, *token, tool, hint, fetch_plan_name);
}

awaitable<QuotaOutcome> query_grok_quota_with_fallback(AppContext& ctx, XaiOAuthManager* manager,
                                                       bool fetch_plan_name) {
  const sub::QueryEnv env = sub::make_query_env(ctx);
  QuotaOutcome own = co_await sub::query_grok_subscription(env, fetch_plan_name);
  if (!own || own->success || manager == nullptr) {
    co_return own;
  }
  const auto path =
      manager->env().grok_auth_path ? manager->env().grok_auth_path() : std::filesystem::path();
  auto cli =
      path.empty() ? std::nullopt : tools::grok::read_grok_cli_login(path, manager->grok_client());
  if (!cli) {
    co_return own;
  }
  const std::optional<std::string> cli_account = cli->user_id;
  QuotaOutcome via =
      co_await query_grok_quota_via_xai_oauth(ctx, *manager, cli_account, fetch_plan_name);
  if (!via) {
    co_return via;
  }
  if (!via->success) {
    co_return own;
  }
  via->tool = std::string(sub::kGrokTool);
  co_return via;
}

awaitable<XaiQuotaRun> run_xai_oauth_quota(AppContext& ctx, XaiOAuthManager& manager,
                                           std::optional<std::string> account_id) {
  std::optional<std::string> id;
  {
    auto handle = co_await manager.handle_lock().lock_shared();
    id = co_await resolve_xai_account_id(manager, std::move(account_id));
  }
  // Awaited on its own: g++ 12 mishandles a co_await inside a braced initialiser.
  QuotaOutcome quota = co_await query_grok_quota_via_xai_oauth(ctx, manager, id, true);
  XaiQuotaRun run{id, std::move(quota)};
  if (run.quota && id) {
    ctx.usage_cache->cache_xai_oauth_quota(*id, *run.quota);
  }
  co_return run;
}

void bind_xai_usage_services(AppContext& ctx) {
  if (!ctx.usage_services || !ctx.xai_oauth) {
    return;
  }
  provider::UsageServices& slots = *ctx.usage_services;
  AppContext* c = &ctx;
  std::shared_ptr<XaiOAuthManager> manager = ctx.xai_oauth;
  auto as_result = [](QuotaOutcome q) -> Result<SubscriptionQuota> {
    if (!q) {
      return fail(AppError::message(std::move(q.error())));
    }
    return std::move(*q);
  };
  slots.grok_quota_via_xai =
      [c, manager, as_result](
          const std::optional<std::string>& account_id) -> awaitable<Result<SubscriptionQuota>> {
    QuotaOutcome quota = co_await query_grok_quota_via_xai_oauth(*c, *manager, account_id, false);
    co_return as_result(std::move(quota));
  };
  slots.grok_quota_with_fallback = [c, manager,
                                    as_result]() -> awaitable<Result<SubscriptionQuota>> {
    QuotaOutcome quota = co_await query_grok_quota_with_fallback(*c, manager.get(), false);
    co_return as_result(std::move(quota));
  };
  slots.bound_xai_account = [](const models::Provider& provider) {
    return tools::grok::bound_xai_account_id(provider);
  };
}

}  // namespace tallowby::services::accounts::xai_oauth
