#pragma once
// OpenCode's OMO and OMO Slim plugin configurations, kept as OpenCode providers of the
// categories "omo" and "omo-slim": locating and reading the plugin's file (OMO's shared
// ~/.omo/omo.jsonc "[opencode]" section, else a plain file in OpenCode's folder), the start-up
// import, writing the current card's section and registering the plugin, removing a variant's
// files, and rolling every file change back when a later step fails. Callers: the provider
// service's OMO hooks, start-up and the OMO commands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/provider.hpp"

namespace tallowby::services::omo {

struct OmoVariantInfo {
  std::string_view category;
  std::vector<std::string_view> file_names;  // searched in this order; the first is created
  std::string_view id_prefix;
  std::string_view plugin_entry;
  std::vector<std::string> plugin_names;  // removed from OpenCode's plugin list
  std::string_view display_name;
  std::string_view import_name;
  bool has_categories = false;
  bool uses_shared_file = false;
};
const OmoVariantInfo& omo_variant(std::string_view category);
const OmoVariantInfo& omo_variant_omo();
const OmoVariantInfo& omo_variant_slim();

// The file as the interface shows it: {"agents","categories","otherFields","filePath",
// "lastModified"}. OmoConfigNotFound when there is none.
Result<json::Value> read_omo_local_config(const OmoVariantInfo& variant);
// Saves the file's section as a new current provider of the variant's category.
Result<models::Provider> import_omo_config_on_start(const database::Database& db,
                                                    const OmoVariantInfo& variant);
// The current card's section (an empty one without a current card), then the plugin entry.
Status apply_omo_provider(const database::Database& db, const OmoVariantInfo& variant);
Status write_omo_config_for_provider(const models::Provider& provider,
                                     const OmoVariantInfo& variant);
// Removes the variant's section and files and its plugin names.
Status write_omo_config(const OmoVariantInfo& variant);
void restore_omo_config_logged(const database::Database& db, const OmoVariantInfo& variant);

}  // namespace tallowby::services::omo
