// The program's side of the provider terminals: where the tools keep their configuration and
// how the cards are listed.

#include "core/paths.hpp"
#include "live/engine.hpp"
#include "platform/private_temp.hpp"
#include "services/app_context.hpp"
#include "services/provider/agy_direct.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/terminal_checks/copilot_sign_in.hpp"
#include "services/terminal_checks/launch_checks.hpp"
#include "services/terminal/provider_terminals.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/codex/files.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::services::terminal {

// The override is normalized first and used twice: to work out the root, together with the home
// folder, and again on its own as root_override. Keeping both lets a reader of the struct tell a
// chosen root from the default one, which root alone would not show.
tools::antigravity::AgyTerminalDirs program_agy_terminal_dirs() {
  auto override_dir = tools::antigravity::normalize_agy_config_dir_override(
      settings::config_dir_override(models::AppType::Agy));
  auto root = tools::antigravity::agy_config_dir(override_dir, core::get_home_dir());
  return {.root = std::move(root),
          .root_override = std::move(override_dir),
          .app_dir = settings::app_config_dir()};
}

namespace {

// A card bound to an Antigravity account signs agy in to it before the terminal opens; with no
// account service the member stays empty and a bound card is refused by the preparer.
std::function<Status(const models::Provider&)> agy_account_switch(AppContext& context) {
  if (!context.provider_hooks || !context.provider_hooks->agy_accounts) {
    return {};
  }
  // The closure takes its own copy of the accounts handle, so a later call does not go back
  // through context.provider_hooks. TRY hands a failed switch back to prepare_provider_terminal,
  // which then stops before it builds a launch.
  return [accounts = context.provider_hooks->agy_accounts](const models::Provider& card) -> Status {
    TRY(provider::switch_agy_login_for_provider(*accounts, card));
    return {};
  };
}

}  // namespace

// The listing closure and the Copilot sign-in closure hold references into `context`, so the
// context must outlive the returned deps and their copies. The other closures work on values
// captured here.
ProviderTerminalDeps program_provider_terminal_deps(
    AppContext& context, std::optional<std::string> proxy_url,
    std::shared_ptr<accounts::copilot::CopilotAuthState> copilot_auth) {
  namespace checks = terminal_checks;
  const auto home = core::get_home_dir();
  // Hooked-in account services and a default-constructed one both go through with_defaults, so the
  // code below needs no case for missing hooks. The shared_ptr lets copies of the claude_account
  // closure use one service object.
  auto claude_accounts = std::make_shared<const provider::ClaudeAccountService>(
      provider::with_defaults(context.provider_hooks && context.provider_hooks->claude_accounts
                                  ? *context.provider_hooks->claude_accounts
                                  : provider::ClaudeAccountService{}));
  // The folders in this initializer are computed once, while the deps are built. A changed Codex,
  // Grok or Antigravity folder override therefore shows up only in deps built afterwards.
  ProviderTerminalDeps deps{
      .launcher = real_terminal_launcher(),
      .list_providers = [&context](models::AppType app) -> Result<std::vector<models::Provider>> {
        auto listed = TRY(provider::list_providers(context, app));
        std::vector<models::Provider> out;
        out.reserve(listed.size());
        // The listing pairs each id with its card. Only the cards are kept, in listing order, and
        // moving them is fine because `listed` is local to this call.
        for (auto& [id, p] : listed) {
          out.push_back(std::move(p));
        }
        return out;
      },
      .proxy_url = std::move(proxy_url),
      .codex = tools::codex::TerminalContext{
          .db = context.db,
          .app_dir = live::home_app_dir(),
          .codex_dir = tools::codex::codex_config_dir(
              home, settings::config_dir_override(models::AppType::Codex))},
      .agy_dirs = program_agy_terminal_dirs(),
      .app_home = live::home_app_dir(),
      .grok_dir = tools::grok::grok_config_dir(
          settings::config_dir_override(models::AppType::GrokBuild), home),
      .make_dir = [] { return platform::make_private_temp_subdir("launch-"); },
      .switch_agy_account = agy_account_switch(context),
  };
  const database::Database db = context.db;
  const auto app_home = live::home_app_dir();
  deps.claude_live_keys_to_mask = [db, home, app_home](const models::Provider& card) {
    return checks::claude_live_keys_to_mask(db, home, app_home, card.settings_config);
  };
  deps.claude_account = [db, app_home, claude_accounts](const models::Provider& card) {
    return checks::claude_terminal_account(
        checks::program_claude_account_probe(*claude_accounts), claude_accounts->sync_shared_layer,
        [&] { return checks::check_claude_default_login_usable(db, app_home); }, card);
  };
  // Without copilot_auth the hook stays empty: prepare_provider_terminal then refuses a card bound
  // to a GitHub account, while an unbound card still opens without a token.
  if (copilot_auth) {
    deps.copilot_sign_in = [&rt = context.runtime, copilot_auth](const models::Provider& card) {
      return checks::copilot_terminal_sign_in_blocking(rt, copilot_auth, card);
    };
  }
  // Unlike the folders above, the Copilot override is read on each call, so a change made after
  // the deps were built still counts for the next terminal.
  deps.copilot_config = [](const models::Provider& card) {
    return checks::copilot_launch_spec_for_provider(
        card, [](const std::string& id) { return provider::read_copilot_providers_json(id); },
        settings::config_dir_override(models::AppType::Copilot));
  };
  return deps;
}

}  // namespace tallowby::services::terminal
