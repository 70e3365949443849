#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"

namespace tallowby::services::accounts::claude::snapshot {

namespace fs = std::filesystem;
namespace tcc = tools::claude_code;

namespace {

using SignInLocks = std::pair<tcc::ClaudeCodeLock, tcc::ClaudeCodeLock>;

Result<SignInLocks> lock_sign_in(const ClaudeSwitchContext& ctx, const ClaudePaths& at) {
  return tcc::lock_claude_oauth_refresh(at, ctx.refresh_lock);
}

Status set_profile_account(const ClaudeSwitchContext& ctx, const ClaudePaths& at,
                           const std::optional<json::Value>& account) {
  return ctx.write_profile(tcc::claude_global_config_path(at), account);
}

std::string whole_digest(const std::optional<json::Value>& credentials) {
  return credentials ? tcc::json_value_digest(*credentials) : std::string();
}

std::optional<std::string> fingerprint_of(const std::optional<json::Value>& credentials) {
  return credentials ? std::optional(claude_sign_in_fingerprint(*credentials)) : std::nullopt;
}

json::Value sign_in_only(const json::Value& credentials) {
  return merge_claude_sign_in(std::nullopt, credentials);
}

}  // namespace

Status delete_claude_login_stash(const ClaudeCredentialStore& store, const Path& app_dir,
                                 const Path& stash_config_dir) {
  if (!is_claude_login_stash_config_dir(app_dir, stash_config_dir)) {
    return {};
  }
  TRY_VOID(store.remove(ClaudePaths::dir(claude_account_backup_dir(stash_config_dir))));
  TRY_VOID(store.remove(ClaudePaths::dir(stash_config_dir)));
  const Path stash = stash_config_dir.parent_path();
  std::error_code ec;
  fs::remove_all(stash, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(stash.string(), ec));
  }
  return {};
}

Status park_claude_sign_in(const ClaudeSwitchContext& ctx, const json::Value& credentials,
                           const std::optional<json::Value>& profile, const std::string& owner_key,
                           const ClaudePaths& destination) {
  auto sign_in_locks = TRY(lock_sign_in(ctx, destination));
  if (current_claude_account_key(destination) != owner_key && profile && profile->is_object()) {
    if (const json::Value* account = json::find_member(*profile, "oauthAccount")) {
      TRY_VOID(set_profile_account(ctx, destination, *account));
    }
  }
  auto write_lock = TRY(tcc::lock_claude_storage_write(destination, ctx.storage_lock));
  auto existing = TRY(ctx.store.read(destination));
  if (existing && has_claude_refresh_token(*existing) &&
      claude_sign_in_fingerprint(*existing) != claude_sign_in_fingerprint(credentials)) {
    const Path backup = claude_account_backup_dir(destination.path);
    TRY_VOID(core::fs::create_dir_all_checked(backup, 0700));
    TRY_VOID(write_and_verify_claude_credentials(ctx.store, ClaudePaths::dir(backup),
                                                 sign_in_only(*existing),
                                                 "claude.snapshot.backup_failed"));
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 账号槽位里原有另一份登录，已留作备份");
  }
  return write_and_verify_claude_credentials(ctx.store, destination,
                                             merge_claude_sign_in(existing, credentials),
                                             "claude.snapshot.park_failed");
}

Status complete_claude_switch(const ClaudeSwitchContext& ctx, const Journal& journal,
                              const json::Value& target_profile) {
  if (target_profile.is_object()) {
    if (const json::Value* account = json::find_member(target_profile, "oauthAccount");
        account != nullptr && account->is_object()) {
      json::Value copy = *account;
      copy["profileFetchedAt"] = claude_now_ms();
      TRY_VOID(set_profile_account(ctx, ctx.default_location, copy));
    }
  }
  const Path target_dir(journal.target_dir);
  const ClaudePaths backup = ClaudePaths::dir(claude_account_backup_dir(target_dir));
  if (auto held = TRY(ctx.store.read(backup));
      held && claude_sign_in_fingerprint(*held) == journal.target_account) {
    TRY_VOID(ctx.store.remove(backup));
  }
  {
    const ClaudePaths target = ClaudePaths::dir(target_dir);
    auto write_lock = TRY(tcc::lock_claude_storage_write(target, ctx.storage_lock));
    if (auto held = TRY(ctx.store.read(target));
        held && claude_sign_in_fingerprint(*held) == journal.target_account) {
      TRY_VOID(remove_claude_sign_in(ctx.store, target, *held));
    }
  }
  return mark_claude_switch_done(ctx.app_dir, journal);
}

Status recover_unfinished_claude_switch(const ClaudeSwitchContext& ctx) {
  State state = load_claude_account_snapshot(ctx.app_dir);
  if (!state.journal || state.journal->step == JournalStep::Done) {
    return {};
  }
  const Journal journal = *state.journal;
  auto locks = TRY(lock_sign_in(ctx, ctx.default_location));
  auto current = TRY(ctx.store.read(ctx.default_location));
  const std::optional<std::string> fingerprint = fingerprint_of(current);
  bool forward = fingerprint == journal.target_account;
  if (!forward && current && journal.step == JournalStep::Committed && journal.target_org &&
      claude_credentials_org(*current) == journal.target_org) {
    auto key = current_claude_account_key(ctx.default_location);
    forward = key == std::optional(journal.target) || key == journal.before_owner;
  }
  if (forward) {
    std::vector<Path> candidates = {Path(journal.target_dir)};
    if (auto resolved = ctx.resolve_account(journal.target)) {
      candidates.push_back(*resolved);
    }
    for (const Path& dir : candidates) {
      auto profile = read_claude_profile(ClaudePaths::dir(dir));
      auto identity = profile ? claude_identity_from_config(*profile) : std::nullopt;
      if (identity && identity->key == journal.target) {
        TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 补完上次没做完的切换");
        return complete_claude_switch(ctx, journal, *profile);
      }
    }
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 上次切换没做完，读不到目标账号的资料，暂不补完");
    return {};
  }
  if (fingerprint != journal.before_account) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 上次切换没做完，默认登录之后又变了，按现状处理");
  }
  return clear_claude_switch_journal(ctx.app_dir);
}

Result<ClaudeSwitchOutcome> switch_claude_account(const ClaudeSwitchContext& ctx,
                                                  const std::string& target_key,
                                                  const Path& target_dir, bool refresh) {
  using Kind = ClaudeSwitchOutcome::Kind;
  std::lock_guard account_guard(claude_account_lock());
  TRY_VOID(recover_unfinished_claude_switch(ctx));
  const auto start = std::chrono::steady_clock::now();
  const ClaudePaths target = ClaudePaths::dir(target_dir);
  auto default_locks = TRY(lock_sign_in(ctx, ctx.default_location));
  auto target_locks = TRY(lock_sign_in(ctx, target));

  auto before = TRY(ctx.store.read(ctx.default_location));
  auto before_profile = read_claude_profile(ctx.default_location);
  auto owner = TRY(claude_sign_in_owner(before, before_profile));
  const bool owned_by_target = owner && owner->key == target_key;
  if (owned_by_target != refresh) {
    return ClaudeSwitchOutcome{};
  }

  auto target_sign_in = TRY(read_live_claude_credentials(ctx.store, target));
  if (!target_sign_in) {
    target_sign_in = TRY(read_live_claude_credentials(
        ctx.store, ClaudePaths::dir(claude_account_backup_dir(target_dir))));
  }
  if (!target_sign_in) {
    return fail(claude_snapshot_error("claude.snapshot.target_signed_out"));
  }
  auto target_profile = read_claude_profile(target);
  if (!target_profile) {
    return fail(claude_snapshot_error("claude.snapshot.target_profile_missing"));
  }
  if (auto target_owner = claude_sign_in_owner(target_sign_in, target_profile);
      !target_owner || !*target_owner || (*target_owner)->key != target_key) {
    return fail(claude_snapshot_error("claude.snapshot.target_mismatch"));
  }

  Journal journal;
  journal.target = target_key;
  journal.target_dir = target_dir.string();
  journal.target_account = claude_sign_in_fingerprint(*target_sign_in);
  journal.target_org = claude_credentials_org(*target_sign_in);
  journal.before_account = fingerprint_of(before);
  journal.before_owner = owner ? std::optional(owner->key) : std::nullopt;

  ClaudeSwitchOutcome outcome{Kind::Switched, {}, {}};
  if (before && owner && owner->key != target_key) {
    std::optional<Path> destination = ctx.resolve_account(owner->key);
    const bool managed = destination.has_value();
    if (!managed) {
      destination = claude_login_stash_config_dir(ctx.app_dir, owner->key);
      TRY_VOID(core::fs::create_dir_all_checked(*destination, 0700));
      TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 原来的登录不是 Tallowby 的账号，暂存起来，不收录");
    }
    TRY_VOID(park_claude_sign_in(ctx, *before, before_profile, owner->key,
                                 ClaudePaths::dir(*destination)));
    if (managed) {
      TRY_VOID(record_claude_login_expiry(ctx.app_dir, owner->key, *before));
    }
    outcome = {Kind::SwitchedAndParked, owner->key, *destination};
  }

  auto kept = TRY(begin_claude_switch_journal(ctx.app_dir, journal));
  auto restore_with = [&](AppError error) -> Result<ClaudeSwitchOutcome> {
    (void)restore_claude_switch_journal(ctx.app_dir, kept);
    return fail(std::move(error));
  };
  if (std::chrono::steady_clock::now() - start > ctx.budget) {
    return restore_with(claude_snapshot_error("claude.snapshot.too_slow"));
  }
  const json::Value next = merge_claude_sign_in(before, *target_sign_in);
  {
    auto write_lock = tcc::lock_claude_storage_write(ctx.default_location, ctx.storage_lock);
    if (!write_lock) {
      return restore_with(write_lock.error());
    }
    auto again = ctx.store.read(ctx.default_location);
    if (!again) {
      return restore_with(again.error());
    }
    if (whole_digest(*again) != whole_digest(before)) {
      return restore_with(claude_snapshot_error("claude.snapshot.changed"));
    }
    TRY_VOID(write_and_verify_claude_credentials(ctx.store, ctx.default_location, next,
                                                 "claude.snapshot.verify_failed"));
  }
  TRY_VOID(mark_claude_switch_committed(ctx.app_dir));
  if (auto completed = complete_claude_switch(ctx, journal, *target_profile); !completed) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 登录已切换，收尾没做完，稍后补完: {}",
              completed.error().display());
  }
  TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 已切换 Claude Code 的登录");
  return outcome;
}

Status switch_back_to_claude_login(const ClaudeSwitchContext& ctx, const std::string& key,
                                   const Path& dir) {
  TRY_VOID(switch_claude_account(ctx, key, dir, false));
  if (is_claude_login_stash_config_dir(ctx.app_dir, dir)) {
    std::lock_guard guard(claude_account_lock());
    if (auto deleted = delete_claude_login_stash(ctx.store, ctx.app_dir, dir); !deleted) {
      TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 换回后删除暂存的登录失败: {}",
                deleted.error().display());
    }
  }
  return {};
}

Status return_claude_login_to_account(const ClaudeSwitchContext& ctx, const std::string& key,
                                      const Path& dir) {
  std::lock_guard account_guard(claude_account_lock());
  TRY_VOID(recover_unfinished_claude_switch(ctx));
  auto locks = TRY(lock_sign_in(ctx, ctx.default_location));
  auto first = TRY(ctx.store.read(ctx.default_location));
  if (!first || !has_claude_refresh_token(*first) ||
      current_claude_account_key(ctx.default_location) != std::optional(key)) {
    return {};
  }
  TRY_VOID(park_claude_sign_in(ctx, *first, read_claude_profile(ctx.default_location), key,
                               ClaudePaths::dir(dir)));
  {
    auto write_lock = TRY(tcc::lock_claude_storage_write(ctx.default_location, ctx.storage_lock));
    auto again = TRY(ctx.store.read(ctx.default_location));
    if (whole_digest(again) != whole_digest(first)) {
      return fail(claude_snapshot_error("claude.snapshot.changed"));
    }
    TRY_VOID(remove_claude_sign_in(ctx.store, ctx.default_location, *first));
  }
  TRY_VOID(set_profile_account(ctx, ctx.default_location, std::nullopt));
  TRY_VOID(record_claude_login_expiry(ctx.app_dir, key, *first));
  TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 已把登录移回账号目录，默认登录恢复为空");
  return {};
}

void discard_claude_login_stash(const ClaudeCredentialStore& store, const Path& app_dir,
                                const std::string& key) {
  const Path stash = claude_login_stash_config_dir(app_dir, key);
  std::error_code ec;
  if (!fs::exists(stash, ec)) {
    return;
  }
  std::lock_guard guard(claude_account_lock());
  if (auto deleted = delete_claude_login_stash(store, app_dir, stash); !deleted) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 删除暂存的登录失败: {}", deleted.error().display());
    return;
  }
  TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 账号已收录，删掉它暂存的登录");
}

bool claude_account_has_usable_sign_in(const Path& config_dir) {
  auto live = read_live_claude_credentials(file_credential_store(), ClaudePaths::dir(config_dir));
  return live && live->has_value();
}

std::optional<ClaudePlan> read_claude_plan_from_dir(const Path& config_dir) {
  auto credentials = file_credential_store().read(ClaudePaths::dir(config_dir));
  if (!credentials || !*credentials) {
    return std::nullopt;
  }
  return claude_plan_fields(**credentials);
}

}  // namespace tallowby::services::accounts::claude::snapshot
