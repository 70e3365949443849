#pragma once
// Records read from data the program does not own or only caches: a skill found in a
// repository, one plugin of a tool's own plugin list, and a VS Code profile's flags.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// Host a skill repository lives on when nothing else is said.
inline constexpr std::string_view kDefaultSkillRepoHost = "github.com";

struct DiscoverableSkill {
  std::string key;
  std::string name;
  std::string description;
  std::string directory;
  std::optional<std::string> readme_url;
  std::string repo_host{kDefaultSkillRepoHost};
  std::string repo_owner;
  std::string repo_name;
  std::string repo_branch;
  friend bool operator==(const DiscoverableSkill&, const DiscoverableSkill&) = default;
};
const RecordDesc<DiscoverableSkill>& record_desc(Tag<DiscoverableSkill>);

struct PluginItem {
  std::string id;
  std::string name;
  std::string marketplace;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> category;
  bool installed = false;
  bool enabled = false;
  std::optional<std::string> scope;
  std::optional<std::string> project_path;
  bool manageable = true;
  bool removable = true;
  bool installable = true;
  std::optional<std::string> installed_id;
  std::optional<std::string> catalog_id;
  std::optional<std::string> install_path;
  std::optional<std::string> updated_at;
  // The list element's own `installed` member; used when merging the two lists, never
  // written.
  bool listed_installed = false;
  friend bool operator==(const PluginItem&, const PluginItem&) = default;
};
const RecordDesc<PluginItem>& record_desc(Tag<PluginItem>);

// Splits a plugin id at its first "@": name before, marketplace after (empty without "@").
std::pair<std::string, std::string> split_plugin_id(std::string_view id);

// Builds an item from one element of the `installed` (from_installed) or `available`
// array. Lenient: an unusable element gives nothing, a mistyped member counts as missing.
std::optional<PluginItem> parse_plugin_list_entry(const json::Value& entry, bool from_installed);

struct VsCodeUseDefaultFlags {
  bool language_models = false;
  friend bool operator==(const VsCodeUseDefaultFlags&, const VsCodeUseDefaultFlags&) = default;
};
const RecordDesc<VsCodeUseDefaultFlags>& record_desc(Tag<VsCodeUseDefaultFlags>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::DiscoverableSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::PluginItem);
TALLOWBY_RECORD_EXTERN(::tallowby::models::VsCodeUseDefaultFlags);
