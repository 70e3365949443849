#pragma once
// Saves from the structured provider editors of Claude Code, Codex, Gemini CLI and Grok Build:
// the edit is merged into the card, checked, stored and written into the tool's live files in
// one operation under the tool's mode guard; a failed live write takes the row back unless the
// tool's journal still owns the write. Also the editor's view of a card and the category it
// shows. The merge, live write and view of each tool are the `editor` members of its writer
// record; a member the record leaves empty is served by the editor code this module knows, else
// refused as not implemented. Called by the provider commands on blocking workers.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/editor_save.hpp"
#include "models/provider.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

inline constexpr std::string_view kStaleConnectionText = "当前连接已改变，请重新核对后再切换。";

// The add and update entries with an editor save: Claude Code, Codex, Gemini CLI and Grok Build
// take their editor save; every other tool (and an update that changes the key) takes the plain
// add or update and drops the editor save. A migration token marked `savedOnly` saves a standby
// card of Claude Code or Codex without touching a file.
Result<bool> add_provider_with_editor(AppContext& ctx, models::AppType app,
                                      models::Provider provider, bool add_to_live,
                                      const std::optional<models::EditorSave>& editor_save);
Result<bool> update_provider_with_editor(AppContext& ctx, models::AppType app,
                                         const std::optional<std::string>& original_id,
                                         models::Provider provider,
                                         const std::optional<models::EditorSave>& editor_save);

// The editor saves; `is_update` chooses the update form.
Result<bool> save_claude_editor(AppContext& ctx, models::Provider provider,
                                const models::EditorSave& save, bool is_update);
Result<bool> save_codex_editor(AppContext& ctx, models::Provider provider,
                               const models::EditorSave& save, bool is_update);
Result<bool> save_gemini_grok_editor(AppContext& ctx, models::AppType app,
                                     models::Provider provider, const models::EditorSave& save,
                                     bool is_update);

// Whether the save writes the card as the tool's provider: never in routing mode; an add when
// the tool has no current provider; an update when the card is the current one.
Result<bool> is_current_for_apply(bool is_update, AppContext& ctx, models::AppType app,
                                  const mode::ModeState& state, const std::string& id);

// Stores an editor's row: plainly, or with a migration token only while the card is still the
// tool's current provider and the stored row is the one the editor loaded.
Status save_editor_row(AppContext& ctx, models::AppType app, const models::Provider& provider,
                       const models::EditorSave& save);

// The view of a card for the editor: {"settings", "inactive"}. Codex without a meta uses the
// stored card's. Tools without an editor view are refused.
Result<json::Value> build_provider_editor_view(AppContext& ctx, models::AppType app,
                                               const json::Value& settings_config,
                                               const std::optional<std::string>& category,
                                               const std::optional<std::string>& provider_id,
                                               const std::optional<models::ProviderMeta>& meta);
// "official" when the stored card is a vendor sign-in card; otherwise the given category.
Result<std::optional<std::string>> effective_editor_category(
    AppContext& ctx, models::AppType app, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& category);

// The Codex account bound to the card's "codex_oauth" sign-in, trimmed; none when blank.
std::optional<std::string> codex_bound_account_id(const std::optional<models::ProviderMeta>& meta);

// The tool's editor members with the ones this module knows filled in where the record has
// none.
tools::ToolEditor resolve_editor(AppContext& ctx, models::AppType app);

}  // namespace tallowby::services::provider
