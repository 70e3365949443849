// The sign-in centre's kinds whose accounts are the tools' own sign-ins: Claude accounts (Claude
// Code's sign-in in a private folder per account), CodeBuddy accounts (CodeBuddy's own login in
// a terminal, detected in its sign-in file) and WorkBuddy accounts (collected from the desktop
// app). The work is blocking and runs on blocking workers; Claude Code's live files follow a
// Claude account change through the official card's rewrite.

#include "commands/auth_kinds.hpp"
#include "commands/frame.hpp"
#include "core/log.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/claude/signin.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/codebuddy/signin.hpp"
#include "services/accounts/workbuddy/account.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace cl = services::accounts::claude;
namespace cb = services::accounts::codebuddy;
namespace wb = services::accounts::workbuddy;
using models::ManagedAuthAccount;
using models::ManagedAuthStatus;

template <class T>
Result<std::shared_ptr<T>> state_or(const std::function<std::shared_ptr<T>()>& get,
                                    std::string_view what) {
  auto state = get ? get() : nullptr;
  if (!state) {
    return fail(AppError::message(fmt::format("{} is not available", what)));
  }
  return state;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace auth_tools_detail {

struct ClaudeParts {
  std::shared_ptr<cl::ClaudeAccountState> state;
  std::shared_ptr<const cl::ClaudeSigninEnv> env;
};

}  // namespace auth_tools_detail

namespace {

using auth_tools_detail::ClaudeParts;
Result<ClaudeParts> claude_parts(const AuthDeps& deps) {
  auto state = TRY(state_or(deps.claude, "Claude account state"));
  auto env = deps.claude_env ? deps.claude_env() : nullptr;
  if (!env) {
    return fail(AppError::message("Claude account services are not available"));
  }
  return ClaudeParts{std::move(state), std::move(env)};
}

// Claude Code's live files after an account change, when it runs on an official card.
awaitable<Status> rewrite_claude_live(const AuthDeps& deps) {
  if (!deps.rewrite_claude_live) {
    co_return Status{};
  }
  auto body =
      runtime::erased_job([rewrite = deps.rewrite_claude_live]() -> Status { return rewrite(); });
  co_return co_await worker_body("claude live rewrite join error: {}", std::move(body));
}

}  // namespace

// ---- Claude ---------------------------------------------------------------------------------

awaitable<StartOutcome> claude_start(const AuthDeps& deps, const StartLoginArgs& args) {
  auto parts = CO_TRY(claude_parts(deps));
  const bool open_browser = args.login_method.value_or("device_code") != "copy_link";
  auto body = runtime::erased_job([parts, open_browser]() -> StartOutcome {
    return cl::start_claude_signin(*parts.state, *parts.env, open_browser);
  });
  co_return co_await worker_body("claude login join error: {}", std::move(body));
}

awaitable<PollOutcome> claude_poll(const AuthDeps& deps, const PollArgs& args) {
  auto parts = CO_TRY(claude_parts(deps));
  auto body = runtime::erased_job([parts, id = args.device_code]() {
    return cl::poll_claude_signin(*parts.state, *parts.env, id);
  });
  auto polled = co_await worker_body("claude login join error: {}", std::move(body));
  if (!polled) {
    co_return fail(std::move(polled.error()));
  }
  if (!*polled) {
    co_return std::optional<ManagedAuthAccount>();
  }
  // Claude Code follows the new sign-in when it runs on an official card (a repeated poll
  // applies it again).
  Status applied = co_await rewrite_claude_live(deps);
  if (!applied) {
    co_return fail(std::move(applied.error()));
  }
  co_return std::optional((*polled)->account);
}

awaitable<Result<bool>> claude_cancel(const AuthDeps& deps, const std::string& device_code) {
  auto state = CO_TRY(state_or(deps.claude, "Claude account state"));
  co_return cl::cancel_claude_signin(*state, device_code);
}

awaitable<Result<ManagedAuthStatus>> claude_status(const AuthDeps& deps) {
  auto parts = CO_TRY(claude_parts(deps));
  auto body = runtime::erased_job([parts]() -> Result<std::vector<ManagedAuthAccount>> {
    return cl::claude_auth_accounts(*parts.state, *parts.env);
  });
  auto listed = co_await worker_body("claude status join error: {}", std::move(body));
  ManagedAuthStatus status;
  if (listed) {
    status.accounts = std::move(*listed);
  }
  status.authenticated = !status.accounts.empty();
  co_return status;
}

awaitable<Status> claude_remove(const AuthDeps& deps, const std::string& account_id) {
  auto parts = CO_TRY(claude_parts(deps));
  auto body = runtime::erased_job([parts, account_id]() -> Status {
    return cl::remove_claude_auth_account(*parts.state, *parts.env, account_id);
  });
  Status removed = co_await worker_body("claude remove join error: {}", std::move(body));
  if (!removed) {
    co_return removed;  // nothing changed: no tray refresh
  }
  Status applied = co_await rewrite_claude_live(deps);
  if (deps.refresh_tray) {
    deps.refresh_tray();
  }
  co_return applied;
}

awaitable<Status> claude_logout(const AuthDeps& deps) {
  auto parts = CO_TRY(claude_parts(deps));
  auto body = runtime::erased_job(
      [parts]() -> Status { return cl::sign_out_claude_accounts(*parts.state, *parts.env); });
  Status cleared = co_await worker_body("claude logout join error: {}", std::move(body));
  if (!cleared) {
    co_return cleared;
  }
  Status applied = co_await rewrite_claude_live(deps);
  if (deps.refresh_tray) {
    deps.refresh_tray();
  }
  co_return applied;
}

// ---- CodeBuddy ------------------------------------------------------------------------------

awaitable<StartOutcome> codebuddy_start(const AuthDeps& deps, const StartLoginArgs&) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job([state, open = deps.open_codebuddy_terminal]() -> StartOutcome {
    auto opener = [&open]() -> Status {
      if (!open) {
        return fail(AppError::message("the CodeBuddy login terminal is not available"));
      }
      return open();
    };
    return cb::start_codebuddy_signin(*state, opener);
  });
  co_return co_await worker_body("codebuddy login join error: {}", std::move(body));
}

awaitable<PollOutcome> codebuddy_poll(const AuthDeps& deps, const PollArgs& args) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job(
      [state, id = args.device_code]() { return cb::poll_codebuddy_signin(*state, id); });
  co_return co_await worker_body("codebuddy login join error: {}", std::move(body));
}

awaitable<Result<bool>> codebuddy_cancel(const AuthDeps& deps, const std::string& device_code) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job(
      [state, device_code]() { return cb::cancel_codebuddy_login(*state, device_code); });
  co_return co_await worker_body("codebuddy cancel join error: {}", std::move(body));
}

awaitable<Result<ManagedAuthStatus>> codebuddy_status(const AuthDeps& deps) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job([state]() -> Result<ManagedAuthStatus> {
    auto status = TRY(cb::codebuddy_auth_status(*state));
    status.accounts_locked = accounts_locked_notice(*state->keys);
    return status;
  });
  co_return co_await worker_body("codebuddy status join error: {}", std::move(body));
}

awaitable<Status> codebuddy_set_default(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job(
      [state, account_id]() { return cb::switch_codebuddy_account(*state, account_id); });
  co_return co_await worker_body("codebuddy switch join error: {}", std::move(body));
}

awaitable<Status> codebuddy_remove(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(state_or(deps.codebuddy, "CodeBuddy account state"));
  auto body = runtime::erased_job(
      [state, account_id]() { return cb::remove_codebuddy_auth_account(*state, account_id); });
  co_return co_await worker_body("codebuddy remove join error: {}", std::move(body));
}

// ---- WorkBuddy ------------------------------------------------------------------------------

awaitable<Result<ManagedAuthStatus>> workbuddy_status(const AuthDeps& deps) {
  auto state = CO_TRY(state_or(deps.workbuddy, "WorkBuddy account state"));
  auto body = runtime::erased_job([state]() -> Result<ManagedAuthStatus> {
    auto listing = TRY(wb::list_workbuddy_accounts(*state));
    ManagedAuthStatus status;
    for (const auto& summary : listing.accounts) {
      status.accounts.push_back(wb::workbuddy_account_to_auth_account(summary, listing.current));
    }
    status.default_account_id = listing.current;
    status.authenticated = !status.accounts.empty();
    status.accounts_locked = accounts_locked_notice(*state->keys);
    return status;
  });
  co_return co_await worker_body("workbuddy status join error: {}", std::move(body));
}

awaitable<Status> workbuddy_set_default(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(state_or(deps.workbuddy, "WorkBuddy account state"));
  auto body = runtime::erased_job(
      [state, account_id]() { return wb::switch_workbuddy_account(*state, account_id); });
  co_return co_await worker_body("workbuddy switch join error: {}", std::move(body));
}

awaitable<Status> workbuddy_remove(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(state_or(deps.workbuddy, "WorkBuddy account state"));
  auto body = runtime::erased_job([state, account_id]() -> Status {
    TRY_VOID(wb::remove_workbuddy_account(*state, account_id));
    return {};
  });
  co_return co_await worker_body("workbuddy remove join error: {}", std::move(body));
}

// ---- Accounts locked in this session --------------------------------------------------------

std::optional<models::AccountsLocked> accounts_locked_notice(platform::CredentialStore& keys) {
  auto lock = services::accounts::seal_key_lock(keys);
  if (!lock) {
    TLOG_WARN(kAuthLogTarget, "[AuthCenter] could not tell whether the accounts are locked: {}",
              lock.error().display());
    return std::nullopt;
  }
  if (!*lock) {
    return std::nullopt;
  }
  return models::AccountsLocked{(*lock)->key, (*lock)->display()};
}

awaitable<Result<json::Value>> remove_locked_accounts(const AuthDeps& deps) {
  namespace ag = services::accounts::agy_account;
  auto agy = deps.agy ? deps.agy() : nullptr;
  auto codebuddy = deps.codebuddy ? deps.codebuddy() : nullptr;
  auto workbuddy = deps.workbuddy ? deps.workbuddy() : nullptr;
  platform::CredentialStore* keys = codebuddy   ? codebuddy->keys.get()
                                    : workbuddy ? workbuddy->keys.get()
                                    : agy       ? agy->sealing_keys.get()
                                                : nullptr;
  json::Value removed = json::Value::object();
  std::size_t total = 0;
  auto answer = runtime::erased_job(
      [&] { return json::Value{{"removed", total}, {"accounts", removed}}; });
  if (keys == nullptr) {
    co_return answer();
  }
  auto check = runtime::erased_job([keys]() -> Result<bool> {
    return TRY(services::accounts::seal_key_lock(*keys)).has_value();
  });
  CO_TRY_ASSIGN(const bool locked,
                co_await worker_body("locked accounts join error: {}", std::move(check)));
  if (!locked) {
    co_return answer();
  }
  // A store still holding accounts in plain form cannot be saved while another holds locked
  // ones (no key seals then): each kind is tried again once after the others.
  using Removal = std::function<awaitable<Result<std::vector<std::string>>>()>;
  std::vector<std::pair<std::string_view, Removal>> kinds;
  if (agy) {
    kinds.emplace_back(models::kAuthAgyOAuth,
                       [agy]() -> awaitable<Result<std::vector<std::string>>> {
                         auto guard = co_await agy->store_mu.lock();
                         co_return ag::remove_locked_agy_accounts(*agy);
                       });
  }
  if (codebuddy) {
    kinds.emplace_back(models::kAuthCodebuddyOAuth,
                       [codebuddy]() -> awaitable<Result<std::vector<std::string>>> {
                         auto body = runtime::erased_job([codebuddy] {
                           return cb::remove_locked_codebuddy_accounts(*codebuddy);
                         });
                         co_return co_await worker_body("codebuddy removal join error: {}",
                                                        std::move(body));
                       });
  }
  if (workbuddy) {
    kinds.emplace_back(models::kAuthWorkbuddyAccount,
                       [workbuddy]() -> awaitable<Result<std::vector<std::string>>> {
                         auto body = runtime::erased_job([workbuddy] {
                           return wb::remove_locked_workbuddy_accounts(*workbuddy);
                         });
                         co_return co_await worker_body("workbuddy removal join error: {}",
                                                        std::move(body));
                       });
  }
  std::optional<AppError> failed;
  for (int pass = 0; pass < 2 && !kinds.empty(); ++pass) {
    failed.reset();
    std::vector<std::pair<std::string_view, Removal>> again;
    for (auto& [kind, removal] : kinds) {
      auto taken = co_await removal();
      if (!taken) {
        failed = std::move(taken.error());
        again.emplace_back(kind, std::move(removal));
        continue;
      }
      total += taken->size();
      json::Value ids = json::Value::array();
      for (auto& id : *taken) {
        ids.push_back(std::move(id));
      }
      removed[std::string(kind)] = std::move(ids);
    }
    kinds = std::move(again);
  }
  if (deps.refresh_tray && total > 0) {
    deps.refresh_tray();
  }
  if (failed) {
    // What was removed stays removed; the failure names what was not.
    TLOG_WARN(kAuthLogTarget, "[AuthCenter] removed {} locked accounts; the rest failed: {}", total,
              failed->display());
    co_return fail(std::move(*failed));
  }
  co_return answer();
}

}  // namespace tallowby::commands::auth::detail
