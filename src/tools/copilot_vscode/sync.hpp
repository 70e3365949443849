#pragma once
// Mirroring the Copilot CLI providers into VS Code's `chatLanguageModels.json` files: the plan
// (which files change and their new bytes, keeping the user's groups, comments, CRLF and the
// byte-order mark), its all-or-nothing commit with a one-time backup, and the sync run after a
// CLI save. Callers hold the Copilot configuration lock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tallowby::tools::copilot_vscode {

inline constexpr std::size_t kMaxVsCodeFileBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxVsCodeTargets = 64;
inline constexpr std::string_view kBackupSuffix = ".tallowby-copilot-cli.bak";

using settings::SyncSettings;

// What a file held, without its bytes: the commit re-reads the file and compares.
struct ContentStamp {
  std::size_t size = 0;
  core::crypto::Sha256Digest digest{};
  bool operator==(const ContentStamp&) const = default;
};
ContentStamp content_stamp(std::string_view bytes);

struct VsCodeSyncPlanEntry {
  std::filesystem::path path;
  std::optional<ContentStamp> old_content;  // none: the file does not exist
  std::string new_content;
};

// The files whose content changes, ordered by their lower-cased path; targets are told apart by
// their exact path text (Linux file names are case-sensitive).
Result<std::vector<VsCodeSyncPlanEntry>> plan_vscode_sync(const SyncSettings& previous,
                                                          const SyncSettings& next,
                                                          const json::Value& providers);
// Whether a sync with unchanged settings would write anything.
Result<bool> vscode_sync_pending(const SyncSettings& settings, const json::Value& providers);
// A file's bytes, none when missing; over 8 MiB or not a regular file is refused.
Result<std::optional<std::string>> read_vscode_config_file(const std::filesystem::path& path);

// Writes every planned file or none: a file changed by someone else is refused, written ones are
// put back unless changed since; the providers file must still hold `expected` at the end.
Status sync_vscode_after_cli_save(const SyncSettings& previous, const SyncSettings& next,
                                  const json::Value& providers,
                                  const std::filesystem::path& providers_path,
                                  const json::Value& expected);

// The same for a change of the sync settings: `record` (holding `next`) is saved only together
// with the files, and a failed save puts the files back.
Status sync_vscode_settings_change(const SyncSettings& previous, const SyncSettings& next,
                                   const json::Value& providers,
                                   const std::filesystem::path& providers_path,
                                   const settings::AppSettings& record);

// "{path} was changed by another program. Retry synchronization".
AppError vscode_changed_error(const std::filesystem::path& path);

// Keeps the file's content from before the first sync beside it, never replacing a backup.
Status backup_vscode_config_once(const std::filesystem::path& target, std::string_view old_content);

}  // namespace tallowby::tools::copilot_vscode
