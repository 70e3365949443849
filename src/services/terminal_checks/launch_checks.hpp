#pragma once
// What opening a terminal for a card decides about the card itself: the Copilot CLI's launch
// settings (which variables to clear, which model to start), the GitHub account a Copilot card
// is bound to, the Claude account an official Claude card is bound to and whether Claude Code's
// own sign-in will really serve it, and the Claude Code settings a card touches (the keys a
// provider terminal must hide). None of these writes anything.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "live/live_error.hpp"
#include "models/provider.hpp"
#include "services/provider/claude_accounts.hpp"
#include "services/terminal/claude_terminal.hpp"
#include "services/terminal/provider_terminals.hpp"

namespace tallowby::services::terminal_checks {

using Path = std::filesystem::path;

// The Copilot CLI's variables every launch clears first, in this order.
inline constexpr std::array<std::string_view, 12> kCopilotClearedVars = {
    "COPILOT_PROVIDER_BASE_URL",         "COPILOT_PROVIDER_TYPE",
    "COPILOT_PROVIDER_API_KEY",          "COPILOT_PROVIDER_BEARER_TOKEN",
    "COPILOT_PROVIDER_WIRE_API",         "COPILOT_PROVIDER_TRANSPORT",
    "COPILOT_PROVIDER_AZURE_API_VERSION", "COPILOT_PROVIDER_MODEL_ID",
    "COPILOT_PROVIDER_WIRE_MODEL",       "COPILOT_PROVIDER_MAX_PROMPT_TOKENS",
    "COPILOT_PROVIDER_MAX_OUTPUT_TOKENS", "COPILOT_PROVIDER_HEADERS",
};

// The environment and options the Copilot CLI starts with for a card (`own_model`: the card
// brings its own model).
using CopilotLaunchSpec = terminal::CopilotTerminalConfig;

// Not official and its settings hold an object under "provider" (the opposite of
// provider::lacks_provider_object).
bool is_copilot_byom(const models::Provider& provider);

// `copilot_home_override` is the Copilot configuration-folder override, when set.
Result<CopilotLaunchSpec> build_copilot_launch_spec(
    std::string_view provider_id, const json::Value& settings,
    const std::optional<Path>& copilot_home_override);

// `in_providers_file` answers whether the Copilot CLI's providers.json lists an id.
Result<CopilotLaunchSpec> copilot_launch_spec_for_provider(
    const models::Provider& provider,
    const std::function<Result<bool>(const std::string& id)>& in_providers_file,
    const std::optional<Path>& copilot_home_override);

// The GitHub account a card that uses the user's GitHub sign-in is bound to.
std::optional<std::string> copilot_bound_account_id(const models::Provider& provider);

// "copilot.account.bound_missing" naming the card.
AppError copilot_bound_missing(const models::Provider& provider);

// Where a Claude card's terminal signs in.
struct ClaudeNotBound {};
struct ClaudeAlreadySignedIn {};  // the bound account is Claude Code's own sign-in
struct ClaudeAccountDir {
  Path dir;
};
using ClaudeBindingTarget = std::variant<ClaudeNotBound, ClaudeAlreadySignedIn, ClaudeAccountDir>;

// What the Claude checks read about the stored accounts.
struct ClaudeAccountProbe {
  // The stored account's configuration folder when it exists.
  std::function<std::optional<Path>(const std::string& id)> account_dir;
  std::function<bool(const Path& config_dir)> has_usable_sign_in;
  std::function<bool(const std::string& id)> is_current_account;
};
ClaudeAccountProbe program_claude_account_probe(const provider::ClaudeAccountService& accounts);

Result<ClaudeBindingTarget> claude_bound_account_target(const ClaudeAccountProbe& probe,
                                                        const models::Provider& provider);

// Whether a terminal started without a folder would really use Claude Code's default sign-in:
// not in proxy mode, and the effective current provider is an official card. `app_home` is
// where live-state.json lies.
Status check_claude_default_login_usable(const database::Database& db, const Path& app_home);

// The bound account's terminal for a Claude card: none when the card is not bound; the
// account's folder (its shared layer synced first), or no folder for Claude Code's own sign-in.
Result<std::optional<terminal::ClaudeAccountBinding>> claude_terminal_account(
    const ClaudeAccountProbe& probe, const std::function<void(const Path&)>& sync_shared_layer,
    const std::function<Status()>& check_default_login, const models::Provider& provider);

// The settings document with the current provider's owned keys replaced by the new ones.
live::LiveResult<json::Value> merge_claude_provider_keys(
    std::string_view path, const json::Value& document, const json::Value* current_owned,
    const json::Value& next_owned);

struct ClaudeSettingsDocuments {
  json::Value file;       // Claude Code's settings.json as it stands ({} when missing)
  json::Value resulting;  // as writing the card would leave it
};
// `home` holds Claude Code's settings, `app_home` live-state.json.
Result<ClaudeSettingsDocuments> claude_settings_documents(const database::Database& db,
                                                          const Path& home, const Path& app_home,
                                                          const json::Value& settings);

struct ClaudeSettingsKeyNames {
  std::vector<std::string> top_level;  // without "env"
  std::vector<std::string> env;
};
ClaudeSettingsKeyNames claude_settings_key_names(const ClaudeSettingsDocuments& docs);

// The provider-owned keys of Claude Code's live settings that a card's terminal must hide: the
// ones the live file holds and the card does not set.
terminal::MaskedLiveKeys claude_keys_to_mask(const json::Value& live_file,
                                             const json::Value& card_settings);
Result<terminal::MaskedLiveKeys> claude_live_keys_to_mask(const database::Database& db,
                                                          const Path& home, const Path& app_home,
                                                          const json::Value& card_settings);

// A Windows verbatim path ("\\?\C:\x", "\\?\UNC\host\share") in its plain form; anything else
// unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// A fetched model entry for images, video, embeddings or reranking (first endpoint type only).
bool is_non_chat_model_entry(const json::Value& entry);

}  // namespace tallowby::services::terminal_checks
