#pragma once
// Building the model catalogue document Codex is pointed at for a provider: one model object
// per `modelCatalog` entry, made from the matching official template or the route's base
// template, with the entry's overrides, context limits, speed tiers and review model.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mode/codex_readers.hpp"
#include "tools/codex/catalog.hpp"
#include "tools/codex/templates.hpp"

namespace tallowby::tools::codex {

// What the builders consult besides their arguments.
struct CatalogSources {
  OfficialTemplates* official = &process_official_templates();
  // The forwarder's text-only model list; empty: no model is known to be text only.
  std::function<bool(std::string_view model)> is_text_only_model = {};
};

enum class ImageCapability : std::uint8_t { Accepted, TextOnly, Undecided };
ImageCapability image_capability(std::string_view model,
                                 const std::optional<std::vector<std::string>>& modalities,
                                 const CatalogSources& sources);

// The entries the catalogue lists, in order: the card's `modelCatalog` entries, with the
// automatic Copilot model first when the configuration names it, and for a Copilot card the
// configured model when no entry names it.
std::vector<ModelCatalogEntry> codex_catalog_entries(const json::Value& settings,
                                                     std::string_view config_text,
                                                     mode::CodexRouteKind kind);
// The document ({"models": [...], "tallowby_official_speed_tiers": ...}), or none when the
// provider offers no catalogue model.
std::optional<json::Value> build_codex_model_catalog(const json::Value& settings,
                                                     std::string_view config_text,
                                                     mode::CodexRouteKind kind,
                                                     const CatalogSources& sources = {});
// {"models": [...]}, one model per entry in entry order.
json::Value build_catalog_models(const std::vector<ModelCatalogEntry>& entries,
                                 std::string_view config_text, mode::CodexRouteKind kind,
                                 const CatalogSources& sources = {});
void apply_speed_tiers(json::Value& models, const std::vector<ModelCatalogEntry>& entries,
                       mode::CodexRouteKind kind, const CatalogSources& sources = {});
// Sets auto_review_model_override on every model when one model's slug is `name`.
bool apply_auto_review_model_override(json::Value& document, std::string_view name);
// Context window W and compaction limit L; without L the limit defaults to 90 % of the window
// when `default_allowed`.
void apply_context_overrides(json::Value& model, std::optional<std::int64_t> window,
                             std::optional<std::int64_t> limit, bool default_allowed);

}  // namespace tallowby::tools::codex
