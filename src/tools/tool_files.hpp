#pragma once
// What the tool writers share about the files they write: a configuration file the program
// creates is readable by its owner only, and so is every folder it creates for one (an existing
// file or folder keeps its mode); a file holding a secret (a backup of a configuration with keys,
// a credential) is 0600 in a folder made 0700; and the user's own copy of a tool file is kept
// before the program first writes it.

#include <filesystem>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyDirMode = 0700;

inline core::fs::WriteOptions owner_only_new_file() {
  core::fs::WriteOptions options;
  options.new_file_mode = kOwnerOnlyFileMode;
  options.new_dir_mode = kOwnerOnlyDirMode;
  return options;
}

// Creates a tool's folder (and its missing ancestors) before its files are written or locked:
// the folders made here are owner-only, since the files in them can carry keys.
inline Status create_tool_dir(const std::filesystem::path& dir) {
  return core::fs::create_dir_all_checked(dir, kOwnerOnlyDirMode);
}

inline core::fs::WriteOptions secret_file() {
  core::fs::WriteOptions options;
  options.secret = true;
  return options;
}

// Keeps `file` as it is now (owner-only, once per path) in the live first-write folder under
// `app_dir` (the program's folder), before the program first writes it.
Status keep_first_copy(const std::filesystem::path& app_dir, const std::filesystem::path& file);

// Writes `value` as the JSON file at `path`: a file that exists is edited through the JSONC
// editor, so that only the members that change differ from the user's text (a byte order mark
// stays); a new one (or one whose root changes kind) is two-space JSON followed by
// `new_file_end`.
Status write_json_keeping_layout(const std::filesystem::path& path, const json::Value& value,
                                 const core::fs::WriteOptions& options,
                                 std::string_view new_file_end = "\n");

}  // namespace tallowby::tools
