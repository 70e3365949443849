#pragma once
// Codex catalogues beyond one provider: the stack catalogue (the lead's models, then every
// member's models under their stack route names, numbered in order) and the one-model catalogue.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "tools/codex/catalog_build.hpp"

namespace tallowby::tools::codex {

struct StackProviderInput {
  json::Value settings;
  std::string config_text;
  mode::CodexRouteKind kind = mode::CodexRouteKind::Chat;
};

struct StackMember {
  std::string key;    // the member's key in stack route names
  std::string label;  // shown after each model's name
  StackProviderInput provider;
};

// The lead on Codex's official login: the official model list the caller keeps.
struct StackOfficialBase {
  std::vector<json::Value> models;
  std::string config_text;
};
using StackBase = std::variant<StackProviderInput, StackOfficialBase>;

// A provider's catalogue models in stack mode (its entries, else its configured model).
std::vector<json::Value> build_stack_member_models(const StackProviderInput& provider,
                                                   const CatalogSources& sources = {});
json::Value build_stack_codex_model_catalog(const StackBase& base,
                                            const std::vector<StackMember>& members,
                                            bool classic_tools, const CatalogSources& sources = {});
// Aligns each model's use_responses_lite with its entry's template (off without templates).
void apply_template_responses_lite(json::Value& models,
                                   const std::vector<ModelCatalogEntry>& entries,
                                   const std::vector<json::Value>* templates);
// The catalogue Codex would get for the one model.
json::Value single_model_catalog(std::string_view model, std::string_view config_text,
                                 mode::CodexRouteKind kind, const CatalogSources& sources = {});

}  // namespace tallowby::tools::codex
