#include "models/discovery_records.hpp"

#include "models/record_impl.hpp"
#include "models/value_readers.hpp"

namespace tallowby::models {

namespace {

// A member that is a string with something left after trimming.
std::optional<std::string> trimmed_text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return std::nullopt;
  }
  auto t = trim_ascii_space(it->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

bool bool_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

const RecordDesc<DiscoverableSkill>& record_desc(Tag<DiscoverableSkill>) {
  using S = DiscoverableSkill;
  static const auto d = record<S>("DiscoverableSkill")
                            .field("key", &S::key)
                            .field("name", &S::name)
                            .field("description", &S::description)
                            .field("directory", &S::directory)
                            .field("readmeUrl", &S::readme_url, WriteAlways{})
                            .field("repoHost", &S::repo_host, UseDefault{})
                            .field("repoOwner", &S::repo_owner)
                            .field("repoName", &S::repo_name)
                            .field("repoBranch", &S::repo_branch);
  return d;
}

// Every key is written, an unset one as null: the interface reads one shape for every tool.
const RecordDesc<PluginItem>& record_desc(Tag<PluginItem>) {
  using P = PluginItem;
  static const auto d = record<P>("PluginItem")
                            .field("id", &P::id)
                            .field("name", &P::name)
                            .field("marketplace", &P::marketplace)
                            .field("displayName", &P::display_name, WriteAlways{})
                            .field("version", &P::version, WriteAlways{})
                            .field("description", &P::description, WriteAlways{})
                            .field("category", &P::category, WriteAlways{})
                            .field("installed", &P::installed)
                            .field("enabled", &P::enabled)
                            .field("scope", &P::scope, WriteAlways{})
                            .field("projectPath", &P::project_path, WriteAlways{})
                            .field("manageable", &P::manageable)
                            .field("removable", &P::removable)
                            .field("installable", &P::installable)
                            .field("installedId", &P::installed_id, WriteAlways{})
                            .field("catalogId", &P::catalog_id, WriteAlways{})
                            .field("installPath", &P::install_path, WriteAlways{})
                            .field("updatedAt", &P::updated_at, WriteAlways{});
  return d;
}

std::pair<std::string, std::string> split_plugin_id(std::string_view id) {
  const auto at = id.find('@');
  if (at == std::string_view::npos) {
    return {std::string(id), std::string()};
  }
  return {std::string(id.substr(0, at)), std::string(id.substr(at + 1))};
}

std::optional<PluginItem> parse_plugin_list_entry(const json::Value& entry, bool from_installed) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  auto id = trimmed_text(entry, "pluginId");
  if (!id) {
    return std::nullopt;
  }
  PluginItem item;
  auto [name, marketplace] = split_plugin_id(*id);
  item.id = std::move(*id);
  item.name = trimmed_text(entry, "name").value_or(std::move(name));
  item.marketplace = trimmed_text(entry, "marketplaceName").value_or(std::move(marketplace));
  item.display_name = trimmed_text(entry, "displayName");
  item.version = trimmed_text(entry, "version");
  item.description = trimmed_text(entry, "description");
  item.listed_installed = bool_member(entry, "installed");
  item.installed = from_installed;
  item.enabled = from_installed && bool_member(entry, "enabled");
  return item;
}

const RecordDesc<VsCodeUseDefaultFlags>& record_desc(Tag<VsCodeUseDefaultFlags>) {
  static const auto d =
      record<VsCodeUseDefaultFlags>("VsCodeUseDefaultFlags")
          .field("languageModels", &VsCodeUseDefaultFlags::language_models, UseDefault{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DiscoverableSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PluginItem);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::VsCodeUseDefaultFlags);
