#pragma once
// Tools' live files read back as provider cards: one tool's live settings in the card form
// (`import_live_for_app`, for the interface and the common-snippet extraction), the first card
// "default" of a tool that has none (`import_default_config`, start-up and the import command),
// and the start-up import of the providers OpenCode, OpenClaw, Hermes and ZCode keep in their own
// files. The tools' readers do the reading (through their `ToolWriters` record where it has
// one); nothing here writes a tool's file. Runs on the start-up thread or a blocking worker.

#include <cstddef>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// The tool's live files as a card's `settingsConfig`, stored nowhere. Claude Desktop, Pi and Oh
// My Pi are refused without reading; a reader's error is returned unchanged.
Result<json::Value> import_live_for_app(const tools::ToolWriterTable& writers, models::AppType app);

// Creates the card "default" from the live files of a tool that has no card yet and, for a
// switched tool, makes it current (database first, then the settings file). False when there is
// nothing to import: an additive tool other than Copilot, a tool with cards, an Antigravity
// setup that is missing or names nothing, a Copilot CLI without settings or model. Live files
// the proxy has taken over are refused ("provider.import.live_taken_over").
Result<bool> import_default_config(const database::Database& db,
                                   const tools::ToolWriterTable& writers, models::AppType app);

// The start-up import of one additive tool's own provider definitions: cards created for new
// ids and brought up to date for changed ones; never deletes a card, changes the current one or
// writes the tool's files. Answers created + updated; a failing entry is logged and skipped.
Result<std::size_t> import_opencode_providers(const database::Database& db);
Result<std::size_t> import_openclaw_providers(const database::Database& db);
Result<std::size_t> import_hermes_providers(const database::Database& db);
// Provider rules ZCode owns (built-in, account-bound, template-derived) are never imported.
Result<std::size_t> import_zcode_providers(const database::Database& db);

// One of the four importers above for `app` (OpenCode, OpenClaw, Hermes, ZCode), run under the
// tool's switch lock so that it never interleaves with an edit of the same tool's cards.
Result<std::size_t> import_additive_providers_locked(AppContext& context, models::AppType app);

// A stored ZCode card's settings brought up to the tool's entry: `live`'s keys set over
// `stored` (the user's other keys stay), "options" merged key by key, "models" reduced to the
// live models, each overlaid on its stored form. Anything but two objects gives `live`.
json::Value merge_zcode_settings(const json::Value& stored, const json::Value& live);

}  // namespace tallowby::services::provider
