#include "services/provider/codex_direct.hpp"

#include <thread>

#include "core/log.hpp"
#include "services/accounts/codex_oauth/switch_ops.hpp"
#include "services/app_context.hpp"
#include "services/provider/codex_official_models.hpp"
#include "services/provider/service_internal.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login.hpp"
#include "tools/codex/official_login.hpp"
#include "tools/codex/writers.hpp"

namespace tallowby::services::provider {

namespace {

namespace codex = tools::codex;
constexpr const char* kLogTarget = "tallowby_lib::services::provider::codex_direct";

// Runs `op` on a thread of its own and waits; a thread that ends by an exception answers
// `crashed`.
template <class T>
Result<T> on_thread(const std::function<Result<T>()>& op, std::string_view crashed) {
  std::optional<Result<T>> result;
  std::thread worker([&] {
    try {
      result = op();
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "{}: {}", crashed, e.what());
    }
  });
  worker.join();
  if (!result) {
    return fail(AppError::message(std::string(crashed)));
  }
  return std::move(*result);
}

}  // namespace

codex::CodexAccountOps codex_account_ops_on_threads(codex::CodexAccountOps ops) {
  codex::CodexAccountOps out;
  if (ops.account_auth_json) {
    out.account_auth_json = [f = ops.account_auth_json](const std::string& id) {
      return on_thread<json::Value>([&] { return f(id); }, "Codex OAuth token 获取线程异常退出");
    };
  }
  if (ops.adopt_live_credentials) {
    out.adopt_live_credentials = [f = ops.adopt_live_credentials](const std::string& id) {
      return on_thread<std::optional<std::string>>([&] { return f(id); },
                                                   "Codex OAuth live 凭据采纳线程异常退出");
    };
  }
  return out;
}

std::shared_ptr<const codex::CodexAccountOps> codex_account_ops_for(AppContext& context) {
  if (!context.codex_oauth) {
    return nullptr;
  }
  return std::make_shared<const codex::CodexAccountOps>(codex_account_ops_on_threads(
      accounts::codex_oauth::codex_switch_account_ops(context.codex_oauth, context.runtime)));
}

codex::CodexAccountOps codex_accounts_of(AppContext& context) {
  const auto ops = codex_account_ops_for(context);
  return ops ? *ops : codex::CodexAccountOps{};
}

codex::CodexSwitchEnv codex_switch_env_for(AppContext& context) {
  return codex::codex_switch_env(detail::writer_deps(context));
}

codex::CodexSwitchEnv with_official_models_auth(codex::CodexSwitchEnv env,
                                                const CodexOfficialModels& models) {
  env.replacement_auth = [&models] { return models.replacement_auth(); };
  return env;
}

Status switch_codex_direct(AppContext& context, std::string_view op,
                           const models::Provider* previous, const models::Provider& target,
                           mode::PendingTarget write_context) {
  return codex::switch_codex_direct(codex_switch_env_for(context), codex_accounts_of(context), op,
                                    previous, target, std::move(write_context));
}

Result<std::optional<json::Value>> preview_codex_auth_after_switch(
    const codex::CodexSwitchEnv& env, const codex::CodexAccountOps& accounts,
    const models::Provider* previous, const codex::CodexSwitchTarget& target) {
  const auto resolution = TRY(codex::resolve_codex_switch_login(accounts, previous, target));
  auto preview = TRY(codex::preview_codex_direct_switch(env, previous, target, resolution));
  switch (preview.decision.outcome.kind) {
    case codex::CodexAuthOutcome::Kind::Install:
      return std::optional(preview.decision.outcome.value);
    case codex::CodexAuthOutcome::Kind::Keep:
      return preview.current_auth;
    case codex::CodexAuthOutcome::Kind::Remove:
      return std::optional<json::Value>();
  }
  return std::optional<json::Value>();
}

Result<codex::OfficialLoginOrReason> predict_codex_login_after_switch(
    const codex::CodexSwitchEnv& env, const codex::CodexAccountOps& accounts,
    const models::Provider* previous, const codex::CodexSwitchTarget& target) {
  auto after = TRY(preview_codex_auth_after_switch(env, accounts, previous, target));
  const std::string config = codex::read_codex_config_text(env.codex_dir).value_or("");
  const auto store = codex::codex_cli_auth_credentials_store(config);
  // The keyring cannot be read here; "auto" falls back to the file when there is no keyring.
  if (store == codex::CodexCredentialsStore::Ephemeral ||
      store == codex::CodexCredentialsStore::Unrecognized ||
      store == codex::CodexCredentialsStore::Keyring || !after) {
    return codex::OfficialLoginOrReason(codex::OfficialModelsUnavailable::NoLogin);
  }
  const std::int64_t now = env.now_seconds ? env.now_seconds() : codex::system_now_seconds();
  return codex::codex_official_models_login(*after, now);
}

Result<std::optional<std::string>> predict_codex_login_identity(
    const codex::CodexSwitchEnv& env, const codex::CodexAccountOps& accounts,
    const models::Provider* previous, const codex::CodexSwitchTarget& target) {
  auto login = TRY(predict_codex_login_after_switch(env, accounts, previous, target));
  if (const auto* found = std::get_if<codex::CodexOfficialModelsLogin>(&login)) {
    return std::optional(found->cache_key);
  }
  return std::optional<std::string>();
}

}  // namespace tallowby::services::provider
