#include "services/accounts/claude/usage.hpp"

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/login.hpp"
#include "services/accounts/claude/service.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"

namespace tallowby::services::accounts::claude {

namespace {

constexpr std::string_view kUsageTarget = "tallowby_lib::services::claude_account::usage";

std::mutex& register_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::chrono::steady_clock::time_point>& refresh_register() {
  static std::map<std::string, std::chrono::steady_clock::time_point> r;
  return r;
}
std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool claude_usage_refreshed_recently(const std::string& key, bool claim) {
  std::lock_guard guard(register_lock());
  const auto now = std::chrono::steady_clock::now();
  auto it = refresh_register().find(key);
  if (it != refresh_register().end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) <
          kClaudeUsageRefreshEvery) {
    return true;
  }
  if (claim) {
    refresh_register()[key] = now;
  }
  return false;
}

bool refresh_claude_usage_cache(const std::string& key, const std::optional<Path>& config_dir,
                                const ClaudeUsageRun& run) {
  if (claude_usage_refreshed_recently(key, false)) {
    return false;
  }
  std::lock_guard guard(refresh_lock());
  if (claude_usage_refreshed_recently(key, true)) {
    return false;
  }
  std::vector<std::string> args = {"-p",
                                   "/usage",
                                   "--output-format",
                                   "json",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--setting-sources",
                                   "",
                                   "--no-session-persistence"};
  auto built = run.command ? run.command(std::move(args))
                           : std::unexpected(std::string("claude is not installed"));
  if (!built) {
    TLOG_WARN(kUsageTarget, "[ClaudeAccount] 在账号目录里查额度失败: {}", built.error());
    return true;
  }
  platform::CapturedRun command = std::move(*built);
  prepare_claude_env(command.env_remove, command.env, config_dir, run.global_proxy_url);
  command.env_remove.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
  for (const char* flag : {"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "DISABLE_TELEMETRY",
                           "DISABLE_ERROR_REPORTING", "DISABLE_AUTOUPDATER"}) {
    command.env.emplace_back(flag, "1");
  }
  command.working_dir = run.home;
  command.timeout = run.kill_after;
  if (auto ran = platform::run_captured(command); !ran) {
    const std::string why =
        ran.error().code == std::errc::timed_out ? std::string("超时") : ran.error().display();
    TLOG_WARN(kUsageTarget, "[ClaudeAccount] 在账号目录里查额度失败: {}", why);
  }
  return true;
}

void refresh_claude_account_usage(const Path& app_dir, const Path& home, const std::string& id,
                                  const ClaudeUsageRun& run) {
  auto dir = claude_account_dir(app_dir, id, home);
  if (!dir) {
    return;
  }
  auto key = claude_folder_key(*dir);
  if (!key) {
    return;
  }
  const bool current = current_claude_account_key(ClaudePaths::home(home)) == key;
  const std::optional<Path> config = current ? std::nullopt : std::optional(*dir);
  if (refresh_claude_usage_cache(*key, config, run) && config) {
    snapshot::record_claude_login_expiry_from_dir(app_dir, *key, *config);
  }
}

}  // namespace tallowby::services::accounts::claude
