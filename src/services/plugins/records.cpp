/*
 * Turns the JSON plugin listings of several coding tools into one common plugin record. The entry
 * readers here look for an id or name first, answer nothing without one, and then copy what the
 * entry offers. For Claude Code, Codex and Grok Build entries a reported folder is mapped to a
 * local path, and a plugin.json found there supplies the display name, the category and often the
 * description. A manifest that cannot be read leaves those fields empty but does not drop the
 * record. No state is kept between calls.
 */
#include "services/plugins/records.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"

namespace tallowby::services::plugins {

namespace {

// False for a missing member and for one of another type, so the text "true" counts as false. The
// callers have already read an id from the entry through json_string_field, which proves that it
// is an object.
bool json_bool(const json::Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> json_string_field(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  // Trimming comes before the empty test, so blank text such as "  " counts as absent and callers
  // can fall back with a plain check of the optional.
  std::string_view t = core::trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// Works on the text alone, without touching the disk. With a base, "/home/./u//x/../p" keeps home
// and u, skips "." and the empty part, drops x again at "..", and ends as base/home/u/p. A lone
// "/" gives the base itself.
std::optional<Path> map_plugin_path(std::string_view reported, const Path& base) {
  if (reported.empty()) {
    return std::nullopt;
  }
  if (base.empty() || reported.front() != '/') {
    return Path(std::string(reported));
  }
  std::vector<std::string_view> parts;
  std::size_t pos = 1;
  // A trailing slash leaves pos equal to the size, which yields one last empty part that is
  // skipped. After the final part pos is size + 1, and that ends the loop.
  while (pos <= reported.size()) {
    std::size_t slash = reported.find('/', pos);
    std::string_view part =
        reported.substr(pos, (slash == std::string_view::npos ? reported.size() : slash) - pos);
    pos = slash == std::string_view::npos ? reported.size() + 1 : slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // With nothing left to remove, ".." is ignored, so "/../a" becomes base/a and does not climb
      // above the base.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // On Windows a backslash separates folders and a colon can name a drive, so appending such a
    // part could add several levels or replace the base. The whole path is refused, not just the
    // part.
    if (part.find_first_of("\\:") != std::string_view::npos) {
      return std::nullopt;
    }
    parts.push_back(part);
  }
  Path out = base;
  for (std::string_view p : parts) {
    out /= std::string(p);
  }
  return out;
}

std::optional<PluginManifest> read_plugin_manifest(const Path& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return std::nullopt;
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    return std::nullopt;
  }
  PluginManifest m;
  // A null value that json_string_field answers nothing for, so a manifest without "interface"
  // needs no branch of its own. It has to outlive iface, which may refer to it.
  json::Value none;
  const json::Value& iface =
      doc->is_object() && doc->contains("interface") ? (*doc)["interface"] : none;
  m.display_name = json_string_field(iface, "displayName");
  m.description = json_string_field(iface, "shortDescription");
  // The top-level description is the fallback. If the root is valid JSON but not an object, the
  // result is a manifest with empty fields, not none.
  if (!m.description) {
    m.description = json_string_field(*doc, "description");
  }
  m.category = json_string_field(iface, "category");
  return m;
}

PluginManifest read_plugin_manifest_in(const Path& folder, std::string_view manifest_dir) {
  return read_plugin_manifest(folder / std::string(manifest_dir) / "plugin.json")
      .value_or(PluginManifest{});
}

std::optional<PluginRecord> claude_plugin_entry(const ClaudeListingContext& context,
                                                const json::Value& entry) {
  auto id = json_string_field(entry, "id");
  if (!id) {
    id = json_string_field(entry, "pluginId");
  }
  if (!id) {
    return std::nullopt;
  }
  PluginRecord r;
  r.id = *id;
  std::tie(r.name, r.marketplace) = split_plugin_id(*id);
  auto install_path = json_string_field(entry, "installPath");
  PluginManifest manifest;
  if (install_path) {
    if (auto dir = map_plugin_path(*install_path, context.base)) {
      manifest = read_plugin_manifest_in(*dir, kClaudeManifestDir);
    }
  }
  r.display_name = manifest.display_name;
  r.version = json_string_field(entry, "version");
  r.description = manifest.description;
  // Without a manifest description, the same listing's available plugins are searched, and the
  // first one with this id lends its text, even if that is absent too.
  if (!r.description) {
    for (const PluginRecord& a : context.available) {
      if (a.id == *id) {
        r.description = a.description;
        break;
      }
    }
  }
  r.category = manifest.category;
  r.installed = true;
  r.enabled = json_bool(entry, "enabled");
  r.scope = json_string_field(entry, "scope");
  // A missing scope counts as user scope, and other scopes can be neither managed nor removed from
  // here. The project path is still looked up when the scope is missing; an explicit "user" alone
  // skips it.
  const bool user_scope = !r.scope || *r.scope == "user";
  if (!(r.scope && *r.scope == "user")) {
    r.project_path = json_string_field(entry, "projectPath");
  }
  r.manageable = user_scope;
  r.removable = user_scope;
  r.installable = true;
  // Keeps the path as the tool reported it. The mapped folder serves just to find the manifest.
  r.install_path = install_path;
  r.updated_at = json_string_field(entry, "lastUpdated");
  if (!r.updated_at) {
    r.updated_at = json_string_field(entry, "installedAt");
  }
  return r;
}

std::optional<PluginRecord> openclaw_plugin_entry(const json::Value& entry) {
  auto id = json_string_field(entry, "id");
  if (!id) {
    return std::nullopt;
  }
  PluginRecord r;
  r.id = *id;
  // A catalogue id may carry its publisher ("acme/tools"); OpenClaw installs it by its last part.
  const auto slash = id->rfind('/');
  // The last slash counts, so "a/b/c" is named "c", and an id without a slash is its own name.
  r.name = slash == std::string::npos ? *id : id->substr(slash + 1);
  if (r.name != r.id) {
    r.installed_id = r.name;
  }
  r.marketplace = "clawhub";
  r.display_name = json_string_field(entry, "label");
  r.version = json_string_field(entry, "version");
  r.installed = false;
  r.enabled = false;
  r.manageable = true;
  r.removable = true;
  r.installable = true;
  return r;
}

std::optional<PluginRecord> openclaw_installed_plugin(const json::Value& entry) {
  auto id = json_string_field(entry, "id");
  if (!id) {
    return std::nullopt;
  }
  PluginRecord r;
  r.id = *id;
  r.name = *id;
  if (auto name = json_string_field(entry, "name"); name && *name != *id) {
    r.display_name = std::move(name);
  }
  r.version = json_string_field(entry, "version");
  r.description = json_string_field(entry, "description");
  r.install_path = json_string_field(entry, "rootDir");
  r.enabled = json_bool(entry, "enabled");
  r.installed = true;
  r.listed_installed = true;
  r.manageable = true;
  r.installable = true;
  // Only a plugin installed for every workspace is OpenClaw's to uninstall from here.
  r.removable = json_string_field(entry, "origin") == "global";
  return r;
}

std::optional<PluginRecord> codex_plugin_entry(const Path& base, const json::Value& entry) {
  auto id = json_string_field(entry, "pluginId");
  if (!id) {
    return std::nullopt;
  }
  auto [id_name, id_market] = split_plugin_id(*id);
  PluginRecord r;
  r.id = *id;
  // The entry's own name and marketplace win; the halves of the id fill in for whichever is
  // missing.
  r.name = json_string_field(entry, "name").value_or(id_name);
  r.marketplace = json_string_field(entry, "marketplaceName").value_or(id_market);
  PluginManifest manifest;
  auto source = entry.find("source");
  if (source != entry.end() && source->is_object()) {
    auto kind = source->find("source");
    auto path = json_string_field(*source, "path");
    // A folder is read just for a source of kind "local" that also has a path. Comparing the JSON
    // value with text is false for other types, so an ill-typed kind is skipped.
    if (kind != source->end() && *kind == "local" && path) {
      if (auto dir = map_plugin_path(*path, base)) {
        manifest = read_plugin_manifest_in(*dir, kCodexManifestDir);
      }
    }
  }
  r.display_name = manifest.display_name;
  r.version = json_string_field(entry, "version");
  r.description = manifest.description;
  r.category = manifest.category;
  r.installed = json_bool(entry, "installed");
  r.enabled = json_bool(entry, "enabled");
  r.manageable = true;
  r.removable = true;
  // An absent optional is unequal to any text, so an entry without a policy counts as installable.
  r.installable = json_string_field(entry, "installPolicy") != "NOT_AVAILABLE";
  return r;
}

// Each lookup passes null on when a level is missing or of another kind, so an unexpected layout
// reads as "not listed" and not as an error.
bool plugin_listed(const toml::Document& doc, std::string_view list, std::string_view name) {
  const toml::Item* plugins = doc.root().get("plugins");
  const toml::Table* table = plugins ? plugins->as_table_like() : nullptr;
  const toml::Item* item = table ? table->get(list) : nullptr;
  const toml::Value* value = item ? item->as_value() : nullptr;
  const toml::Array* array = value ? value->as_array() : nullptr;
  if (array == nullptr) {
    return false;
  }
  for (const toml::Value& v : array->values()) {
    const std::string* s = v.as_string();
    if (s == nullptr) {
      continue;
    }
    std::string_view text = *s;
    std::size_t slash = text.rfind('/');
    // The entry "acme/tools" matches the names "acme/tools" and "tools", while "my-tools" does not
    // match "tools".
    if (text == name || (slash != std::string_view::npos && text.substr(slash + 1) == name)) {
      return true;
    }
  }
  return false;
}

std::optional<PluginRecord> plugin_list_entry(const json::Value& entry,
                                              const std::optional<std::string>& grok_config_text,
                                              const Path& base) {
  auto name = json_string_field(entry, "name");
  if (!name) {
    return std::nullopt;
  }
  PluginRecord r;
  r.id = *name;
  r.name = *name;
  r.marketplace = json_string_field(entry, "marketplace").value_or("");
  // A missing status compares unequal, so such an entry counts as not installed and its folder is
  // neither read nor recorded.
  r.installed = json_string_field(entry, "status") == "installed";
  auto path = json_string_field(entry, "path");
  PluginManifest manifest;
  if (r.installed && path) {
    if (auto dir = map_plugin_path(*path, base)) {
      // The first manifest that can be read wins outright. Its empty fields are not filled from
      // the later candidates.
      for (std::string_view rel :
           {".grok-plugin/plugin.json", ".claude-plugin/plugin.json", "plugin.json"}) {
        if (auto m = read_plugin_manifest(*dir / std::string(rel))) {
          manifest = *m;
          break;
        }
      }
    }
  }
  r.display_name = manifest.display_name;
  r.version = json_string_field(entry, "version");
  r.description = json_string_field(entry, "description");
  // Here the listing's text comes before the manifest's, the reverse of the other manifest
  // readers, which take the manifest's first.
  if (!r.description) {
    r.description = manifest.description;
  }
  r.category = manifest.category;
  if (r.installed) {
    // An installed plugin is on by default, also when the config is absent or does not parse.
    // Being in "disabled" turns it off, unless "enabled" names it as well.
    r.enabled = true;
    if (grok_config_text) {
      if (auto doc = toml::parse(*grok_config_text);
          doc && plugin_listed(*doc, "disabled", *name)) {
        r.enabled = plugin_listed(*doc, "enabled", *name);
      }
    }
    r.install_path = path;
  }
  r.manageable = true;
  r.removable = true;
  r.installable = true;
  return r;
}

std::pair<std::vector<PluginRecord>, std::vector<PluginRecord>> read_mcode_plugin_list(
    const json::Value& listing) {
  std::vector<PluginRecord> installed;
  std::vector<PluginRecord> available;
  if (!listing.is_object()) {
    return {};
  }
  // A missing key or one that is not an array gives an empty list, so either half of the listing
  // may be absent.
  auto read = [&listing](std::string_view key, bool from_installed) {
    std::vector<PluginRecord> out;
    const json::Value* list = json::find_member(listing, key);
    if (list == nullptr || !list->is_array()) {
      return out;
    }
    for (const auto& item : *list) {
      if (auto entry = models::parse_plugin_list_entry(item, from_installed)) {
        out.push_back(std::move(*entry));
      }
    }
    return out;
  };
  // The installed list must be complete before the available one is filtered, because each
  // available entry is checked against its ids.
  installed = read("installed", true);
  for (auto& entry : read("available", false)) {
    const bool listed = std::any_of(installed.begin(), installed.end(),
                                    [&](const PluginRecord& i) { return i.id == entry.id; });
    if (!entry.listed_installed && !listed) {
      available.push_back(std::move(entry));
    }
  }
  return {std::move(installed), std::move(available)};
}

}  // namespace tallowby::services::plugins
