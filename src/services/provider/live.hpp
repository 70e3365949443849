#pragma once
// The provider service's live-file operations: one stored card written into its tool's files
// without changing the current provider, the entries of additive tools added to and removed from
// the tools' files, the keyed tools' add and update, and the sync of every tool's files with the
// database after an import. Every file write goes through the tool's `ToolWriters` record in the
// application context and every call into other parts of the program through the context's
// service hooks; the service itself writes no file. Callers hold the tool's locks (the
// account or mode guard) unless a function says it takes them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::services::provider {

inline constexpr std::string_view kLiveLogTarget = "tallowby_lib::services::provider::live";

// ---- One card into its tool's files ---------------------------------------------------------

// Writes one stored card into its tool's live files with the purpose "apply", so the current
// provider stays as it is. Pi, Oh My Pi and Qoder are refused (their own services own the
// files), Copilot and official WorkBuddy cards write nothing, official CodeBuddy cards are
// refused. A tool whose record lacks the needed writer answers `tools::not_implemented_error`.
Status write_live_for_provider(AppContext& ctx, models::AppType app,
                               const models::Provider& provider);

// Re-applies an edited card that is current, or refreshes the proxy route of a tool in proxy
// mode. True when the route was refreshed (no file written), false when the files were written.
// Claude Code and Grok Build are told which card the files held before (`previous`, the card
// itself when there is none); every other tool goes through `write_live_for_provider`.
Result<bool> apply_provider_if_live(AppContext& ctx, models::AppType app,
                                    const models::Provider& provider,
                                    const models::Provider* previous);

// The Claude Code write wrapped in the sign-in steps: switches the login to an official card's
// account first (its failure stops everything before a file changes), runs `write` (the Claude
// writer's journaled write, "apply" or "switch"), then always lets the finish step keep or undo
// the login change. `write`'s result is returned.
Status run_claude_live_write(AppContext& ctx, const models::Provider* provider,
                             const std::function<Status()>& write);

// Writes the card's gateway profile into Claude Desktop's configuration library ("apply").
Status claude_desktop_apply_provider(AppContext& ctx, const models::Provider& provider);

// Puts the card under its key in Kimi Code's provider table (insert or replace) inside Kimi's
// guarded write, without touching the card's row.
Status kimi_write_live_provider(AppContext& ctx, const std::string& id,
                                const json::Value& settings);

// ---- Entries of additive tools --------------------------------------------------------------

// A switch's write into an additive tool: writes the entry, runs `after_write` (the switch's
// per-tool follow-up), and marks the card `liveConfigManaged` when it was not. When that mark
// cannot be saved, the entry is removed again only when this write created it; an entry that was
// in the tool's file before stays.
Status write_additive_live(AppContext& ctx, models::AppType app, const models::Provider& provider,
                           const std::function<void()>& after_write = {});

// Copilot's enabling of a stored card: official cards and cards without a provider object are
// refused; the entry is written and the card marked inside the Copilot CLI's guarded write.
Status enable_copilot_provider(AppContext& ctx, const std::string& id);

// Enables a stored card in its tool's files (Kimi, Copilot, Qoder; other tools add through a
// switch). Takes the tool's account guard.
Result<bool> add_to_live(AppContext& ctx, models::AppType app, const std::string& id);
// Removes a card's entry from its tool's files and marks the card `liveConfigManaged` false.
// Takes the tool's account guard.
Result<bool> remove_from_live(AppContext& ctx, models::AppType app, const std::string& id);

// The add (strict: an existing key is refused) and update (insert or replace) of a keyed tool's
// card ("mcode", "kimi", "dsh", "copilot", "codebuddy"): stores the row and, with `live`, the
// tool's entry; a failed MCode or CodeBuddy write puts the previous row back or deletes the new.
Result<bool> upsert_keyed_live_provider(AppContext& ctx, models::AppType app,
                                        const models::Provider& provider, bool live, bool strict);

// Whether a keyed tool's own file already holds a provider under `key` (the add's key check).
// A failure to read the tool's file is the error.
Result<bool> provider_key_exists(AppContext& ctx, models::AppType app, const std::string& key);

// ---- Sync -----------------------------------------------------------------------------------

enum class ReapplyOutcome : std::uint8_t { Written, Routed, NoCurrentProvider };

// Brings every tool's files in line with the database: the DeepSeek harness configuration, the
// current card of each switched tool, every live-managed card of the additive tools, the MCP
// servers and the skills. Goes on past failures and fails once with all of them.
Status sync_current_to_live(AppContext& ctx);
// Re-applies one tool's current card under the tool's mode guard.
Result<ReapplyOutcome> reapply_current_provider(AppContext& ctx, models::AppType app);
// Rewrites one additive tool's cards, then its MCP servers; both always run.
Status sync_additive_app_live(AppContext& ctx, models::AppType app);
// Writes every live-managed card of one tool; failures are collected per card.
Status write_all_live_providers(AppContext& ctx, models::AppType app);
// Writes the DeepSeek harness configuration from its cards and MCP servers (also at start-up,
// before the application context exists).
Status sync_dsh_live_config(const database::Database& db, const tools::ToolWriterTable& writers);
// Removes the card's entry from one additive tool's files; a tool whose folder does not exist
// counts as clean.
Status rollback_live_for_app(AppContext& ctx, models::AppType app, const std::string& id);

// The texts of a batch's failures joined by "; ", or nothing when there were none.
std::optional<std::string> join_failures(const std::vector<std::string>& failures);

// ---- Copilot CLI ----------------------------------------------------------------------------

// The Copilot CLI home of this user (the settings override, `COPILOT_HOME`, else ~/.copilot).
std::filesystem::path copilot_home();
// `settings.json` in the Copilot CLI home.
std::filesystem::path copilot_settings_path();
// Refuses an edit (`new_settings` given) or a removal (null) of the Copilot card keyed `key`
// when it owns the Copilot CLI's default model and the edit drops that model.
Status ensure_copilot_default_model_kept(const std::string& key, const json::Value* new_settings);
// Whether the Copilot CLI's `providers.json` lists an entry named `name`.
Result<bool> read_copilot_providers_json(const std::string& name);
// The Copilot CLI's providers as Copilot cards' settings, keyed by name in file order.
Result<json::Value> read_copilot_live_provider_configs();

}  // namespace tallowby::services::provider
