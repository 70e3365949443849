#pragma once
// The sign-in centre's seven commands over the seven account kinds: start a sign-in, poll it,
// cancel it, list a kind's accounts, choose the default, remove one account and sign a kind
// out. One table names each kind's operations; a handler reaches only the managed state of
// the kind it serves, so a kind whose state is not registered never fails another. The tray
// menu is refreshed through one call point after the changes the interface expects to see.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "models/signin_centre_records.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}
namespace tallowby::services::accounts::codex_oauth {
class CodexOAuthManager;
}
namespace tallowby::services::accounts::xai_oauth {
class XaiOAuthManager;
}

namespace tallowby::services::accounts::claude {
struct ClaudeAccountState;
struct ClaudeSigninEnv;
}
namespace tallowby::services::accounts::codebuddy {
struct CodebuddyAccountState;
}
namespace tallowby::services::accounts::agy_account {
struct AgyAccountState;
}
namespace tallowby::services::accounts::workbuddy {
struct WorkbuddyAccountState;
}

namespace tallowby::commands::auth {

inline constexpr std::string_view kUnsupportedMethodText =
    "Unsupported login method for this auth provider";
inline constexpr std::string_view kTargetedOnlyCodexText =
    "Targeted re-authentication is only supported for Codex OAuth";
inline constexpr std::string_view kCancelOnlyCodexText =
    "Login cancellation is only supported for Codex OAuth";
inline constexpr std::string_view kClaudeDefaultText =
    "Claude accounts are used through the official provider card bound to them";
inline constexpr std::string_view kCodebuddyLogoutText = "CodeBuddy 账号请逐个删除";
inline constexpr std::string_view kWorkbuddyLogoutText = "WorkBuddy 账号请逐个删除";

// "WorkBuddy accounts are added from the desktop app's current sign-in": WorkBuddy accounts come
// only from importing the desktop app's sign-in, so its start and poll refuse.
std::string workbuddy_login_unsupported_message();

// The GitHub OAuth client of the device flow: one for the public GitHub domain, one for every
// Enterprise host.
inline constexpr std::string_view kGithubPublicClientId = "Iv1.b507a08c87ecfe98";
inline constexpr std::string_view kGithubEnterpriseClientId = "Ov23li8tweQw6odWQebz";
inline constexpr std::string_view kGithubUserAgent = "GitHubCopilotChat/0.38.2";

// The xAI device sign-ins started here and not finished yet, keyed by device code: where the
// code is exchanged, when it expires, and the pace the service asked for. A managed state of
// its own (start-up registers it beside the xAI accounts manager).
struct XaiPendingLogin {
  std::string token_endpoint;
  std::int64_t expires_at_ms = 0;
  std::uint64_t interval_secs = 0;
  std::int64_t next_request_ms = 0;
};
struct XaiDeviceLogins {
  std::mutex mu;  // guards `logins`; never held across a request
  std::map<std::string, XaiPendingLogin> logins;
};

// Where an Antigravity sign-in can run: agy's CLI, else the desktop app, and how each is opened.
struct AgySigninSurfaces {
  std::function<std::optional<std::filesystem::path>()> find_cli;      // blocking
  std::function<std::optional<std::filesystem::path>()> find_desktop;  // blocking
  std::function<Status(const std::optional<std::filesystem::path>&)> open_desktop;
  // A terminal running agy's own sign-in, writing agy's exit code into `exit_code_file`.
  std::function<std::expected<void, std::string>(const std::filesystem::path& agy,
                                                 const std::filesystem::path& exit_code_file)>
      open_terminal;
  std::optional<std::string> proxy_url;
  std::filesystem::path home;
  std::string google_host;  // the host the ACP sign-in link must name
  std::string callback;     // and the redirect it must carry
  std::chrono::milliseconds link_timeout{30000};
};

// What the handlers reach, each asked only by the kind that needs it (null: not registered).
struct AuthDeps {
  std::function<std::shared_ptr<services::accounts::copilot::CopilotAuthState>()> copilot;
  std::function<std::shared_ptr<services::accounts::codex_oauth::CodexOAuthManager>()> codex;
  std::function<std::shared_ptr<services::accounts::xai_oauth::XaiOAuthManager>()> xai;
  std::function<std::shared_ptr<XaiDeviceLogins>()> xai_logins;
  std::function<std::shared_ptr<services::accounts::agy_account::AgyAccountState>()> agy;
  std::function<std::shared_ptr<services::accounts::claude::ClaudeAccountState>()> claude;
  std::function<std::shared_ptr<const services::accounts::claude::ClaudeSigninEnv>()> claude_env;
  std::function<std::shared_ptr<services::accounts::codebuddy::CodebuddyAccountState>()>
      codebuddy;
  std::function<std::shared_ptr<services::accounts::workbuddy::WorkbuddyAccountState>()>
      workbuddy;
  // Opens the terminal that runs CodeBuddy's login (blocking).
  std::function<Status()> open_codebuddy_terminal;
  // Rewrites Claude Code's live files when it runs on an official card (blocking).
  std::function<Status()> rewrite_claude_live;
  // Antigravity's sign-in surfaces (asked on each start).
  std::function<AgySigninSurfaces()> agy_surfaces;
  // Switches agy's sign-in, and in direct mode the card bound to the account; true when a card
  // was switched (blocking).
  std::function<Result<bool>(const std::string& account_id)> switch_agy_default;
  // The database and the switch locks (Codex's sign-in, removal and sign-out).
  std::function<std::shared_ptr<services::AppContext>()> context;
  // The tray menu refresh the sign-in centre asks for.
  std::function<void()> refresh_tray;
  // Rebuilds the tray menu at once (blocking): after the Antigravity default switched a card.
  std::function<void()> rebuild_tray;
  // The loopback port of the ChatGPT browser sign-in's callback.
  std::uint16_t codex_callback_port = 1455;
};

// The sign-in centre's one call point for the tray menu refresh (each request is logged at
// debug level as "[AuthCenter] 请求刷新托盘菜单").
void refresh_tray_after_auth_change(shell::Application* app);

// The handlers' dependencies over the call's application.
AuthDeps auth_deps_for(const CommandContext& ctx);

struct StartLoginArgs {
  std::string command;  // for the not-implemented text
  std::string auth_provider;
  std::optional<std::string> github_domain;
  std::optional<std::string> target_account_id;
  std::optional<std::string> login_method;
};

// The command bodies over `deps`; `command` names the command in the not-implemented text.
awaitable<Result<models::ManagedLoginStart>> start_login(const AuthDeps& deps, StartLoginArgs args);
awaitable<Result<std::optional<models::ManagedAuthAccount>>> poll_for_account(
    const AuthDeps& deps, std::string command, std::string auth_provider, std::string device_code,
    std::optional<std::string> github_domain);
awaitable<Result<bool>> cancel_login(const AuthDeps& deps, std::string command,
                                     std::string auth_provider, std::string device_code);
awaitable<Result<models::ManagedAuthStatus>> get_status(const AuthDeps& deps, std::string command,
                                                        std::string auth_provider);
awaitable<Status> set_default_account(const AuthDeps& deps, std::string command,
                                      std::string auth_provider, std::string account_id);
awaitable<Status> remove_account(const AuthDeps& deps, std::string command,
                                 std::string auth_provider, std::string account_id);
awaitable<Status> logout(const AuthDeps& deps, std::string command, std::string auth_provider);

}  // namespace tallowby::commands::auth

namespace tallowby::commands {

awaitable<Result<models::ManagedLoginStart>> auth_start_login(
    const CommandContext& ctx, std::string auth_provider, std::optional<std::string> github_domain,
    std::optional<std::string> target_account_id, std::optional<std::string> login_method);
awaitable<Result<std::optional<models::ManagedAuthAccount>>> auth_poll_for_account(
    const CommandContext& ctx, std::string auth_provider, std::string device_code,
    std::optional<std::string> github_domain);
awaitable<Result<bool>> auth_cancel_login(const CommandContext& ctx, std::string auth_provider,
                                          std::string device_code);
awaitable<Result<models::ManagedAuthStatus>> auth_get_status(const CommandContext& ctx,
                                                             std::string auth_provider);
awaitable<Status> auth_set_default_account(const CommandContext& ctx, std::string auth_provider,
                                           std::string account_id);
awaitable<Status> auth_remove_account(const CommandContext& ctx, std::string auth_provider,
                                      std::string account_id);
awaitable<Status> auth_logout(const CommandContext& ctx, std::string auth_provider);
// The start-over of accounts locked in this session: removes the Antigravity, CodeBuddy and
// WorkBuddy accounts no key of the user opens (nothing while they are not locked).
awaitable<Result<json::Value>> auth_remove_locked_accounts(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_start_login, "authProvider", "githubDomain",
                            "targetAccountId", "loginMethod");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_poll_for_account, "authProvider",
                            "deviceCode", "githubDomain");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_cancel_login, "authProvider", "deviceCode");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_get_status, "authProvider");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_set_default_account, "authProvider",
                            "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_remove_account, "authProvider", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_logout, "authProvider");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::auth_remove_locked_accounts);
