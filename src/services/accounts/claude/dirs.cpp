/*
 * Maps account ids to their folders, guards which folders may be treated as managed accounts, and
 * loads, saves and cleans up what belongs to them. The path builders only join names, so ids are
 * checked and folders validated before a stored account's folder is handed out. Store changes run
 * load, change and save under one process-wide mutex. Deletion runs on a blocking worker and
 * reports failures only to the log.
 */
#include "services/accounts/claude/dirs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "core/uuid.hpp"
#include "services/accounts/claude/account_files.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::services::accounts::claude {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(std::string_view s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The components of `dir` below `root`, none when it does not lie under it.
std::optional<std::vector<std::string>> components_below(const Path& root, const Path& dir) {
  // Compares whole components, not text, so "/a/bc" doesn't lie under "/a/b". Nothing is resolved:
  // ".." counts as an ordinary name here.
  auto r = root.begin();
  auto d = dir.begin();
  for (; r != root.end(); ++r, ++d) {
    if (r->empty()) {
      continue;
    }
    if (d == dir.end() || *r != *d) {
      return std::nullopt;
    }
  }
  std::vector<std::string> rest;
  for (; d != dir.end(); ++d) {
    if (!d->empty()) {
      rest.push_back(d->string());
    }
  }
  return rest;
}

}  // namespace

// The mutex isn't recursive, so a caller that holds it must not enter a function that locks it,
// such as record_claude_account_plan.
std::mutex& claude_accounts_lock() {
  static std::mutex lock;
  return lock;
}

std::string new_claude_account_id() {
  std::string id = core::random_uuid_v4();
  // 36 characters less four hyphens leave the 32 that a valid local id has.
  std::erase(id, '-');
  return id;
}

Path claude_accounts_root(const Path& app_dir) { return app_dir / "claude-accounts"; }

Path claude_account_path(const Path& app_dir, const std::string& id) {
  return claude_accounts_root(app_dir) / id;
}

Path claude_account_config_dir(const Path& app_dir, const std::string& id) {
  return claude_account_path(app_dir, id) / "config";
}

Path claude_account_backup_dir(const Path& dir) {
  Path trimmed = dir;
  // A trailing slash leaves the file name empty. Without this step "a/config/" would get its
  // backup inside the folder rather than at "a/config.prev".
  if (!trimmed.has_filename() && trimmed.has_parent_path()) {
    trimmed = trimmed.parent_path();
  }
  const std::string name = trimmed.filename().string() + ".prev";
  return trimmed.has_filename() ? trimmed.parent_path() / name : trimmed / name;
}

Path claude_login_stash_config_dir(const Path& app_dir, const std::string& key) {
  // Hashing gives a name of fixed length that is fit for a folder whatever the key holds. The
  // length of 16 has to agree with is_claude_login_stash_config_dir.
  return app_dir / "claude-login-stash" / core::fs::sha256_hex(key).substr(0, 16) / "config";
}

bool is_claude_login_stash_config_dir(const Path& app_dir, const Path& dir) {
  auto rest = components_below(app_dir / "claude-login-stash", dir);
  // Exactly two components may follow the stash root, so neither the root, a stash folder nor
  // anything below "config" qualifies.
  return rest && rest->size() == 2 && is_lower_hex((*rest)[0], 16) && (*rest)[1] == "config";
}

bool same_path_ignoring_case(const Path& a, const Path& b) {
  auto canon = [](const Path& p) {
    std::error_code ec;
    Path c = fs::canonical(p, ec);
    // Resolving fails for a path that doesn't exist; it is then compared as given.
    return ec ? p : c;
  };
  // Folders that differ only in case count as equal even where the file system keeps them apart,
  // so the default-folder check errs towards refusing.
  return core::unicode_lower(canon(a).string()) == core::unicode_lower(canon(b).string());
}

Status validate_claude_account_dir(const Path& app_dir, const Path& dir, const Path& home) {
  const std::string shown = dir.string();
  if (core::trim_white_space(shown).empty() || !dir.is_absolute()) {
    return fail(AppError::message(fmt::format("账号目录必须是绝对路径: {}", shown)));
  }
  // Has to be refused explicitly, since the comparison below works on components alone and would
  // accept "<root>/../x" as lying under the root.
  if (std::any_of(dir.begin(), dir.end(), [](const Path& c) { return c == ".."; })) {
    return fail(AppError::message(fmt::format("账号目录不能包含 `..`: {}", shown)));
  }
  if (!components_below(claude_accounts_root(app_dir), dir)) {
    return fail(AppError::message(fmt::format("账号目录不在 Tallowby 的账号根下: {}", shown)));
  }
  // Both sides are resolved first, so a managed folder that is a symbolic link to the default one
  // is refused too.
  if (same_path_ignoring_case(dir, home / ".claude") ||
      same_path_ignoring_case(dir, tools::claude_code::claude_config_dir(home))) {
    return fail(AppError::message("不能把默认的 Claude 配置目录当作账号目录"));
  }
  return {};
}

Path claude_store_path(const Path& app_dir) {
  return app_dir / std::string(claude_account::kStoreFileName);
}

LoadedStore<claude_account::StoreFile> load_claude_account_store(const Path& app_dir) {
  return load_account_store<claude_account::StoreFile>(claude_store_path(app_dir),
                                                       claude_account::kLogTag);
}

Status save_claude_account_store(const Path& app_dir, StoreFileState loaded,
                                 const claude_account::StoreFile& store) {
  return save_account_store_text(claude_store_path(app_dir), loaded, claude_store_text(store));
}

std::optional<Path> claude_account_dir(const Path& app_dir, const std::string& id,
                                       const Path& home) {
  auto loaded = load_claude_account_store(app_dir);
  auto it = loaded.store.accounts.find(id);
  // Two ids are in play: the parameter is the key in the store, while local_id names the folder
  // and is checked before it enters a path.
  if (it == loaded.store.accounts.end() || !claude_account::is_valid_local_id(it->second.local_id)) {
    return std::nullopt;
  }
  Path dir = claude_account_config_dir(app_dir, it->second.local_id);
  if (!validate_claude_account_dir(app_dir, dir, home)) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return std::nullopt;
  }
  return dir;
}

void record_claude_account_plan(const Path& app_dir, const std::string& id,
                                const ClaudePlan& plan) {
  if (!plan.subscription_type) {
    return;
  }
  // Held from load to save, so that a change made by another holder in between isn't overwritten
  // with old data.
  std::lock_guard guard(claude_accounts_lock());
  auto loaded = load_claude_account_store(app_dir);
  auto it = loaded.store.accounts.find(id);
  if (it == loaded.store.accounts.end()) {
    return;
  }
  // A false answer ends here without a write, which spares the store file when the plan is the
  // same.
  if (!claude_account::update_plan(it->second, *plan.subscription_type, plan.rate_limit_tier)) {
    return;
  }
  if (auto saved = save_claude_account_store(app_dir, loaded.state, loaded.store); !saved) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 记录账号套餐失败: {}", saved.error().display());
  }
}

void remove_claude_login_dirs(const Path& account_dir, const Path& config_dir) {
  std::error_code ec;
  fs::remove_all(claude_account_backup_dir(config_dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 删除账号备份目录失败: {}", ec.message());
  }
  // The first failure is only logged and then cleared, so a backup that can't be deleted doesn't
  // keep the account folder from being removed.
  ec.clear();
  fs::remove_all(account_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 删除账号目录失败: {}", ec.message());
  }
}

// The id is the local one that names the folder, not the store key. Both parameters are taken by
// value because the coroutine outlives the call's temporaries once it suspends.
awaitable<void> delete_claude_account_dirs(std::string id, Path app_dir) {
  if (!claude_account::is_valid_local_id(id)) {
    co_return;
  }
  const Path account = claude_account_path(app_dir, id);
  const Path config = claude_account_config_dir(app_dir, id);
  auto remove =
      runtime::erased_job([account, config] { remove_claude_login_dirs(account, config); });
  auto removed = co_await runtime::blocking(std::move(remove));
  // Only a failure of the job itself shows up here; those of the single folders are logged inside
  // it.
  if (!removed) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 删除账号目录失败: {}", removed.error().display());
  }
}

}  // namespace tallowby::services::accounts::claude
