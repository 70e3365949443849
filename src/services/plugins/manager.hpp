#pragma once
// What the plugin manager's operations run against: this user's folders of the seven tools (the
// settings' folder overrides applied), the application folder of the live-write journal and the
// step that records a finished live write.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mode/journal.hpp"
#include "services/plugins/cli.hpp"
#include "services/plugins/records.hpp"

namespace tallowby::services::plugins {

using PluginList = std::vector<PluginRecord>;

struct PluginManagerContext {
  PluginToolFolders folders;
  std::filesystem::path app_dir;  // holds the live-write journal
  mode::PublishStep publish;
};

// The folders as the settings place them now.
PluginToolFolders program_plugin_folders();

// Runs `transform` over `file` as one journaled live write of `app`'s files; whether the file's
// bytes changed.
std::expected<bool, std::string> write_tool_file(const PluginManagerContext& m,
                                                 std::string_view app,
                                                 const std::filesystem::path& file,
                                                 live::LiveTransform transform);

inline PluginCliContext tool_context(const PluginManagerContext& m, PluginTool tool) {
  return plugin_cli_context(tool, m.folders);
}

}  // namespace tallowby::services::plugins
