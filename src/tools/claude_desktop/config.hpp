#pragma once
// Claude Desktop's configuration files as the program writes them: the deployment mode in both
// `claude_desktop_config.json` files, the program's inference profile in the configuration
// library (private, 0600) and its entry in the library's `_meta.json`. Every file is edited by
// key path, so the keys the program does not own survive; the write runs through the journaled
// live write under the lock "claude-desktop".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "live/engine.hpp"
#include "live/json_edit.hpp"
#include "mode/journal.hpp"
#include "models/provider.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/claude_desktop/routes.hpp"

namespace tallowby::tools::claude_desktop {

// The six root keys of a profile that name the gateway; the program owns them.
bool is_claude_desktop_gateway_key(std::string_view key);

// Registers (`applied`) or removes the program's profile in `_meta.json`: the transform of the
// meta file. A missing or blank file is an empty object.
// Removes from an "entries" array every object whose "id" is exactly the program's own entry id;
// other elements stay in their order.
void drop_own_library_entries(json::Value& entries);
live::LiveResult<std::string> edit_claude_desktop_meta(std::string_view path,
                                                       const live::OptBytes& current, bool applied);

// The inference profile of a gateway (without `modelDiscoveryEnabled`).
json::Value build_claude_desktop_gateway_profile(
    std::string_view base_url, std::string_view token,
    const std::optional<std::vector<ClaudeDesktopModelEntry>>& models);

// A direct card's profile: its base URL and token, and its model list when it has one.
Result<json::Value> build_claude_desktop_direct_profile(const models::Provider& provider);

// A stack model offered beside the routes in local routing.
struct ClaudeDesktopStackModel {
  std::string model;
  std::string label;
  bool supports1m = false;
};

inline constexpr std::size_t kMaxProfileModels = 200;

// The settings-table token the proxy expects from Claude Desktop; created on first use.
Result<std::string> claude_desktop_gateway_token(const database::Database& db);

// The profile that points Claude Desktop at the program's proxy at `proxy_origin`.
Result<json::Value> build_claude_desktop_proxy_profile(
    const database::Database& db, const models::Provider& provider, std::string_view proxy_origin,
    const std::vector<ClaudeDesktopStackModel>& stack_models);

// Sets the root key "deploymentMode".
live::JsonPatchSet deployment_mode_patch(std::string_view mode);

// The edits that make Claude Desktop use `profile` (3p) or its own sign-in (none: 1p).
std::vector<live::LiveEdit> claude_desktop_edits(const ClaudeDesktopPaths& paths,
                                                 const std::optional<json::Value>& profile);

// Takes the live path lock "claude-desktop" and runs the journaled write in `paths.state_dir`.
Result<mode::LiveWriteOutcome> run_claude_desktop_write(const database::Database& db,
                                                        const ClaudeDesktopPaths& paths,
                                                        std::string_view op,
                                                        std::vector<live::LiveEdit> edits,
                                                        mode::PendingTarget context);

// Writes the profile (or the 1p mode without one); with `write_files` false only publishes the
// context for "claude-desktop".
Status apply_claude_desktop_config(const database::Database& db, const ClaudeDesktopPaths& paths,
                                   std::string_view op, bool write_files,
                                   const std::optional<json::Value>& profile,
                                   mode::PendingTarget context);

}  // namespace tallowby::tools::claude_desktop
