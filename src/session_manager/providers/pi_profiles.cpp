#include "session_manager/providers/pi_profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/utils.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionDirVariable = "PI_CODING_AGENT_SESSION_DIR";
constexpr std::uintmax_t kMaxPiSessionFileBytes = 134217728;

// The variable's raw value when it is set and not empty.
std::optional<std::string> session_dir_variable() {
  const char* v = std::getenv(kSessionDirVariable);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

Path expand_home(std::string_view text, const Path& home) {
  if (text == "~") {
    return home;
  }
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    return home / Path(std::string(text.substr(2)));
  }
  return Path(std::string(text));
}

AppError relative_dir_error(std::string_view display_name) {
  return AppError::message(
      fmt::format("Relative {} session directory cannot be globally resolved", display_name));
}

Result<std::optional<Path>> pi_session_dir_entry() {
  return pi_profile_session_dir(pi_session_profile());
}

Result<std::optional<Path>> omp_session_dir_entry() {
  return pi_profile_session_dir(omp_session_profile());
}

// A file of a session folder when its extension is exactly "jsonl" (and, with the size check, it
// is at most 128 MiB).
void collect_session_file(const fs::directory_entry& entry, std::vector<Path>& out, bool size_check,
                          bool& incomplete) {
  if (entry.path().extension() != ".jsonl") {
    return;
  }
  if (size_check) {
    std::error_code ec;
    const auto size = entry.file_size(ec);
    if (ec) {
      mark_scan_incomplete(incomplete, fmt::format("Failed to read metadata of {}: {}",
                                                   entry.path().string(), os_error_text(ec)));
      return;
    }
    if (size > kMaxPiSessionFileBytes) {
      return;
    }
  }
  out.push_back(entry.path());
}

// The entry's own type (links not followed); nothing, with the flag set, when it cannot be read.
std::optional<fs::file_type> entry_type(const fs::directory_entry& entry, bool& incomplete) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) {
    mark_scan_incomplete(incomplete, fmt::format("Failed to read file type of {}: {}",
                                                 entry.path().string(), os_error_text(ec)));
    return std::nullopt;
  }
  return status.type();
}

bool is_plain_entry(fs::file_type type) {
  return type != fs::file_type::directory && type != fs::file_type::symlink;
}

// Session files of an artifact folder and its subfolders, links ignored; unreadable folders add
// nothing.
void collect_session_files_recursive(const Path& dir, std::vector<Path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return;
  }
  bool ignored = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return;
    }
    const auto type = entry_type(*it, ignored);
    if (!type) {
      continue;
    }
    if (*type == fs::file_type::directory) {
      if (it->path().filename() != "subagent-artifacts") {
        collect_session_files_recursive(it->path(), out);
      }
    } else if (*type != fs::file_type::symlink) {
      collect_session_file(*it, out, false, ignored);
    }
  }
}

}  // namespace

json::Value pi_session_discovery_status(const PiSessionDiscovery& discovery) {
  return std::visit(
      [](const auto& d) -> json::Value {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PiSessionAvailable>) {
          return {{"status", "available"}};
        } else if constexpr (std::is_same_v<T, PiSessionRequiresProjectContext>) {
          return {{"status", "requires_project_context"}, {"configuredPath", d.configured_path}};
        } else {
          return {{"status", "unavailable"}, {"reason", d.reason}};
        }
      },
      discovery);
}

std::error_code try_list_dir(const Path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  return ec;
}

PiSessionDiscovery validate_configured_pi_session_dir(std::string_view configured, const Path& home,
                                                      std::string_view source_label, ListDir list) {
  const Path path = expand_home(configured, home);
  if (!path.is_absolute()) {
    return PiSessionRequiresProjectContext{std::string(configured)};
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is unavailable ({}): {}", source_label,
                    path.string(), os_error_text(ec))};
  }
  if (!fs::is_directory(status)) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is not a directory: {}", source_label,
                    path.string())};
  }
  if (const std::error_code listed = list(path)) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is not readable ({}): {}",
                    source_label, path.string(), os_error_text(listed))};
  }
  return PiSessionAvailable{path, false};
}

PiSessionDiscovery pi_session_dir_source() {
  const Path home = core::fs::get_home_dir();
  if (auto env = session_dir_variable()) {
    return validate_configured_pi_session_dir(*env, home, "environment");
  }
  auto settings = tools::pi::pi_settings();
  if (!settings) {
    return PiSessionUnavailable{settings.error().display()};
  }
  if (settings->session_dir && !settings->session_dir->empty()) {
    return validate_configured_pi_session_dir(*settings->session_dir, home, "settings");
  }
  auto agent = tools::pi::pi_agent_dir();
  if (!agent) {
    return PiSessionUnavailable{agent.error().display()};
  }
  return PiSessionAvailable{*agent / "sessions", true};
}

PiSessionDiscovery omp_session_dir_source() {
  if (auto env = session_dir_variable()) {
    const Path path(*env);
    if (path.is_absolute()) {
      return PiSessionAvailable{path, false};
    }
    return PiSessionRequiresProjectContext{core::utf8_lossy(*env)};
  }
  auto dir = tools::omp::get_omp_config_dir();
  if (!dir) {
    return PiSessionUnavailable{dir.error().display()};
  }
  return PiSessionAvailable{*dir / "sessions", true};
}

const PiSessionProfile& pi_session_profile() {
  static const PiSessionProfile profile{.provider_id = "pi",
                                        .display_name = "Pi",
                                        .root_resolver = &pi_session_dir_source,
                                        .accepts_title_entries = false,
                                        .normalizes_model_changes = false,
                                        .session_dir = &pi_session_dir_entry};
  return profile;
}

const PiSessionProfile& omp_session_profile() {
  static const PiSessionProfile profile{.provider_id = "omp",
                                        .display_name = "Oh My Pi",
                                        .root_resolver = &omp_session_dir_source,
                                        .accepts_title_entries = true,
                                        .normalizes_model_changes = true,
                                        .session_dir = &omp_session_dir_entry};
  return profile;
}

const PiSessionProfile* find_pi_session_profile(std::string_view provider_id) {
  for (const auto* p : {&pi_session_profile(), &omp_session_profile()}) {
    if (p->provider_id == provider_id) {
      return p;
    }
  }
  return nullptr;
}

Result<std::optional<Path>> pi_profile_session_dir(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return std::optional<Path>(std::move(a->root));
  }
  if (auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(std::move(u->reason)));
  }
  return std::optional<Path>();
}

Result<Path> resolve_pi_session_dir(const PiSessionProfile& profile) {
  auto dir = TRY(profile.session_dir());
  if (!dir) {
    return fail(relative_dir_error(profile.display_name));
  }
  return std::move(*dir);
}

Result<PiSessionRoot> pi_active_session_root(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return PiSessionRoot{std::move(a->root), a->default_layout};
  }
  if (auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(std::move(u->reason)));
  }
  return fail(relative_dir_error(profile.display_name));
}

std::vector<Path> pi_profile_session_roots(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return {std::move(a->root)};
  }
  return {};
}

void collect_pi_session_files(const Path& root, bool default_layout, bool size_check,
                              std::vector<Path>& out, bool& incomplete) {
  for (const auto& entry : read_dir_for_scan(root, incomplete)) {
    const auto type = entry_type(entry, incomplete);
    if (!type) {
      continue;
    }
    if (!default_layout) {
      if (is_plain_entry(*type)) {
        collect_session_file(entry, out, size_check, incomplete);
      }
      continue;
    }
    if (*type != fs::file_type::directory) {
      continue;
    }
    for (const auto& inner : read_dir_for_scan(entry.path(), incomplete)) {
      const auto inner_type = entry_type(inner, incomplete);
      if (inner_type && is_plain_entry(*inner_type)) {
        collect_session_file(inner, out, size_check, incomplete);
      }
    }
  }
}

Result<std::vector<Path>> pi_profile_session_files(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(std::move(u->reason)));
  }
  if (auto* r = std::get_if<PiSessionRequiresProjectContext>(&discovery)) {
    return fail(AppError::message(
        fmt::format("{} sessionDir '{}' requires a project cwd and cannot be globally enumerated",
                    profile.display_name, r->configured_path)));
  }
  const auto& available = std::get<PiSessionAvailable>(discovery);
  std::vector<Path> files;
  bool ignored = false;
  collect_pi_session_files(available.root, available.default_layout, false, files, ignored);
  const std::size_t sessions = files.size();
  for (std::size_t i = 0; i < sessions; ++i) {
    collect_session_files_recursive(Path(files[i]).replace_extension(), files);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace tallowby::session_manager::providers
