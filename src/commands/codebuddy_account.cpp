#include "commands/codebuddy_account.hpp"

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "models/app_type.hpp"
#include "platform/spawn.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/codebuddy/quota.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/terminal/launcher.hpp"
#include "services/terminal/terminals.hpp"
#include "services/tools_install/discovery.hpp"

namespace tallowby::commands {

namespace cb = services::accounts::codebuddy;
namespace net = ::tallowby::proxy;

namespace {

json::Value live_json(const cb::CodebuddyLiveStatus& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["state"] = std::string(cb::live_state_name(s.state));
  v["account_id"] = opt(s.account_id);
  v["label"] = opt(s.label);
  v["domain"] = opt(s.domain);
  return v;
}

// The client of the billing requests: the global one, or, when the endpoints name their own
// trust roots (a test build), a client that trusts those alone.
Result<std::shared_ptr<net::HttpClient>> billing_client(services::AppContext& context) {
  const std::string& ca_file = context.endpoints.codebuddy_billing_ca_file;
  if (ca_file.empty()) {
    return context.outbound->global_http_client();
  }
  auto pem = core::fs::read_file_bytes(ca_file);
  if (!pem) {
    return fail(AppError::io(ca_file, pem.error()));
  }
  struct Held {
    std::unique_ptr<net::raw_client::TlsRoots> roots;
    std::unique_ptr<net::HttpClient> client;
  };
  auto held = std::make_shared<Held>();
  held->roots = net::raw_client::TlsRoots::only(*pem);
  if (!held->roots) {
    return fail(AppError::message(fmt::format("{}: no usable certificate", ca_file)));
  }
  held->client = std::make_unique<net::HttpClient>(
      context.outbound->runtime(), net::HttpClientOptions{.tls_roots = held->roots.get()});
  return std::shared_ptr<net::HttpClient>(held, held->client.get());
}

}  // namespace

awaitable<Result<json::Value>> codebuddy_account_open_login_terminal(const CommandContext& ctx) {
  std::optional<std::string> proxy_url;
  if (auto services = services_of(ctx)) {
    if (auto stored = database::dao::load_global_proxy_url((*services)->db)) {
      proxy_url = *stored;
    }
  }
  auto body = runtime::erased_job([proxy_url]() -> Result<json::Value> {
    auto opened = services::terminal::open_codebuddy_login_terminal(
        services::terminal::real_terminal_launcher(),
        services::tools_install::first_usable_executable(services::tools_install::real_tool_host(),
                                                         "codebuddy"),
        proxy_url, core::fs::get_home_dir());
    if (!opened) {
      return fail(AppError::message(opened.error()));
    }
    return json::Value(nullptr);
  });
  co_return co_await worker_body("launch task join error: {}", std::move(body));
}

awaitable<Result<json::Value>> codebuddy_account_import_current(
    std::shared_ptr<CodebuddyAccountState> state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    auto entry = TRY(cb::import_current_codebuddy_account(*state));
    return models::to_value(entry);
  });
  co_return co_await worker_body("CodeBuddy 账号任务失败: {}", std::move(body));
}

awaitable<Result<json::Value>> codebuddy_account_switch_provider(
    const CommandContext& ctx, std::shared_ptr<CodebuddyAccountState> state,
    std::string provider_id) {
  services::AppContext* context = CO_TRY(services_of(ctx));
  auto body = runtime::erased_job([context, state, provider_id]() -> Result<json::Value> {
    auto provider = TRY(database::dao::fetch_provider_by_id(context->db, provider_id,
                                                            models::AppType::Codebuddy));
    if (!provider) {
      return fail(AppError::message(fmt::format("供应商 {} 不存在", provider_id)));
    }
    if (!services::provider::is_official(*provider)) {
      return fail(AppError::localized("codebuddy.official.not_official",
                                      "这张卡不是 CodeBuddy 官方登录卡",
                                      "This card is not a CodeBuddy official sign-in card"));
    }
    std::optional<std::string> account;
    if (provider->meta) {
      account = provider->meta->bound_account_id(models::kAuthCodebuddyOAuth);
    }
    const std::string key = account ? std::string(core::trim_white_space(*account)) : "";
    if (key.empty()) {
      return fail(AppError::localized(
          "codebuddy.official.unbound", "这张卡还没有选择 CodeBuddy 账号，请编辑卡片选择一个",
          "This card has no CodeBuddy account yet; edit it and choose one"));
    }
    TRY_VOID(cb::switch_codebuddy_account(*state, key));
    return json::Value(nullptr);
  });
  co_return co_await worker_body("CodeBuddy 账号任务失败: {}", std::move(body));
}

awaitable<Result<json::Value>> codebuddy_account_live(std::shared_ptr<CodebuddyAccountState> state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    auto status = TRY(cb::read_codebuddy_live_status(*state));
    return live_json(status);
  });
  co_return co_await worker_body("CodeBuddy 账号任务失败: {}", std::move(body));
}

awaitable<Result<json::Value>> codebuddy_account_quota(const CommandContext& ctx,
                                                       std::shared_ptr<CodebuddyAccountState> state,
                                                       std::string account_id,
                                                       std::optional<std::string> lang,
                                                       std::optional<bool> force) {
  services::AppContext* context = CO_TRY(services_of(ctx));
  if (!context->outbound) {
    co_return fail(AppError::message("CodeBuddy 额度查询需要的出站 HTTP 客户端还没有建立"));
  }
  cb::CodebuddyBillingEnv env;
  env.client = CO_TRY(billing_client(*context));
  env.endpoints = context->endpoints;
  auto quota = co_await cb::codebuddy_account_quota(state, std::move(env), std::move(account_id),
                                                    std::move(lang), force.value_or(false));
  if (!quota) {
    co_return fail(std::move(quota.error()));
  }
  co_return models::to_value(*quota);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::codebuddy_account_open_login_terminal);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::codebuddy_account_import_current, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::codebuddy_account_switch_provider, "state",
                                 "providerId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::codebuddy_account_live, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::codebuddy_account_quota, "state",
                                 "accountId", "lang", "force");
