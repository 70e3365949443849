#pragma once
// The `modelCatalog` object of a Codex provider's settings (the models the provider offers and
// the overrides it gives each), and the guard that decides which catalogue file named by
// `model_catalog_json` the program may read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::tools::codex {

struct ModelCatalogEntry {
  std::string model;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<bool> supports_parallel_tool_calls;
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::string> base_instructions;
  std::optional<std::vector<std::string>> reasoning_levels;
  std::optional<std::string> default_reasoning_level;
  std::optional<bool> fast;
  std::optional<bool> lite;
  friend bool operator==(const ModelCatalogEntry&, const ModelCatalogEntry&) = default;
};

// The entries of settingsConfig.modelCatalog.models in order; malformed values are dropped
// quietly, and a repeated model keeps its first entry.
std::vector<ModelCatalogEntry> parse_model_catalog_entries(const json::Value& settings);
// settingsConfig.modelCatalog.officialSpeedTiers is the boolean true.
bool model_catalog_official_speed_tiers(const json::Value& settings);
// The trimmed, non-empty settingsConfig.modelCatalog.autoReviewModel.
std::optional<std::string> model_catalog_auto_review_model(const json::Value& settings);

// The catalogue file `model_catalog_json` names, when it is the program's catalogue inside the
// Codex folder (links followed); none otherwise, with a warning when the path leads out.
std::optional<std::filesystem::path> guard_codex_model_catalog_path(
    std::string_view config_text, const std::filesystem::path& codex_dir);

// A top-level integer greater than 0 of the config.toml text.
std::optional<std::int64_t> read_codex_config_positive_int(std::string_view config_text,
                                                           std::string_view key);

}  // namespace tallowby::tools::codex
