#pragma once
// The common configuration snippet of a tool: the settings every card of the tool shares
// (plugins, permissions, shared variables, MCP tables), stored once under "common_config_{id}"
// and applied to the cards whose meta says so. Here: extracting a snippet from a tool's settings,
// telling whether a card carries it and taking it out of a card (Claude Code JSON, Codex TOML,
// Gemini CLI variables), the one-time normalisation of cards stored before the flag existed,
// the JSON and TOML "covers" and "subtract" they rest on, and the start-up task that fills in
// missing snippets from the tools' live files. Callers: start-up (the mode controller's
// start-up task once it exists), the import command, the mode controller's credential scrub.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::models {
struct Provider;
}
namespace tallowby::toml {
class Item;
class Table;
class Value;
}  // namespace tallowby::toml
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// ---- snippets ---------------------------------------------------------------------------------

// What of `settings` all of the tool's cards may share: pretty JSON for Claude Code, Gemini CLI,
// OpenCode and OpenClaw ("{}" for nothing), a config.toml fragment for Codex, "" for the other
// tools. A Codex `config` that does not parse fails ("TOML parse error: {}").
Result<std::string> extract_common_config_snippet(models::AppType app, const json::Value& settings);
// The same from the tool's current card ("No current provider", "Provider {} not found").
Result<std::string> extract_current_common_config_snippet(AppContext& context, models::AppType app);

// Whether the card takes the snippet: its meta's `commonConfigEnabled` when set, else whether
// its settings already hold the snippet (Claude Code, Codex, Gemini CLI). Never fails.
bool provider_uses_common_config(models::AppType app, const models::Provider& provider,
                                 std::optional<std::string_view> snippet);

// A copy of `settings` without what the snippet holds (Claude Code, Codex, Gemini CLI; other
// tools and a blank snippet: an unchanged copy). Fails only on a snippet or a Codex `config`
// that does not parse.
Result<json::Value> remove_common_config(models::AppType app, const json::Value& settings,
                                         std::string_view snippet);
// remove_common_config on `settings` itself, which stays as it was when it fails.
Status subtract_common_config(models::AppType app, json::Value& settings, std::string_view snippet);

// Cards stored before the flag existed that hold the stored snippet get `commonConfigEnabled`
// and lose the snippet from their settings; cards with the flag set are left alone. A failed
// removal keeps the card's settings (with a warning); the first failed save ends the run.
Status normalize_legacy_common_config(const database::Database& db, models::AppType app);
Status mark_common_config_providers(const database::Database& db, models::AppType app,
                                    std::string_view snippet);

// ---- covers and subtract ----------------------------------------------------------------------

// `haystack` holds `needle`: objects member by member, lists as multisets (each needle element
// matched by a different haystack element, in any order), scalars of the same kind and value
// (1 does not cover 1.0).
bool json_value_covers(const json::Value& haystack, const json::Value& needle);
// Takes the snippet's members out of `target` where `target` covers them: list elements one
// for one, objects recursively; a list or object left empty goes too. Removing a member puts the
// object's last member in its place.
void json_subtract(json::Value& target, const json::Value& snippet);

// The same for TOML items, tables and inline tables alike; date-times compare their date, time
// and offset parts.
bool toml_table_covers(const toml::Item& haystack, const toml::Item& needle);
bool toml_value_covers(const toml::Value& haystack, const toml::Value& needle);
void toml_subtract(toml::Table& target, const toml::Table& snippet);

// ---- the Gemini credential scrub's audit ------------------------------------------------------

struct GeminiScrubbedCard {
  const models::Provider* provider = nullptr;
  std::string id;
  json::Value scrubbed_settings;
};
// Appends {"id", "removedKeys"} per card: the names of the card's `env` members that the
// scrubbed settings no longer have, in the card's order.
void gemini_scrub_audit_entries(std::span<const GeminiScrubbedCard> cards,
                                std::vector<json::Value>& out);

// ---- start-up ---------------------------------------------------------------------------------

// Fills in the snippet of every tool that has none and was not cleared by the user, from its live
// files (unless the proxy has taken them over), then runs the one-time normalisation of Claude
// Code's, Codex's and Gemini CLI's cards. Logs what it did; never fails.
void auto_extract_common_config_snippets(const database::Database& db,
                                         const tools::ToolWriterTable& writers);

}  // namespace tallowby::services::provider
