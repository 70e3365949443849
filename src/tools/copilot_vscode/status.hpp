#pragma once
// When the VS Code mirror is written (after each Copilot CLI save, on request, on a change of
// the sync settings), the failure remembered for the interface, and the status that says whether
// the VS Code files are behind.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tallowby::tools::copilot_vscode {

struct VsCodeSyncStatus {
  bool pending = false;
  std::optional<std::string> error;
  friend bool operator==(const VsCodeSyncStatus&, const VsCodeSyncStatus&) = default;
};
// {"pending": ..., "error": ... or null}
json::Value to_json(const VsCodeSyncStatus& status);

// Mirrors providers.json at `providers_path` when the settings enable the sync; remembers the
// failure (or clears it). The caller holds the Copilot configuration lock.
Status run_copilot_vscode_sync(const std::filesystem::path& providers_path);
// The same after a CLI save: a failure is only logged.
void sync_vscode_after_copilot_write(const std::filesystem::path& providers_path);

// The command bodies: they take the Copilot configuration lock themselves, refusing a poisoned
// one.
Status sync_copilot_vscode(const std::filesystem::path& providers_path);
Result<VsCodeSyncStatus> get_copilot_vscode_sync_status(
    const std::filesystem::path& providers_path);
// Saves `record`; when the sync settings changed, only together with the VS Code files.
Status apply_copilot_vscode_settings(const settings::SyncSettings& previous,
                                     const settings::SyncSettings& next,
                                     const settings::AppSettings& record,
                                     const std::filesystem::path& providers_path);

namespace testing {
void clear_remembered_failure();
}

}  // namespace tallowby::tools::copilot_vscode
