#include "services/provider/claude_official.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "models/provider.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/service_internal.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_code/usage_snapshot.hpp"
#include "tools/json_files.hpp"

namespace tallowby::services::provider {
namespace {

constexpr const char* kTarget = "tallowby_lib::services::provider::claude_official";
constexpr std::string_view kAuthProvider = "claude_official";

AppError no_account_service() {
  return AppError::message("the Claude account service is not available");
}

// Claude Code's global configuration file in a configuration folder.
Path global_config_path(const Path& dir) { return dir / ".claude.json"; }

// The switch that puts back what the journal says was signed in before its target; none when
// nothing can be put back.
std::optional<ClaudeLoginSwitch> undo_from_snapshot(const ClaudeAccountService& accounts,
                                                    const Path& app_dir,
                                                    const ClaudeAccountSnapshot& snapshot) {
  if (!snapshot.previous_account) {
    auto dir = accounts.account_dir(app_dir, snapshot.target_account);
    return ClaudeLoginSwitch{ClaudeLoginSwitch::Kind::RestoreEmpty, snapshot.target_account,
                             dir.value_or(Path())};
  }
  const std::string& previous = *snapshot.previous_account;
  auto dir = accounts.account_dir(app_dir, previous);
  if (!dir) {
    dir = find_claude_login_stash(accounts, app_dir, previous);
  }
  if (!dir) {
    return std::nullopt;
  }
  return ClaudeLoginSwitch{ClaudeLoginSwitch::Kind::RestorePrevious, previous, *dir};
}

// Whether the current Claude Code card is bound to `account`; any error counts as not.
bool current_card_bound_to(const database::Database& db, const std::string& account) {
  auto id = detail::effective_current(db, models::AppType::Claude);
  if (!id || !*id) {
    return false;
  }
  auto card = database::dao::fetch_provider_by_id(db, **id, models::AppType::Claude);
  if (!card || !*card) {
    return false;
  }
  return claude_official_bound_account(**card) == account;
}

}  // namespace

ClaudeAccountService with_defaults(ClaudeAccountService s) {
  auto fill = [](auto& slot, auto fallback) {
    if (!slot) {
      slot = std::move(fallback);
    }
  };
  using Dir = std::optional<Path>;
  fill(s.account_dir, [](const Path&, const std::string&) -> Dir { return std::nullopt; });
  fill(s.sync_shared_layer, [](const Path&) {});
  fill(s.sync_shared_layers, [](const Path&) {});
  fill(s.switch_account,
       [](const Path&, const Path&, const std::string&, const Path&,
          bool) -> Result<ClaudeAccountSwitchAnswer> { return fail(no_account_service()); });
  fill(s.move_login_back, [](const Path&, const Path&, const std::string&, const Path&) -> Status {
    return fail(no_account_service());
  });
  fill(s.switch_back, [](const Path&, const Path&, const std::string&, const Path&) -> Status {
    return fail(no_account_service());
  });
  fill(s.finish_pending_snapshot, [](const Path&) {});
  fill(s.load_snapshot,
       [](const Path&) -> std::optional<ClaudeAccountSnapshot> { return std::nullopt; });
  fill(s.update_snapshot,
       [](const Path&, const std::function<void(ClaudeSwitchSnapshot&)>&)
           -> Result<ClaudeSwitchSnapshot> { return ClaudeSwitchSnapshot{}; });
  fill(s.recover_unfinished_switch, [](const Path&, const Path&) -> Status { return {}; });
  fill(s.is_current_account, [](const std::string&) { return false; });
  fill(s.login_stash_dir, [](const Path& app_dir, const std::string& id) {
    return app_dir / "claude-login-stash" / id;
  });
  fill(s.signed_in_account,
       [](const json::Value&) -> std::optional<std::string> { return std::nullopt; });
  fill(s.refresh_cached_usage, [](const std::string&) {});
  return s;
}

std::optional<std::string> claude_account_switch_blocker() {
  // Claude Code never runs inside a WSL distribution here, so "wsl" does not apply.
  if (settings::config_dir_override(models::AppType::Claude)) {
    return std::string("overrideDir");
  }
  return std::nullopt;
}

json::Value claude_login_switch_status(const std::filesystem::path& home) {
  const std::optional<std::string> blocked = claude_account_switch_blocker();
  const std::optional<std::string> live = tools::claude_code::current_claude_account_uuid(home);
  json::Value out = json::Value::object();
  out["active"] = !blocked.has_value();
  out["blocked"] = blocked ? json::Value(*blocked) : json::Value(nullptr);
  out["live"] = live ? json::Value(*live) : json::Value(nullptr);
  return out;
}

std::optional<std::string> claude_official_bound_account(const models::Provider& provider) {
  if (!is_official(provider) || !provider.meta) {
    return std::nullopt;
  }
  auto id = provider.meta->bound_account_id(kAuthProvider);
  if (!id || id->empty()) {
    return std::nullopt;
  }
  return id;
}

Result<std::optional<ClaudeLoginSwitch>> switch_claude_official_login(
    const ClaudeAccountService& accounts, const models::Provider& provider) {
  using Answer = ClaudeAccountSwitchAnswer::Kind;
  if (claude_account_switch_blocker()) {
    return std::optional<ClaudeLoginSwitch>();
  }
  auto account = claude_official_bound_account(provider);
  if (!account) {
    return std::optional<ClaudeLoginSwitch>();
  }
  const Path app_dir = settings::app_config_dir();
  auto dir = accounts.account_dir(app_dir, *account);
  if (!dir) {
    TLOG_INFO(kTarget, "[ClaudeAccount] 卡片绑定的账号不在这台电脑上，不切换登录");
    return std::optional<ClaudeLoginSwitch>();
  }
  accounts.sync_shared_layer(*dir);
  auto answer = TRY(accounts.switch_account(core::get_home_dir(), app_dir, *account, *dir, false));
  switch (answer.kind) {
    case Answer::Nothing:
      return std::optional<ClaudeLoginSwitch>();
    case Answer::WasEmpty:
      return std::optional(
          ClaudeLoginSwitch{ClaudeLoginSwitch::Kind::RestoreEmpty, *account, *dir});
    case Answer::Replaced:
      return std::optional(ClaudeLoginSwitch{ClaudeLoginSwitch::Kind::RestorePrevious,
                                             answer.previous_id, answer.previous_dir});
  }
  return std::optional<ClaudeLoginSwitch>();
}

bool undo_claude_login_switch(const ClaudeAccountService& accounts,
                              const ClaudeLoginSwitch& change) {
  if (auto journal = mode::pending_write_state(live::home_app_dir(), "claude");
      journal && *journal && **journal) {
    TLOG_INFO(kTarget, "[ClaudeAccount] 配置写入会前滚补完，登录保持切换后的账号");
    return true;
  }
  const Path home = core::get_home_dir();
  const Path app_dir = settings::app_config_dir();
  Status undone =
      change.kind == ClaudeLoginSwitch::Kind::RestoreEmpty
          ? accounts.move_login_back(home, app_dir, change.account_id, change.account_dir)
          : accounts.switch_back(home, app_dir, change.account_id, change.account_dir);
  if (!undone) {
    TLOG_WARN(kTarget, "[ClaudeAccount] 切换失败后换回原来的登录也失败，启动时再试: {}",
              undone.error().display());
    return false;
  }
  return true;
}

void finish_claude_account_switch(const ClaudeAccountService& accounts,
                                  const std::optional<ClaudeLoginSwitch>& change,
                                  bool write_succeeded) {
  if (!write_succeeded && change && !undo_claude_login_switch(accounts, *change)) {
    return;
  }
  accounts.finish_pending_snapshot(settings::app_config_dir());
}

std::optional<Path> find_claude_login_stash(const ClaudeAccountService& accounts,
                                            const Path& app_dir, const std::string& id) {
  const Path dir = accounts.login_stash_dir(app_dir, id);
  auto config = tools::read_json_file_or_none(global_config_path(dir));
  if (!config || accounts.signed_in_account(*config) != id) {
    return std::nullopt;
  }
  return dir;
}

void finish_claude_official_switch_at_startup(const ClaudeAccountService& accounts,
                                              const database::Database& db) {
  const Path home = core::get_home_dir();
  const Path app_dir = settings::app_config_dir();
  auto snapshot = accounts.load_snapshot(app_dir);
  if (!snapshot) {
    return;
  }
  if (snapshot->state != "done") {
    if (auto recovered = accounts.recover_unfinished_switch(home, app_dir); !recovered) {
      TLOG_WARN(kTarget, "[ClaudeAccount] 补完上次的登录切换失败: {}", recovered.error().display());
      return;
    }
    snapshot = accounts.load_snapshot(app_dir);
    if (!snapshot || snapshot->state != "done") {
      return;
    }
  }
  const std::string& target = snapshot->target_account;
  if (!current_card_bound_to(db, target) && accounts.is_current_account(target)) {
    TLOG_INFO(kTarget, "[ClaudeAccount] 上次切换没来得及更新卡片，把登录换回原来的号");
    if (auto change = undo_from_snapshot(accounts, app_dir, *snapshot);
        change && !undo_claude_login_switch(accounts, *change)) {
      return;
    }
  }
  accounts.finish_pending_snapshot(app_dir);
}

void start_claude_switch_completion(ClaudeAccountService accounts, database::Database db) {
  try {
    std::thread([accounts = std::move(accounts), db = std::move(db)] {
      try {
        finish_claude_official_switch_at_startup(accounts, db);
        accounts.sync_shared_layers(settings::app_config_dir());
      } catch (const std::exception& error) {
        TLOG_ERROR(kTarget, "后台线程异常退出: {}", error.what());
      }
    }).detach();
  } catch (const std::exception& error) {
    TLOG_WARN(kTarget, "[ClaudeAccount] 无法启动登录切换补完线程: {}", error.what());
  }
}

void refresh_relogged_claude_login(const ClaudeAccountService& accounts, const std::string& id,
                                   const Path& account_dir) {
  if (claude_account_switch_blocker()) {
    return;
  }
  const Path app_dir = settings::app_config_dir();
  auto answer = accounts.switch_account(core::get_home_dir(), app_dir, id, account_dir, true);
  if (!answer) {
    TLOG_WARN(kTarget, "[ClaudeAccount] 重新登录后换上新登录失败: {}", answer.error().display());
    return;
  }
  if (answer->kind != ClaudeAccountSwitchAnswer::Kind::Nothing) {
    accounts.finish_pending_snapshot(app_dir);
    TLOG_INFO(kTarget, "[ClaudeAccount] 重新登录的账号正在使用，已换上新登录");
  }
}

}  // namespace tallowby::services::provider
