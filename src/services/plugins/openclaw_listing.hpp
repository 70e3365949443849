#pragma once
// OpenClaw's plugin catalogue and installed plugins, asked of its own program: `openclaw
// plugins marketplace entries --json` ("entries") and `openclaw plugins list --json`
// ("plugins"), each element read by OpenClaw's entry readers. Blocking (up to 90 s).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "services/plugins/cli.hpp"
#include "services/plugins/records.hpp"

namespace tallowby::services::plugins {

// OPENCLAW_STATE_DIR and OPENCLAW_CONFIG_PATH ("openclaw.json" in it) for the OpenClaw folder,
// which is also the working folder.
PluginCliContext openclaw_cli_context(const std::filesystem::path& openclaw_dir);

using OpenclawListing = std::expected<std::vector<PluginRecord>, std::string>;

// A missing OpenClaw folder is made once the program is found (the home folder is the working
// folder when that fails). An unexpected shape of the answer is an empty list; elements the
// reader refuses are skipped.
OpenclawListing openclaw_marketplace_entries(const std::filesystem::path& openclaw_dir,
                                             const std::filesystem::path& home,
                                             std::chrono::seconds budget = kListTimeout);
OpenclawListing openclaw_installed_plugins(const std::filesystem::path& openclaw_dir,
                                           const std::filesystem::path& home,
                                           std::chrono::seconds budget = kListTimeout);

// The same over this user's OpenClaw folder (the settings override, else the default).
OpenclawListing openclaw_marketplace_entries();
OpenclawListing openclaw_installed_plugins();

}  // namespace tallowby::services::plugins
