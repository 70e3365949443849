#pragma once
// The Gemini CLI writer: a provider's selection (and an editor save's changes to the user's own
// settings) written into `.env` (private, 0600) and `settings.json` as one journaled write of
// the "gemini" tool. "switch" publishes the provider as current once the files are in place;
// "apply" only rewrites the files.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "live/live_patch.hpp"
#include "mode/journal.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools::gemini {

// The file writes of one Gemini write: `.env` when there is a selection or an env change,
// settings.json when there is a selection or a settings change.
std::vector<mode::PlannedFile> gemini_live_files(
    const Path& home, const std::optional<GeminiAuthSelection>& selection,
    const std::optional<live::EditorChangeSet>& changes);

Result<mode::LiveWriteOutcome> gemini_apply_live(
    const WriterDeps& deps, std::string_view label,
    const std::optional<GeminiAuthSelection>& selection, mode::PendingTarget context,
    const std::optional<live::EditorChangeSet>& changes);

// Validated selection, label "switch", the provider published as current.
Status gemini_switch_live(const WriterDeps& deps, const models::Provider& provider);
// Validated selection, label "apply", nothing published.
Status gemini_write_live(const WriterDeps& deps, const models::Provider& provider);
// An editor save: the changes (and the provider's selection when given); with `make_current`
// and a provider the write is a switch. No provider and no change writes nothing.
Status gemini_editor_save_live(const WriterDeps& deps, const live::EditorChangeSet& changes,
                               const models::Provider* provider, bool make_current);

}  // namespace tallowby::tools::gemini
