#pragma once
// OpenClaw's agent workspace: the nine fixed Markdown files of its "workspace" folder and the
// daily memory notes of "workspace/memory". Names are validated before anything touches the
// disk, so a validated name always stays inside its folder. Folders are worked out on every
// call from the OpenClaw folder (the settings' override, else ~/.openclaw). Callers: the
// workspace commands. Failures are plain message texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::openclaw {

namespace fs = std::filesystem;

// The OpenClaw folder the program uses now: the settings' override, else ~/.openclaw.
fs::path current_openclaw_dir();
fs::path workspace_dir();
fs::path memory_dir();

// One of "AGENTS.md", "SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md", "MEMORY.md",
// "HEARTBEAT.md", "BOOTSTRAP.md", "BOOT.md" (case-sensitive), else
// "Invalid workspace filename: {}. Allowed: {}".
Status validate_workspace_filename(std::string_view name);
// Four, two and two Unicode decimal digits joined by '-', then ".md"; else
// "Invalid daily memory filename: {}. Expected: YYYY-MM-DD.md".
Status validate_daily_memory_filename(std::string_view name);

struct DailyMemoryFile {
  std::string filename;
  std::string date;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_at = 0;
  std::string preview;  // the first 200 characters; empty when the file is not UTF-8 text
  // {"filename", "date", "sizeBytes", "modifiedAt", "preview"}
  json::Value to_json() const;
};

struct DailyMemorySearchHit {
  std::string filename;
  std::string date;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_at = 0;
  std::string snippet;
  std::uint64_t match_count = 0;
  // {"filename", "date", "sizeBytes", "modifiedAt", "snippet", "matchCount"}
  json::Value to_json() const;
};

// The text around the first match at byte `pos` of `text` ("..." marks a cut), or, with no
// match, the first 120 bytes (to a character boundary) and "..." when there is more.
std::string memory_snippet(std::string_view text, std::optional<std::size_t> pos);

// The name without its trailing ".md" endings ("a.md.md" -> "a").
std::string memory_date(std::string_view filename);

// Every regular "*.md" file of the memory folder, names in descending byte order; [] without
// the folder.
Result<std::vector<DailyMemoryFile>> list_daily_memory_files(const fs::path& memory);
// Hits by content (case-insensitive, non-overlapping count) or by date, descending names; []
// for an empty query or without the folder.
Result<std::vector<DailyMemorySearchHit>> search_daily_memory_files(const fs::path& memory,
                                                                    std::string_view query);

// The file's text, none when it does not exist; `what` names the file in the failure text
// ("workspace file", "daily memory file").
Result<std::optional<std::string>> read_workspace_text(const fs::path& path,
                                                       std::string_view what,
                                                       std::string_view name);
// Creates the folder (failure: "Failed to create {folder_what} directory: {}") and replaces
// the file atomically (failure: "Failed to write {what} {name}: {}").
Status write_workspace_text(const fs::path& folder, std::string_view name,
                            std::string_view content, std::string_view folder_what,
                            std::string_view what);

}  // namespace tallowby::tools::openclaw
