#pragma once
// Listing the tools' folders for a scan: a folder that cannot be read is not an error of the
// scan, it only marks the pass incomplete so that its results are not taken as the whole truth.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tallowby::core {

// Sets the pass's incomplete flag and logs the error at debug level.
void mark_scan_incomplete(bool& incomplete, std::string_view error_text);

// Entries of a directory in listing order; a missing directory is empty without touching the
// flag, any other failure sets it. Entries that fail while iterating end the listing there.
std::vector<std::filesystem::directory_entry> read_dir_for_scan(const std::filesystem::path& dir,
                                                                bool& incomplete);

// The bytes a path occupies: a file's size, or a folder's entries added up. Links are never
// followed (a link adds its own size); what cannot be examined or listed adds 0; a missing
// path is 0.
std::uint64_t path_usage_bytes(const std::filesystem::path& path);

}  // namespace tallowby::core
