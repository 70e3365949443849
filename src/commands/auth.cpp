#include "commands/auth.hpp"

#include <fmt/format.h>

#include <array>

#include "commands/auth_kinds.hpp"
#include "commands/tray.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/dao/settings_keys.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/claude/signin.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/workbuddy/account.hpp"
#include "services/accounts/agy/service.hpp"
#include "services/provider/agy_direct.hpp"
#include "services/provider/claude_direct.hpp"
#include "services/provider/hooks.hpp"
#include "services/terminal/launcher.hpp"
#include "services/terminal/terminals.hpp"
#include "services/tools_install/discovery.hpp"
#include "tools/antigravity/install.hpp"
#include "services/app_context.hpp"
#include "shell/application.hpp"

namespace tallowby::commands::auth {

using models::ManagedAuthAccount;
using models::ManagedAuthStatus;
using models::ManagedLoginStart;

std::string workbuddy_login_unsupported_message() {
  return "WorkBuddy accounts are added from the desktop app's current sign-in";
}

void refresh_tray_after_auth_change(shell::Application* app) {
  TLOG_DEBUG(detail::kAuthLogTarget, "[AuthCenter] 请求刷新托盘菜单");
  schedule_tray_menu_refresh(app);
}

AuthDeps auth_deps_for(const CommandContext& ctx) {
  std::weak_ptr<shell::Application> weak = ctx.app;
  AuthDeps deps{
      .copilot =
          [weak] {
            auto app = weak.lock();
            return app ? app->state<services::accounts::copilot::CopilotAuthState>() : nullptr;
          },
      .codex =
          [weak] {
            auto app = weak.lock();
            return app ? app->state<services::accounts::codex_oauth::CodexOAuthManager>() : nullptr;
          },
      .xai =
          [weak] {
            auto app = weak.lock();
            return app ? app->state<services::accounts::xai_oauth::XaiOAuthManager>() : nullptr;
          },
      .xai_logins =
          [weak] {
            auto app = weak.lock();
            return app ? app->state<XaiDeviceLogins>() : nullptr;
          },
      .context =
          [weak] {
            auto app = weak.lock();
            return app ? app->state<services::AppContext>() : nullptr;
          },
      .refresh_tray = [weak] { refresh_tray_after_auth_change(weak.lock().get()); },
  };
  deps.rebuild_tray = [weak] { rebuild_tray_menu(weak.lock().get()); };
  deps.agy = [weak] {
    auto app = weak.lock();
    return app ? app->state<services::accounts::agy_account::AgyAccountState>() : nullptr;
  };
  deps.claude = [weak] {
    auto app = weak.lock();
    return app ? app->state<services::accounts::claude::ClaudeAccountState>() : nullptr;
  };
  deps.codebuddy = [weak] {
    auto app = weak.lock();
    return app ? app->state<services::accounts::codebuddy::CodebuddyAccountState>() : nullptr;
  };
  deps.workbuddy = [weak] {
    auto app = weak.lock();
    return app ? app->state<services::accounts::workbuddy::WorkbuddyAccountState>() : nullptr;
  };
  deps.claude_env = [weak]() -> std::shared_ptr<const services::accounts::claude::ClaudeSigninEnv> {
    auto app = weak.lock();
    auto ctx = app ? app->state<services::AppContext>() : nullptr;
    if (!ctx) {
      return nullptr;
    }
    auto env = std::make_shared<services::accounts::claude::ClaudeSigninEnv>();
    env->home = core::fs::get_home_dir();
    env->hosts = {ctx->endpoints.claude_login_domain, ctx->endpoints.claude_login_domain_alt};
    if (auto stored = database::dao::load_global_proxy_url(ctx->db)) {
      env->proxy_url = *stored;
    }
    if (ctx->provider_hooks && ctx->provider_hooks->claude_accounts) {
      env->accounts = *ctx->provider_hooks->claude_accounts;
    }
    return env;
  };
  deps.open_codebuddy_terminal = [weak]() -> Status {
    auto app = weak.lock();
    auto ctx = app ? app->state<services::AppContext>() : nullptr;
    std::optional<std::string> proxy_url;
    if (ctx) {
      if (auto stored = database::dao::load_global_proxy_url(ctx->db)) {
        proxy_url = *stored;
      }
    }
    auto opened = services::terminal::open_codebuddy_login_terminal(
        services::terminal::real_terminal_launcher(),
        services::tools_install::first_usable_executable(services::tools_install::real_tool_host(),
                                                         "codebuddy"),
        proxy_url, core::fs::get_home_dir());
    if (!opened) {
      return fail(AppError::message(opened.error()));
    }
    return {};
  };
  deps.agy_surfaces = [weak]() -> AgySigninSurfaces {
    auto app = weak.lock();
    auto ctx = app ? app->state<services::AppContext>() : nullptr;
    AgySigninSurfaces surfaces;
    surfaces.home = core::fs::get_home_dir();
    if (ctx) {
      surfaces.google_host = ctx->endpoints.google_accounts_host;
      surfaces.callback = ctx->endpoints.agy_oauth_callback;
      if (auto stored = database::dao::load_global_proxy_url(ctx->db)) {
        surfaces.proxy_url = *stored;
      }
    }
    surfaces.find_cli = [home = surfaces.home] {
      return tools::antigravity::find_agy_install(home);
    };
    surfaces.find_desktop = [] {
      return tools::antigravity::agy_desktop_exe(tools::antigravity::default_desktop_search());
    };
    surfaces.open_desktop = [](const std::optional<std::filesystem::path>& exe) {
      return services::accounts::agy_account::launch_agy_desktop_app(exe);
    };
    surfaces.open_terminal = [proxy = surfaces.proxy_url](const std::filesystem::path& agy,
                                                          const std::filesystem::path& exit_file) {
      return services::terminal::launch_agy_login_terminal(
          services::terminal::real_terminal_launcher(), agy, exit_file, proxy);
    };
    return surfaces;
  };
  deps.switch_agy_default = [weak](const std::string& account_id) -> Result<bool> {
    auto app = weak.lock();
    auto ctx = app ? app->state<services::AppContext>() : nullptr;
    if (!ctx || !ctx->provider_hooks || !ctx->provider_hooks->agy_accounts) {
      return fail(AppError::message("The application context is not ready"));
    }
    return services::provider::switch_agy_login_with_card(
        *ctx, *ctx->provider_hooks->agy_accounts, account_id);
  };
  deps.rewrite_claude_live = [weak]() -> Status {
    auto app = weak.lock();
    auto ctx = app ? app->state<services::AppContext>() : nullptr;
    if (!ctx) {
      return fail(AppError::message("The application context is not ready"));
    }
    return services::provider::rewrite_live_after_auth_change(*ctx);
  };
  return deps;
}

// A named namespace: coroutine frames of this file hold its types, and g++ asks a field's type
// to have linkage wherever the file is not the unit's main file.
namespace auth_table {

using detail::PollArgs;
using detail::PollOutcome;
using detail::StartOutcome;

// Answers of the kinds and operations that are not built yet, or refused outright.
using StartFn = awaitable<StartOutcome> (*)(const AuthDeps&, const StartLoginArgs&);
using PollFn = awaitable<PollOutcome> (*)(const AuthDeps&, const PollArgs&);
using CancelFn = awaitable<Result<bool>> (*)(const AuthDeps&, const std::string&);
using StatusFn = awaitable<Result<ManagedAuthStatus>> (*)(const AuthDeps&);
using AccountFn = awaitable<Status> (*)(const AuthDeps&, const std::string&);
using LogoutFn = awaitable<Status> (*)(const AuthDeps&);

// A refusal with a fixed text: the text is the row's.
enum class Op : std::uint8_t { Missing, Built, Refused };

template <class Fn>
struct Slot {
  Op op = Op::Missing;
  Fn fn = nullptr;
  std::string_view refusal;
};
template <class Fn>
constexpr Slot<Fn> built(Fn fn) {
  return {Op::Built, fn, {}};
}
template <class Fn>
constexpr Slot<Fn> refused(std::string_view text) {
  return {Op::Refused, nullptr, text};
}
template <class Fn>
constexpr Slot<Fn> missing() {
  return {};
}

// Which `targetAccountId` the kind accepts at a start.
enum class Target : std::uint8_t { Accepted, Refused, Ignored };

// One account kind: its managed state and its seven operations.
struct KindRow {
  std::string_view id;
  std::string_view state;  // the managed state the kind's operations use
  Target target;
  bool copy_link = false;  // accepts "copy_link"
  bool browser = false;    // accepts "browser"
  Slot<StartFn> start;
  Slot<PollFn> poll;
  Slot<CancelFn> cancel;
  Slot<StatusFn> status;
  Slot<AccountFn> set_default;
  Slot<AccountFn> remove;
  Slot<LogoutFn> logout;
  // The removal and the sign-out ask for the tray refresh themselves.
  bool refreshes_itself = false;
  // The default change asks for it itself (none after its worker failed).
  bool default_refreshes_itself = false;
};

constexpr std::string_view kWorkbuddyText =
    "WorkBuddy accounts are added from the desktop app's current sign-in";

const std::array<KindRow, 7>& kind_table() {
  using namespace detail;
  static const std::array<KindRow, 7> rows = {{
      {models::kAuthGithubCopilot, "CopilotAuthState", Target::Refused, false, false,
       built<StartFn>(&copilot_start), built<PollFn>(&copilot_poll),
       refused<CancelFn>(kCancelOnlyCodexText), built<StatusFn>(&copilot_status),
       built<AccountFn>(&copilot_set_default), built<AccountFn>(&copilot_remove),
       built<LogoutFn>(&copilot_logout)},
      {models::kAuthCodexOAuth, "CodexOAuthState", Target::Accepted, false, true,
       built<StartFn>(&codex_start), built<PollFn>(&codex_poll), built<CancelFn>(&codex_cancel),
       built<StatusFn>(&codex_status), built<AccountFn>(&codex_set_default),
       built<AccountFn>(&codex_remove), built<LogoutFn>(&codex_logout)},
      {models::kAuthXaiOAuth, "XaiOAuthState", Target::Refused, false, false,
       built<StartFn>(&xai_start), built<PollFn>(&xai_poll),
       refused<CancelFn>(kCancelOnlyCodexText), built<StatusFn>(&xai_status),
       built<AccountFn>(&xai_set_default), built<AccountFn>(&xai_remove),
       built<LogoutFn>(&xai_logout)},
      {models::kAuthAgyOAuth, "AgyAccountState", Target::Ignored, false, false,
       built<StartFn>(&agy_start), built<PollFn>(&agy_poll),
       built<CancelFn>(&agy_cancel), built<StatusFn>(&agy_status),
       built<AccountFn>(&agy_set_default), built<AccountFn>(&agy_remove),
       built<LogoutFn>(&agy_logout), false, true},
      {models::kAuthClaudeOfficial, "ClaudeAccountState", Target::Refused, true, false,
       built<StartFn>(&claude_start), built<PollFn>(&claude_poll),
       built<CancelFn>(&claude_cancel), built<StatusFn>(&claude_status),
       refused<AccountFn>(kClaudeDefaultText), built<AccountFn>(&claude_remove),
       built<LogoutFn>(&claude_logout), true},
      {models::kAuthCodebuddyOAuth, "CodebuddyAccountState", Target::Ignored, false, false,
       built<StartFn>(&codebuddy_start), built<PollFn>(&codebuddy_poll),
       built<CancelFn>(&codebuddy_cancel), built<StatusFn>(&codebuddy_status),
       built<AccountFn>(&codebuddy_set_default), built<AccountFn>(&codebuddy_remove),
       refused<LogoutFn>(kCodebuddyLogoutText)},
      {models::kAuthWorkbuddyAccount, "WorkbuddyAccountState", Target::Ignored, false, false,
       refused<StartFn>(kWorkbuddyText), refused<PollFn>(kWorkbuddyText),
       refused<CancelFn>(kCancelOnlyCodexText), built<StatusFn>(&workbuddy_status),
       built<AccountFn>(&workbuddy_set_default), built<AccountFn>(&workbuddy_remove),
       refused<LogoutFn>(kWorkbuddyLogoutText)},
  }};
  return rows;
}

// The row of a canonical id (parse_auth_provider answered it, so there is one).
Result<const KindRow*> row_of(std::string_view auth_provider) {
  auto id = TRY(models::parse_auth_provider(auth_provider));
  for (const KindRow& row : kind_table()) {
    if (row.id == id) {
      return &row;
    }
  }
  return fail(AppError::message(fmt::format("Unsupported auth provider: {}", auth_provider)));
}

AppError not_implemented_error(std::string_view command) {
  return AppError::message(fmt::format("not implemented: {}", command));
}

// The failure of a slot that runs no operation of its own: the refusal or the missing text.
template <class Fn>
AppError unavailable(const Slot<Fn>& slot, std::string_view command) {
  return slot.op == Op::Refused ? AppError::message(std::string(slot.refusal))
                                : not_implemented_error(command);
}

void ask_tray_refresh(const AuthDeps& deps) {
  if (deps.refresh_tray) {
    deps.refresh_tray();
  }
}

}  // namespace auth_table

using namespace auth_table;

awaitable<Result<ManagedLoginStart>> start_login(const AuthDeps& deps, StartLoginArgs args) {
  const KindRow* row = CO_TRY(row_of(args.auth_provider));
  const std::string method = args.login_method.value_or("device_code");
  const bool accepted = method == "device_code" || (method == "browser" && row->browser) ||
                        (method == "copy_link" && row->copy_link);
  if (!accepted) {
    co_return fail(AppError::message(std::string(kUnsupportedMethodText)));
  }
  if (row->target == Target::Refused && args.target_account_id) {
    co_return fail(AppError::message(std::string(kTargetedOnlyCodexText)));
  }
  if (row->target == Target::Ignored) {
    args.target_account_id.reset();
  }
  if (row->start.op != Op::Built) {
    co_return fail(unavailable(row->start, args.command));
  }
  CO_TRY_ASSIGN(ManagedLoginStart started, co_await row->start.fn(deps, args));
  started.provider = std::string(row->id);
  co_return started;
}

awaitable<Result<std::optional<ManagedAuthAccount>>> poll_for_account(
    const AuthDeps& deps, std::string command, std::string auth_provider, std::string device_code,
    std::optional<std::string> github_domain) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->poll.op != Op::Built) {
    co_return fail(unavailable(row->poll, command));
  }
  PollArgs args{.device_code = std::move(device_code),
                .github_domain = row->id == models::kAuthGithubCopilot ? std::move(github_domain)
                                                                       : std::nullopt};
  CO_TRY_ASSIGN(std::optional<ManagedAuthAccount> account, co_await row->poll.fn(deps, args));
  if (account) {
    ask_tray_refresh(deps);
  }
  co_return account;
}

awaitable<Result<bool>> cancel_login(const AuthDeps& deps, std::string command,
                                     std::string auth_provider, std::string device_code) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->cancel.op != Op::Built) {
    co_return fail(unavailable(row->cancel, command));
  }
  co_return co_await row->cancel.fn(deps, device_code);
}

awaitable<Result<ManagedAuthStatus>> get_status(const AuthDeps& deps, std::string command,
                                                std::string auth_provider) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->status.op != Op::Built) {
    co_return fail(unavailable(row->status, command));
  }
  CO_TRY_ASSIGN(ManagedAuthStatus status, co_await row->status.fn(deps));
  status.provider = std::string(row->id);
  co_return status;
}

awaitable<Status> set_default_account(const AuthDeps& deps, std::string command,
                                      std::string auth_provider, std::string account_id) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->set_default.op == Op::Missing) {
    co_return fail(not_implemented_error(command));
  }
  Status outcome = fail(unavailable(row->set_default, command));
  if (row->set_default.op == Op::Built) {
    outcome = co_await row->set_default.fn(deps, account_id);
  }
  // Every attempt refreshes the tray, a failed or refused one too.
  if (!row->default_refreshes_itself) {
    ask_tray_refresh(deps);
  }
  co_return outcome;
}

awaitable<Status> remove_account(const AuthDeps& deps, std::string command,
                                 std::string auth_provider, std::string account_id) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->remove.op != Op::Built) {
    co_return fail(unavailable(row->remove, command));
  }
  Status outcome = co_await row->remove.fn(deps, account_id);
  if (!row->refreshes_itself) {
    ask_tray_refresh(deps);
  }
  co_return outcome;
}

awaitable<Status> logout(const AuthDeps& deps, std::string command, std::string auth_provider) {
  const KindRow* row = CO_TRY(row_of(auth_provider));
  if (row->logout.op == Op::Missing) {
    co_return fail(not_implemented_error(command));
  }
  Status outcome = fail(unavailable(row->logout, command));
  if (row->logout.op == Op::Built) {
    outcome = co_await row->logout.fn(deps);
    if (row->refreshes_itself) {
      co_return outcome;
    }
  }
  ask_tray_refresh(deps);
  co_return outcome;
}

}  // namespace tallowby::commands::auth

namespace tallowby::commands {

awaitable<Result<models::ManagedLoginStart>> auth_start_login(
    const CommandContext& ctx, std::string auth_provider, std::optional<std::string> github_domain,
    std::optional<std::string> target_account_id, std::optional<std::string> login_method) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  // Built apart: g++ 12 mishandles a braced temporary inside a co_await expression.
  auth::StartLoginArgs args{.command = ctx.command,
                            .auth_provider = std::move(auth_provider),
                            .github_domain = std::move(github_domain),
                            .target_account_id = std::move(target_account_id),
                            .login_method = std::move(login_method)};
  co_return co_await auth::start_login(deps, std::move(args));
}

awaitable<Result<std::optional<models::ManagedAuthAccount>>> auth_poll_for_account(
    const CommandContext& ctx, std::string auth_provider, std::string device_code,
    std::optional<std::string> github_domain) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::poll_for_account(deps, ctx.command, std::move(auth_provider),
                                            std::move(device_code), std::move(github_domain));
}

awaitable<Result<bool>> auth_cancel_login(const CommandContext& ctx, std::string auth_provider,
                                          std::string device_code) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::cancel_login(deps, ctx.command, std::move(auth_provider),
                                        std::move(device_code));
}

awaitable<Result<models::ManagedAuthStatus>> auth_get_status(const CommandContext& ctx,
                                                             std::string auth_provider) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::get_status(deps, ctx.command, std::move(auth_provider));
}

awaitable<Status> auth_set_default_account(const CommandContext& ctx, std::string auth_provider,
                                           std::string account_id) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::set_default_account(deps, ctx.command, std::move(auth_provider),
                                               std::move(account_id));
}

awaitable<Status> auth_remove_account(const CommandContext& ctx, std::string auth_provider,
                                      std::string account_id) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::remove_account(deps, ctx.command, std::move(auth_provider),
                                          std::move(account_id));
}

awaitable<Status> auth_logout(const CommandContext& ctx, std::string auth_provider) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::logout(deps, ctx.command, std::move(auth_provider));
}

awaitable<Result<json::Value>> auth_remove_locked_accounts(const CommandContext& ctx) {
  const auth::AuthDeps deps = auth::auth_deps_for(ctx);
  co_return co_await auth::detail::remove_locked_accounts(deps);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_start_login, "authProvider",
                                 "githubDomain", "targetAccountId", "loginMethod");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_poll_for_account, "authProvider",
                                 "deviceCode", "githubDomain");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_cancel_login, "authProvider",
                                 "deviceCode");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_get_status, "authProvider");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_set_default_account, "authProvider",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_remove_account, "authProvider",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_logout, "authProvider");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::auth_remove_locked_accounts);
