/*
 * Keeps stored prompts and a tool's live instructions file in step, with separate paths for Pi,
 * MCode and the remaining tools. Pi rows are stored disabled, and which one counts as enabled is
 * worked out by comparing their text with the file. MCode holds a file lock and saves file and
 * rows through one guarded write, while the remaining tools make separate file and row calls whose
 * order matters. Enabling reads the live file before overwriting it, so the text found there can
 * go into the enabled prompt or a backup row. Projection runs the other way, from the stored rows
 * to the file.
 */
#include "services/prompts/prompt_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/dao/prompts.hpp"
#include "services/app_context.hpp"
#include "services/prompts/pi_files.hpp"
#include "tools/prompt_files.hpp"

namespace tallowby::services::prompts {
namespace {

namespace cfs = core::fs;
namespace sfs = std::filesystem;
using models::AppType;
using models::Prompt;

constexpr std::string_view kTarget = "tallowby_lib::services::prompt";
constexpr std::string_view kBackupDescription = "自动备份的原始提示词";

// Returns whole seconds since the epoch; a clock set to a second or more before it gives an error
// instead of a negative number. The value serves both as a timestamp and as part of generated
// prompt ids.
Result<std::int64_t> now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (secs < 0) {
    return fail(AppError::message(fmt::format("Failed to get system time: {}",
                                              "second time provided was later than self")));
  }
  return static_cast<std::int64_t>(secs);
}

// Formats in the machine's local time zone. localtime_r fills the caller's own tm, so concurrent
// calls share no buffer, and a four-digit year gives 16 characters plus the terminator, well
// within 32.
std::string local_minute_text(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

Prompt made_prompt(std::string id, std::string name, std::string content,
                   std::string_view description, bool enabled, std::int64_t now) {
  Prompt p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.content = std::move(content);
  p.description = std::string(description);
  p.enabled = enabled;
  p.created_at = now;
  p.updated_at = now;
  return p;
}

// Backups are stored disabled, so saving one doesn't add a second enabled prompt. The name is only
// precise to the minute, so the caller has to supply an id that is not yet taken.
Prompt backup_prompt(std::string id, std::string content, std::int64_t now) {
  return made_prompt(std::move(id), fmt::format("原始提示词 {}", local_minute_text(now)),
                     std::move(content), kBackupDescription, false, now);
}

// The pointer reaches into the list, so callers can edit the prompt in place, but must not use it
// after the list is gone. Null means that no prompt is enabled.
Prompt* first_enabled(PromptList& list) {
  for (auto& [id, p] : list) {
    if (p.enabled) {
      return &p;
    }
  }
  return nullptr;
}

// Whitespace at both ends is ignored, so a file holding "Hi" plus a newline counts as already
// stored when a prompt holds "Hi", and no backup is made for it.
bool any_trimmed_equal(const PromptList& list, std::string_view text) {
  const std::string_view want = core::trim_white_space(text);
  for (const auto& [id, p] : list) {
    if (core::trim_white_space(p.content) == want) {
      return true;
    }
  }
  return false;
}

// Looks at the metadata without opening the file. A failed lookup, such as a denied folder, gives
// false just like an absent file, so callers treat both as "no file".
bool file_metadata_readable(const sfs::path& path) {
  std::error_code ec;
  const sfs::file_status st = sfs::status(path, ec);
  return !ec && sfs::exists(st);
}

// The file's text; an unreadable or non-UTF-8 file is an Io error naming it.
Result<std::string> read_text_file(const sfs::path& path) {
  auto bytes = cfs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*bytes);
}

Status write_live(const sfs::path& path, std::string_view content) {
  return cfs::write_file_atomic(path, content);
}

AppError not_found(std::string_view id) {
  return AppError::invalid_input(fmt::format("提示词 {} 不存在", id));
}

AppError enabled_cannot_delete() { return AppError::invalid_input("无法删除已启用的提示词"); }

// ---- Pi --------------------------------------------------------------------------------------

// The first prompt whose content is the file's text.
const Prompt* live_pi_prompt(const PromptList& list, const PiFileSnapshot& snap) {
  // An absent file matches nothing, not even a prompt with empty content. The comparison below is
  // exact, without trimming.
  if (!snap.content) {
    return nullptr;
  }
  for (const auto& [id, p] : list) {
    if (p.content == *snap.content) {
      return &p;
    }
  }
  return nullptr;
}

// The stored flags are overwritten in the returned copy and nothing is saved. Two prompts with the
// same text both show as enabled when the file holds that text.
Result<PromptList> pi_list(const PromptDeps& deps) {
  // The guard lives until the function returns, so the rows and the file are read under the same
  // lock.
  auto guard = TRY(lock_pi_prompt_files());
  const sfs::path target = TRY(pi_agents_md_path());
  PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Pi));
  const PiFileSnapshot snap = TRY(read_pi_file_snapshot(target, kLabelAgentsMd));
  for (auto& [id, p] : list) {
    p.enabled = snap.content.has_value() && p.content == *snap.content;
  }
  return list;
}

Status pi_delete(const PromptDeps& deps, std::string_view id) {
  auto guard = TRY(lock_pi_prompt_files());
  const sfs::path target = TRY(pi_agents_md_path());
  const PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Pi));
  const PiFileSnapshot snap = TRY(read_pi_file_snapshot(target, kLabelAgentsMd));
  // The file decides what may be deleted, not the stored flag, which is false for Pi rows saved
  // here. Of two prompts with identical text, just the first is refused.
  if (const Prompt* live = live_pi_prompt(list, snap); live != nullptr && live->id == id) {
    return fail(enabled_cannot_delete());
  }
  return database::dao::delete_prompt_row(deps.db, AppType::Pi, id);
}

// No flag is set here. Writing the prompt's text into the file is what makes pi_list report it as
// enabled afterwards.
Status pi_enable(const PromptDeps& deps, std::string_view id) {
  auto guard = TRY(lock_pi_prompt_files());
  const sfs::path target = TRY(pi_agents_md_path());
  const PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Pi));
  auto it = list.find(std::string(id));
  if (it == list.end()) {
    return fail(not_found(id));
  }
  const PiFileSnapshot snap = TRY(read_pi_file_snapshot(target, kLabelAgentsMd));
  // A backup is needed only when the file has real text that no stored prompt holds exactly. It is
  // saved before the file is overwritten, so a failed save ends the call with the file untouched.
  if (snap.content && !core::trim_white_space(*snap.content).empty() &&
      live_pi_prompt(list, snap) == nullptr) {
    const std::int64_t now = TRY(now_seconds());
    const std::string base = fmt::format("backup-{}", now);
    std::string backup_id = base;
    // Ids have one-second resolution, so a second backup in the same second needs a suffix: with
    // backup-1000 taken the next is backup-1000-2, then backup-1000-3.
    for (int n = 2; list.find(backup_id) != list.end(); ++n) {
      backup_id = fmt::format("{}-{}", base, n);
    }
    TRY(database::dao::upsert_prompt(deps.db, AppType::Pi,
                                     backup_prompt(backup_id, *snap.content, now)));
  }
  // The revision belongs to the snapshot taken above, which ties the write to the file state that
  // was just backed up.
  return write_pi_agents_md(target, snap.revision, it->second.content);
}

Status pi_upsert(const PromptDeps& deps, std::string_view id, const Prompt& prompt) {
  // The old row is looked up by the requested id but saved under the prompt's own id. If they
  // differed, the rollback below would restore or delete the wrong row.
  if (prompt.id != id) {
    return fail(AppError::invalid_input("Pi prompt id does not match the requested id"));
  }
  auto guard = TRY(lock_pi_prompt_files());
  const sfs::path target = TRY(pi_agents_md_path());
  const PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Pi));
  const PiFileSnapshot snap = TRY(read_pi_file_snapshot(target, kLabelAgentsMd));
  const Prompt* live = live_pi_prompt(list, snap);
  const bool is_live = live != nullptr && live->id == id;
  // A copy of the row as it was. Left empty, it tells the rollback that the row is new and has to
  // be deleted rather than restored.
  std::optional<Prompt> kept;
  if (auto it = list.find(std::string(id)); it != list.end()) {
    kept = it->second;
  }
  // An edit may claim to be enabled only while the file still holds the stored text of that
  // prompt. Turning on a different prompt goes through pi_enable, which backs up the file first.
  if (prompt.enabled && !is_live) {
    return fail(AppError::conflict("Pi AGENTS.md changed outside Tallowby; reload before editing it"));
  }
  Prompt stored = prompt;
  // The flag is dropped before saving because Pi's enabled state comes from the file; the rollback
  // does the same with the old copy.
  stored.enabled = false;
  TRY(database::dao::upsert_prompt(deps.db, AppType::Pi, stored));
  const auto roll_back = [&]() -> Status {
    if (kept) {
      Prompt copy = *kept;
      copy.enabled = false;
      return database::dao::upsert_prompt(deps.db, AppType::Pi, copy);
    }
    return database::dao::delete_prompt_row(deps.db, AppType::Pi, id);
  };
  // Starts as success, so editing a disabled prompt that isn't in the file changes just the row.
  // An enabled one rewrites the file, and switching off the live one deletes it.
  Status file_step;
  try {
    if (prompt.enabled) {
      file_step = write_pi_agents_md(target, snap.revision, prompt.content);
    } else if (is_live) {
      file_step = delete_pi_agents_md(target, snap.revision);
    }
  } catch (...) {
    // An exception from the file step must undo the row too, otherwise the table would keep an
    // edit the file never received. The exception then continues to the caller.
    cfs::run_rollback_after_panic(roll_back);
    throw;
  }
  if (!file_step) {
    // After a clean rollback the caller gets the file error alone. If the rollback fails as well,
    // both messages are joined, since row and file may now disagree.
    if (auto back = roll_back(); !back) {
      return fail(AppError::message(
          fmt::format("Pi prompt update failed ({}); database rollback also failed: {}",
                      file_step.error().display(), back.error().display())));
    }
    return file_step;
  }
  return {};
}

// ---- MCode -----------------------------------------------------------------------------------

Result<cfs::FileLockGuard> lock_mcode_prompts() {
  return cfs::lock_file_operations(cfs::FileTarget::McodePrompts);
}

// Writes `content` and saves `rows` in one transaction; a failed save puts the file back.
Status mcode_write_with_rows(const PromptDeps& deps, const sfs::path& path,
                             std::string_view content, const std::vector<Prompt>& rows) {
  return cfs::write_with_db_transaction(
      path, [&] { return write_live(path, content); },
      [&] { return database::dao::save_mcode_prompts(deps.db, rows); });
}

Status mcode_enable(const PromptDeps& deps, std::string_view id) {
  auto guard = TRY(lock_mcode_prompts());
  const sfs::path path = TRY(tools::prompt_file_path(AppType::Mcode));
  PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Mcode));
  auto it = list.find(std::string(id));
  if (it == list.end()) {
    return fail(not_found(id));
  }
  TRY(tools::validate_prompt_content(AppType::Mcode, it->second.content));
  std::string live;
  // An absent file leaves the text empty, which skips the backfill below.
  if (auto snap = TRY(cfs::read_file_snapshot(path)); snap) {
    live = std::move(*snap);
  }
  if (!core::trim_white_space(live).empty()) {
    const std::int64_t now = TRY(now_seconds());
    if (Prompt* enabled = first_enabled(list); enabled != nullptr) {
      // The hand edit is put into the list in memory. Nothing is stored until the combined write
      // at the end, so an error before that leaves both table and file as they were.
      enabled->content = live;
      enabled->updated_at = now;
    } else if (!any_trimmed_equal(list, live)) {
      Prompt backup = backup_prompt("backup-" + core::random_uuid_v4(), live, now);
      list[backup.id] = backup;
    }
  }
  // Leaves exactly the requested prompt enabled, whatever the flags were before, including those
  // of a freshly added backup.
  for (auto& [pid, p] : list) {
    p.enabled = pid == id;
  }
  const Prompt& chosen = list.at(std::string(id));
  // Checked a second time because the content may have changed: when the requested prompt was
  // already the enabled one, it now holds the live file's text instead of the stored text checked
  // earlier.
  TRY(tools::validate_prompt_content(AppType::Mcode, chosen.content));
  std::vector<Prompt> rows;
  // The whole list is saved, since the flags of other rows, a backfilled text and a new backup may
  // all have changed.
  for (const auto& [pid, p] : list) {
    rows.push_back(p);
  }
  return mcode_write_with_rows(deps, path, chosen.content, rows);
}

// True when the incoming edit switches off the last enabled prompt. With A on and B off, disabling
// A gives true; with A and B both on it gives false, because B still stands behind the file.
bool disables_live(const PromptList& list, std::string_view id, const Prompt& incoming) {
  if (incoming.enabled) {
    return false;
  }
  auto it = list.find(std::string(id));
  if (it == list.end() || !it->second.enabled) {
    return false;
  }
  for (const auto& [pid, p] : list) {
    if (pid != id && p.enabled) {
      return false;
    }
  }
  return true;
}

Status mcode_upsert(const PromptDeps& deps, std::string_view id, const Prompt& prompt) {
  auto guard = TRY(lock_mcode_prompts());
  const sfs::path path = TRY(tools::prompt_file_path(AppType::Mcode));
  TRY(tools::validate_prompt_content(AppType::Mcode, prompt.content));
  const PromptList list = TRY(database::dao::get_prompts(deps.db, AppType::Mcode));
  // The file is cleared only if it exists, so switching off a prompt doesn't create an empty file.
  const bool clears = disables_live(list, id, prompt) && file_metadata_readable(path);
  if (!prompt.enabled && !clears) {
    return database::dao::upsert_prompt(deps.db, AppType::Mcode, prompt);
  }
  // An enabled prompt sends its own text and a disabled one an empty text, in the same guarded
  // write as its row.
  return mcode_write_with_rows(deps, path, prompt.enabled ? prompt.content : std::string_view{},
                               {prompt});
}

// ---- ordinary tools --------------------------------------------------------------------------

Status ordinary_enable(const PromptDeps& deps, AppType app, std::string_view id) {
  const sfs::path path = TRY(tools::prompt_file_path(app));
  if (file_metadata_readable(path)) {
    auto text = read_text_file(path);
    if (text && !core::trim_white_space(*text).empty()) {
      PromptList list = TRY(database::dao::get_prompts(deps.db, app));
      const std::int64_t now = TRY(now_seconds());
      if (Prompt* enabled = first_enabled(list); enabled != nullptr) {
        enabled->content = *text;
        enabled->updated_at = now;
        // Saved at once, unlike the MCode path, because the list is loaded again below and has to
        // contain the backfilled text.
        TRY(database::dao::upsert_prompt(deps.db, app, *enabled));
        TLOG_INFO(kTarget, "回填 live 提示词内容到已启用项: {}", enabled->id);
      } else if (!any_trimmed_equal(list, *text)) {
        const Prompt backup = backup_prompt(fmt::format("backup-{}", now), *text, now);
        TLOG_INFO(kTarget, "回填 live 提示词内容，创建备份: {}", backup.id);
        TRY(database::dao::upsert_prompt(deps.db, app, backup));
      }
    }
  }
  // Loaded after the backfill so that enabling the already enabled prompt writes the hand-edited
  // text back, not the older stored one.
  PromptList list = TRY(database::dao::get_prompts(deps.db, app));
  for (auto& [pid, p] : list) {
    p.enabled = false;
  }
  auto it = list.find(std::string(id));
  if (it == list.end()) {
    return fail(not_found(id));
  }
  TRY(tools::validate_prompt_content(app, it->second.content));
  it->second.enabled = true;
  // The file goes before the flags: if this write fails, the table still shows the previous prompt
  // as enabled. The chosen row is saved next, and the loop then stores the cleared flags of the
  // others.
  TRY(write_live(path, it->second.content));
  TRY(database::dao::upsert_prompt(deps.db, app, it->second));
  for (const auto& [pid, p] : list) {
    TRY(database::dao::upsert_prompt(deps.db, app, p));
  }
  return {};
}

Status ordinary_upsert(const PromptDeps& deps, AppType app, std::string_view id,
                       const Prompt& prompt) {
  TRY(tools::validate_prompt_content(app, prompt.content));
  const PromptList list = TRY(database::dao::get_prompts(deps.db, app));
  // Must be worked out before the save, from the list as it was; afterwards the row would already
  // read as disabled and the answer would be lost.
  const bool clears = disables_live(list, id, prompt);
  TRY(database::dao::upsert_prompt(deps.db, app, prompt));
  if (prompt.enabled) {
    const sfs::path path = TRY(tools::prompt_file_path(app));
    return write_live(path, prompt.content);
  }
  // With no enabled prompt left, an existing file is emptied rather than deleted, and an absent
  // one stays absent.
  if (clears) {
    const sfs::path path = TRY(tools::prompt_file_path(app));
    if (file_metadata_readable(path)) {
      return write_live(path, "");
    }
  }
  return {};
}

// The stored list with the live file's hand edit copied into the first enabled prompt.
Result<PromptList> list_with_backfill(const PromptDeps& deps, AppType app) {
  std::optional<runtime::AsyncMutex::Guard> sync;
  if (deps.sync_lock != nullptr) {
    // Listing does not wait for a running sync. If the lock is taken, the stored rows are returned
    // as they are and no backfill is written in the middle of it.
    sync = deps.sync_lock->try_lock();
    if (!sync) {
      return database::dao::get_prompts(deps.db, app);
    }
  }
  PromptList list = TRY(database::dao::get_prompts(deps.db, app));
  Prompt* enabled = first_enabled(list);
  if (enabled == nullptr) {
    return list;
  }
  auto live = read_live_prompt_content(app);
  if (!live) {
    // A file that can't be read must not make the list unavailable, so the failure is logged and
    // the saved prompts are returned.
    TLOG_WARN(kTarget, "Failed to refresh {} prompt from live file; keeping saved prompts: {}",
              models::app_type_id(app), live.error().display());
    return list;
  }
  if (!*live) {
    return list;
  }
  // A blank file doesn't wipe the stored prompt. Otherwise the comparison is exact, so a change in
  // whitespace alone is taken over too, and the timestamp moves only when the text did.
  if (!core::trim_white_space(**live).empty() && **live != enabled->content) {
    enabled->content = std::move(**live);
    enabled->updated_at = TRY(now_seconds());
    TRY(database::dao::upsert_prompt(deps.db, app, *enabled));
  }
  return list;
}

}  // namespace

// An absent file is an empty optional, while a file that exists but can't be read as UTF-8 text is
// an error. The Pi branch takes the Pi lock itself; the other branch takes none.
Result<std::optional<std::string>> read_live_prompt_content(AppType app) {
  if (app == AppType::Pi) {
    auto guard = TRY(lock_pi_prompt_files());
    const sfs::path target = TRY(pi_agents_md_path());
    return TRY(read_pi_file_snapshot(target, kLabelAgentsMd)).content;
  }
  const sfs::path path = TRY(tools::prompt_file_path(app));
  if (!file_metadata_readable(path)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(TRY(read_text_file(path)));
}

Result<PromptList> prompt_service_list(const PromptDeps& deps, AppType app) {
  if (app == AppType::Pi) {
    return pi_list(deps);
  }
  return list_with_backfill(deps, app);
}

Status prompt_service_delete(const PromptDeps& deps, AppType app, std::string_view id) {
  if (app == AppType::Pi) {
    return pi_delete(deps, id);
  }
  std::optional<cfs::FileLockGuard> guard;
  // Held across both the check and the delete, so an enable that takes the same lock can't slip
  // between them. The list call below takes no MCode lock of its own.
  if (app == AppType::Mcode) {
    guard.emplace(TRY(lock_mcode_prompts()));
  }
  const PromptList list = TRY(prompt_service_list(deps, app));
  if (auto it = list.find(std::string(id)); it != list.end() && it->second.enabled) {
    return fail(enabled_cannot_delete());
  }
  return database::dao::delete_prompt_row(deps.db, app, id);
}

Status prompt_service_enable(const PromptDeps& deps, AppType app, std::string_view id) {
  switch (app) {
    case AppType::Pi:
      return pi_enable(deps, id);
    case AppType::Mcode:
      return mcode_enable(deps, id);
    default:
      return ordinary_enable(deps, app, id);
  }
}

Status prompt_service_upsert(const PromptDeps& deps, AppType app, std::string_view id,
                             const Prompt& prompt) {
  switch (app) {
    case AppType::Pi:
      return pi_upsert(deps, id, prompt);
    case AppType::Mcode:
      return mcode_upsert(deps, id, prompt);
    default:
      return ordinary_upsert(deps, app, id, prompt);
  }
}

Result<std::string> import_prompt_from_live_file(const PromptDeps& deps, AppType app) {
  std::string content;
  if (app == AppType::Pi) {
    // The guard ends with this branch. That matters because prompt_service_upsert takes the same
    // Pi lock again further down.
    auto guard = TRY(lock_pi_prompt_files());
    const sfs::path target = TRY(pi_agents_md_path());
    auto snap = TRY(read_pi_file_snapshot(target, kLabelAgentsMd));
    if (!snap.content) {
      return fail(AppError::message("提示词文件不存在"));
    }
    content = std::move(*snap.content);
  } else {
    const sfs::path path = TRY(tools::prompt_file_path(app));
    if (!file_metadata_readable(path)) {
      return fail(AppError::message("提示词文件不存在"));
    }
    content = TRY(read_text_file(path));
  }
  const std::int64_t now = TRY(now_seconds());
  const Prompt prompt =
      made_prompt(fmt::format("imported-{}", now), fmt::format("导入的提示词 {}", local_minute_text(now)),
                  std::move(content), "从现有配置文件导入", false, now);
  // A disabled prompt under a new id changes just the table: the upsert has no reason to touch the
  // live file. Its checks still apply, so content it rejects isn't imported.
  TRY(prompt_service_upsert(deps, app, prompt.id, prompt));
  return prompt.id;
}

Status project_enabled_prompt(const PromptDeps& deps, AppType app) {
  // Pi is skipped because its enabled state is read from the file, so there is no stored choice to
  // project.
  if (app == AppType::ClaudeDesktop || app == AppType::Pi) {
    return {};
  }
  std::optional<cfs::FileLockGuard> guard;
  if (app == AppType::Mcode) {
    guard.emplace(TRY(lock_mcode_prompts()));
  }
  PromptList list = TRY(database::dao::get_prompts(deps.db, app));
  const sfs::path path = TRY(tools::prompt_file_path(app));
  std::vector<std::string> enabled_ids;
  for (const auto& [id, p] : list) {
    if (p.enabled) {
      enabled_ids.push_back(id);
    }
  }
  // Without an enabled prompt the file is left as it is, not emptied.
  if (enabled_ids.empty()) {
    return {};
  }
  const Prompt& first = list.at(enabled_ids.front());
  TRY(tools::validate_prompt_content(app, first.content));
  TRY(write_live(path, first.content));
  // The first enabled prompt is already in the file at this point. The error still reports the
  // ambiguity, so a caller must not read a failure here as "nothing was written".
  if (enabled_ids.size() > 1) {
    return fail(AppError::message(
        fmt::format("多个 Prompt 同时启用，已按稳定顺序投影第一个；enabled IDs: {}",
                    fmt::join(enabled_ids, ", "))));
  }
  return {};
}

Status project_enabled_prompts_all(const PromptDeps& deps) {
  std::vector<std::string> failures;
  for (AppType app : models::kAllAppTypes) {
    if (app == AppType::ClaudeDesktop) {
      continue;
    }
    // One failing tool doesn't stop the others; the failures are collected and returned as a
    // single error after the loop.
    if (auto st = project_enabled_prompt(deps, app); !st) {
      TLOG_WARN(kTarget, "同步 Prompt 到 {} 失败: {}", models::app_type_id(app),
                st.error().display());
      failures.push_back(fmt::format("{}: {}", models::app_type_id(app), st.error().display()));
    }
  }
  if (!failures.empty()) {
    return fail(AppError::message(
        fmt::format("部分应用 Prompt 同步失败: {}", fmt::join(failures, "; "))));
  }
  return {};
}

Result<std::size_t> import_prompts_on_first_launch(const PromptDeps& deps, AppType app) {
  if (!TRY(database::dao::get_prompts(deps.db, app)).empty()) {
    return 0;
  }
  const sfs::path path = TRY(tools::prompt_file_path(app));
  std::string content;
  if (app == AppType::Pi) {
    auto snap = read_pi_file_snapshot(path, kLabelAgentsMd);
    // A file that can't be read counts as nothing to import and is just logged. Content that fails
    // validation further down is returned as an error instead.
    if (!snap) {
      TLOG_WARN(kTarget, "读取提示词文件失败: {}, 错误: {}", path.string(), snap.error().display());
      return 0;
    }
    if (!snap->content) {
      return 0;
    }
    content = std::move(*snap->content);
  } else {
    if (!file_metadata_readable(path)) {
      return 0;
    }
    auto text = read_text_file(path);
    if (!text) {
      TLOG_WARN(kTarget, "读取提示词文件失败: {}, 错误: {}", path.string(), text.error().display());
      return 0;
    }
    content = std::move(*text);
  }
  TRY(tools::validate_prompt_content(app, content));
  if (core::trim_white_space(content).empty()) {
    return 0;
  }
  TLOG_INFO(kTarget, "发现提示词文件，自动导入: {}", path.string());
  const std::int64_t now = TRY(now_seconds());
  // The prompt starts out enabled because the file already holds its text, except for Pi, where
  // the flag isn't stored. The row is saved directly, so the file isn't rewritten.
  const Prompt prompt = made_prompt(
      fmt::format("auto-imported-{}", now),
      fmt::format("Auto-imported Prompt {}", local_minute_text(now)), std::move(content),
      "Automatically imported on first launch", app != AppType::Pi, now);
  TRY(database::dao::upsert_prompt(deps.db, app, prompt));
  TLOG_INFO(kTarget, "自动导入完成: {}", models::app_type_id(app));
  return 1;
}

std::span<const AppType> first_launch_import_order() {
  // Static storage keeps the array alive after the call, which the returned span relies on.
  static constexpr AppType kOrder[] = {AppType::Claude,   AppType::Codex,    AppType::Gemini,
                                       AppType::GrokBuild, AppType::OpenCode, AppType::OpenClaw,
                                       AppType::Hermes,   AppType::Pi,       AppType::Mcode,
                                       AppType::WorkBuddy, AppType::Codebuddy};
  return kOrder;
}

// Purely lexical, so no symlink is followed. With home /home/u, the path /home/u/a/../b becomes
// ~/b, and /home/u itself becomes ~.
std::string home_relative_display_path(const sfs::path& path, const sfs::path& home) {
  const sfs::path rel = path.lexically_normal().lexically_relative(home.lexically_normal());
  // A path outside home, such as /etc/x, gives a relative path starting with ".." and is shown in
  // full. The empty check has to come before the first part is looked at.
  if (home.empty() || rel.empty() || *rel.begin() == "..") {
    return core::utf8_lossy(path.string());
  }
  if (rel == ".") {
    return "~";
  }
  return "~/" + core::utf8_lossy(rel.generic_string());
}

PromptDeps prompt_deps(const AppContext& context) {
  return {.db = context.db, .sync_lock = context.sync_lock.get()};
}

}  // namespace tallowby::services::prompts
