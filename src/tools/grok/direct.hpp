#pragma once
// Grok Build's direct write: `config.toml`, the Grok CLI's `auth.json` and the program's login
// stash changed together in one journaled write, with the model tables the program owns; the
// switch and editor-save entry points of the writer record call it. Also the routed model
// entry the proxy takeover writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "mode/journal.hpp"
#include "models/provider.hpp"
#include "tools/grok/login.hpp"
#include "tools/grok/projection.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::grok {

// Where the CLI's login and the stash live, and the xAI account manager of these collaborators.
GrokLoginContext grok_login_context(const WriterDeps& deps);

// The model tables the program owns in `config.toml`: the ones live-state.json records for Grok
// Build, else the one model a non-official `provider` selects (none for an official card or no
// card).
Result<std::vector<std::string>> grok_written_tables(const std::filesystem::path& app_dir,
                                                     const models::Provider* provider);

// `settings`: none writes no projection; a value projects the card (its inner none: the
// official form, which removes the program's model). `target.written` records the tables the
// write owns.
Result<mode::LiveWriteOutcome> apply_grok_provider_live(
    const WriterDeps& deps, std::string_view label, const models::Provider* previous,
    const std::optional<std::optional<GrokLiveSettings>>& settings, mode::PendingTarget target,
    std::optional<GrokEditorChanges> edits, std::optional<GrokLoginPlan> login);

// The writer record's switch: the card's settings and sign-in change, then the write.
Status grok_switch_live(const WriterDeps& deps, const SwitchRequest& request);

// After an editor save: with a card its settings and sign-in change ("switch" making it current
// when `make_current`), without one only the editor's changes ("apply"; nothing to write when
// there are none).
Status grok_editor_save_live(const WriterDeps& deps, const GrokEditorChanges& changes,
                             const models::Provider* previous, const models::Provider* provider,
                             bool make_current);

// The card's model entry pointed at `base_url` with `key` and the "responses" backend; the
// official form is refused ("provider.grokbuild.proxy.official").
Result<GrokLiveSettings> grok_routed_config(const std::optional<GrokLiveSettings>& settings,
                                            std::string_view base_url, std::string_view key);

}  // namespace tallowby::tools::grok
