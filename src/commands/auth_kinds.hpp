#pragma once
// The per-kind operations behind the sign-in centre's commands (commands/auth.hpp), one source
// file per account manager. Only the sign-in centre includes this.

#include <optional>
#include <string>
#include <string_view>

#include "commands/auth.hpp"
#include "core/json.hpp"

namespace tallowby::platform {
class CredentialStore;
}

namespace tallowby::commands::auth::detail {

// The sign-in centre's log target.
inline constexpr std::string_view kAuthLogTarget = "tallowby_lib::commands::auth";

struct PollArgs {
  std::string device_code;
  std::optional<std::string> github_domain;
};

using StartOutcome = Result<models::ManagedLoginStart>;
using PollOutcome = Result<std::optional<models::ManagedAuthAccount>>;

// A failure of one of the account managers, as its display text.
inline AppError manager_error(std::string display) { return AppError::message(std::move(display)); }

// GitHub Copilot.
awaitable<StartOutcome> copilot_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> copilot_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<models::ManagedAuthStatus>> copilot_status(const AuthDeps& deps);
awaitable<Status> copilot_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> copilot_remove(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> copilot_logout(const AuthDeps& deps);

// ChatGPT accounts for Codex (device code and browser).
awaitable<StartOutcome> codex_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> codex_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<bool>> codex_cancel(const AuthDeps& deps, const std::string& device_code);
awaitable<Result<models::ManagedAuthStatus>> codex_status(const AuthDeps& deps);
awaitable<Status> codex_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> codex_remove(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> codex_logout(const AuthDeps& deps);

// xAI accounts (device code through OpenID discovery).
awaitable<StartOutcome> xai_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> xai_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<models::ManagedAuthStatus>> xai_status(const AuthDeps& deps);
awaitable<Status> xai_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> xai_remove(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> xai_logout(const AuthDeps& deps);

// Antigravity accounts (agy's ACP sign-in, a terminal running agy, or the desktop app).
awaitable<StartOutcome> agy_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> agy_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<models::ManagedAuthStatus>> agy_status(const AuthDeps& deps);
awaitable<Status> agy_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Result<bool>> agy_cancel(const AuthDeps& deps, const std::string& device_code);
awaitable<Status> agy_remove(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> agy_logout(const AuthDeps& deps);

// Claude accounts (Claude Code's own sign-in in a private folder). The removal and the sign-out
// ask for the tray refresh themselves: a failure that changed nothing refreshes nothing.
awaitable<StartOutcome> claude_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> claude_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<bool>> claude_cancel(const AuthDeps& deps, const std::string& device_code);
awaitable<Result<models::ManagedAuthStatus>> claude_status(const AuthDeps& deps);
awaitable<Status> claude_remove(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> claude_logout(const AuthDeps& deps);

// CodeBuddy accounts (CodeBuddy's own login in a terminal).
awaitable<StartOutcome> codebuddy_start(const AuthDeps& deps, const StartLoginArgs& args);
awaitable<PollOutcome> codebuddy_poll(const AuthDeps& deps, const PollArgs& args);
awaitable<Result<bool>> codebuddy_cancel(const AuthDeps& deps, const std::string& device_code);
awaitable<Result<models::ManagedAuthStatus>> codebuddy_status(const AuthDeps& deps);
awaitable<Status> codebuddy_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> codebuddy_remove(const AuthDeps& deps, const std::string& account_id);

// The notice the status of a kind whose sign-ins are sealed at rest (Antigravity, CodeBuddy,
// WorkBuddy) carries while they cannot be opened in this session; none when they open or the
// check itself fails (logged). Blocking.
std::optional<models::AccountsLocked> accounts_locked_notice(platform::CredentialStore& keys);

// Removes, in every kind whose sign-ins are sealed, the accounts no key of the user opens: the
// start-over the locked notice offers once the user confirmed it. Nothing is removed while the
// accounts are not locked. Answers {"removed": n, "accounts": {kind: [ids]}}.
awaitable<Result<json::Value>> remove_locked_accounts(const AuthDeps& deps);

// WorkBuddy accounts (collected from the desktop app).
awaitable<Result<models::ManagedAuthStatus>> workbuddy_status(const AuthDeps& deps);
awaitable<Status> workbuddy_set_default(const AuthDeps& deps, const std::string& account_id);
awaitable<Status> workbuddy_remove(const AuthDeps& deps, const std::string& account_id);

// The xAI device-code reply's rules: the reply read as the six-field record, or the parse error
// "设备授权响应字段无效"; the interval the interface waits (0: 4, 1 to 59: plus 3, else 63);
// the lifetime (0: 1, at most 86 400).
Result<models::xai::DeviceCodeResponse> parse_device_code_response(const json::Value& value);
std::uint64_t xai_poll_interval_secs(std::uint64_t interval);
std::uint64_t xai_lifetime_secs(std::uint64_t expires_in);

// The handle of a browser sign-in: longer than "browser:" and starting with it ("browser:"
// alone is the prefix plus nothing, still a browser handle).
bool is_codex_browser_handle(std::string_view device_code);

}  // namespace tallowby::commands::auth::detail
