#include "tools/hermes/hermes_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "live/engine.hpp"
#include "live/yaml_lines.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::hermes {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

// The key of a top-level key line: the text before its first ":", as written.
std::string_view key_of(std::string_view line) { return line.substr(0, line.find(':')); }

bool is_blank_or_root_comment(std::string_view line) {
  std::string_view bare = live::strip_line_end(line);
  return trim(bare).empty() || bare.front() == '#';
}

// Whether `line` (without its end) starts a section of exactly `key`.
bool opens_section_of(std::string_view line, std::string_view key) {
  if (!is_top_level_key_line(line) || line.size() <= key.size() ||
      line.substr(0, key.size()) != key || line[key.size()] != ':') {
    return false;
  }
  std::size_t after = key.size() + 1;
  return after == line.size() || line[after] == ' ' || line[after] == '\t' || line[after] == '\r';
}

std::string backup_name(const std::tm& tm, int n) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return n == 0 ? fmt::format("hermes_{}.yaml", stamp) : fmt::format("hermes_{}_{}.yaml", stamp, n);
}

Status prune_backups(const fs::path& dir, std::size_t keep) {
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension();
    if (ext != ".yml" && ext != ".yaml") {
      continue;
    }
    std::error_code tec;
    entries.emplace_back(fs::last_write_time(it->path(), tec), it->path());
  }
  if (entries.size() <= keep) {
    return {};
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i + keep < entries.size(); ++i) {
    std::error_code rec;
    if (!fs::remove(entries[i].second, rec) && rec) {
      TLOG_WARN(kLogTarget, "Failed to remove old Hermes config backup {}: {}",
                entries[i].second.string(), rec.message());
    }
  }
  return {};
}

// Copies the old text into the backup folder (0700, files 0600) and prunes it.
Result<std::string> backup_config_text(std::string_view text) {
  fs::path dir = hermes_backup_dir();
  TRY_VOID(create_tool_dir(dir));
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  fs::path target;
  for (int n = 0;; ++n) {
    target = dir / backup_name(tm, n);
    if (!fs::exists(target, ec)) {
      break;
    }
  }
  TRY_VOID(core::fs::write_file_atomic(target, text, secret_file()));
  TRY_VOID(prune_backups(dir, settings::backup_retain_count()));
  return target.string();
}

Result<std::string> read_text_or_empty(const fs::path& path) {
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) {
    return std::string();
  }
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return std::move(*bytes);
}

// The text with only the last section of every repeated top-level key kept.
std::string drop_duplicate_sections(std::string_view text) {
  std::vector<std::pair<std::string, std::size_t>> keys;  // key, offset
  std::map<std::string, int> count;
  std::size_t offset = 0;
  for (std::string_view line : live::split_lines_keep_ends(text)) {
    std::string_view bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    if (is_top_level_key_line(bare)) {
      std::string key(key_of(bare));
      keys.emplace_back(key, offset);
      ++count[key];
    }
    offset += line.size();
  }
  if (std::none_of(count.begin(), count.end(), [](const auto& c) { return c.second > 1; })) {
    return std::string(text);
  }
  std::string out(text.substr(0, keys.front().second));
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t end = i + 1 < keys.size() ? keys[i + 1].second : text.size();
    if (++seen[keys[i].first] < count[keys[i].first]) {
      TLOG_WARN(kLogTarget,
                "Hermes config: dropped duplicate top-level section '{}' (keeping the last "
                "occurrence)",
                keys[i].first);
      continue;
    }
    out += text.substr(keys[i].second, end - keys[i].second);
  }
  return out;
}

}  // namespace

fs::path get_hermes_home() {
  if (auto dir = settings::config_dir_override(models::AppType::Hermes)) {
    return *dir;
  }
  if (auto test_home = core::fs::test_home_override()) {
    return *test_home / ".hermes";
  }
  if (const char* env = std::getenv("HERMES_HOME")) {
    std::string_view v = trim(env);
    if (!v.empty()) {
      return fs::path(std::string(v));
    }
  }
  return core::fs::get_home_dir() / ".hermes";
}

fs::path get_hermes_config_path() { return get_hermes_home() / "config.yaml"; }
fs::path get_hermes_memories_dir() { return get_hermes_home() / "memories"; }
fs::path hermes_backup_dir() { return settings::app_config_dir() / "backups" / "hermes"; }

bool is_top_level_key_line(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-') {
    return false;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  if (colon + 1 == line.size()) {
    return true;
  }
  char next = line[colon + 1];
  return next == ' ' || next == '\t' || next == '\r';
}

std::optional<std::pair<std::size_t, std::size_t>> find_top_level_section(std::string_view text,
                                                                          std::string_view key) {
  auto lines = live::split_lines_keep_ends(text);
  std::size_t offset = 0;
  std::optional<std::size_t> start_line;
  std::size_t start = 0;
  std::size_t end_line = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view bare =
        lines[i].back() == '\n' ? lines[i].substr(0, lines[i].size() - 1) : lines[i];
    if (!start_line) {
      if (opens_section_of(bare, key)) {
        start_line = i;
        start = offset;
      }
    } else if (is_top_level_key_line(bare)) {
      end_line = i;
      break;
    }
    offset += lines[i].size();
  }
  if (!start_line) {
    return std::nullopt;
  }
  // Blank and column-0 comment lines before the next section are not this section's own.
  while (end_line > *start_line + 1 && is_blank_or_root_comment(lines[end_line - 1])) {
    --end_line;
  }
  std::size_t end = start;
  for (std::size_t i = *start_line; i < end_line; ++i) {
    end += lines[i].size();
  }
  return std::make_pair(start, end);
}

std::string splice_top_level_section(std::string_view text, std::string_view key,
                                     std::string_view section_lf) {
  std::string eol(live::detect_line_ending(text));
  std::string section = live::with_line_ending(section_lf, eol);
  auto found = find_top_level_section(text, key);
  if (!found) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') {
      out += eol;
    }
    out += section;
    if (out.back() != '\n') {
      out += eol;
    }
    return out;
  }
  std::string out(text.substr(0, found->first));
  out += section;
  std::string_view rest = text.substr(found->second);
  std::string kept;
  while (auto again = find_top_level_section(rest, key)) {
    kept += rest.substr(0, again->first);
    rest = rest.substr(again->second);
  }
  kept += rest;
  if (!section.empty() && section.back() != '\n' && !kept.empty() && kept.front() != '\n' &&
      kept.front() != '\r') {
    out += eol;
  }
  out += kept;
  return out;
}

Result<YAML::Node> read_hermes_config_yaml() {
  fs::path path = get_hermes_config_path();
  std::string text = TRY(read_text_or_empty(path));
  if (trim(text).empty()) {
    return YAML::Node(YAML::NodeType::Map);
  }
  auto node = yaml_text::load(drop_duplicate_sections(text));
  if (!node) {
    return fail(AppError::config(
        fmt::format("Failed to parse Hermes config as YAML: {}", node.error().text)));
  }
  return std::move(*node);
}

Result<std::optional<std::string>> write_hermes_config_section(std::string_view key,
                                                               const YAML::Node& value) {
  fs::path path = get_hermes_config_path();
  std::string existing = TRY(read_text_or_empty(path));
  YAML::Node wrapper(YAML::NodeType::Map);
  wrapper[std::string(key)] = value;
  auto section = yaml_text::emit(wrapper);
  if (!section) {
    return fail(AppError::config(
        fmt::format("Failed to serialize YAML section '{}': {}", key, section.error().text)));
  }
  if (section->empty() || section->back() != '\n') {
    *section += '\n';
  }
  std::string updated = splice_top_level_section(existing, key, *section);
  if (updated == existing) {
    return std::optional<std::string>();
  }
  std::optional<std::string> backup;
  if (!existing.empty()) {
    backup = TRY(backup_config_text(existing));
  }
  TRY_VOID(create_tool_dir(path.parent_path()));
  TRY_VOID(keep_first_copy(live::home_app_dir(), path));
  // A file created here may soon hold keys: owner-only. An existing file keeps its mode.
  TRY_VOID(core::fs::write_file_atomic(path, updated, owner_only_new_file()));
  TLOG_DEBUG(kLogTarget, "Hermes config section '{}' written to {}", key, path.string());
  return backup;
}

Result<std::optional<std::string>> write_hermes_config_section_locked(std::string_view key,
                                                                      const YAML::Node& value) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
  return write_hermes_config_section(key, value);
}

}  // namespace tallowby::tools::hermes
