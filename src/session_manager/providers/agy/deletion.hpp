#pragma once
// Removes one conversation of a CLI store: both index entries, the conversation database with
// its side files, the annotations, the conversation folder and the presence lock file; refused
// while agy holds the conversation's presence lock.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace tallowby::session_manager::providers::agy {

Result<bool> delete_agy_session(const std::filesystem::path& brain,
                                const std::filesystem::path& source, const std::string& id);

// None for a missing path, else "Failed to delete {}: {}".
std::optional<std::string> describe_delete_failure(const std::filesystem::path& path,
                                                   std::error_code ec);

}  // namespace tallowby::session_manager::providers::agy
