#pragma once
// Reads the full content a block's reference points to, on the interface's request: resolves a
// session's source to a checked `ContentSource` (a file inside the tool's session roots, or one
// session of the tool's own database), reads the referenced line, file or side-car output
// (never leaving the session's directories, never above 32 MiB) and cuts it into pages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager {

class SessionRegistry;

struct DatabaseSource {
  std::filesystem::path database;  // canonical
  std::string session_id;
};
struct FileSource {
  std::filesystem::path path;  // canonical
  std::filesystem::path root;  // canonical root that holds it
};
struct ContentSource {
  std::string provider_id;
  std::string source_path;  // as given
  std::variant<DatabaseSource, FileSource> kind;
};

inline constexpr std::uint64_t kMaxContentBytes = 32ull * 1024 * 1024;
inline constexpr std::uint32_t kMaxPageChars = 524288;

struct ContentPage {
  std::string text;
  std::uint32_t total_len = 0;
  bool truncated = false;
  std::optional<std::uint32_t> next_offset;
};
std::string to_json_text(const ContentPage& page);

Result<ContentSource> resolve_content_source(const SessionRegistry& registry,
                                             std::string_view provider_id,
                                             const std::string& source_path);
// How the index and the load cache know the source.
std::string content_source_path(const ContentSource& source);
// A session file's side-car output directory (the file's path without its last extension; a
// source that is a directory is its own); none for a database source.
std::optional<std::filesystem::path> sidecar_directory(const ContentSource& source);
// The bytes of a referenced file, at most `limit` of them (checked against its metadata before
// anything is read; a file that grew past it meanwhile also gives `too_large`). A directory, a
// link or anything that is not a regular file: "引用的不是文件"; any other failure: "无法读取文件".
Result<std::string> read_file_with_limit(const std::filesystem::path& path, std::uint64_t limit,
                                         std::string_view too_large);
Result<std::string> read_referenced_content(const ContentSource& source, const ContentRef& ref);
ContentPage build_content_page(std::string_view text, std::optional<std::uint32_t> offset,
                               std::optional<std::uint32_t> limit);
Result<ContentPage> read_block_content(const SessionRegistry& registry,
                                       std::string_view provider_id, const std::string& source_path,
                                       const ContentRef& ref, std::optional<std::uint32_t> offset,
                                       std::optional<std::uint32_t> limit);

// The canonical path to reveal in the file manager: an absolute path or a file:// URL.
Result<std::filesystem::path> resolve_reveal_path(std::string_view text);

// "sqlite:" + database path + "#" + session id (split at the last "#"), as Hermes sources read.
std::optional<DatabaseSource> parse_hermes_sqlite_source(std::string_view source);
// The database and session a "sqlite:" source of that tool names (Hermes' or OpenCode's form).
std::optional<DatabaseSource> parse_provider_sqlite_source(std::string_view provider_id,
                                                           std::string_view source);

// Refuses a database reference that is not the tool's own database.
Result<ContentSource> check_provider_database(std::string_view provider_id,
                                              const std::string& source_text,
                                              std::optional<DatabaseSource> parsed,
                                              const std::filesystem::path& provider_database);

}  // namespace tallowby::session_manager
