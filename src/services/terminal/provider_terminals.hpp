#pragma once
// The terminals of one provider card: Codex, Grok Build, Antigravity and the GitHub Copilot CLI
// each get their launch from the card (Claude Code's is claude_terminal), and
// `open_provider_terminal` strings the shared steps around them: the folder and argument
// checks, the card's preparation, the proxy variables, the permission flag, the extra
// arguments and the launch. The card's values reach the tool through its environment or argv,
// never through a file or a line a shell reads.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/terminal/claude_terminal.hpp"
#include "services/terminal/launch_plan.hpp"
#include "services/terminal/launcher.hpp"
#include "tools/antigravity/terminal.hpp"
#include "tools/codex/terminal.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::services::terminal {

inline constexpr std::size_t kMaxCodexOverrides = 24;

// Makes the fresh private folder of a launch's temporary file (make_private_temp_subdir).
using MakeLaunchDir = std::function<Result<std::filesystem::path>()>;

// Codex with the card's "-c" overrides and environment over the user's config.toml; a model
// catalogue, when the card needs one, is written 0600 into a fresh private folder.
std::expected<TerminalLaunchSpec, std::string> prepare_codex_terminal(
    const tools::codex::TerminalContext& context, const models::Provider& provider,
    const MakeLaunchDir& make_dir);

// The launch of a routing check's plan: at most 24 overrides, the catalogue's among them.
std::expected<TerminalLaunchSpec, std::string> codex_terminal_spec(
    tools::codex::CodexTerminalPlan plan, std::string_view provider_name,
    const MakeLaunchDir& make_dir);

// Grok Build reads only its live configuration, so only the current card can open a terminal.
std::expected<TerminalLaunchSpec, std::string> prepare_grok_terminal(
    const database::Database& db, const std::filesystem::path& app_home,
    const std::filesystem::path& grok_dir, const models::Provider& provider);

// The Antigravity CLI for the card: a private profile folder for a card with its own key, the
// user's sign-in otherwise.
std::expected<TerminalLaunchSpec, std::string> prepare_agy_terminal(
    const models::Provider& provider, const tools::antigravity::AgyTerminalDirs& dirs);

// What a Copilot card starts the Copilot CLI with.
struct CopilotTerminalConfig {
  std::vector<EnvEntry> env;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  bool own_model = false;  // the card's own model rather than the user's GitHub sign-in
};
using CopilotTerminalConfigFn =
    std::function<Result<CopilotTerminalConfig>(const models::Provider& provider)>;

struct GitHubSignIn {
  std::string token;
  std::string host;
};

std::expected<TerminalLaunchSpec, std::string> prepare_copilot_terminal(
    const models::Provider& provider, const std::optional<GitHubSignIn>& sign_in,
    const CopilotTerminalConfigFn& config);

// The live keys to hide, or none (logged) when they could not be computed: the terminal still
// opens.
MaskedLiveKeys masked_keys_or_empty(Result<MaskedLiveKeys> outcome);

// A Claude card's saved account: none when the card is not bound to one; a bound card carries
// the account's folder, or none for Claude Code's current sign-in.
struct ClaudeAccountBinding {
  std::optional<std::filesystem::path> config_dir;
};

// What opening a provider's terminal takes from the rest of the program. Sign-in hooks left
// empty fail for a card that is bound to an account, naming what is missing.
struct ProviderTerminalDeps {
  TerminalLauncher launcher;
  std::function<Result<std::vector<models::Provider>>(models::AppType)> list_providers;
  std::optional<std::string> proxy_url;  // the global outbound proxy
  tools::codex::TerminalContext codex;  // its database is the program's
  tools::antigravity::AgyTerminalDirs agy_dirs;
  std::filesystem::path app_home;  // where live-state.json lies
  std::filesystem::path grok_dir;
  MakeLaunchDir make_dir;
  // The live Claude Code keys a card's terminal must hide.
  std::function<Result<MaskedLiveKeys>(const models::Provider&)> claude_live_keys_to_mask;
  // The Claude account a card is bound to (none: not bound).
  std::function<Result<std::optional<ClaudeAccountBinding>>(const models::Provider&)>
      claude_account;
  // Makes the Antigravity account a card is bound to agy's sign-in.
  std::function<Status(const models::Provider&)> switch_agy_account;
  // The GitHub sign-in a Copilot card is bound to (none: not bound).
  std::function<Result<std::optional<GitHubSignIn>>(const models::Provider&)> copilot_sign_in;
  CopilotTerminalConfigFn copilot_config;
};

struct ProviderTerminalRequest {
  models::AppType app = models::AppType::Claude;
  std::string provider_id;
  std::optional<std::string> cwd;
  bool skip_permissions = false;
  std::optional<std::string> extra_args;
};

// The card's launch for its tool (every tool without its own opens a Claude Code terminal).
std::expected<TerminalLaunchSpec, std::string> prepare_provider_terminal(
    const ProviderTerminalDeps& deps, models::AppType app, const models::Provider& provider);

std::expected<void, std::string> open_provider_terminal(const ProviderTerminalDeps& deps,
                                                        const ProviderTerminalRequest& request);

// The program's folders for the Antigravity CLI: its configuration root (and override) and the
// application folder holding the private profiles.
tools::antigravity::AgyTerminalDirs program_agy_terminal_dirs();

// The program's collaborators: its terminal launcher, the provider service's listing, the
// tools' folders and private launch folders, the Claude account checks and live keys, the
// Copilot launch settings and, with `copilot_auth`, the Copilot cards' GitHub sign-ins. The
// Antigravity switch is left empty for the Antigravity account service to fill.
ProviderTerminalDeps program_provider_terminal_deps(
    AppContext& context, std::optional<std::string> proxy_url,
    std::shared_ptr<accounts::copilot::CopilotAuthState> copilot_auth = nullptr);

}  // namespace tallowby::services::terminal
