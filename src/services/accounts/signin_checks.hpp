#pragma once
// The small checks by which the sign-in centre tells a finished sign-in from one still running
// or failed: an xAI device-code answer must carry a refresh token and a stable subject, an
// Antigravity sign-in terminal's exit code explains why no sign-in appeared, and a CodeBuddy
// sign-in on disk counts as new only when it is another login than the one at the start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"
#include "services/accounts/xai_oauth/manager.hpp"

namespace tallowby::services::accounts {

// The token, or TokenFetchFailed "成功响应缺少 refresh_token".
xai_oauth::XaiResult<std::string> require_xai_refresh_token(std::optional<std::string> token);
// The identity, or ParseError "xAI token 缺少稳定的 sub claim，未保存账号".
xai_oauth::XaiResult<codex_oauth::XaiIdentity> require_xai_stable_subject(
    std::optional<codex_oauth::XaiIdentity> identity);

// None while the terminal has reported no exit code yet; otherwise why the sign-in ended
// without an account ("agy.account.login_command_failed" for a code other than 0, else
// "agy.account.login_not_completed").
std::optional<AppError> check_agy_login_exit(const std::filesystem::path& exit_code_file);

struct CodeBuddyLoginBaseline {
  std::optional<std::string> raw;
  std::optional<std::string> key;  // "<uid>@<domain>"
  std::optional<std::string> session_state;
};

struct CodeBuddySignIn {
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> session_state;
};

// Whether `current` (whose file holds `current_raw`) is another sign-in than the baseline's.
bool codebuddy_login_changed(const CodeBuddyLoginBaseline& baseline, std::string_view current_raw,
                             const CodeBuddySignIn& current);

}  // namespace tallowby::services::accounts
