/*
 * Builds the installed list and the catalogue of a tool as PluginRecord lists. For the tools with
 * a JSON list command, list_cli_plugins runs it and read_cli_plugin_lists splits the answer into
 * installed and available entries; list_installed_plugins keeps the first half, and
 * list_plugin_catalog merges both into one. The remaining tools are routed to their own readers,
 * or refused where the catalogue comes over HTTP. No state is kept between calls.
 */
#include "services/plugins/lists.hpp"

#include <fmt/format.h>

#include <set>

#include "core/fs.hpp"
#include "services/plugins/agy.hpp"
#include "services/plugins/openclaw_listing.hpp"
#include "services/plugins/pi.hpp"
#include "models/list_filters.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::services::plugins {

namespace {

// The pointer refers into `value` and is valid only as long as that is. Null covers a non-object,
// a missing key and a non-array alike, so callers treat all three as an empty list.
const json::Value* array_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  auto it = value.find(key);
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

// Compares ids exactly, looking through the installed list for each available entry.
void drop_installed_ids(PluginList& available, const PluginList& installed) {
  std::erase_if(available, [&](const PluginRecord& r) {
    return std::any_of(installed.begin(), installed.end(),
                       [&](const PluginRecord& i) { return i.id == r.id; });
  });
}

}  // namespace

std::pair<PluginList, PluginList> read_cli_plugin_lists(PluginTool tool, const json::Value& value,
                                                        const std::string& grok_config_text) {
  PluginList installed;
  PluginList available;
  const Path base;  // the tools run natively: paths are used as printed
  switch (tool) {
    case PluginTool::Claude: {
      // The available entries are read first because the context for the installed ones is built
      // from them. Duplicates are dropped only at the end, so a plugin's catalogue entry is still
      // present while its installed entry is read.
      if (const json::Value* a = array_member(value, "available")) {
        for (const json::Value& e : *a) {
          if (auto r = models::parse_plugin_list_entry(e, false)) {
            // Overrides whatever the parser set. merge_plugin_catalog copies available records as
            // they are, so these values reach the catalogue.
            r->display_name.reset();
            r->manageable = false;
            r->removable = false;
            r->listed_installed = false;
            available.push_back(std::move(*r));
          }
        }
      }
      // The answer may be a bare array of installed entries or an object with an "installed"
      // member. For a bare array, the "available" lookup above has already given null.
      const json::Value* i = value.is_array() ? &value : array_member(value, "installed");
      ClaudeListingContext context{base, available};
      if (i != nullptr) {
        for (const json::Value& e : *i) {
          if (auto r = claude_plugin_entry(context, e)) {
            installed.push_back(std::move(*r));
          }
        }
      }
      drop_installed_ids(available, installed);
      break;
    }
    case PluginTool::Codex: {
      for (auto [key, into] : {std::pair{"installed", &installed}, {"available", &available}}) {
        if (const json::Value* a = array_member(value, key)) {
          for (const json::Value& e : *a) {
            if (auto r = codex_plugin_entry(base, e)) {
              into->push_back(std::move(*r));
            }
          }
        }
      }
      models::remove_installed_plugins(available, installed);
      break;
    }
    case PluginTool::Grok: {
      // One array holds both kinds, and each record's own `installed` flag picks its list. An
      // answer that isn't an array gives two empty lists, not an error.
      if (value.is_array()) {
        const std::optional<std::string> config = grok_config_text;
        for (const json::Value& e : value) {
          if (auto r = plugin_list_entry(e, config, base)) {
            (r->installed ? installed : available).push_back(std::move(*r));
          }
        }
      }
      drop_installed_ids(available, installed);
      break;
    }
    case PluginTool::Mcode:
      return read_mcode_plugin_list(value);
    // Other tools get two empty lists; list_cli_plugins refuses them before it comes to this.
    default:
      break;
  }
  return {std::move(installed), std::move(available)};
}

// An id found in both lists keeps its available record. Available a, a, b with installed b, c
// gives a, b and a cleared copy of c.
PluginList merge_plugin_catalog(const PluginList& installed, const PluginList& available) {
  PluginList out;
  std::set<std::string> seen;
  for (const PluginRecord& r : available) {
    if (seen.insert(r.id).second) {
      out.push_back(r);
    }
  }
  for (const PluginRecord& r : installed) {
    if (!seen.insert(r.id).second) {
      continue;
    }
    // Works on a copy because the caller's installed record must keep its state; only what belongs
    // to this installation is cleared.
    PluginRecord copy = r;
    copy.installed = false;
    copy.enabled = false;
    copy.manageable = true;
    copy.removable = true;
    copy.scope.reset();
    copy.project_path.reset();
    copy.catalog_id.reset();
    copy.install_path.reset();
    copy.updated_at.reset();
    out.push_back(std::move(copy));
  }
  return out;
}

std::expected<std::pair<PluginList, PluginList>, std::string> list_cli_plugins(
    const PluginManagerContext& m, PluginTool tool, bool with_available) {
  if (tool != PluginTool::Claude && tool != PluginTool::Codex && tool != PluginTool::Grok &&
      tool != PluginTool::Mcode) {
    return std::unexpected(fmt::format("{} does not support {}", plugin_tool_program(tool),
                                       "plugin list --available"));
  }
  std::vector<std::string> args = {"plugin", "list", "--json"};
  if (with_available) {
    // Position 2 puts the flag after "list", giving `plugin list --available --json`.
    args.insert(args.begin() + 2, "--available");
  }
  auto value = run_tool_cli_json(tool, tool_context(m, tool), args, kListTimeout);
  if (!value) {
    return std::unexpected(value.error());
  }
  std::string grok_config;
  if (tool == PluginTool::Grok) {
    // A config that can't be read is passed on as empty text, so the plugins are still listed.
    grok_config =
        core::fs::read_file_bytes(tools::grok::grok_config_toml_path(m.folders.grok_dir))
            .value_or("");
  }
  return read_cli_plugin_lists(tool, *value, grok_config);
}

std::expected<PluginList, std::string> list_installed_plugins(const PluginManagerContext& m,
                                                              PluginTool tool) {
  switch (tool) {
    case PluginTool::Openclaw:
      return openclaw_installed_plugins(m.folders.openclaw_dir, m.folders.home);
    case PluginTool::Pi:
      return pi_list_installed_packages(m);
    case PluginTool::Agy:
      return list_agy_installed_plugins(m);
    default: {
      // Runs without --available, since only the installed half is used.
      auto lists = list_cli_plugins(m, tool, false);
      if (!lists) {
        return std::unexpected(lists.error());
      }
      return std::move(lists->first);
    }
  }
}

std::expected<PluginList, std::string> list_plugin_catalog(const PluginManagerContext& m,
                                                           PluginTool tool) {
  switch (tool) {
    case PluginTool::Openclaw:
      return openclaw_marketplace_entries(m.folders.openclaw_dir, m.folders.home);
    case PluginTool::Pi:
    case PluginTool::Agy:
      // Searched over HTTP on the asynchronous side: search_pi_package_catalog and
      // list_agy_plugin_catalog.
      return std::unexpected(fmt::format("{} catalogue is fetched over HTTP",
                                         plugin_tool_program(tool)));
    default: {
      // One run supplies both lists. For Claude and Grok the installed ids have already been
      // dropped from the available list, so the merge brings those plugins back as copies marked
      // not installed.
      auto lists = list_cli_plugins(m, tool, true);
      if (!lists) {
        return std::unexpected(lists.error());
      }
      return merge_plugin_catalog(lists->first, lists->second);
    }
  }
}

}  // namespace tallowby::services::plugins
