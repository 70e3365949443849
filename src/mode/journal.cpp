#include "mode/journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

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

// A staged file written owner-only belongs to a private plan: its backup stays owner-only too.
bool staged_is_private(const std::optional<std::string>& staged) {
  struct stat st {};
  return staged && ::stat(staged->c_str(), &st) == 0 && (st.st_mode & 077) == 0;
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
      TRY_VOID(live::backup_before_first_write(home, f.path, current, staged_is_private(f.staged)));
      TRY_VOID(move_into_place(f));
    }
    TRY_VOID(publish(home, app, journal->target));
    remove_staged_files(journal->files);
    TRY_VOID(set_app_pending(home, app, std::nullopt));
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

  // Stage: until the journal is saved the staged files delete themselves on any failure.
  std::vector<std::optional<core::fs::StagedFile>> staged;
  for (const auto& plan : plans) {
    staged.push_back(TRY(live::stage_planned_write(plan)));
  }
  Pending journal;
  journal.op = std::string(op);
  journal.target = std::move(target);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    PendingFile f;
    f.path = plans[i].path.string();
    f.pre = plans[i].before_digest;
    f.planned = plans[i].after_digest;
    if (staged[i]) {
      f.staged = staged[i]->temp_path().string();
    }
    journal.files.push_back(std::move(f));
  }
  TRY_VOID(set_app_pending(home, app, journal));
  for (auto& s : staged) {
    if (s) {
      (void)core::fs::keep_temp_file(std::move(*s));
    }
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
      std::optional<core::fs::StagedFile> restaged = TRY(live::stage_planned_write(*replanned));
      PendingFile& f = journal.files[i];
      f.pre = replanned->before_digest;
      f.planned = replanned->after_digest;
      f.staged =
          restaged ? std::optional<std::string>(restaged->temp_path().string()) : std::nullopt;
      plans[i] = std::move(*replanned);
      TRY_VOID(set_app_pending(home, app, journal));
      if (restaged) {
        (void)core::fs::keep_temp_file(std::move(*restaged));
      }
      if (old_staged) {
        (void)live::remove_file_if_exists(*old_staged);
      }
    }
    if (skip) {
      continue;
    }
    TRY_VOID(
        live::backup_before_first_write(home, journal.files[i].path, current, plans[i].is_private));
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
