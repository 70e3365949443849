#pragma once
// Where Claude Desktop keeps its files on Linux: the folder of its own sign-in ("1p",
// `~/.config/Claude` in the unofficial Linux builds) and the folder of gateway inference ("3p",
// `~/.config/Claude-3p`) whose `configLibrary` holds the inference profiles. The user's folder
// override may name either folder, the library itself or a parent of both. Resolving never
// fails: a folder that cannot be probed counts as absent.

#include <filesystem>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

namespace tallowby::tools::claude_desktop {

using Path = std::filesystem::path;

// The program's own inference profile in the configuration library; never changes.
inline constexpr std::string_view kProfileId = "00000000-0000-4000-8000-000000157210";
inline constexpr std::string_view kProfileName = "Tallowby";
inline constexpr std::string_view kLogTarget = "tallowby_lib::claude_desktop_config";
// The live path lock and mode-state key of Claude Desktop writes.
inline constexpr std::string_view kAppId = "claude-desktop";

struct ClaudeDesktopPaths {
  Path one_p_config;
  Path three_p_config;
  Path config_library_dir;
  Path profile_path;
  Path meta_path;
  Path state_dir;  // the engine home folder holding the mode journal
  friend bool operator==(const ClaudeDesktopPaths&, const ClaudeDesktopPaths&) = default;
};

ClaudeDesktopPaths paths_from_folders(const Path& one_p, const Path& three_p,
                                      const Path& state_dir);
// $XDG_CONFIG_HOME, else ~/.config: where Claude Desktop's folders live on Linux.
Path local_app_data_dir();
std::optional<Path> find_claude_profile_folder(const Path& base, bool three_p);
// A Claude Desktop configuration folder name of the wanted kind: valid UTF-8, longer than five
// bytes, beginning with "Claude", and holding "-3p" exactly when `three_p`.
bool is_claude_config_dir_name(std::string_view name, bool three_p);
Path claude_desktop_one_p_sibling(const Path& three_p_folder);
ClaudeDesktopPaths claude_desktop_default_paths(const Path& base, const Path& state_dir);
// The folders for the user's override (none: the default location).
ClaudeDesktopPaths claude_desktop_config_dir(const std::optional<Path>& override_dir,
                                             const Path& state_dir);

// The entries of a folder in listing order; unreadable folders and entries are skipped.
std::vector<Path> list_dir_entries(const Path& dir);

// One copy of the `claude-code` program Claude Desktop keeps in its data folders.
struct ClaudeCodeCandidate {
  std::vector<std::uint64_t> version;
  std::int64_t time = 0;  // the executable's modification time, nanoseconds
  Path path;
};
// Version numbers first (a list that is a prefix of the other is smaller), then the time, then
// the path component by component.
std::strong_ordering compare_claude_code_candidates(const ClaudeCodeCandidate& a,
                                                    const ClaudeCodeCandidate& b);

// ["enterpriseConfig", key] for each key name, in order: the managed keys inside Claude
// Desktop's "enterpriseConfig" object.
std::vector<std::vector<std::string>> enterprise_config_paths(
    const std::vector<std::string>& keys);

// The newest `claude` executable Claude Desktop carries under `claude-code/<version>/` of its
// folders, or none.
std::optional<Path> carried_claude_code_path(const ClaudeDesktopPaths& resolved);

}  // namespace tallowby::tools::claude_desktop
