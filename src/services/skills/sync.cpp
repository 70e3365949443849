/*
 * Brings the skill entries in the tools' folders into line with the store and the per-tool flags
 * of the installed rows. An entry is either a link to the store copy or a full copy of it, chosen
 * by the sync method setting. `sync_skill_to_app` places one skill, `sync_skills_to_app` first
 * clears stale entries and then places each enabled skill, and `resync_all_apps` repeats that per
 * tool. Before an entry is replaced or removed it is checked for being managed: guarded tools
 * refuse a foreign one, the others have it backed up first. Toggling holds the write side of the
 * skills lock and changes the folder before the row, so a failed folder step leaves the row as it
 * was.
 */
#include "services/skills/sync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/tree.hpp"
#include "settings/settings_store.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::skills {

using models::AppType;

std::string error_chain(const AppError& e) { return e.display(); }

// For these tools a same-named entry that is not a managed link or an equal copy makes the
// operation fail. For the others such an entry goes to the backups and the operation continues.
bool is_guarded_tool(AppType app) {
  switch (app) {
    case AppType::Pi:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Agy:
    case AppType::Omp:
    case AppType::Copilot:
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
      return true;
    default:
      return false;
  }
}

// Toggling these goes through `toggle_staged`, which sets the present entry aside and puts it back
// when a later step fails. The set differs from the guarded one: Qoder is staged but not guarded,
// while Pi, Mcode and Omp are guarded but not staged.
bool is_staged_tool(AppType app) {
  switch (app) {
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Agy:
    case AppType::Copilot:
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
    case AppType::Qoder:
      return true;
    default:
      return false;
  }
}

// Tools left out here are skipped by the bulk sync and the full resync; a single toggle can still
// place a skill for them, except for ClaudeDesktop, where placing does nothing.
bool is_resynced_tool(AppType app) {
  return app != AppType::ClaudeDesktop && app != AppType::OpenClaw && app != AppType::Pi &&
         app != AppType::Omp;
}

namespace {

// Guarded tools without stale-entry clean-up: their folders may hold the tool's own skills.
bool cleans_stale_entries(AppType app) { return is_resynced_tool(app) && !(is_guarded_tool(app)); }

AppError refusal(AppType app, std::string_view directory) {
  return AppError::message(fmt::format("{} 中已存在同名但内容不同的 Skill，拒绝覆盖或删除: {}",
                                       tool_display_name(app), directory));
}

AppError changed_meanwhile(AppType app, std::string_view directory) {
  return AppError::message(fmt::format("{} 中的 Skill 已在操作期间发生变化，拒绝覆盖: {}",
                                       tool_display_name(app), directory));
}

// Links are followed, so a link that leads nowhere counts as missing here, although
// `exists_or_link` is used where the link itself matters.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// `symlink_status` looks at the entry itself, so a link to a folder is not a real folder.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The link's text, made absolute against the link's folder when relative.
Result<fs::path> joined_link_target(const fs::path& link) {
  std::error_code ec;
  fs::path text = fs::read_symlink(link, ec);
  if (ec) {
    return fail(AppError::io(path_text(link), ec));
  }
  // Example: `/t/skills/a` holding `../store/a` gives `/t/skills/../store/a`. The dots stay in;
  // callers normalise or resolve the path before comparing.
  if (text.is_relative()) {
    text = link.parent_path() / text;
  }
  return text;
}

// Compares text alone and touches no disk, so it also works when the target of a link is gone.
bool same_components(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Other bytes become `-` and outer dashes are cut: `my skill!` turns into `my-skill-` and then
// `my-skill`. A name of non-ASCII letters alone becomes all dashes and falls back to `skill`.
std::string staging_name_part(std::string_view directory) {
  std::string out;
  for (char c : directory) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out.push_back(ok ? c : '-');
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) {
    return "skill";
  }
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::uint64_t nanos_since_epoch() {
  const auto n = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(n).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number, so it
  // becomes 0.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// A link in a tool folder whose target lies inside the store.
bool entry_links_into_store(const fs::path& entry, const fs::path& store) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(entry, ec);
  // Anything that is not a link fails to read here and so does not count as linking into the
  // store.
  if (ec) {
    return false;
  }
  // The test on the text needs nothing on disk, so a link to a store copy that was already deleted
  // is still recognised.
  if (text.is_absolute() && path_starts_with(text.lexically_normal(), store.lexically_normal())) {
    return true;
  }
  // Second try with links resolved, for relative links and for a store reached through another
  // path. `weakly_canonical` accepts a missing last part, but the store itself must exist for
  // `canonical` below.
  const fs::path resolved =
      fs::weakly_canonical(text.is_relative() ? entry.parent_path() / text : text, ec);
  if (ec) {
    return false;
  }
  std::error_code sec;
  const fs::path store_resolved = fs::canonical(store, sec);
  return !sec && path_starts_with(resolved, store_resolved);
}

// What stands at `target` was put there by the store: a link into the store (either of its
// two places, as a move of the store leaves links behind) or one that leads nowhere (it holds
// nothing), or a real folder equal to the store copy.
bool target_is_ours(const fs::path& store, const fs::path& store_copy, const fs::path& target) {
  std::error_code ec;
  if (is_dir_link(target) || fs::is_symlink(fs::symlink_status(target, ec))) {
    // Both store locations are tried besides the current one, since changing the setting can leave
    // links into the former place.
    return entry_links_into_store(target, store) ||
           entry_links_into_store(target, app_data_skills_dir()) ||
           entry_links_into_store(target, unified_skills_dir()) || !exists_followed(target);
  }
  if (is_real_dir(target)) {
    auto mine = skill_tree_hash(target);
    auto theirs = skill_tree_hash(store_copy);
    // If either hash fails the folder counts as foreign, which leads to a backup instead of a
    // plain delete.
    return mine && theirs && *mine == *theirs;
  }
  return false;
}

// Before a step replaces or removes a tool's entry: an entry that is not ours goes into the
// skill backups, so the step that follows deletes nothing of the user's. A backup that cannot
// be made stops the step.
Status keep_foreign_target(const fs::path& store, const fs::path& store_copy,
                           const fs::path& target, const std::string& dir, AppType app,
                           MovedAside* moved_aside) {
  // Nothing to keep when the name is free or the entry was placed by the store; the caller may
  // then replace it directly.
  if (!exists_or_link(target) || target_is_ours(store, store_copy, target)) {
    return {};
  }
  const fs::path backup = TRY(back_up_foreign_entry(target, dir));
  TLOG_WARN(kSyncLogTarget, "{} 中的 {} 不是托管副本，已移入 Skill 备份: {} -> {}",
            tool_variant_name(app), dir, path_text(target), path_text(backup));
  // The record gives the tool, the skill, the old place and the backup, so a caller can report
  // what was moved. Callers that pass null still get the log line.
  if (moved_aside != nullptr) {
    moved_aside->push_back({std::string(models::app_type_id(app)), dir, path_text(target),
                            backup.filename().string(), path_text(backup)});
  }
  return {};
}

}  // namespace

// Run before a target is touched: a store folder that is missing or has no `SKILL.md` must not
// replace a working copy in a tool folder.
Status check_store_skill_source(const fs::path& source, std::string_view directory) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return fail(AppError::message(fmt::format("Skill 不存在于 SSOT: {}", directory)));
  }
  if (!fs::exists(source / "SKILL.md", ec)) {
    return fail(AppError::message(fmt::format(
        "Skill 源目录缺少 SKILL.md，拒绝同步以避免覆盖目标目录: {}", path_text(source))));
  }
  return {};
}

// Sorts the target into absent, managed link or same content, and fails with the refusal for all
// else. The returned state carries the link target or the hash, so `refresh_managed_target` can
// later tell whether the entry changed in between.
Result<SkillTargetState> inspect_skill_target(const fs::path& store_copy, const fs::path& target,
                                              std::string_view directory, AppType app) {
  if (!exists_or_link(target)) {
    return SkillTargetState{TargetAbsent{}};
  }
  if (is_dir_link(target)) {
    const fs::path joined = TRY(joined_link_target(target));
    std::error_code ea;
    std::error_code eb;
    const fs::path a = fs::canonical(joined, ea);
    const fs::path b = fs::canonical(store_copy, eb);
    // Both ends are resolved, so a link that reaches the store copy by another spelling or through
    // further links still counts as managed.
    if (!ea && !eb && a == b) {
      return SkillTargetState{TargetManagedLink{joined}};
    }
    // The store copy exists but the link did not resolve to it, so the link leads somewhere else.
    if (exists_followed(store_copy)) {
      return fail(refusal(app, directory));
    }
    // With the store copy gone nothing can be resolved, so the written paths decide. This lets a
    // dangling managed link still be recognised and removed.
    if (same_components(joined, store_copy)) {
      return SkillTargetState{TargetManagedLink{joined}};
    }
    return fail(refusal(app, directory));
  }
  if (is_real_dir(target)) {
    auto mine = skill_tree_hash(target);
    auto theirs = skill_tree_hash(store_copy);
    // A failed hash on either side counts as different and is refused.
    if (mine && theirs && *mine == *theirs) {
      return SkillTargetState{TargetSameContent{std::move(*mine)}};
    }
    return fail(refusal(app, directory));
  }
  // What is left is neither a directory link nor a real folder, for example a plain file.
  return fail(refusal(app, directory));
}

Status ensure_no_foreign_target(const fs::path& store_copy, const fs::path& target,
                                std::string_view directory, AppType app) {
  // Just the refusal matters here; which of the accepted states was found is dropped.
  TRY(inspect_skill_target(store_copy, target, directory, app));
  return {};
}

Status remove_managed_target(const fs::path& store_copy, const fs::path& target,
                             std::string_view directory, AppType app) {
  const SkillTargetState state = TRY(inspect_skill_target(store_copy, target, directory, app));
  // An absent target is success, so removing twice does no harm. A foreign entry has already
  // failed in the line above.
  if (std::holds_alternative<TargetAbsent>(state)) {
    return {};
  }
  return remove_skill_entry(target);
}

Status check_target_before_install(const fs::path& store_copy, std::string_view directory,
                                   AppType app) {
  // Other tools need no check before an install, because the sync step moves a foreign entry into
  // the backups.
  if (!is_guarded_tool(app)) {
    return {};
  }
  const fs::path store = TRY(skills_store_dir());
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  const fs::path target = tool_dir / std::string(directory);
  if (!exists_or_link(target)) {
    return {};
  }
  return ensure_no_foreign_target(store_copy, target, directory, app);
}

// Builds the copy under a temporary name beside the target and renames it into place, so a copy
// that fails halfway does not appear under the skill's name.
Status copy_skill_into_place(const fs::path& store_copy, const fs::path& target,
                             std::string_view directory) {
  TRY_VOID(check_store_skill_source(store_copy, directory));
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    return fail(AppError::message(fmt::format("Invalid skill destination: {}", path_text(target))));
  }
  TRY_VOID(core::fs::create_dir_all_checked(parent));
  // The staging folder shares the target's parent so that the rename stays within one file system.
  // Its leading dot makes the stale clean-up pass over it. Example: `my skill` in process 4242
  // gives `.my-skill.tmp-4242-` followed by the nanoseconds.
  const fs::path staging = parent / fmt::format(".{}.tmp-{}-{}", staging_name_part(directory),
                                                ::getpid(), nanos_since_epoch());
  if (exists_or_link(staging)) {
    TRY_VOID(remove_skill_entry(staging));
  }
  // The clean-up result is ignored so that the caller gets the error that caused it.
  auto drop_staging = [&] { (void)remove_skill_entry(staging); };
  if (auto copied = copy_dir_recursive(store_copy, staging); !copied) {
    drop_staging();
    return copied;
  }
  // The old entry stays until the new copy is complete. It has to go before the rename, because a
  // directory cannot be renamed over a non-empty one.
  if (exists_or_link(target)) {
    if (auto removed = remove_skill_entry(target); !removed) {
      drop_staging();
      return removed;
    }
  }
  if (std::error_code ec = core::fs::rename_path(staging, target)) {
    drop_staging();
    return fail(AppError::io_context(
        fmt::format("替换 Skill 目录失败: {} -> {}", path_text(staging), path_text(target)), ec));
  }
  return {};
}

// Replaces an entry that was inspected earlier, after the store copy may have changed. The entry
// is compared with the recorded state, not with the store: an update makes the store's hash
// differ, and the tool's old copy would then look foreign. Each entry keeps its kind, a copy
// staying a copy and a link a link.
Status refresh_managed_target(const SkillEnv& env, const fs::path& store_copy,
                              const fs::path& target, std::string_view directory,
                              const SkillTargetState& recorded, AppType app) {
  TRY_VOID(check_store_skill_source(store_copy, directory));
  if (const auto* same = std::get_if<TargetSameContent>(&recorded)) {
    if (is_real_dir(target)) {
      auto now = skill_tree_hash(target);
      // The hash must still be the recorded one; an edit made since then falls through to the
      // error at the end.
      if (now && *now == same->hash) {
        return copy_skill_into_place(store_copy, target, directory);
      }
    }
  } else if (const auto* link = std::get_if<TargetManagedLink>(&recorded)) {
    if (is_dir_link(target)) {
      auto joined = joined_link_target(target);
      // Compares the link's text with the recorded target, so it does not matter whether the store
      // copy can be resolved at this moment.
      if (joined && same_components(*joined, link->target)) {
        TRY_VOID(remove_skill_entry(target));
        return env.create_dir_link(store_copy, target);
      }
    }
  }
  // Reached when the entry changed, vanished or could not be read, and also when the recorded
  // state was absent, as there is nothing to refresh then.
  return fail(changed_meanwhile(app, directory));
}

// Checks come first, then a shortcut for entries that are already right, then the replacement.
// Callers hold the skills lock; this method takes none itself.
Status sync_skill_to_app(const SkillEnv& env, std::string_view directory, AppType app,
                         MovedAside* moved_aside) {
  // Skills are not synced to this tool, and the request counts as done rather than failed.
  if (app == AppType::ClaudeDesktop) {
    return {};
  }
  const std::string dir = TRY(validate_skill_directory(directory));
  const fs::path store = TRY(skills_store_dir());
  const fs::path store_copy = store / dir;
  // Checked before the tool folder is created, so a broken store copy leaves the tool untouched.
  TRY_VOID(check_store_skill_source(store_copy, dir));
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  TRY_VOID(core::fs::create_dir_all_checked(tool_dir));
  const fs::path target = tool_dir / dir;
  // A foreign entry stops a guarded tool here, before anything is replaced.
  if (is_guarded_tool(app) && exists_or_link(target)) {
    TRY_VOID(ensure_no_foreign_target(store_copy, target, dir, app));
  }
  // Serves just the closing log line, since Auto may end in either a link or a copy.
  bool linked = false;
  const settings::SyncMethod method = settings::skill_sync_method_setting();
  // A link that already names the store copy is what either link method would make again.
  if (method != settings::SyncMethod::Copy && is_dir_link(target)) {
    std::error_code ec;
    // The link's text must equal the store path exactly. A relative link or another spelling of
    // the path is made again.
    if (fs::read_symlink(target, ec) == store_copy && !ec) {
      TLOG_DEBUG(kSyncLogTarget, "Skill {} 已通过 symlink 同步到 {}", dir, tool_variant_name(app));
      return {};
    }
  }
  // A copy that already equals the store copy is what a new copy would give.
  if (method != settings::SyncMethod::Symlink && is_real_dir(target)) {
    // This also runs for Auto, so an equal copy stays a copy and is not turned into a link. Under
    // Symlink the check is skipped and the folder is replaced by a link.
    auto mine = skill_tree_hash(target);
    auto theirs = skill_tree_hash(store_copy);
    if (mine && theirs && *mine == *theirs) {
      TLOG_DEBUG(kSyncLogTarget, "Skill {} 已通过复制同步到 {}", dir, tool_variant_name(app));
      return {};
    }
  }
  // Guarded tools were checked above. For the others a foreign entry is backed up now, because the
  // steps below remove whatever stands at the target.
  if (!is_guarded_tool(app)) {
    TRY_VOID(keep_foreign_target(store, store_copy, target, dir, app, moved_aside));
  }
  switch (method) {
    case settings::SyncMethod::Copy:
      TRY_VOID(copy_skill_into_place(store_copy, target, dir));
      break;
    case settings::SyncMethod::Symlink:
      // Creating a link fails when the name is taken, so the old entry goes first. Unlike Auto,
      // this method returns a link failure and does not fall back to a copy.
      if (exists_or_link(target)) {
        TRY_VOID(remove_skill_entry(target));
      }
      TRY_VOID(env.create_dir_link(store_copy, target));
      linked = true;
      break;
    case settings::SyncMethod::Auto:
      // Auto copies on a WSL network path without trying a link first.
      if (is_wsl_unc_path(target)) {
        TRY_VOID(copy_skill_into_place(store_copy, target, dir));
      } else if (!exists_followed(target) || is_dir_link(target)) {
        // `exists_followed` is false for a dangling link too, so the link itself may still hold
        // the name and must be removed.
        if (is_dir_link(target)) {
          TRY_VOID(remove_skill_entry(target));
        }
        // A failed link is logged and replaced by a copy; an error reaches the caller just when
        // that copy fails as well.
        if (auto made = env.create_dir_link(store_copy, target); !made) {
          TLOG_WARN(kSyncLogTarget, "Symlink 创建失败，将回退到文件复制: {} -> {}. 错误: {}",
                    path_text(store_copy), path_text(target), error_chain(made.error()));
          TRY_VOID(copy_skill_into_place(store_copy, target, dir));
        } else {
          linked = true;
        }
      } else {
        TRY_VOID(copy_skill_into_place(store_copy, target, dir));
      }
      break;
  }
  if (linked) {
    TLOG_DEBUG(kSyncLogTarget, "Skill {} 已通过 symlink 同步到 {}", dir, tool_variant_name(app));
  } else {
    TLOG_DEBUG(kSyncLogTarget, "Skill {} 已通过复制同步到 {}", dir, tool_variant_name(app));
  }
  return {};
}

// Returns the skills that could not be placed as a list. An error result means that the run
// stopped: the rows, a folder or the clean-up failed, and skills later in order were not tried.
// The caller holds the skills lock.
Result<std::vector<models::SkillSyncFailure>> sync_skills_to_app(const SkillEnv& env, AppType app,
                                                                 MovedAside* moved_aside) {
  std::vector<models::SkillSyncFailure> failures;
  // An empty list, not an error, so callers may pass any tool.
  if (!is_resynced_tool(app)) {
    return failures;
  }
  const auto skills = TRY(database::dao::get_all_skills(env.db));
  const fs::path store = TRY(skills_store_dir());
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  const std::string app_id(models::app_type_id(app));

  std::error_code ec;
  if (cleans_stale_entries(app) && fs::is_directory(tool_dir, ec)) {
    fs::directory_iterator it(tool_dir, ec);
    if (ec) {
      return fail(AppError::io(path_text(tool_dir), ec));
    }
    // The names are collected before anything is deleted, because the standard leaves open what a
    // directory iterator shows of entries removed while it runs.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    // A failed `increment` turns the iterator into the end iterator, so the loop ends normally and
    // the error shows up just here.
    if (ec) {
      return fail(AppError::io(path_text(tool_dir), ec));
    }
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      // Hidden entries are passed over, among them the staging folders of copies and toggles.
      if (name.empty() || name.front() == '.') {
        continue;
      }
      const models::InstalledSkill* owner = nullptr;
      for (const auto& [id, skill] : skills) {
        if (skill.directory == name) {
          owner = &skill;
          break;
        }
      }
      if (owner != nullptr) {
        const bool* flag = owner->apps.flag(app_id);
        // An enabled skill is left to the loop below. A null flag means that the row keeps no
        // state for this tool, so there is no ground for deleting.
        if (flag == nullptr || *flag) {
          continue;
        }
        // Only what the store put there goes: a link into the store, or a copy identical to
        // the store copy. A user's own folder under the same name stays.
        bool ours = is_dir_link(entry) && entry_links_into_store(entry, store);
        if (!ours && is_real_dir(entry)) {
          // Copies have no link to prove their origin, so equal content stands in for it.
          auto mine = skill_tree_hash(entry);
          auto theirs = skill_tree_hash(store / name);
          ours = mine && theirs && *mine == *theirs;
        }
        if (!ours) {
          TLOG_WARN(kSyncLogTarget, "{} 中的 {} 不是托管副本，保留不删除: {}",
                    tool_variant_name(app), name, path_text(entry));
          continue;
        }
        TRY_VOID(remove_skill_entry(entry));
      } else if (is_dir_link(entry) && entry_links_into_store(entry, store)) {
        // No row uses this name, so a link into the store is a leftover of a removed skill. A real
        // folder without a row is kept, as nothing shows that the store put it there.
        TRY_VOID(remove_skill_entry(entry));
      }
    }
  }

  for (const auto& [id, skill] : skills) {
    const bool* flag = skill.apps.flag(app_id);
    if (flag == nullptr || !*flag) {
      continue;
    }
    // One skill's failure is noted and the loop goes on, so a single broken store copy does not
    // hold back the rest.
    if (auto synced = sync_skill_to_app(env, skill.directory, app, moved_aside); !synced) {
      const std::string text = error_chain(synced.error());
      TLOG_WARN(kSyncLogTarget, "同步 skill {} 到 {} 失败，跳过该条: {}", skill.directory,
                tool_variant_name(app), text);
      failures.push_back({skill.directory, text});
    }
  }
  return failures;
}

// Runs each tool on its own and gives one result for each: an error in one is put into its entry
// and the next tool still runs. The lock is taken here, so the caller must not hold it.
std::vector<models::SkillResyncResult> resync_all_apps(const SkillEnv& env) {
  auto guard = env.lock.read();
  std::vector<models::SkillResyncResult> out;
  for (AppType app : models::kAllAppTypes) {
    if (!is_resynced_tool(app)) {
      continue;
    }
    models::SkillResyncResult entry;
    entry.app = std::string(models::app_type_id(app));
    // The list belongs to the result entry, so moves made before an error are still reported.
    auto result = sync_skills_to_app(env, app, &entry.moved_aside);
    if (result) {
      // `ok` needs an empty failure list: a run that finished but skipped two skills gives `ok`
      // false with two entries and no `error` text.
      entry.ok = result->empty();
      entry.failed_skills = std::move(*result);
    } else {
      const std::string text = error_chain(result.error());
      TLOG_WARN(kSyncLogTarget, "重新同步 Skill 到 {} 失败: {}", tool_variant_name(app), text);
      entry.ok = false;
      entry.error = text;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Takes a skill's entry out of one tool's folder. The store copy is not required to be intact, so
// the source check that syncing makes is left out. The row is left to the caller, as is the lock.
Status remove_skill_from_app(const SkillEnv& env, std::string_view directory, AppType app,
                             const std::vector<fs::path>& preserved, MovedAside* moved_aside) {
  if (app == AppType::ClaudeDesktop) {
    return {};
  }
  const std::string dir = TRY(validate_skill_directory(directory));
  const fs::path store = TRY(skills_store_dir());
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  const fs::path target = tool_dir / dir;
  for (const fs::path& keep : preserved) {
    // A path the caller wants kept may be the target itself or overlap it, and deleting the target
    // would take it along. Skipping counts as success.
    if (paths_overlap(target, keep)) {
      TLOG_DEBUG(kSyncLogTarget, "Skill {} 的 {} 路径与保留的原生副本相同，跳过删除", dir,
                 tool_variant_name(app));
      return {};
    }
  }
  // An entry that is already gone is success. A foreign one is refused for guarded tools and
  // backed up for the others before the removal.
  if (exists_or_link(target)) {
    if (is_guarded_tool(app)) {
      TRY_VOID(ensure_no_foreign_target(store / dir, target, dir, app));
    } else {
      TRY_VOID(keep_foreign_target(store, store / dir, target, dir, app, moved_aside));
    }
    TRY_VOID(remove_skill_entry(target));
    TLOG_DEBUG(kSyncLogTarget, "Skill {} 已从 {} 删除", dir, tool_variant_name(app));
  }
  return {};
}

namespace {

// Qoder reads disabled skills from its settings: enabling one takes its name out of them. Both
// sections must be objects, each written once, before anything in them is touched.
Status enable_in_qoder_settings(const fs::path& path, const std::string& directory) {
  return tools::qoder::edit_jsonc_file(
      path, [&](json::Value& root, const tools::qoder::TopLevelKeyCount& count) -> Status {
        // Settings whose root is not an object have no such sections, so they are left as they are
        // and the toggle goes on.
        if (!root.is_object()) {
          return {};
        }
        // Both keys are checked before either is changed. `{"skills": []}` or a key written twice
        // fails here, as an edit of the parsed value could not tell which of two sections counts.
        for (std::string_view key : {"skills", "skillOverrides"}) {
          const std::size_t n = TRY(count(key));
          const json::Value* section = json::find_member(root, key);
          if (n > 1 || (section != nullptr && !section->is_object())) {
            return fail(AppError::config(fmt::format("Invalid Qoder {} settings", key)));
          }
        }
        auto skills_it = root.find("skills");
        if (skills_it != root.end()) {
          auto disabled = skills_it->find("disabled");
          if (disabled != skills_it->end()) {
            if (!disabled->is_array()) {
              return fail(AppError::config("Qoder skills.disabled must be an array"));
            }
            // Example: enabling `a` turns `["a", "b", 3]` into `["b", 3]`. Repeated names all go,
            // and values that are not strings are kept.
            json::Value kept = json::Value::array();
            for (const auto& v : *disabled) {
              if (!(v.is_string() && v.get<std::string>() == directory)) {
                kept.push_back(v);
              }
            }
            *disabled = std::move(kept);
          }
        }
        auto overrides = root.find("skillOverrides");
        if (overrides != root.end()) {
          auto entry = overrides->find(directory);
          // An override with another value than `off` does not disable the skill, so it stays.
          if (entry != overrides->end() && entry->is_string() &&
              entry->get<std::string>() == "off") {
            overrides->erase(directory);
          }
        }
        return {};
      });
}

// A foreign entry is refused before anything moves, so nothing is ever moved into the backups
// here.
Status toggle_staged(const SkillEnv& env, models::InstalledSkill skill, AppType app, bool enabled) {
  // Moves the present entry into a staging folder, places the new one, saves the row and, if a
  // step fails, moves the old entry back. The caller holds the write side of the skills lock.
  const std::string app_id(models::app_type_id(app));
  // Points into the local `skill`, so setting it further down changes the flags that are saved
  // with the row.
  bool* flag = skill.apps.flag(app_id);
  // Disabling what is not enabled ends before the folder is looked at. Enabling an enabled skill
  // goes on, which repairs a missing entry.
  if (!enabled && (flag == nullptr || !*flag)) {
    return {};
  }
  const std::string dir = TRY(validate_skill_directory(skill.directory));
  const fs::path store = TRY(skills_store_dir());
  const fs::path store_copy = store / dir;
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  const fs::path target = tool_dir / dir;
  // Applies to each staged tool, so Qoder refuses a foreign entry on a toggle although it is not a
  // guarded tool.
  TRY_VOID(ensure_no_foreign_target(store_copy, target, dir, app));
  TRY_VOID(core::fs::create_dir_all_checked(tool_dir));

  fs::path staging;
  for (int attempt = 0; attempt < 16 && staging.empty(); ++attempt) {
    fs::path candidate = tool_dir / (".tallowby-toggle-" + random_alnum(6));
    std::error_code ec;
    // `create_directory` returns false without an error when the folder exists; then another
    // random name is tried, up to 16 in all. A real error ends the attempt at once.
    if (fs::create_directory(candidate, ec)) {
      staging = std::move(candidate);
    } else if (ec) {
      return fail(AppError::io(path_text(candidate), ec));
    }
  }
  if (staging.empty()) {
    return fail(AppError::message("无法创建 Skill 切换暂存目录"));
  }
  // Deletes the staging folder on every way out, and with it the old entry after a success.
  // `remove_all` removes a link without following it, so an old link does not take the store copy
  // along.
  struct DropStaging {
    fs::path p;
    ~DropStaging() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } drop{staging};

  const fs::path old = staging / "old";
  bool moved_aside = false;
  if (exists_or_link(target)) {
    // The staging folder lies inside the tool folder, so this is a rename within it rather than a
    // copy, and it can be undone the same way.
    if (std::error_code ec = core::fs::rename_path(target, old)) {
      return fail(AppError::io(path_text(target), ec));
    }
    moved_aside = true;
  }

  if (flag != nullptr) {
    *flag = enabled;
  }
  // The folder step comes before the row, so a failed sync saves nothing. For disabling there is
  // no folder step, since moving the entry away has already emptied the name.
  auto record_step = [&]() -> Status {
    if (enabled) {
      TRY_VOID(sync_skill_to_app(env, dir, app));
    }
    const bool changed = TRY(database::dao::set_skill_apps(env.db, skill.id, skill.apps));
    // False means that no row was changed, so the skill is gone. Treating that as a failure starts
    // the undo below and leaves no entry without a row.
    if (!changed) {
      return fail(AppError::message(fmt::format("Skill no longer installed: {}", skill.id)));
    }
    return {};
  };
  Status step = {};
  if (app == AppType::Qoder && enabled) {
    // The link and row step is passed in along with the settings edit, so that one result covers
    // both and a failure of either reaches the undo below.
    step = tools::qoder::edit_qoder_settings(
        tools::qoder::is_qoder_cn(),
        [&](const fs::path& path) { return enable_in_qoder_settings(path, dir); }, record_step);
  } else {
    step = record_step();
  }
  if (!step) {
    // The new entry may already stand there when the row or the settings failed. It must go first
    // to free the name for the old one.
    if (exists_or_link(target)) {
      TRY_VOID(remove_skill_entry(target));
    }
    if (moved_aside) {
      if (std::error_code ec = core::fs::rename_path(old, target)) {
        return fail(AppError::io(path_text(old), ec));
      }
    }
    // After the undo the caller gets the error of the step that failed.
    return step;
  }
  return {};
}

}  // namespace

Status toggle_skill_for_app(const SkillEnv& env, std::string_view id, AppType app, bool enabled,
                            MovedAside* moved_aside) {
  // Held until the return, so the row that was read, the folder and the row that is written belong
  // together.
  auto guard = env.lock.write();
  auto row = TRY(database::dao::get_skill(env.db, id));
  if (!row) {
    return fail(AppError::message(fmt::format("Skill not found: {}", id)));
  }
  models::InstalledSkill skill = std::move(*row);
  // These tools keep their own order of steps and save the row themselves; nothing below runs for
  // them.
  if (is_staged_tool(app)) {
    return toggle_staged(env, std::move(skill), app, enabled);
  }
  if (bool* flag = skill.apps.flag(models::app_type_id(app))) {
    *flag = enabled;
  }
  // The folder is changed before the row, so a refusal or a failed copy returns with the saved
  // flags unchanged.
  if (enabled) {
    TRY_VOID(sync_skill_to_app(env, skill.directory, app, moved_aside));
  } else {
    TRY_VOID(remove_skill_from_app(env, skill.directory, app, {}, moved_aside));
  }
  // The listing takes the state of these two from their folders, so the entry itself is the record
  // and no row is written.
  if (app != AppType::Pi && app != AppType::Omp) {
    TRY(database::dao::set_skill_apps(env.db, skill.id, skill.apps));
  }
  TLOG_INFO(kSkillLogTarget, "Skill {} 的 {} 状态已更新为 {}", skill.name, tool_variant_name(app),
            enabled);
  return {};
}

}  // namespace tallowby::services::skills

namespace tallowby::services::skills {
// Fails just when the whole run for the tool does. The list of single skills that failed is
// dropped here and shows up in the log alone, as do entries moved to the backups. The caller must
// not hold the skills lock.
Status project_tool_skills(const SkillEnv& env, models::AppType app) {
  auto guard = env.lock.read();
  TRY(sync_skills_to_app(env, app));
  return {};
}
}  // namespace tallowby::services::skills
