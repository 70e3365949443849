/*
 * Lists Antigravity plugins from the command line tool and from two online catalogs, and updates
 * an installed one. Both sources are turned into PluginRecord entries, the installed ones
 * completed from the manifest in the plugin's folder. An update has two halves: plan_agy_update
 * checks the id and the installed record and may end the matter at once; otherwise
 * finish_agy_update takes that record, with the remote catalog if one was fetched, and installs.
 * Installed entries have the bare name as id, catalog entries name@marketplace.
 */
#include "services/plugins/agy.hpp"

#include <fmt/format.h>

#include <set>

#include "core/capped_file.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/log.hpp"
#include "core/bom.hpp"
#include "core/unicode.hpp"
#include "services/tools_install/join_all.hpp"

namespace tallowby::services::plugins {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "tallowby_lib::plugin_manager::agy";

struct AgyManifest {
  std::optional<std::string> name, display_name, version, description, category;
};

// The top-level key wins; the nested "interface" object is asked only when that gives no string.
std::optional<std::string> field_or_interface(const json::Value& v, std::string_view key,
                                              std::string_view interface_key) {
  if (auto s = json_string_field(v, key)) {
    return s;
  }
  auto it = v.find("interface");
  return it != v.end() ? json_string_field(*it, interface_key) : std::nullopt;
}

// The plugin's root is tried first, then the three tool folders. A file that is unreadable,
// unparsable or not an object is passed over, so a broken plugin.json does not hide a usable one
// further down. The first object ends the search, even if it lacks some fields.
std::optional<AgyManifest> read_agy_manifest(const fs::path& dir) {
  for (const fs::path& file : {dir / "plugin.json", dir / ".antigravity-plugin" / "plugin.json",
                               dir / ".gemini-plugin" / "plugin.json",
                               dir / ".claude-plugin" / "plugin.json"}) {
    auto bytes = core::fs::read_file_bytes(file);
    if (!bytes) {
      continue;
    }
    const std::string_view text = core::strip_utf8_bom(*bytes);
    auto v = json::parse(text);
    if (!v) {
      // Strict JSON has failed, so the tolerant reader gets a try before the file is given up.
      auto lenient = core::parse_json_or_jsonc_file(file, "Antigravity plugin manifest", text);
      if (!lenient) {
        continue;
      }
      v = std::move(*lenient);
    }
    if (!v->is_object()) {
      continue;
    }
    return AgyManifest{json_string_field(*v, "name"),
                       field_or_interface(*v, "displayName", "displayName"),
                       json_string_field(*v, "version"),
                       field_or_interface(*v, "description", "shortDescription"),
                       field_or_interface(*v, "category", "category")};
  }
  return std::nullopt;
}

std::optional<PluginRecord> find_id(const PluginList& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const PluginRecord& r) { return r.id == id; });
  return it == list.end() ? std::nullopt : std::optional(*it);
}

// insert() reports false for an id it already holds, so the earlier record stays and later ones
// go.
PluginList unique_ids(PluginList list) {
  std::set<std::string> seen;
  std::erase_if(list, [&](const PluginRecord& r) { return !seen.insert(r.id).second; });
  return list;
}

}  // namespace

// The tool context is worked out once, when the runner is made, and kept inside it.
PluginCliRunner agy_runner(const PluginManagerContext& m) {
  return [context = tool_context(m, PluginTool::Agy)](const std::vector<std::string>& args,
                                                      std::chrono::seconds timeout) {
    return run_plugin_cli(PluginTool::Agy, context, args, timeout);
  };
}

// A file of an unexpected shape yields an empty list, not an error, and an entry without a valid
// name is skipped without affecting the rest.
PluginList read_agy_marketplace(const json::Value& file, std::string_view catalog) {
  PluginList out;
  if (!file.is_object()) {
    return out;
  }
  auto plugins = file.find("plugins");
  if (plugins == file.end() || !plugins->is_array()) {
    return out;
  }
  std::string market(catalog);
  // The file's own name takes precedence over the caller's, but only if it is a valid name,
  // because it becomes part of every id. Plugin "foo" in a file named "bar" gets the id "foo@bar".
  if (auto own = json_string_field(file, "name"); own && is_plugin_name(*own)) {
    market = *own;
  }
  for (const json::Value& p : *plugins) {
    auto name = json_string_field(p, "name");
    if (!name || !is_plugin_name(*name)) {
      continue;
    }
    PluginRecord r;
    r.id = fmt::format("{}@{}", *name, market);
    r.name = *name;
    // The bare name, matching the id that agy_installed_entry gives the same plugin once
    // installed.
    r.installed_id = *name;
    r.marketplace = market;
    r.display_name = json_string_field(p, "displayName");
    // Left unset when it would merely repeat the name.
    if (r.display_name == *name) {
      r.display_name.reset();
    }
    r.version = json_string_field(p, "version");
    r.description = json_string_field(p, "description");
    r.category = json_string_field(p, "category");
    r.installed = r.enabled = false;
    r.manageable = r.removable = r.installable = true;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<PluginRecord> agy_installed_entry(const json::Value& entry) {
  auto name = json_string_field(entry, "name");
  if (!name) {
    return std::nullopt;
  }
  PluginRecord r;
  r.id = *name;
  r.name = *name;
  auto source = json_string_field(entry, "source");
  // These sources, or none, leave the marketplace empty, and plan_agy_update then has nowhere to
  // update from.
  r.marketplace = !source || *source == "antigravity" || *source == "claude" || *source == "gemini"
                      ? ""
                      : *source;
  auto path = json_string_field(entry, "path");
  std::optional<AgyManifest> manifest;
  if (path) {
    manifest = read_agy_manifest(*path);
  }
  const AgyManifest m = manifest.value_or(AgyManifest{});
  // The manifest's name stands in for a missing display name. For entry "foo" with manifest name
  // "foo-pro" and no display name, both this and catalog_id become "foo-pro".
  r.display_name = m.display_name ? m.display_name : m.name;
  if (r.display_name == *name) {
    r.display_name.reset();
  }
  r.version = json_string_field(entry, "version");
  // The tool's own listing comes first for version, description and category; the manifest only
  // fills gaps.
  if (!r.version) {
    r.version = m.version;
  }
  r.description = json_string_field(entry, "description");
  if (!r.description) {
    r.description = m.description;
  }
  r.category = json_string_field(entry, "category");
  if (!r.category) {
    r.category = m.category;
  }
  if (m.name && *m.name != *name && is_plugin_name(*m.name)) {
    r.catalog_id = m.name;
  }
  r.install_path = path;
  auto enabled = entry.find("enabled");
  // A missing or non-boolean value counts as disabled.
  r.enabled = enabled != entry.end() && enabled->is_boolean() && enabled->get<bool>();
  r.installed = r.manageable = r.installable = true;
  // Lower case and forward slashes let one test serve all path styles: "C:\App\Builtin\Plugins\x"
  // becomes "c:/app/builtin/plugins/x" and is not removable. Without a path the plugin counts as
  // removable.
  std::string folded = core::ascii_lower(path.value_or(""));
  std::replace(folded.begin(), folded.end(), '\\', '/');
  r.removable = folded.find("/builtin/plugins/") == std::string::npos;
  return r;
}

// One catalog is enough for a result. Official entries come first, so they win when both catalogs
// hold the same id.
AgyCatalog merge_agy_catalogs(AgyCatalog official, AgyCatalog partners) {
  if (official && partners) {
    PluginList all = std::move(*official);
    all.insert(all.end(), partners->begin(), partners->end());
    return unique_ids(std::move(all));
  }
  if (official) {
    // With nothing to show from the catalog that did answer, the other one's error says more than
    // a blank list would.
    if (official->empty()) {
      return std::unexpected(partners.error());
    }
    TLOG_WARN(kLog, "Antigravity partners catalog unavailable, showing official only: {}",
              partners.error());
    return unique_ids(std::move(*official));
  }
  if (partners) {
    if (partners->empty()) {
      return std::unexpected(official.error());
    }
    TLOG_WARN(kLog, "Antigravity official catalog unavailable, showing partners only: {}",
              official.error());
    return unique_ids(std::move(*partners));
  }
  return std::unexpected(official.error() + "\n" + partners.error());
}

// The strings are taken by value so that they live in the coroutine's frame, since the body may
// run after the caller's temporaries are gone.
awaitable<AgyCatalog> fetch_agy_marketplace(HttpGet get, std::string host, std::string catalog,
                                            std::string path) {
  // A loop, so that several trailing slashes go too.
  while (host.ends_with('/')) {
    host.pop_back();
  }
  auto reply = co_await get(host + path, std::chrono::seconds(30));
  if (!reply) {
    co_return std::unexpected(
        fmt::format("Failed to fetch Antigravity marketplace ({}): {}", catalog, reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(fmt::format("Failed to fetch Antigravity marketplace ({}): {}",
                                          catalog, fmt::format("HTTP status {}", reply->status)));
  }
  auto file = json::parse(reply->body);
  if (!file) {
    co_return std::unexpected(fmt::format("Unexpected Antigravity marketplace response ({}): {}",
                                          catalog, file.error().display()));
  }
  co_return read_agy_marketplace(*file, catalog);
}

awaitable<AgyCatalog> list_agy_plugin_catalog(HttpGet get, std::string host) {
  std::vector<awaitable<AgyCatalog>> tasks;
  tasks.push_back(fetch_agy_marketplace(get, host, std::string(kAgyOfficialCatalog),
                                        std::string(kAgyOfficialPath)));
  tasks.push_back(fetch_agy_marketplace(get, host, std::string(kAgyPartnersCatalog),
                                        std::string(kAgyPartnersPath)));
  auto both = co_await tools_install::join_all(std::move(tasks));
  // The results are told apart by position: the first is the official catalog, as in the order of
  // the pushes above.
  co_return merge_agy_catalogs(std::move(both[0]), std::move(both[1]));
}

std::expected<PluginList, std::string> list_agy_installed_plugins(const PluginManagerContext& m) {
  auto value = run_tool_cli_json(PluginTool::Agy, tool_context(m, PluginTool::Agy),
                                 {"plugin", "list", "--json"}, kListTimeout);
  if (!value) {
    return std::unexpected(value.error());
  }
  PluginList out;
  // Output that is valid JSON but no array counts as no plugins installed; entries without a name
  // are dropped.
  if (value->is_array()) {
    for (const json::Value& e : *value) {
      if (auto r = agy_installed_entry(e)) {
        out.push_back(std::move(*r));
      }
    }
  }
  return out;
}

// Decides everything that needs no network. If `done` is set, it is the final answer; if not,
// `record` and perhaps `check_catalog` are the input for the second half.
AgyUpdatePlan plan_agy_update(const PluginManagerContext& m, std::string_view id) {
  AgyUpdatePlan plan;
  auto end = [&](std::expected<PluginActionResult, std::string> r) {
    plan.done = std::move(r);
    return plan;
  };
  if (auto invalid = validate_plugin_id(PluginTool::Agy, id)) {
    return end(std::unexpected(*invalid));
  }
  auto listed = list_agy_installed_plugins(m);
  if (!listed) {
    return end(std::unexpected(listed.error()));
  }
  auto record = find_id(*listed, id);
  if (!record) {
    return end(std::unexpected(fmt::format("Plugin not found: {}", id)));
  }
  plan.record = *record;
  // The install argument is "id@marketplace", so such an id would put a dash at its start, where
  // command line tools expect an option.
  if (id.starts_with('-') && !record->marketplace.empty()) {
    return end(std::unexpected("PLUGIN_UPDATE_NEEDS_REINSTALL"));
  }
  // Without a valid name and marketplace no install argument can be formed, so this is reported as
  // unchanged rather than as an error.
  if (!is_plugin_name(id) || record->marketplace.empty() || !is_plugin_name(record->marketplace)) {
    return end(PluginActionResult{.changed = false});
  }
  // A comparison needs an installed version and one of the two known catalogs; otherwise no
  // catalog is named.
  if (record->version &&
      (record->marketplace == kAgyOfficialCatalog || record->marketplace == kAgyPartnersCatalog)) {
    plan.check_catalog = record->marketplace;
  }
  return plan;
}

std::expected<PluginActionResult, std::string> finish_agy_update(const PluginManagerContext& m,
                                                                 std::string_view id,
                                                                 const PluginRecord& record,
                                                                 const AgyCatalog* remote) {
  // A failed check is no obstacle: it is logged and the install goes ahead. A null `remote` skips
  // the check altogether.
  if (remote != nullptr && !*remote) {
    TLOG_WARN(kLog, "Failed to check remote Antigravity plugin version for {}@{}: {}", id,
              record.marketplace, remote->error());
  } else if (remote != nullptr &&
             std::any_of((*remote)->begin(), (*remote)->end(), [&](const PluginRecord& r) {
               // Tests equality, not which version is newer: with 1.2.0 installed, a catalog
               // holding 1.1.9 also leads to an install.
               return r.name == id && r.version == record.version;
             })) {
    return PluginActionResult{.changed = false};
  }
  auto out = agy_runner(m)({"plugin", "install", fmt::format("{}@{}", id, record.marketplace)},
                           kAgyInstallTimeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (!out->success) {
    return std::unexpected(agy_plugin_error_text(*out));
  }
  // The install's success does not say whether the version moved, so the list is read again.
  auto again = list_agy_installed_plugins(m);
  const auto now = again ? find_id(*again, id) : std::nullopt;
  // Unchanged needs proof: both versions known and equal. If the second listing fails, or the
  // plugin or a version is missing from it, the result is reported as changed.
  const bool same = now && record.version && now->version && *now->version == *record.version;
  return PluginActionResult{.changed = !same};
}

}  // namespace tallowby::services::plugins
