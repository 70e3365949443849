// The program's side of the provider terminals: where the tools keep their configuration and
// how the cards are listed.

#include "core/paths.hpp"
#include "live/engine.hpp"
#include "platform/private_temp.hpp"
#include "services/app_context.hpp"
#include "services/provider/agy_direct.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/service.hpp"
#include "services/terminal/provider_terminals.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/codex/files.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::services::terminal {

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
  return [accounts = context.provider_hooks->agy_accounts](const models::Provider& card) -> Status {
    TRY(provider::switch_agy_login_for_provider(*accounts, card));
    return {};
  };
}

}  // namespace

ProviderTerminalDeps program_provider_terminal_deps(AppContext& context,
                                                    std::optional<std::string> proxy_url) {
  const auto home = core::get_home_dir();
  return ProviderTerminalDeps{
      .launcher = real_terminal_launcher(),
      .list_providers = [&context](models::AppType app) -> Result<std::vector<models::Provider>> {
        auto listed = TRY(provider::list_providers(context, app));
        std::vector<models::Provider> out;
        out.reserve(listed.size());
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
}

}  // namespace tallowby::services::terminal
