#pragma once
// Antigravity's plugins: the catalogue from its two published marketplace files (official and
// partners, fetched together and merged), the installed list from `agy plugin list --json` and
// each plugin's own manifest, and the update that reinstalls from the plugin's marketplace
// unless the published version is the installed one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "services/plugins/manager.hpp"
#include "services/plugins/pi.hpp"

namespace tallowby::services::plugins {

inline constexpr std::string_view kAgyOfficialCatalog = "antigravity-plugins-official";
inline constexpr std::string_view kAgyPartnersCatalog = "antigravity-plugins-partners";
inline constexpr std::string_view kAgyOfficialPath = "/antigravity/plugins/marketplace.json";
inline constexpr std::string_view kAgyPartnersPath =
    "/antigravity/plugins-partners/marketplace.json";

// The agy program run with Antigravity's folders.
PluginCliRunner agy_runner(const PluginManagerContext& m);

// A marketplace file's plugins as catalogue records of `catalog` (its own "name" when that is a
// plugin name).
PluginList read_agy_marketplace(const json::Value& file, std::string_view catalog);
// One element of `agy plugin list --json`; none without a "name".
std::optional<PluginRecord> agy_installed_entry(const json::Value& entry);

using AgyCatalog = std::expected<PluginList, std::string>;
// Official records first; one failing side is logged and the other shown; both failing give
// both texts.
AgyCatalog merge_agy_catalogs(AgyCatalog official, AgyCatalog partners);

awaitable<AgyCatalog> fetch_agy_marketplace(HttpGet get, std::string host, std::string catalog,
                                            std::string path);
awaitable<AgyCatalog> list_agy_plugin_catalog(HttpGet get, std::string host);

std::expected<PluginList, std::string> list_agy_installed_plugins(const PluginManagerContext& m);

// The update in two steps around the remote version check. The plan ends the update early (not
// installed, an id that needs a reinstall, nothing to update from) or names the marketplace to
// check; the finish reinstalls unless that marketplace publishes the installed version.
struct AgyUpdatePlan {
  std::optional<std::expected<PluginActionResult, std::string>> done;
  PluginRecord record;
  std::optional<std::string> check_catalog;  // the marketplace to fetch first
};
AgyUpdatePlan plan_agy_update(const PluginManagerContext& m, std::string_view id);
std::expected<PluginActionResult, std::string> finish_agy_update(const PluginManagerContext& m,
                                                                 std::string_view id,
                                                                 const PluginRecord& record,
                                                                 const AgyCatalog* remote);

}  // namespace tallowby::services::plugins
