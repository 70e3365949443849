#pragma once
// Whether a terminal can run Codex with one provider alone (command-line overrides and
// environment variables over a config.toml that still belongs to the current provider), and
// the overrides that make it so. Refusals tell the user to make the provider current first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "database/database.hpp"
#include "mode/codex_readers.hpp"
#include "tools/codex/projection.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools::codex {

inline constexpr std::string_view kTerminalKeyVariable = "TALLOWBY_CODEX_API_KEY";

struct CodexTerminalPlan {
  // "<key path>=<TOML inline value>", each passed after "-c".
  std::vector<std::string> config_overrides;
  // Ends with CODEX_HOME.
  std::vector<std::pair<std::string, std::string>> environment;
  // JSON text of a catalogue the launcher writes to a temporary file.
  std::optional<std::string> model_catalog;
};

// The catalogue for the provider (its settings, its own config.toml text, its route kind), and
// the one-model catalogue (model, live config.toml text, route kind); none: no catalogue.
using ProviderCatalogBuilder = std::function<Result<std::optional<json::Value>>(
    const models::Provider&, const std::string&, mode::CodexRouteKind)>;
using ModelCatalogBuilder = std::function<Result<std::optional<json::Value>>(
    const std::string&, const std::string&, mode::CodexRouteKind)>;

// build_codex_model_catalog over the provider's settings and its own config.toml text.
ProviderCatalogBuilder default_provider_catalog();

// single_model_catalog of the model over the live config.toml text.
ModelCatalogBuilder default_model_catalog();

struct TerminalContext {
  database::Database db;
  std::filesystem::path app_dir;    // the program's folder, where live-state.json lies
  std::filesystem::path codex_dir;  // Codex's configuration folder
  // The provider's catalogue; the program's catalogue builder unless a test gives its own.
  ProviderCatalogBuilder provider_catalog = default_provider_catalog();
  ModelCatalogBuilder model_catalog = default_model_catalog();
};

Result<CodexTerminalPlan> codex_terminal_routing_check(const TerminalContext& context,
                                                       const models::Provider& provider);

// `codex_live_config` with the flags the provider's card gives: official for an official card
// or one on the official login; login fallback for xAI and GitHub Copilot sign-ins.
Result<CodexLiveConfig> codex_live_config_for_provider(const models::Provider& provider);
// The provider reaches Codex only through the local router (a managed sign-in, or an Anthropic
// or Chat Completions API format).
bool provider_needs_local_router(const models::Provider& provider);
// Web search must be off: Copilot and Anthropic routes always, a Responses route for a listed
// vendor with catalogue entries.
bool codex_should_disable_web_search(const json::Value& settings, std::string_view config_text,
                                     mode::CodexRouteKind kind);
// The extra keys, with web_search = "disabled" last when the provider cannot use it.
std::vector<KeyValue> codex_extra_keys_for_provider(const models::Provider& provider,
                                                    const CodexLiveConfig& config);

std::string catalog_path_override(std::string_view path);
void push_config_override(std::vector<std::string>& list, std::string_view key,
                          std::string_view value_text);
// The entry's string member.
std::optional<std::string> catalog_model_string(const json::Value* entry, std::string_view member);
const toml::Table* live_provider_table(const toml::Document& doc, std::string_view id);
// Appends the key paths of `live` that `provider` lacks (and that no override can neutralise).
void collect_uncovered_keys(const toml::Table& live, const toml::Table& provider,
                            const std::string& prefix, bool top_level,
                            std::vector<std::string>& out);

}  // namespace tallowby::tools::codex
