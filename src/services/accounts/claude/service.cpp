#include "services/accounts/claude/service.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/shared.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"
#include "services/accounts/claude/usage.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::accounts::claude {

namespace tcc = tools::claude_code;
using provider::ClaudeAccountSnapshot;
using provider::ClaudeAccountSwitchAnswer;
using provider::ClaudeSwitchSnapshot;

namespace {

std::string step_name(snapshot::JournalStep step) {
  switch (step) {
    case snapshot::JournalStep::Parked:
      return "parked";
    case snapshot::JournalStep::Committed:
      return "committed";
    case snapshot::JournalStep::Done:
      return "done";
  }
  return "parked";
}

// A managed account's id for an identity key; a login that is no managed account is named by
// its key (its stash is found by that key).
std::string id_for_key(const Path& app_dir, const Path& home, const std::string& key) {
  auto found = claude_account_for_key(app_dir, home, key);
  return found ? found->first : key;
}

std::optional<ClaudeAccountSnapshot> journal_view(const Path& app_dir, const Path& home,
                                                  const std::optional<snapshot::Journal>& j) {
  if (!j) {
    return std::nullopt;
  }
  ClaudeAccountSnapshot view;
  view.state = step_name(j->step);
  view.target_account = id_for_key(app_dir, home, j->target);
  if (j->before_owner) {
    view.previous_account = id_for_key(app_dir, home, *j->before_owner);
  }
  return view;
}

Result<std::string> key_of_dir(const Path& dir) {
  auto key = claude_folder_key(dir);
  if (!key) {
    return fail(claude_snapshot_error("claude.snapshot.target_profile_missing"));
  }
  return *key;
}

}  // namespace

std::optional<std::string> claude_folder_key(const Path& config_dir) {
  return current_claude_account_key(ClaudePaths::dir(config_dir));
}

std::optional<std::pair<std::string, Path>> claude_account_for_key(const Path& app_dir,
                                                                   const Path& home,
                                                                   const std::string& key) {
  auto loaded = load_claude_account_store(app_dir);
  for (const auto& [id, account] : loaded.store.accounts) {
    auto dir = claude_account_dir(app_dir, id, home);
    if (dir && claude_folder_key(*dir) == key) {
      return std::pair(id, *dir);
    }
  }
  return std::nullopt;
}

snapshot::ClaudeSwitchContext snapshot::file_switch_context(const Path& home, const Path& app_dir) {
  ClaudeSwitchContext ctx;
  ctx.default_location = ClaudePaths::home(home);
  ctx.app_dir = app_dir;
  ctx.store = file_credential_store();
  ctx.resolve_account = [app_dir, home](const std::string& key) -> std::optional<Path> {
    auto found = claude_account_for_key(app_dir, home, key);
    return found ? std::optional(found->second) : std::nullopt;
  };
  ctx.write_profile = [](const Path& config, const std::optional<json::Value>& account) {
    return tcc::write_claude_global_identity(config, account);
  };
  return ctx;
}

ClaudeUsageRun claude_usage_run(const Path& home, std::optional<std::string> global_proxy_url) {
  ClaudeUsageRun run;
  // Claude Code where it is installed, also off PATH.
  run.command = [](std::vector<std::string> args) {
    return tools_install::resolve_native_tool_executable(tools_install::real_tool_host(), "claude",
                                                         std::move(args));
  };
  run.home = home;
  run.global_proxy_url = std::move(global_proxy_url);
  return run;
}

provider::ClaudeAccountService make_claude_account_service(
    std::function<std::optional<std::string>()> global_proxy_url) {
  provider::ClaudeAccountService s;
  s.account_dir = [](const Path& app_dir, const std::string& id) {
    return claude_account_dir(app_dir, id, core::fs::get_home_dir());
  };
  s.sync_shared_layer = [](const Path& dir) {
    sync_claude_shared_layer(claude_shared_sources(core::fs::get_home_dir()), dir);
  };
  s.sync_shared_layers = [](const Path& app_dir) {
    sync_claude_account_shared_layers(claude_shared_sources(core::fs::get_home_dir()), app_dir);
  };
  s.switch_account = [](const Path& home, const Path& app_dir, const std::string&, const Path& dir,
                        bool refresh) -> Result<ClaudeAccountSwitchAnswer> {
    const std::string key = TRY(key_of_dir(dir));
    auto outcome = TRY(snapshot::switch_claude_account(snapshot::file_switch_context(home, app_dir),
                                                       key, dir, refresh));
    using Kind = snapshot::ClaudeSwitchOutcome::Kind;
    switch (outcome.kind) {
      case Kind::NotSwitched:
        return ClaudeAccountSwitchAnswer{};
      case Kind::Switched:
        return ClaudeAccountSwitchAnswer{ClaudeAccountSwitchAnswer::Kind::WasEmpty, {}, {}};
      case Kind::SwitchedAndParked:
        return ClaudeAccountSwitchAnswer{ClaudeAccountSwitchAnswer::Kind::Replaced,
                                         id_for_key(app_dir, home, outcome.parked_key),
                                         outcome.parked_dir};
    }
    return ClaudeAccountSwitchAnswer{};
  };
  s.move_login_back = [](const Path& home, const Path& app_dir, const std::string&,
                         const Path& dir) -> Status {
    const std::string key = TRY(key_of_dir(dir));
    return snapshot::return_claude_login_to_account(snapshot::file_switch_context(home, app_dir),
                                                    key, dir);
  };
  s.switch_back = [](const Path& home, const Path& app_dir, const std::string&,
                     const Path& dir) -> Status {
    const std::string key = TRY(key_of_dir(dir));
    return snapshot::switch_back_to_claude_login(snapshot::file_switch_context(home, app_dir), key,
                                                 dir);
  };
  s.finish_pending_snapshot = [](const Path& app_dir) {
    snapshot::finish_pending_claude_snapshot(app_dir);
  };
  s.load_snapshot = [](const Path& app_dir) {
    return journal_view(app_dir, core::fs::get_home_dir(),
                        snapshot::load_claude_account_snapshot(app_dir).journal);
  };
  s.update_snapshot = [](const Path& app_dir,
                         const std::function<void(ClaudeSwitchSnapshot&)>& change)
      -> Result<ClaudeSwitchSnapshot> {
    ClaudeSwitchSnapshot view;
    TRY_VOID(snapshot::update_claude_account_snapshot(app_dir, [&](snapshot::State& state) {
      view.journal = journal_view(app_dir, core::fs::get_home_dir(), state.journal);
      view.login_expiry = state.login_expiry;
      change(view);
      state.login_expiry = view.login_expiry;
      if (!view.journal) {
        state.journal.reset();
      }
    }));
    return view;
  };
  s.recover_unfinished_switch = [](const Path& home, const Path& app_dir) -> Status {
    std::lock_guard guard(snapshot::claude_account_lock());
    return snapshot::recover_unfinished_claude_switch(snapshot::file_switch_context(home, app_dir));
  };
  s.is_current_account = [](const std::string& id) {
    const Path home = core::fs::get_home_dir();
    auto dir = claude_account_dir(settings::app_config_dir(), id, home);
    if (!dir) {
      return false;
    }
    auto key = claude_folder_key(*dir);
    return key && key == current_claude_account_key(ClaudePaths::home(home));
  };
  s.login_stash_dir = [](const Path& app_dir, const std::string& id) {
    return claude_login_stash_config_dir(app_dir, id);
  };
  s.signed_in_account = [](const json::Value& config) -> std::optional<std::string> {
    auto identity = claude_identity_from_config(config);
    if (!identity) {
      return std::nullopt;
    }
    return id_for_key(settings::app_config_dir(), core::fs::get_home_dir(), identity->key);
  };
  s.refresh_cached_usage = [global_proxy_url](const std::string& id) {
    const Path home = core::fs::get_home_dir();
    refresh_claude_account_usage(
        settings::app_config_dir(), home, id,
        claude_usage_run(home, global_proxy_url ? global_proxy_url() : std::nullopt));
  };
  return s;
}

}  // namespace tallowby::services::accounts::claude
