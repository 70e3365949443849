#pragma once
// Hermes' config.yaml: where the Hermes home is, reading the file (a top-level key written twice
// keeps its last section), and the one writer of the file, which replaces a single top-level
// section as text and keeps a time-stamped backup of the old file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::hermes {

inline constexpr std::string_view kLogTarget = "tallowby_lib::hermes_config";

// The settings override (tilde expanded), else ".hermes" in TALLOWBY_TEST_HOME, else HERMES_HOME
// (trimmed), else ~/.hermes. Worked out again on every call; never checks the folder.
std::filesystem::path get_hermes_home();
std::filesystem::path get_hermes_config_path();
std::filesystem::path get_hermes_memories_dir();
// "<app dir>/backups/hermes".
std::filesystem::path hermes_backup_dir();

// A line (without its "\n") that opens a top-level section: not empty, not starting with a
// space, tab, "#" or "-", and its first ":" ends the line or is followed by a space, tab or "\r".
bool is_top_level_key_line(std::string_view line);

// The byte range of the first section of `key`: from its key line to the start of the next
// top-level key line, less the blank and column-0 comment lines at its end (those belong to
// what follows). None when the key has no section.
std::optional<std::pair<std::size_t, std::size_t>> find_top_level_section(std::string_view text,
                                                                          std::string_view key);

// `text` with the first section of `key` replaced by `section` (or `section` appended when the
// key has none) and every later section of that key removed. `section` is written with "\n"
// line ends; they become the file's own line ending.
std::string splice_top_level_section(std::string_view text, std::string_view key,
                                     std::string_view section);

// The configuration as a YAML value: an absent or blank file is an empty mapping; a top-level
// key written twice keeps its last section (a warning per dropped one). Config
// "Failed to parse Hermes config as YAML: {}" on a syntax error, Io when the file cannot be read.
Result<YAML::Node> read_hermes_config_yaml();

// Replaces the section `key` of config.yaml with `value` (block style). Nothing is written when
// the text stays the same. An existing file is first copied to the backup folder (owner-only),
// which is pruned to the retain count. Answers the backup's path, none when no backup was made.
// The caller holds the Hermes configuration lock.
Result<std::optional<std::string>> write_hermes_config_section(std::string_view key,
                                                               const YAML::Node& value);
// The same, taking the Hermes configuration lock around the write.
Result<std::optional<std::string>> write_hermes_config_section_locked(std::string_view key,
                                                                      const YAML::Node& value);

}  // namespace tallowby::tools::hermes
