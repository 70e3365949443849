#include "takeover/codex_models.hpp"

#include <variant>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "services/app_context.hpp"
#include "services/provider/codex_direct.hpp"
#include "services/provider/codex_official_models.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/stack.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;
namespace codex = tools::codex;

AppError codex_models_text(std::string t) { return AppError::message(std::move(t)); }

}  // namespace

services::provider::CodexOfficialModels& codex_official_models(AppContext& context) {
  const auto codex_dir = codex::codex_config_dir(core::fs::get_home_dir(),
                                                 settings::config_dir_override(AppType::Codex));
  return services::provider::process_codex_official_models(mode_home(context), codex_dir,
                                                           context.endpoints.chatgpt_backend);
}

codex::CodexCredentialStoreLogin codex_credential_store_login(const codex::CodexSwitchEnv& env) {
  using Kind = codex::CodexCredentialStoreLogin::Kind;
  const std::string config = codex::read_codex_config_text(env.codex_dir).value_or("");
  switch (codex::codex_cli_auth_credentials_store(config)) {
    case codex::CodexCredentialsStore::Auto:
      // No keyring on this system: Codex falls back to its file.
      return {.kind = Kind::UseFile};
    case codex::CodexCredentialsStore::Keyring:
      return {.kind = Kind::Unavailable};
    default:
      return {};
  }
}

Result<codex::CodexOfficialModelsForLogin> official_models_for_takeover(
    services::provider::CodexOfficialModels& list, const codex::CodexSwitchEnv& env,
    const codex::CodexAccountOps& accounts, const Provider* previous,
    const codex::CodexSwitchTarget& target) {
  using Kind = codex::CodexOfficialModelsForLogin::Kind;
  const auto login =
      TRY(services::provider::predict_codex_login_after_switch(env, accounts, previous, target));
  const auto resolved = list.resolve(login);
  codex::CodexOfficialModelsForLogin out;
  if (const auto* official = std::get_if<services::provider::ResolvedOfficial>(&resolved)) {
    out.kind = Kind::Available;
    out.models = official->models;
    out.login_identity = official->cache_key;
  } else if (const auto* bundled = std::get_if<services::provider::ResolvedBuiltin>(&resolved)) {
    out.kind = Kind::Available;
    out.models = bundled->models;
  } else {
    out.kind = Kind::Unavailable;
  }
  return out;
}

awaitable<Result<std::optional<codex::CodexOfficialModelsLogin>>> predict_codex_official_login(
    AppContext& context) {
  using Out = std::optional<codex::CodexOfficialModelsLogin>;
  auto origin = co_await context.proxy_service->takeover_origin_url();
  Result<std::string> proxy_url =
      origin ? Result<std::string>(origin->origin_v1) : fail(std::move(origin.error()));
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, proxy_url]() -> Result<Out> {
    const mode::Path& home = mode_home(*ctx);
    auto routed = mode::routed_provider(ctx->db, home, AppType::Codex);
    if (!routed) {
      return fail(codex_models_text(routed.error()));
    }
    if (!*routed) {
      return Out();
    }
    const Provider& card = **routed;
    auto stack = mode::app_stack_state(home, AppType::Codex);
    if (!stack) {
      return fail(codex_models_text(stack.error()));
    }
    auto members = stack_route_result(ctx->db, AppType::Codex, *stack, card);
    if (!members) {
      return fail(codex_models_text(members.error()));
    }
    if (members->empty() || !codex::codex_card_on_official_login(card)) {
      return Out();
    }
    if (!proxy_url) {
      return fail(codex_models_text(proxy_url.error().display()));
    }
    auto current = mode::route_or_current_provider(ctx->db, AppType::Codex,
                                                   mode::app_mode_state(home, AppType::Codex));
    if (!current) {
      return fail(codex_models_text(current.error()));
    }
    codex::CodexSwitchTarget target{.card = &card, .proxy_url = *proxy_url};
    for (const auto& member : *members) {
      target.stack_members.push_back(&member.provider);
    }
    target.stack_keys = stack->keys;
    const auto env = services::provider::with_official_models_auth(
        services::provider::codex_switch_env_for(*ctx), codex_official_models(*ctx));
    const Provider* previous = current->provider ? &*current->provider : nullptr;
    auto login = TRY(services::provider::predict_codex_login_after_switch(
        env, services::provider::codex_accounts_of(*ctx), previous, target));
    if (auto* found = std::get_if<codex::CodexOfficialModelsLogin>(&login)) {
      return Out(std::move(*found));
    }
    return Out();
  });
  co_return co_await runtime::blocking_try(std::move(job));
}

awaitable<void> check_codex_official_models(AppContext& context) {
  auto predicted = co_await predict_codex_official_login(context);
  if (!predicted) {
    TLOG_DEBUG(kModeLogTarget, "检查 Codex 官方模型列表时预测登录失败: {}",
               predicted.error().display());
    co_return;
  }
  if (!*predicted) {
    co_return;
  }
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, login = std::move(**predicted)]() -> Status {
    auto& list = codex_official_models(*ctx);
    if (auto version = list.refresh_due(login)) {
      if (auto stored = list.store(login, *version); !stored) {
        TLOG_WARN(kModeLogTarget, "刷新 Codex 官方模型列表失败: {}", stored.error());
      }
    } else {
      list.note_cache_ready(login);
    }
    return {};
  });
  (void)co_await runtime::blocking_try(std::move(job));
}

}  // namespace tallowby::takeover
