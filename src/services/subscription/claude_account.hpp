#pragma once
// The quota of a Claude account signed in inside the program: its folder comes only from the
// account service's lookup (an id it does not know touches no file), its saved sign-in is read
// and judged like Claude Code's own, and a lapsed token falls back on the usage snapshot Claude
// Code keeps for the account. The `get_claude_account_quota` command and the tray's refresh
// item use it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/subscription/queries.hpp"
#include "services/subscription/quota.hpp"

namespace tallowby::services::provider {
struct ClaudeAccountService;
}

namespace tallowby::services::subscription {

// An account's saved sign-in: the folder it was read from, the credentials and the plan.
struct ClaudeAccountSignin {
  std::filesystem::path config_dir;
  json::Value credentials;
  std::optional<ClaudeAccountPlan> plan;
};

// None when the account service does not know the id, or the account has no (or a blank)
// credentials file; an unreadable file or text that is not JSON is an error. Claude Code's own
// folder is read when the account is the one Claude Code is signed in to.
Result<std::optional<ClaudeAccountSignin>> read_claude_account_credentials(
    const provider::ClaudeAccountService& accounts, const std::filesystem::path& app_dir,
    const std::filesystem::path& claude_config_dir, const std::string& account_id);

// The whole query for a trimmed account id; an error text when no usable answer came (a failed
// read, a blocking worker that failed, a transport failure).
awaitable<std::expected<ClaudeAccountQuota, std::string>> query_claude_account_quota(
    const QueryEnv& env, const provider::ClaudeAccountService& accounts,
    const std::filesystem::path& app_dir, const std::string& account_id);

}  // namespace tallowby::services::subscription
