#pragma once
// The Claude Code and Codex importers as entries of an importer table, over the folders and
// pipeline options a benchmark sets (importer entries are plain functions, so what they read
// lives here; a benchmark runs one import at a time).

#include <filesystem>

#include "services/usage/session_import/claude.hpp"
#include "services/usage/session_import/codex/pass.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::bench {

struct ImportFolders {
  std::filesystem::path projects;    // Claude Code's "projects"
  std::filesystem::path codex_home;  // the Codex home
  services::usage::session_import::FilePipelineOptions options;
};

inline ImportFolders& import_folders() {
  static ImportFolders folders;
  return folders;
}

inline Result<services::usage::session_import::SessionSyncResult> claude_entry(
    const database::Database& db, const services::usage::session_import::CursorSnapshot& snapshot) {
  const ImportFolders& f = import_folders();
  return services::usage::session_import::sync_claude_projects(db, snapshot, f.projects,
                                                               f.options);
}

inline Result<services::usage::session_import::SessionSyncResult> codex_entry(
    const database::Database& db, const services::usage::session_import::CursorSnapshot& snapshot) {
  const ImportFolders& f = import_folders();
  return services::usage::session_import::codex::import_codex_rollouts(db, snapshot, f.codex_home,
                                                                       f.options);
}

// The two as a table, in the order of the program's own.
inline constexpr services::usage::session_import::SessionUsageImporterEntry kClaudeAndCodex[] = {
    {"Claude", &claude_entry}, {"Codex", &codex_entry}};

}  // namespace tallowby::bench
