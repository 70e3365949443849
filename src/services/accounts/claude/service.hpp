#pragma once
// The Claude account service the provider layer's sign-in switch calls: the account folders,
// the shared settings layer and the journaled sign-in switch, over the real files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "services/accounts/claude/usage.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::services::accounts::claude {

using Path = std::filesystem::path;

// The identity key ("accountUuid:organizationUuid") a configuration folder is signed in with.
std::optional<std::string> claude_folder_key(const Path& config_dir);
// The stored account whose folder is signed in with `key`: its id and configuration folder.
std::optional<std::pair<std::string, Path>> claude_account_for_key(const Path& app_dir,
                                                                   const Path& home,
                                                                   const std::string& key);

// The usage query's run: Claude Code's installed executable, the home folder, the outbound proxy.
ClaudeUsageRun claude_usage_run(const Path& home, std::optional<std::string> global_proxy_url);

// `global_proxy_url` answers the stored outbound proxy handed to Claude Code's usage runs.
provider::ClaudeAccountService make_claude_account_service(
    std::function<std::optional<std::string>()> global_proxy_url = {});

}  // namespace tallowby::services::accounts::claude
