#include "mode/journal.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "live/file_replace.hpp"

namespace tallowby::mode {
namespace {

std::string join_paths(const std::vector<std::string>& paths) {
  return fmt::format("{}", fmt::join(paths, ", "));
}

void remove_staged_files(const std::vector<PendingFile>& files) {
  for (const auto& f : files) {
    if (f.staged) {
      (void)live::remove_file_if_exists(*f.staged);
    }
  }
}

Result<live::OptBytes> read_current(const Path& path) {
  auto current = live::read_live_text(path);
  if (!current) {
    return fail(live::live_error_to_app_error(std::move(current.error())));
  }
  return std::move(*current);
}

// The temporary name a plan will be staged under; none for a deletion.
std::optional<std::string> staged_name_for(const FilePlan& plan) {
  if (!plan.after) {
    return std::nullopt;
  }
  return core::fs::next_temp_path(plan.path).string();
}

// Stages the plan under the name the journal already holds; the file stays until the journal
// moves or removes it.
Status stage_recorded(const FilePlan& plan, const std::optional<std::string>& name) {
  std::optional<core::fs::StagedFile> staged =
      TRY(live::stage_planned_write(plan, name ? std::optional<Path>(*name) : std::nullopt));
  if (staged) {
    (void)core::fs::keep_temp_file(std::move(*staged));
  }
  return {};
}

// Temporary files of a killed writer beside the journal's targets: a crash before the names
// were journaled, or a staged file replaced by a later plan, leaves them unrecorded.
void sweep_beside_targets(std::string_view app, const std::vector<PendingFile>& files) {
  for (const auto& f : files) {
    const Path target = core::fs::resolve_symlink_target(Path(f.path));
    for (const auto& removed : core::fs::sweep_dead_temp_files(
             target.parent_path(), {.target_name = target.filename().string()})) {
      TLOG_INFO(kLogTarget, "[{}] 删除了中断的写入留下的临时文件: {}", app, removed.string());
    }
  }
}

// Moves the staged file over the target, or removes the target when the plan deletes it.
Status move_into_place(const PendingFile& file) {
  if (file.staged) {
    return live::replace_file_from_staged(*file.staged, file.path);
  }
  return live::remove_file_if_exists(file.path);
}

}  // namespace

std::string_view Recovery::name() const {
  switch (kind) {
    case Kind::Discarded:
      return "Discarded";
    case Kind::RolledForward:
      return "RolledForward";
    case Kind::RolledForwardExcept:
      return "RolledForwardExcept";
    case Kind::Abandoned:
      return "Abandoned";
  }
  return "Discarded";
}

std::string Recovery::display() const {
  if (kind == Kind::RolledForwardExcept || kind == Kind::Abandoned) {
    return fmt::format("{}: {}", name(), join_paths(paths));
  }
  return std::string(name());
}

Status publish_target_state(const Path& home, std::string_view app, const PendingTarget& target,
                            bool* changed) {
  if (!target.state && !target.written && !target.stack) {
    return {};
  }
  bool did_change = TRY(apply_pending_target(home, app, target));
  if (changed) {
    *changed = did_change;
  }
  return {};
}

void clear_pending_write(const Path& home, std::string_view app,
                         const std::vector<PendingFile>& files) {
  remove_staged_files(files);
  Status cleared = set_app_pending(home, app, std::nullopt);
  if (!cleared) {
    TLOG_WARN(kLogTarget, "清除写前意图失败: {}", cleared.error().display());
  }
}

Result<std::optional<bool>> pending_write_state(const Path& home, std::string_view app) {
  auto pending = TRY(read_app_live_entry(home, app));
  if (!pending) {
    return std::optional<bool>{};
  }
  return std::optional<bool>(pending->published);
}

Result<std::optional<Recovery>> recover_pending_write(const Path& home, std::string_view app,
                                                      const PublishStep& publish) {
  std::optional<Pending> journal = TRY(read_app_live_entry(home, app));
  if (!journal) {
    return std::optional<Recovery>{};
  }
  enum class State { Done, Untouched, Changed };
  std::vector<State> states;
  bool any_done = false;
  for (const auto& f : journal->files) {
    auto current = TRY(read_current(f.path));
    auto digest = live::live_file_digest(current);
    State s = digest == f.planned ? State::Done
              : digest == f.pre   ? State::Untouched
                                  : State::Changed;
    any_done = any_done || s == State::Done;
    states.push_back(s);
  }
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == State::Changed) {
      changed.push_back(journal->files[i].path);
    }
  }

  if (journal->published || any_done) {
    std::vector<std::string> exceptions = changed;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] != State::Untouched) {
        continue;
      }
      const PendingFile& f = journal->files[i];
      if (!f.staged && f.planned) {
        exceptions.push_back(f.path);
        continue;
      }
      if (f.staged) {
        auto staged = TRY(read_current(*f.staged));
        if (!staged || live::live_file_digest(staged) != f.planned) {
          exceptions.push_back(f.path);
          continue;
        }
      }
      auto current = TRY(read_current(f.path));
      TRY_VOID(live::backup_before_first_write(home, f.path, current));
      TRY_VOID(move_into_place(f));
    }
    TRY_VOID(publish(home, app, journal->target));
    remove_staged_files(journal->files);
    TRY_VOID(set_app_pending(home, app, std::nullopt));
    sweep_beside_targets(app, journal->files);
    if (exceptions.empty()) {
      TLOG_INFO(kLogTarget, "[{}] 已补完上次未完成的操作 {}", app, journal->op);
      return std::optional<Recovery>(Recovery{Recovery::Kind::RolledForward, {}});
    }
    TLOG_WARN(kLogTarget,
              "[{}] 已补完上次未完成的操作 {}；这些文件被外部修改过或临时文件不可用，保持原样: {}",
              app, journal->op, join_paths(exceptions));
    return std::optional<Recovery>(
        Recovery{Recovery::Kind::RolledForwardExcept, std::move(exceptions)});
  }

  remove_staged_files(journal->files);
  TRY_VOID(set_app_pending(home, app, std::nullopt));
  sweep_beside_targets(app, journal->files);
  if (changed.empty()) {
    TLOG_INFO(kLogTarget, "[{}] 丢弃未开始发布的操作 {}", app, journal->op);
    return std::optional<Recovery>(Recovery{Recovery::Kind::Discarded, {}});
  }
  TLOG_WARN(kLogTarget, "[{}] 上次未完成的操作 {} 还没开始发布，这些文件就被外部修改了，丢弃: {}",
            app, journal->op, join_paths(changed));
  return std::optional<Recovery>(Recovery{Recovery::Kind::Abandoned, std::move(changed)});
}

Result<std::optional<Recovery>> recover_app_write(const Path& home, std::string_view app,
                                                  const PublishStep& publish) {
  live::LivePathLock lock = TRY(live::acquire_live_path_lock(std::string(app)));
  return recover_pending_write(home, app, publish);
}

void recover_live_writes_at_startup(const Path& home, const PublishStep& publish) {
  auto apps = list_pending_apps(home);
  if (!apps) {
    TLOG_ERROR(kLogTarget, "[{}] 补完上次未完成的写入失败: {}", "*", apps.error().display());
    return;
  }
  for (const auto& app : *apps) {
    auto recovered = recover_app_write(home, app, publish);
    if (!recovered) {
      TLOG_ERROR(kLogTarget, "[{}] 补完上次未完成的写入失败: {}", app, recovered.error().display());
      continue;
    }
    if (!*recovered) {
      continue;
    }
    const Recovery& r = **recovered;
    switch (r.kind) {
      case Recovery::Kind::Abandoned:
        TLOG_WARN(kLogTarget, "[{}] 上次未完成的写入还没开始就有文件被外部修改，已丢弃: {}", app,
                  join_paths(r.paths));
        break;
      case Recovery::Kind::RolledForwardExcept:
        TLOG_WARN(kLogTarget, "[{}] 上次未完成的写入已补完，这些文件被外部修改过，保持原样: {}",
                  app, join_paths(r.paths));
        break;
      default:
        TLOG_INFO(kLogTarget, "[{}] 上次未完成的写入: {}", app, r.name());
        break;
    }
  }
  sweep_app_temp_files(home, home);
}

void sweep_app_temp_files(const Path& home, const Path& dir) {
  core::fs::SweepOptions options{.depth = kAppSweepDepth};
  auto apps = list_pending_apps(home);
  if (!apps) {
    TLOG_WARN(kLogTarget, "读取写前意图失败，跳过临时文件清理: {}", apps.error().display());
    return;
  }
  for (const auto& app : *apps) {
    auto journal = read_app_live_entry(home, app);
    if (!journal) {
      TLOG_WARN(kLogTarget, "[{}] 读取写前意图失败，跳过临时文件清理: {}", app,
                journal.error().display());
      return;
    }
    if (*journal) {
      for (const auto& f : (*journal)->files) {
        if (f.staged) {
          options.keep_names.push_back(Path(*f.staged).filename().string());
        }
      }
    }
  }
  for (const auto& removed : core::fs::sweep_dead_temp_files(dir, options)) {
    TLOG_INFO(kLogTarget, "删除了中断的写入留下的临时文件: {}", removed.string());
  }
}

Result<LiveWriteGuard> begin_live_write(const Path& home, std::string app,
                                        const PublishStep& publish) {
  live::LivePathLock lock = TRY(live::acquire_live_path_lock(app));
  std::optional<Recovery> recovery = TRY(recover_pending_write(home, app, publish));
  if (recovery && (recovery->kind == Recovery::Kind::RolledForward ||
                   recovery->kind == Recovery::Kind::RolledForwardExcept)) {
    TLOG_INFO(kLogTarget, "[{}] 写入前补完了上一次的操作: {}", app, recovery->display());
    return fail(AppError::localized(
        "live.recovered_before_write",
        "上一次没做完的写入刚刚补完，当前状态已经变了。这次什么都没改，请重新操作一次",
        "An unfinished write from last time was just completed, so the current state has "
        "changed. Nothing was changed this time; please try again"));
  }
  return LiveWriteGuard{home, std::move(app), std::move(lock)};
}

Result<LiveWriteOutcome> run_live_write(LiveWriteGuard& guard, std::string_view op,
                                        std::vector<PlannedFile> files, PendingTarget target,
                                        const PublishStep& publish) {
  const Path& home = guard.home;
  const std::string& app = guard.app;
  LiveWriteOutcome outcome;
  outcome.recovery = TRY(recover_pending_write(home, app, publish));

  // Plan; unchanged plans are dropped together with their writers.
  std::vector<PlannedFile> edits;
  std::vector<FilePlan> plans;
  for (auto& file : files) {
    auto plan = live::plan_live_edit(file);
    if (!plan) {
      return fail(live::live_error_to_app_error(std::move(plan.error())));
    }
    if (!live::planned_write_is_noop(*plan)) {
      plans.push_back(std::move(*plan));
      edits.push_back(std::move(file));
    }
  }
  if (plans.empty()) {
    TRY_VOID(publish(home, app, target));
    return outcome;
  }

  // The journal names every temporary file before it is created, so whatever moment a crash
  // picks, the next recovery knows every file this write may have left behind.
  Pending journal;
  journal.op = std::string(op);
  journal.target = std::move(target);
  for (const auto& plan : plans) {
    PendingFile f;
    f.path = plan.path.string();
    f.pre = plan.before_digest;
    f.planned = plan.after_digest;
    f.staged = staged_name_for(plan);
    journal.files.push_back(std::move(f));
  }
  TRY_VOID(set_app_pending(home, app, journal));
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Status staged = stage_recorded(plans[i], journal.files[i].staged);
    if (!staged) {
      clear_pending_write(home, app, journal.files);
      return fail(std::move(staged.error()));
    }
    // The staged file holds the new text now; the check below reads each target again.
    plans[i].after.reset();
  }

  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    int mismatches = 0;
    bool skip = false;
    live::OptBytes current;
    for (;;) {
      current = TRY(read_current(journal.files[i].path));
      if (live::live_file_digest(current) == journal.files[i].pre) {
        break;
      }
      // Someone else changed the file since it was planned: plan again on what it holds now.
      if (++mismatches >= 4) {
        if (outcome.moved.empty()) {
          clear_pending_write(home, app, journal.files);
        }
        return fail(AppError::conflict(
            fmt::format("{} 在写入过程中一直被其他程序修改", journal.files[i].path)));
      }
      auto replanned = live::replan_live_edit(edits[i], current);
      if (!replanned) {
        if (outcome.moved.empty()) {
          clear_pending_write(home, app, journal.files);
        }
        return fail(live::live_error_to_app_error(std::move(replanned.error())));
      }
      std::optional<std::string> old_staged = journal.files[i].staged;
      if (live::planned_write_is_noop(*replanned)) {
        journal.files[i].staged.reset();
        TRY_VOID(set_app_pending(home, app, journal));
        if (old_staged) {
          (void)live::remove_file_if_exists(*old_staged);
        }
        skip = true;
        break;
      }
      PendingFile& f = journal.files[i];
      f.pre = replanned->before_digest;
      f.planned = replanned->after_digest;
      f.staged = staged_name_for(*replanned);
      plans[i] = std::move(*replanned);
      TRY_VOID(set_app_pending(home, app, journal));
      if (old_staged) {
        (void)live::remove_file_if_exists(*old_staged);
      }
      Status restaged = stage_recorded(plans[i], f.staged);
      if (!restaged) {
        if (outcome.moved.empty()) {
          clear_pending_write(home, app, journal.files);
        }
        return fail(std::move(restaged.error()));
      }
      plans[i].after.reset();
    }
    if (skip) {
      continue;
    }
    TRY_VOID(live::backup_before_first_write(home, journal.files[i].path, current));
    if (!journal.published) {
      journal.published = true;
      Status saved = set_app_pending(home, app, journal);
      if (!saved) {
        clear_pending_write(home, app, journal.files);
        return fail(std::move(saved.error()));
      }
    }
    Status moved = move_into_place(journal.files[i]);
    if (!moved) {
      if (outcome.moved.empty()) {
        clear_pending_write(home, app, journal.files);
      }
      return fail(std::move(moved.error()));
    }
    outcome.moved.push_back(journal.files[i].path);
  }

  Status published = publish(home, app, journal.target);
  if (!published) {
    return fail(AppError::message(fmt::format(
        "文件已写入，但状态更新失败，将在下次操作或启动时补完: {}", published.error().display())));
  }
  TRY_VOID(set_app_pending(home, app, std::nullopt));
  return outcome;
}

}  // namespace tallowby::mode
