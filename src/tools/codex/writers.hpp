#pragma once
// Codex's entry in the tool writer table.

#include <filesystem>

#include "live/toml_edit_set.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::codex {

// The Codex folder the deps point at: the settings' `codexConfigDir`, else "<home>/.codex".
std::filesystem::path codex_dir_for(const WriterDeps& deps);

ToolWriters make_writers(const WriterDeps& deps);

// What the direct switch works with, from the writer's collaborators and the settings.
struct CodexSwitchEnv;
CodexSwitchEnv codex_switch_env(const WriterDeps& deps);

// A provider editor's edits of config.toml written on their own (one journaled write labelled
// "apply"); an empty set writes nothing.
Status codex_apply_live_edits(const WriterDeps& deps, const live::TomlLiveEditSet& edits);

// An editor save of the card that is (`first`: becomes) Codex's current one: the login the
// switch installs, the plan from `previous` (the stored row before the save; none for an add),
// and one journaled write of the Codex files with the editor's edits applied to config.toml
// before the card's projection, labelled "switch" and publishing the card for a first card,
// else "apply".
Status codex_editor_save_live(const WriterDeps& deps, const live::TomlLiveEditSet& edits,
                              const models::Provider* previous, const models::Provider& card,
                              bool first);

}  // namespace tallowby::tools::codex
