#pragma once
// An Antigravity card's settings as they are written, and what a terminal needs to run the
// Antigravity CLI for a card: a card with its own key gets a private profile folder (a mirror of
// the user's configuration root whose `config/config.json` points the gateway at the card),
// a card without one runs on the user's own configuration. Also the journaled write of
// Antigravity's live files and the live edit of its gateway file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "models/provider.hpp"
#include "tools/antigravity/gateway.hpp"

namespace tallowby::tools::antigravity {

using Path = std::filesystem::path;

bool is_agy_official_card(const models::Provider& card);
Result<json::Value> normalize_agy_settings(const json::Value& settings, bool official);
std::optional<std::string> agy_provider_account_id(const models::Provider& card);

// Variables a private-profile terminal removes before it starts the agent.
inline constexpr std::string_view kPrivateProfileEnvRemove[] = {
    "GEMINI_API_KEY",          "GOOGLE_GEMINI_BASE_URL",        "AGY_LLM_GATEWAY_URL",
    "AGY_LLM_GATEWAY_API_KEY", "AGY_LLM_GATEWAY_WIRE_PROTOCOL", "AGY_LLM_GATEWAY_MODELS",
    "AGY_LLM_GATEWAY_HEADERS", "AGY_LLM_GATEWAY_CA_CERT"};

struct AgyTerminalPlan {
  std::vector<std::string> env_remove;
  std::optional<Path> gemini_dir;
  std::optional<std::string> model;
  bool private_profile = false;
};

// Where the plan looks: the configuration root, its override (none when unset) and the
// application directory holding the private profiles.
struct AgyTerminalDirs {
  Path root;
  std::optional<Path> root_override;
  Path app_dir;
};

Result<AgyTerminalPlan> agy_terminal_env(const models::Provider& card, const AgyTerminalDirs& dirs);

// Mirrors the user's configuration into the private profile P for the target: CLI settings
// without the model keys, one link per entry of the real `config` folder, and a real
// `config/config.json` with the gateway written in. Secrets are 0600 in 0700 folders.
Status prepare_agy_private_profile(const Path& profile, const Path& root,
                                   const AgyGatewayTarget& target);

// The live edit of `config/config.json` from `previous` to `target`.
live::LiveEdit agy_config_live_edit(const Path& config_json,
                                    std::optional<AgyGatewayTarget> previous,
                                    AgyGatewayTarget target);

// One journaled write of Antigravity files under the lock "agy".
Result<mode::LiveWriteOutcome> write_agy_live_files(const database::Database& db,
                                                    const Path& state_dir, std::string_view op,
                                                    std::vector<live::LiveEdit> files,
                                                    mode::PendingTarget context);

}  // namespace tallowby::tools::antigravity
