#pragma once
// What the account switch needs to know about a Claude sign-in: which credential keys form it,
// its fingerprint, whether it is live, whose it is, and how it is merged into, stripped from and
// written to a Claude Code folder through a credential store.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/accounts/claude/account_files.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "tools/claude_code/sign_in_files.hpp"

namespace tallowby::services::accounts::claude {

using tools::claude_code::ClaudePaths;

// Read, write and delete of Claude Code's credentials by location.
struct ClaudeCredentialStore {
  std::function<Result<std::optional<json::Value>>(const ClaudePaths&)> read;
  std::function<Status(const ClaudePaths&, const json::Value&)> write;
  std::function<Status(const ClaudePaths&)> remove;
};

// The ".credentials.json" file store. Credentials written into the program's own folders (the
// account slots, their backups and the stashes) are 0600; Claude Code's default file keeps its
// mode (a new one is 0600 too).
ClaudeCredentialStore file_credential_store();

inline constexpr std::array<std::string_view, 7> kClaudeSignInKeys = {
    "claudeAiOauth",        "organizationUuid", "trustedDeviceToken",
    "enterpriseGateway",    "designOauth",      "trustedDeviceEnrolledAfterRefusalAtMs",
    "cloudSessionsOauth",
};

bool has_claude_refresh_token(const json::Value& credentials);
// Milliseconds since the epoch (values below 1e11 are seconds).
std::optional<std::int64_t> claude_refresh_token_expiry(const json::Value& credentials);
std::int64_t claude_now_ms();
// Credentials with a refresh token that has not expired; none otherwise.
Result<std::optional<json::Value>> read_live_claude_credentials(const ClaudeCredentialStore& store,
                                                                const ClaudePaths& at);
std::optional<std::string> claude_credentials_org(const json::Value& credentials);
ClaudePlan claude_plan_fields(const json::Value& credentials);
std::string claude_sign_in_fingerprint(const json::Value& credentials);
std::optional<json::Value> claude_credentials_without_sign_in(const json::Value& credentials);
json::Value merge_claude_sign_in(const std::optional<json::Value>& base, const json::Value& donor);
Status remove_claude_sign_in(const ClaudeCredentialStore& store, const ClaudePaths& at,
                             const json::Value& credentials);

// None without a live sign-in; "claude.snapshot.owner_unknown" when the profile does not name it.
Result<std::optional<ClaudeIdentity>> claude_sign_in_owner(
    const std::optional<json::Value>& credentials, const std::optional<json::Value>& profile);
Status write_and_verify_claude_credentials(const ClaudeCredentialStore& store,
                                           const ClaudePaths& at, const json::Value& credentials,
                                           std::string_view error_key);
std::optional<json::Value> read_claude_profile(const ClaudePaths& at);
std::optional<std::string> current_claude_account_key(const ClaudePaths& at);

AppError claude_snapshot_error(std::string_view key);

}  // namespace tallowby::services::accounts::claude
