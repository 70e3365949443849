/*
 * Finds the folders that skill synchronisation works between and guards work on them. The settings
 * choose one of two store locations; each tool's skills folder comes from a configured override, a
 * default under home or that tool's own lookup. Folder names are checked before they are joined to
 * either path, so a name cannot lead out of its parent. The lock guards add a poison mark to a
 * shared mutex: a guard destroyed by an exception sets it, and the next guard clears it and logs.
 * `skill_env` bundles the database, this lock and the link step for the sync code.
 */
#include "services/skills/store.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/dsh/files.hpp"
#include "tools/hermes/hermes_config.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::services::skills {

using models::AppType;

// ---- lock --------------------------------------------------------------------------------

SkillsLock::ReadGuard::ReadGuard(SkillsLock& lock)
    : owner_(&lock), lock_(lock.mu_), uncaught_(std::uncaught_exceptions()) {
  // `exchange` reads and clears the mark in one step, so of several readers entering together just
  // one logs the recovery.
  if (owner_->poisoned_.exchange(false)) {
    TLOG_WARN(kSkillLogTarget,
              "Skills state read lock was poisoned; recovering the protected state");
  }
}

SkillsLock::ReadGuard::~ReadGuard() {
  // The count is compared with the one taken at construction, not with zero, so a guard created
  // while another exception is already unwinding does not mark the lock by mistake. A moved-from
  // guard owns no lock and marks nothing.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) {
    owner_->poisoned_ = true;
  }
}

SkillsLock::WriteGuard::WriteGuard(SkillsLock& lock)
    : owner_(&lock), lock_(lock.mu_), uncaught_(std::uncaught_exceptions()) {
  // The mark is shared with the read guards, so a writer also reports a reader that left by an
  // exception.
  if (owner_->poisoned_.exchange(false)) {
    TLOG_WARN(kSkillLogTarget,
              "Skills state write lock was poisoned; recovering the protected state");
  }
}

SkillsLock::WriteGuard::~WriteGuard() {
  // Same test as in the read guard: a normal return, including one that carries an error `Status`,
  // leaves the mark unset.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) {
    owner_->poisoned_ = true;
  }
}

Status create_dir_symlink(const fs::path& store_copy, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(store_copy, target, ec);
  if (ec) {
    return fail(
        AppError::message(fmt::format("创建符号链接失败: {} -> {}: {}", path_text(store_copy),
                                      path_text(target), os_error_text(ec))));
  }
  return {};
}

// ---- store -------------------------------------------------------------------------------

std::string path_text(const fs::path& p) { return p.string(); }

bool is_unified_skill_storage() {
  return settings::read_settings()->skill_storage_location ==
         settings::SkillStorageLocation::Unified;
}

fs::path app_data_skills_dir() { return settings::app_config_dir() / "skills"; }

fs::path unified_skills_dir() { return core::fs::get_home_dir() / ".agents" / "skills"; }

Result<fs::path> skills_store_dir() {
  fs::path dir = is_unified_skill_storage() ? unified_skills_dir() : app_data_skills_dir();
  TRY_VOID(core::fs::create_dir_all_checked(dir));
  return dir;
}

Status set_skill_storage_location(settings::SkillStorageLocation location) {
  // The guard is held from the copy to the assignment, so no other writer's change can fall
  // between them and be lost.
  auto guard = settings::write_settings();
  settings::AppSettings copy = *guard;
  copy.skill_storage_location = location;
  settings::normalize_settings(copy);
  // A failed save returns here, before the shared settings are assigned, which keeps memory and
  // file in step.
  TRY_VOID(settings::save_settings_file(copy));
  *guard = std::move(copy);
  return {};
}

// ---- tools -------------------------------------------------------------------------------

std::string_view tool_variant_name(AppType app) { return models::app_type_debug_name(app); }
std::string_view tool_display_name(AppType app) { return models::app_type_display_name(app); }

namespace {

fs::path override_or(AppType app, fs::path fallback) {
  if (auto dir = settings::config_dir_override(app)) {
    return *dir;
  }
  return fallback;
}

}  // namespace

// Most cases set `base` to the tool's configuration folder and share the `skills` suffix at the
// end. A tool without a case would leave `base` empty and give the relative path `skills`, so a
// new tool needs its own entry here.
Result<fs::path> app_skills_dir(AppType app) {
  namespace t = ::tallowby::tools;
  const fs::path home = core::fs::get_home_dir();
  const auto override_dir = settings::config_dir_override(app);
  fs::path base;
  switch (app) {
    case AppType::Claude:
      base = override_or(app, home / ".claude");
      break;
    case AppType::ClaudeDesktop:
      base = home / ".claude-desktop";
      break;
    case AppType::Codex:
      base = override_or(app, home / ".codex");
      break;
    case AppType::Gemini:
      base = override_or(app, home / ".gemini");
      break;
    case AppType::GrokBuild:
      base = override_or(app, home / ".grok");
      break;
    case AppType::OpenCode:
      base = override_or(app, home / ".config" / "opencode");
      break;
    case AppType::OpenClaw:
      base = override_or(app, home / ".openclaw");
      break;
    case AppType::Hermes:
      base = override_or(app, t::hermes::get_hermes_home());
      break;
    case AppType::Pi:
      base = TRY(t::pi::pi_agent_dir());
      break;
    case AppType::Mcode:
      base = t::mcode::mcode_data_dir();
      break;
    case AppType::Kimi:
      base = t::kimi::kimi_code_home(home, override_dir);
      break;
    case AppType::Dsh:
      base = t::dsh::get_dsh_home();
      break;
    case AppType::Agy:
      base = t::antigravity::agy_cli_config_path(t::antigravity::agy_config_dir(
          t::antigravity::normalize_agy_config_dir_override(override_dir), home));
      break;
    case AppType::Omp:
      base = TRY(t::omp::get_omp_config_dir());
      break;
    case AppType::Copilot: {
      std::optional<std::string> dir_text;
      // The override is passed on as optional text, so an unset one stays distinct from an empty
      // path.
      if (override_dir) {
        dir_text = override_dir->string();
      }
      return t::copilot::copilot_home(home, dir_text) / "skills";
    }
    case AppType::WorkBuddy:
      base = t::workbuddy::workbuddy_config_dir();
      break;
    case AppType::Codebuddy:
      base = t::codebuddy::codebuddy_config_dir(home);
      break;
    case AppType::ZCode:
      base = t::zcode::get_zcode_dir();
      break;
    case AppType::Qoder:
      base = t::qoder::qoder_config_dir(t::qoder::is_qoder_cn());
      break;
  }
  return base / "skills";
}

Result<fs::path> app_skills_dir_checked(const fs::path& store, AppType app) {
  fs::path dir = TRY(app_skills_dir(app));
  // If both were one folder, a tool's target would be the store copy itself, and the link method
  // would delete the skill and then link the name to itself.
  if (same_directory(dir, store)) {
    return fail(AppError::message(fmt::format("Skill 存储目录不能与 {} 的 Skills 目录相同: {}",
                                              tool_variant_name(app), path_text(dir))));
  }
  return dir;
}

// The comparison as written comes first because it also works for folders that do not exist yet:
// `/a/b/../c` equals `/a/c`. Resolving then catches two spellings of one folder that differ
// through a link.
bool same_directory(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) {
    return true;
  }
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// ---- names -------------------------------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  // `b` was found, so a last non-blank character exists too and the length is at least 1.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Examples: ` notes ` gives `notes`, while `a/b`, `..`, `.git` and a blank text give nothing.
// Refusing a leading dot also keeps skill names apart from the hidden staging folders that sync
// creates in the tool folders.
std::optional<std::string> sanitize_skill_dir_name(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (t.empty() || t == "." || t == "..") {
    return std::nullopt;
  }
  const std::string_view name = trim(t);
  if (name.empty() || name.front() == '.') {
    return std::nullopt;
  }
  return std::string(name);
}

Result<std::string> validate_skill_directory(std::string_view directory) {
  auto clean = sanitize_skill_dir_name(directory);
  // The cleaned name must equal the input. `notes ` with a trailing blank is refused rather than
  // shortened, since the caller would otherwise go on with a name other than the one it was given.
  if (!clean || *clean != directory) {
    return fail(AppError::message(
        fmt::format("Invalid skill directory (possible path traversal): {:?}", directory)));
  }
  return std::move(*clean);
}

// A bad name, an unresolved tool folder and a failed lookup all count as not present; no error
// reaches the caller.
bool skill_present_in_app(std::string_view directory, AppType app) {
  if (!validate_skill_directory(directory)) {
    return false;
  }
  auto dir = app_skills_dir(app);
  if (!dir) {
    return false;
  }
  std::error_code ec;
  return fs::is_directory(*dir / std::string(directory), ec);
}

}  // namespace tallowby::services::skills

#include "services/app_context.hpp"

namespace tallowby::services::skills {
// The result holds references into the context, so the context must outlive it.
SkillEnv skill_env(const AppContext& ctx) {
  return SkillEnv{ctx.db, *ctx.skills_lock, create_dir_symlink};
}
}  // namespace tallowby::services::skills
