/*
 * Asks the OpenClaw program for a JSON listing and turns one array of the answer into plugin
 * records. Both public listings go through openclaw_listing and differ in the arguments, the
 * array's key and the reader that maps an element. The overloads without parameters look the
 * folders up and call the others with the default time budget.
 */
#include "services/plugins/openclaw_listing.hpp"

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "settings/settings_store.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/openclaw/workspace.hpp"

namespace tallowby::services::plugins {

namespace fs = std::filesystem;

namespace {

using Reader = std::optional<PluginRecord> (*)(const json::Value&);

OpenclawListing openclaw_listing(const fs::path& dir, const fs::path& home,
                                 const std::vector<std::string>& args, std::string_view key,
                                 Reader read, std::chrono::seconds budget) {
  PluginCliContext context = openclaw_cli_context(dir);
  std::error_code ec;
  // With the folder in place the program check is skipped, and a failure shows up in
  // run_tool_cli_json instead. Without it the check has to come before the folder is made, so that
  // a missing program leaves no empty folder behind.
  if (!fs::is_directory(dir, ec)) {
    if (auto missing = tools_install::check_native_tool_available(
            tools_install::real_tool_host(), plugin_tool_program(PluginTool::Openclaw))) {
      // Only a text with this ending becomes kCliNotInstalled; another refusal keeps its own
      // words.
      if (missing->ends_with(" is not installed")) {
        return std::unexpected(std::string(kCliNotInstalled));
      }
      return std::unexpected(*missing);
    }
    if (!core::fs::create_dir_all_checked(dir)) {
      // The two variables still name the OpenClaw folder; only the working folder changes, since a
      // process can't start in one that does not exist.
      context.working_dir = home;
    }
  }
  auto output = run_tool_cli_json(PluginTool::Openclaw, context, args, budget);
  if (!output) {
    return std::unexpected(output.error());
  }
  std::vector<PluginRecord> out;
  if (!output->is_object()) {
    return out;
  }
  auto it = output->find(key);
  if (it == output->end() || !it->is_array()) {
    return out;
  }
  for (const json::Value& element : *it) {
    if (auto record = read(element)) {
      out.push_back(std::move(*record));
    }
  }
  return out;
}

fs::path program_openclaw_dir() { return tools::openclaw::current_openclaw_dir(); }

}  // namespace

// Folder `/a/claw` gives the state folder `/a/claw` and the config file `/a/claw/openclaw.json`,
// so both variables follow the one argument.
PluginCliContext openclaw_cli_context(const fs::path& openclaw_dir) {
  return PluginCliContext{
      .env = {{"OPENCLAW_STATE_DIR", openclaw_dir.string()},
              {"OPENCLAW_CONFIG_PATH", (openclaw_dir / "openclaw.json").string()}},
      .working_dir = openclaw_dir,
  };
}

OpenclawListing openclaw_marketplace_entries(const fs::path& openclaw_dir, const fs::path& home,
                                             std::chrono::seconds budget) {
  return openclaw_listing(openclaw_dir, home, {"plugins", "marketplace", "entries", "--json"},
                          "entries", &openclaw_plugin_entry, budget);
}

OpenclawListing openclaw_installed_plugins(const fs::path& openclaw_dir, const fs::path& home,
                                           std::chrono::seconds budget) {
  return openclaw_listing(openclaw_dir, home, {"plugins", "list", "--json"}, "plugins",
                          &openclaw_installed_plugin, budget);
}

OpenclawListing openclaw_marketplace_entries() {
  return openclaw_marketplace_entries(program_openclaw_dir(), core::get_home_dir());
}

OpenclawListing openclaw_installed_plugins() {
  return openclaw_installed_plugins(program_openclaw_dir(), core::get_home_dir());
}

}  // namespace tallowby::services::plugins
