#include "session_manager/providers/pi/sessions.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "database/dao/shape_checks.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/pi/parser.hpp"
#include "session_manager/providers/pi/render.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionsPiLog = "tallowby_lib::session_manager::providers::pi";
constexpr std::string_view kOmpLog = "tallowby_lib::session_manager::providers::omp";

AppError msg(std::string text) { return AppError::message(std::move(text)); }

// The part of `path` below `root` (both canonical), or nothing when it is not below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) {
      continue;  // a trailing separator
    }
    if (p == path.end() || *r != *p) {
      return std::nullopt;
    }
  }
  std::vector<fs::path> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) {
      rest.push_back(*p);
    }
  }
  return rest;
}

// The text of an environment variable for the resume line; nothing when unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

Result<std::string> omp_resume_command(std::string_view source_path) {
  auto dir = TRY(tools::omp::get_omp_config_dir());
  auto env_dir = TRY(tools::omp::omp_config_dir_from_env());
  std::optional<std::string> profile;
  if (dir.lexically_normal() == env_dir.lexically_normal()) {
    profile = TRY(tools::omp::get_omp_profile_env());
  }
  const std::string profile_value = profile.value_or("default");
  std::vector<std::string> unset;
  std::vector<std::string> assigned = {
      "OMP_PROFILE=" + shell_single_quote(profile_value),
      "PI_PROFILE=" + shell_single_quote(profile_value),
      "PI_CODING_AGENT_DIR=" + shell_single_quote(dir.string())};
  for (const char* name : {"PI_CONFIG_DIR", "PI_CODING_AGENT_SESSION_DIR", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    if (auto v = env_text(name)) {
      assigned.push_back(fmt::format("{}={}", name, shell_single_quote(*v)));
    } else {
      unset.push_back(fmt::format("-u {}", name));
    }
  }
  std::string line = "env";
  for (const auto& u : unset) {
    line += ' ' + u;
  }
  for (const auto& a : assigned) {
    line += ' ' + a;
  }
  return line + " omp --resume " + shell_single_quote(source_path);
}

Result<std::string> pi_family_resume_command(const PiSessionProfile& profile,
                                             std::string_view source_path) {
  if (profile.provider_id == "omp") {
    return omp_resume_command(source_path);
  }
  return database::dao::pi_resume_command(source_path);
}

std::optional<SessionMeta> pi_session_meta(const PiSessionProfile& profile, const fs::path& file,
                                           bool& incomplete) {
  auto skip = [&](const std::string& why) {
    TLOG_DEBUG(kSessionsPiLog, "Skipping invalid {} session {}: {}", profile.display_name, file.string(),
               why);
    return std::nullopt;
  };
  std::error_code ec;
  const auto canon = fs::canonical(file, ec);
  if (ec) {
    incomplete = true;
    return skip(fmt::format("Failed to resolve {} session {}: {}", profile.display_name,
                            file.string(), os_error_text(ec)));
  }
  const auto path_text = canon.string();
  if (!core::is_valid_utf8(path_text)) {
    return skip(fmt::format("{} session path is not valid UTF-8", profile.display_name));
  }
  auto parsed = parse_pi_session_file(profile, canon, incomplete);
  if (!parsed) {
    return skip(parsed.error().display());
  }
  auto resume = pi_family_resume_command(profile, path_text);
  if (!resume) {
    return skip(resume.error().display());
  }
  SessionMeta m;
  m.provider_id = std::string(profile.provider_id);
  m.session_id = parsed->header.id;
  if (parsed->title && *parsed->title) {
    m.title = **parsed->title;
  } else if (parsed->first_user_text && !parsed->first_user_text->empty()) {
    m.title = truncate_chars(*parsed->first_user_text, 80);
  } else {
    m.title = split_path_segments(parsed->header.cwd);
  }
  if (parsed->last_text && !parsed->last_text->empty()) {
    m.summary = truncate_chars(*parsed->last_text, 160);
  }
  if (!trim_white_space(parsed->header.cwd).empty()) {
    m.project_dir = parsed->header.cwd;
  }
  m.created_at = parsed->header.timestamp;
  m.last_active_at = parsed->last_activity ? parsed->last_activity : parsed->header.timestamp;
  m.source_path = path_text;
  m.resume_command = std::move(*resume);
  return m;
}

std::vector<SessionMeta> scan_pi_family_sessions(const PiSessionProfile& profile,
                                                 bool& incomplete) {
  auto discovery = profile.root_resolver();
  if (const auto* r = std::get_if<PiSessionRequiresProjectContext>(&discovery)) {
    TLOG_WARN(kSessionsPiLog,
              "{} session directory '{}' requires a project cwd and cannot be globally enumerated",
              profile.display_name, r->configured_path);
    incomplete = true;
    return {};
  }
  if (const auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    TLOG_WARN(kSessionsPiLog, "{} session discovery unavailable: {}", profile.display_name, u->reason);
    incomplete = true;
    return {};
  }
  const auto& available = std::get<PiSessionAvailable>(discovery);
  std::vector<fs::path> files;
  collect_pi_session_files(available.root, available.default_layout, true, files, incomplete);
  std::vector<SessionMeta> out;
  for (const auto& f : files) {
    if (auto m = pi_session_meta(profile, f, incomplete)) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

Result<std::pair<fs::path, fs::path>> validate_pi_session_source(const PiSessionProfile& profile,
                                                                 const fs::path& root,
                                                                 const fs::path& source,
                                                                 bool default_layout) {
  const auto name = profile.display_name;
  std::error_code ec;
  auto root_c = fs::canonical(root, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to resolve {} session root {}: {}", name, root.string(),
                                os_error_text(ec))));
  }
  auto source_c = fs::canonical(source, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to resolve {} session {}: {}", name, source.string(),
                                os_error_text(ec))));
  }
  const auto below = components_below(root_c, source_c);
  if (!below) {
    return fail(msg(
        fmt::format("{} session source is outside the session root: {}", name, source.string())));
  }
  if (below->size() != (default_layout ? 2U : 1U)) {
    return fail(msg(fmt::format("{} session source does not match the active directory layout: {}",
                                name, source.string())));
  }
  const auto status = fs::symlink_status(source_c, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to inspect {} session {}: {}", name, source_c.string(),
                                os_error_text(ec))));
  }
  const auto size = fs::is_regular_file(status) ? fs::file_size(source_c, ec) : 0;
  if (!fs::is_regular_file(status) || ec || source_c.extension() != ".jsonl" ||
      size > kMaxPiSessionBytes) {
    return fail(msg(fmt::format("Invalid {} session file: {}", name, source_c.string())));
  }
  return std::pair{std::move(root_c), std::move(source_c)};
}

Result<std::vector<SessionMessage>> load_pi_family_messages(const PiSessionProfile& profile,
                                                            const std::string& source) {
  const auto root = TRY(pi_active_session_root(profile));
  const auto [root_c, source_c] =
      TRY(validate_pi_session_source(profile, root.root, source, root.default_layout));
  bool ignored = false;
  const auto parsed = TRY(parse_pi_session_file(profile, source_c, ignored));
  TRY_VOID(check_pi_session_size(profile, source_c, ignored));
  PiRenderState state;
  PiFamilyPassOptions options;
  options.display_name = std::string(profile.display_name);
  options.version = parsed.header.version;
  options.shown = &parsed.selected;
  std::optional<std::string> last_id;
  auto pass = read_pi_family_entries(
      source_c, options, last_id,
      [&](const json::Value& entry, std::uint64_t offset, std::uint32_t length,
          const std::optional<std::string>& id) {
        if (profile.normalizes_model_changes) {
          json::Value copy = entry;
          normalize_omp_model_change(copy);
          parse_pi_session_entry(state, copy, {offset, length}, id);
        } else {
          parse_pi_session_entry(state, entry, {offset, length}, id);
        }
      });
  if (!pass) {
    std::string text = pass.error().display();
    const std::string replacement = fmt::format("{} session", profile.display_name);
    for (auto at = text.find("session file"); at != std::string::npos;
         at = text.find("session file", at + replacement.size())) {
      text.replace(at, 12, replacement);
    }
    return fail(msg(std::move(text)));
  }
  return finish_pi_render_state(std::move(state));
}

Result<bool> delete_pi_family_session(const PiSessionProfile& profile, const fs::path& root,
                                      const fs::path& source, const std::string& session_id) {
  const auto name = profile.display_name;
  const auto active = TRY(pi_active_session_root(profile));
  std::error_code ec;
  const auto active_c = fs::canonical(active.root, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to resolve {} session root {}: {}", name,
                                active.root.string(), os_error_text(ec))));
  }
  const auto given_c = fs::canonical(root, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to resolve {} session root {}: {}", name, root.string(),
                                os_error_text(ec))));
  }
  if (!components_below(active_c, given_c) || !components_below(given_c, active_c)) {
    return fail(msg(fmt::format("{} session root changed before deletion", name)));
  }
  if (!core::is_valid_session_id(session_id)) {
    return fail(msg(fmt::format("Invalid {} session ID", name)));
  }
  const auto [root_c, source_c] =
      TRY(validate_pi_session_source(profile, root, source, active.default_layout));
  bool ignored = false;
  const auto parsed = TRY(parse_pi_session_file(profile, source_c, ignored));
  if (parsed.header.id != session_id) {
    return fail(msg(fmt::format("{} session ID mismatch: expected {}, found {}", name, session_id,
                                parsed.header.id)));
  }
  if (!fs::remove(source_c, ec) || ec) {
    return fail(msg(fmt::format("Failed to delete {} session {}: {}", name, source_c.string(),
                                ec ? os_error_text(ec) : std::string("not found"))));
  }
  return true;
}

Result<bool> delete_omp_session(const fs::path& root, const fs::path& source,
                                const std::string& session_id) {
  std::error_code ec;
  const auto source_c = fs::canonical(source, ec);
  if (ec) {
    return fail(msg(fmt::format("Failed to resolve Oh My Pi session: {}", os_error_text(ec))));
  }
  TRY(delete_pi_family_session(omp_session_profile(), root, source_c, session_id));
  const auto artifacts = fs::path(source_c).replace_extension();
  const auto status = fs::symlink_status(artifacts, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(msg(fmt::format("Failed to inspect Oh My Pi artifacts: {}", os_error_text(ec))));
  }
  if (!ec && fs::exists(status)) {
    if (const auto removed = remove_path_no_follow(artifacts)) {
      return fail(msg(fmt::format("Oh My Pi session deleted but artifact cleanup failed: {}",
                                  os_error_text(removed))));
    }
  }
  const std::string prefix = core::utf8_lossy(source_c.filename().string()) + ".";
  fs::directory_iterator it(source_c.parent_path(), ec);
  if (ec) {
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const auto entry_name = core::utf8_lossy(it->path().filename().string());
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::directory || !entry_name.starts_with(prefix) ||
        !entry_name.ends_with(".bak")) {
      continue;
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) {
      TLOG_WARN(kOmpLog, "Failed to remove Oh My Pi session backup {}: {}", it->path().string(),
                os_error_text(rm));
    }
  }
  return true;
}

}  // namespace tallowby::session_manager::providers
