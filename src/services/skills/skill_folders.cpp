#include "services/skills/skill_folders.hpp"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/provider/skill_lookup.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

namespace {

std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

SkillMetadata parse_skill_front_matter(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
  }
  const auto first = text.find("---");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto second = text.find("---", first + 3);
  if (second == std::string_view::npos) {
    return {};
  }
  const std::string_view matter = trim_ws(text.substr(first + 3, second - first - 3));
  SkillMetadata out;
  try {
    const YAML::Node root = YAML::Load(std::string(matter));
    if (root.IsNull()) {
      return {};
    }
    if (!root.IsMap()) {
      return {};
    }
    bool seen_name = false;
    bool seen_description = false;
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      std::optional<std::string>* field = nullptr;
      bool* seen = nullptr;
      if (key == "name") {
        field = &out.name;
        seen = &seen_name;
      } else if (key == "description") {
        field = &out.description;
        seen = &seen_description;
      } else {
        continue;
      }
      if (*seen) {
        return {};
      }
      *seen = true;
      if (kv.second.IsNull()) {
        continue;
      }
      if (!kv.second.IsScalar()) {
        return {};
      }
      *field = kv.second.as<std::string>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

Result<SkillMetadata> read_skill_metadata(const fs::path& skill_md) {
  auto bytes = core::fs::read_file_bytes(skill_md);
  if (!bytes) {
    return fail(AppError::io(path_text(skill_md), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(AppError::message(
        fmt::format("stream did not contain valid UTF-8: {}", path_text(skill_md))));
  }
  return parse_skill_front_matter(*bytes);
}

namespace {

void collect_walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / "SKILL.md", ec))) {
    out.push_back(dir);
    return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec)) {
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      continue;
    }
    collect_walk(it->path(), out);
  }
}

}  // namespace

std::vector<fs::path> collect_skill_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  collect_walk(root, out);
  return out;
}

std::optional<fs::path> split_relative_skill_path(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) {
    return std::nullopt;
  }
  const fs::path p{std::string(t)};
  if (p.has_root_path()) {
    return std::nullopt;
  }
  fs::path out;
  bool first = true;
  for (const fs::path& part : p) {
    const std::string raw = part.string();
    if (raw.empty()) {
      continue;  // a trailing separator
    }
    if (raw == "." && first) {
      return std::nullopt;
    }
    first = false;
    if (raw == ".") {
      continue;  // "a/./b" reads as "a/b"
    }
    const std::string_view name = trim_ws(raw);
    if (name.empty() || name == "." || name == "..") {
      return std::nullopt;
    }
    out /= std::string(name);
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<fs::path> resolve_skill_dir_in_repo(const fs::path& root, std::string_view folder) {
  const auto rel = split_relative_skill_path(folder);
  if (!rel) {
    return std::nullopt;
  }
  const std::string wanted = rel->filename().string();
  std::error_code ec;
  const fs::path direct = root / *rel;
  if (fs::is_directory(direct, ec) && fs::is_regular_file(direct / "SKILL.md", ec)) {
    return direct;
  }
  if (auto found = provider::find_skill_in_download(root, wanted)) {
    TLOG_INFO(kDownloadLogTarget,
              "Skill directory '{}' not found at direct path, using fallback: {}", wanted,
              path_text(*found));
    return found;
  }
  std::optional<fs::path> by_name;
  for (const fs::path& dir : collect_skill_dirs(root)) {
    auto meta = read_skill_metadata(dir / "SKILL.md");
    if (!meta || !meta->name || !ascii_iequal(trim_ws(*meta->name), wanted)) {
      continue;
    }
    if (by_name) {
      TLOG_WARN(kDownloadLogTarget,
                "Multiple skill directories declare metadata name '{}'; refusing ambiguous install",
                wanted);
      return std::nullopt;
    }
    by_name = dir;
  }
  if (by_name) {
    TLOG_INFO(kDownloadLogTarget, "Skill directory '{}' resolved from SKILL.md metadata: {}",
              wanted, path_text(*by_name));
    return by_name;
  }
  if (fs::is_regular_file(root / "SKILL.md", ec)) {
    TLOG_INFO(kDownloadLogTarget,
              "Skill directory '{}' not found, but SKILL.md exists at root, using repo root",
              wanted);
    return root;
  }
  return std::nullopt;
}

SkillNameAndDescription read_skill_meta_or_default(const fs::path& skill_md,
                                                   std::string_view fallback) {
  SkillNameAndDescription out{std::string(fallback), std::nullopt};
  std::error_code ec;
  if (!fs::exists(skill_md, ec)) {
    return out;
  }
  auto meta = read_skill_metadata(skill_md);
  if (!meta) {
    return out;
  }
  if (meta->name) {
    out.name = *meta->name;
  }
  out.description = meta->description;
  return out;
}

}  // namespace tallowby::services::skills
