#include "services/claude_plugin.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "live/json_edit.hpp"
#include "live/jsonc_editor.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::services::claude_plugin {
namespace {

namespace cfs = core::fs;
namespace sfs = std::filesystem;

constexpr std::string_view kOnboardingKey = "hasCompletedOnboarding";
constexpr std::string_view kApiKey = "primaryApiKey";

AppError root_not_object() { return AppError::config("~/.claude.json 根必须是对象"); }

// Checks the bytes as they are now, before the engine takes its own read: only a missing file
// counts as missing; any other failure names the file.
Result<std::optional<std::string>> read_state_file(const sfs::path& path) {
  auto bytes = cfs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>{};
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  auto value = json::parse(*bytes);
  if (!value) {
    return fail(AppError::json(path.string(), value.error().display()));
  }
  if (!value->is_object()) {
    return fail(root_not_object());
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The flag's edit of the bytes the engine read: set to true (`set`) or removed; none of the
// other members or the file's layout style change. `wrote` tells whether the planned bytes
// differ from those read (the last plan decides).
live::LiveEdit onboarding_edit(const sfs::path& path, bool set, std::shared_ptr<bool> wrote) {
  live::LiveEdit edit;
  edit.path = path;
  edit.transform = [set, wrote](const live::Path& target,
                                const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    *wrote = false;
    if (!current && !set) {
      return current;
    }
    std::optional<std::string_view> view;
    if (current) {
      view = *current;
    }
    auto doc = live::parse_json_document(target.string(), view);
    if (!doc) {
      return std::unexpected(std::move(doc.error()));
    }
    if (!doc->root.is_object()) {
      return std::unexpected(live::LiveError::shape(target.string(), {}, "对象"));
    }
    auto it = doc->root.find(std::string(kOnboardingKey));
    if (set) {
      if (current && it != doc->root.end() && it->is_boolean() && it->get<bool>()) {
        return current;
      }
      doc->root[std::string(kOnboardingKey)] = true;
    } else {
      if (it == doc->root.end()) {
        return current;
      }
      doc->root.erase(std::string(kOnboardingKey));
    }
    if (!current) {
      auto text = live::render_json_document(target.string(), doc->root, doc->style);
      if (!text) {
        return std::unexpected(std::move(text.error()));
      }
      *wrote = true;
      return live::OptBytes(std::move(*text));
    }
    // The user's file keeps its bytes apart from the flag's member.
    auto text = [&]() -> Result<std::string> {
      auto edited = TRY(live::jsonc_parse_document(*current));
      TRY(live::jsonc_set_root_value(edited, doc->root));
      return live::jsonc_render_checked(edited);
    }();
    if (!text) {
      return std::unexpected(live::LiveError::io_other(target.string(), text.error().display()));
    }
    *wrote = true;
    return live::OptBytes(std::move(*text));
  };
  return edit;
}

Result<bool> write_onboarding(const ClaudePluginDeps& deps, bool set) {
  const sfs::path path = tools::claude_code::claude_mcp_config_path(cfs::get_home_dir());
  const auto before = TRY(read_state_file(path));
  if (!before && !set) {
    return false;
  }
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(deps.app_dir, "claude", publish));
  auto wrote = std::make_shared<bool>(false);
  std::vector<mode::PlannedFile> files;
  files.push_back(onboarding_edit(path, set, wrote));
  (void)TRY(mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish));
  return *wrote;
}

// The plugin configuration as an object; none when there is no file.
Result<std::optional<json::Value>> read_plugin_config(const sfs::path& path) {
  auto bytes = cfs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<json::Value>{};
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (core::trim_white_space(*bytes).empty()) {
    return std::optional<json::Value>(json::Value::object());
  }
  auto value = json::parse(*bytes);
  if (!value) {
    return fail(AppError::json(path.string(), value.error().display()));
  }
  if (!value->is_object()) {
    const std::string p = path.string();
    return fail(AppError::localized("claude_plugin.config_not_object",
                                    fmt::format("{} 的内容不是 JSON 对象，请先修复该文件", p),
                                    fmt::format("{} is not a JSON object; please fix the file first", p)));
  }
  return std::optional<json::Value>(std::move(*value));
}

// The user's file keeps its layout apart from the changed member; a new file is plain JSON.
Status write_plugin_config(const sfs::path& path, const json::Value& doc) {
  auto bytes = cfs::read_file_bytes(path);
  if (bytes && !core::trim_white_space(*bytes).empty()) {
    auto edited = TRY(live::jsonc_parse_document(*bytes));
    TRY(live::jsonc_set_root_value(edited, doc));
    return cfs::write_file_atomic(path, TRY(live::jsonc_render_checked(edited)));
  }
  return cfs::write_file_atomic(path, json::dump_pretty(doc) + "\n");
}

}  // namespace

Result<bool> set_claude_onboarding_completed(const ClaudePluginDeps& deps) {
  return write_onboarding(deps, true);
}

Result<bool> clear_claude_onboarding_completed(const ClaudePluginDeps& deps) {
  return write_onboarding(deps, false);
}

sfs::path claude_plugin_config_path() {
  return tools::claude_code::claude_config_dir(cfs::get_home_dir()) / "config.json";
}

Result<bool> set_claude_primary_api_key_any() {
  const sfs::path dir = tools::claude_code::claude_config_dir(cfs::get_home_dir());
  TRY(cfs::create_dir_all_checked(dir));
  const sfs::path path = dir / "config.json";
  auto doc = TRY(read_plugin_config(path));
  const bool existed = doc.has_value();
  json::Value root = doc ? std::move(*doc) : json::Value::object();
  auto it = root.find(std::string(kApiKey));
  if (existed && it != root.end() && it->is_string() && it->get<std::string>() == "any") {
    return false;
  }
  root[std::string(kApiKey)] = "any";
  TRY(write_plugin_config(path, root));
  return true;
}

Result<bool> remove_claude_primary_api_key() {
  const sfs::path path = claude_plugin_config_path();
  auto doc = TRY(read_plugin_config(path));
  if (!doc || doc->find(std::string(kApiKey)) == doc->end()) {
    return false;
  }
  doc->erase(std::string(kApiKey));
  TRY(write_plugin_config(path, *doc));
  return true;
}

}  // namespace tallowby::services::claude_plugin
