#pragma once
// Reading the live catalogue back into a compact `modelCatalog` object when Codex's live
// configuration is imported as a provider: models made from a template keep only what differs
// from it; other models keep what differs from the defaults.

#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/codex/catalog_build.hpp"

namespace tallowby::tools::codex {

// None when config.toml names no readable program catalogue or nothing reads back; only a
// failure to read config.toml is an error.
Result<std::optional<json::Value>> read_live_codex_model_catalog(
    const std::filesystem::path& codex_dir, const CatalogSources& sources = {});

}  // namespace tallowby::tools::codex
