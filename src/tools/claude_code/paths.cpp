/*
 * Works out where Claude Code's settings and `.claude.json` lie, from the home folder and the
 * user's override, and compares paths by their text alone.
 */
#include "tools/claude_code/paths.hpp"

#include <system_error>

#include "models/app_type.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::tools::claude_code {
namespace {

// Looks at the link itself and not at its target, so a dangling symlink counts as present.
bool exists_quietly(const Path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

}  // namespace

Path claude_config_dir(const Path& home) {
  if (auto dir = settings::config_dir_override(models::AppType::Claude)) {
    return *dir;
  }
  return home / ".claude";
}

Path claude_settings_path(const Path& home) {
  const Path dir = claude_config_dir(home);
  Path settings = dir / "settings.json";
  if (exists_quietly(settings)) {
    return settings;
  }
  if (Path legacy = dir / "claude.json"; exists_quietly(legacy)) {
    return legacy;
  }
  return settings;
}

Path default_claude_mcp_config_path(const Path& home) { return home / ".claude.json"; }

Path claude_mcp_config_path(const Path& home) {
  auto dir = settings::config_dir_override(models::AppType::Claude);
  // Compared by key so that another spelling of the default folder keeps the default file:
  // "/home/u/x/../.claude/" and "/home/u/.claude" both give "/home/u/.claude".
  if (!dir || path_compare_key(*dir) == path_compare_key(home / ".claude")) {
    return default_claude_mcp_config_path(home);
  }
  return normalize_path_lexically(*dir) / ".claude.json";
}

Path normalize_path_lexically(const Path& path) {
  Path out;
  for (const Path& part : path) {
    const std::string text = part.string();
    if (text == ".") {
      continue;
    }
    if (text == "..") {
      // False while `out` is empty or only a root, where there is no component to take away.
      if (out.has_filename()) {
        out = out.parent_path();
        continue;
      }
      if (out.has_root_directory() && out == out.root_path()) {
        continue;  // ".." of the root is the root
      }
      out /= part;
      continue;
    }
    out /= part;
  }
  return out;
}

std::string path_compare_key(const Path& path) {
  std::string text = normalize_path_lexically(path).generic_string();
  // The size limit keeps the root "/" from becoming an empty text.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

}  // namespace tallowby::tools::claude_code
