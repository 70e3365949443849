#pragma once
// Reading small configuration files of other tools that may be JSON, JSONC or JSON5: a whole
// read refused beyond 1 MiB, and a JSON5-tolerant parse. Messages name the file's kind ("Pi
// models", "WorkBuddy models", ...) and its path.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::core {

inline constexpr std::size_t kCappedFileLimit = 1024u * 1024;

// The file's bytes. Io naming the path when it cannot be opened or read (a missing file is
// `is_not_found()`); InvalidInput "{kind} file exceeds the 1 MiB limit: {path}" beyond 1 MiB.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::string_view kind);

// The parsed value of `bytes` read from `path`: Config "{kind} file must be UTF-8 ({path}): {msg}"
// or "{kind} file is not valid JSON/JSONC ({path}): {msg}". Comments, trailing commas and the
// other JSON5 forms are accepted.
Result<json::Value> parse_json_or_jsonc_file(const std::filesystem::path& path,
                                             std::string_view kind, std::string_view bytes);

}  // namespace tallowby::core
