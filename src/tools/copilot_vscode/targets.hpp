#pragma once
// The VS Code files the Copilot CLI providers can be mirrored into: the `chatLanguageModels.json`
// of the default profile and of each named profile of VS Code and VS Code - Insiders. On Linux
// both keep their User folder under the XDG configuration folder ("Code/User",
// "Code - Insiders/User"). Only reads.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallowby::tools::copilot_vscode {

inline constexpr std::size_t kMaxSyncTargets = 64;
inline constexpr std::uintmax_t kMaxProfileMetadataBytes = 8u * 1024 * 1024;

enum class VsCodeInstallation : std::uint8_t { Stable, Insiders };

struct VsCodeSyncTarget {
  std::string name;  // "Default" for the default profile
  std::filesystem::path path;
  VsCodeInstallation installation = VsCodeInstallation::Stable;
  bool is_default = false;
};

// One candidate: the default profile when `name` is none; a profile that shares the default's
// language models writes the User folder's file.
VsCodeSyncTarget vscode_profile_target(VsCodeInstallation installation,
                                       const std::filesystem::path& user_dir,
                                       const std::optional<std::string>& name,
                                       const std::filesystem::path& profile_dir,
                                       bool uses_default_models);

// The candidates' paths in display order (installation, default first, then name), at most 64.
// Never fails: unreadable profile metadata is logged and costs only that build's named profiles.
std::vector<std::string> list_vscode_sync_targets(const std::filesystem::path& config_root);
// The same under the user's XDG configuration folder.
std::vector<std::string> list_vscode_sync_targets();

}  // namespace tallowby::tools::copilot_vscode
