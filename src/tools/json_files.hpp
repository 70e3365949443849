#pragma once
// Small whole-file JSON helpers for files that are the program's own or read only (Claude Code
// plugin lists, CodeBuddy and session files). Live files of other tools go through the engine.

#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools {

// The parsed file; an empty object when it does not exist. Io naming the file when it cannot be
// read (an unreadable file is never taken for a missing one), Json naming it when the text is
// not strict JSON.
Result<json::Value> read_json_or_default(const std::filesystem::path& path);
// Creates the parent folders, writes the value pretty-printed (two spaces, no final line break)
// with the atomic writer.
Status write_json_pretty(const std::filesystem::path& path, const json::Value& value);
// The parsed file, or none on any read or parse failure.
std::optional<json::Value> read_json_file_or_none(const std::filesystem::path& path);

}  // namespace tallowby::tools
