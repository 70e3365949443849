#pragma once
// What the guarded tools' MCP writers share about their `mcpServers` JSON files: reading the root
// with each tool's own refusal texts, writing it back pretty-printed (a created file owner-only,
// an existing one keeping its mode), the key-set views they compare servers by, the one guarded
// step under a tool's lock, and the import's merge into the table with its skip summary. Include
// only in .cpp files (the JSON header is heavy).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/mcp_records.hpp"

namespace tallowby::tools {

struct McpRootTexts {
  std::string invalid_json;     // Config text of a file that is not JSON
  std::string invalid_servers;  // Config text of a root or `mcpServers` that is not an object
  bool blank_is_empty = false;  // a file of white space only reads as empty
  bool strip_bom = false;       // a leading byte-order mark is dropped first
};

// The root object of a tool's MCP file; a missing file is {"mcpServers": {}}. Io naming the file
// for any other read failure. `mcpServers` is added (last) when absent.
Result<json::Value> read_mcp_root(const std::filesystem::path& path, const McpRootTexts& texts);

// Writes the root two-space pretty-printed (and one line feed when asked) with the atomic writer;
// the folders it has to create are 0700 and a new file 0600.
Status write_mcp_root(const std::filesystem::path& path, const json::Value& root,
                      bool trailing_newline = false);

// A copy of an object holding only `keys` (in the object's order); other values pass unchanged.
json::Value reduce_to_keys(const json::Value& value, std::span<const std::string_view> keys);
inline json::Value reduce_to_keys(const json::Value& value,
                                  std::initializer_list<std::string_view> keys) {
  return reduce_to_keys(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}
// Removes every member named in `keys` (the last member takes a removed one's place).
void remove_keys(json::Value& object, std::span<const std::string_view> keys);
inline void remove_keys(json::Value& object, std::initializer_list<std::string_view> keys) {
  remove_keys(object, std::span<const std::string_view>(keys.begin(), keys.size()));
}
// Whether `keys` names `key`.
inline bool names_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) {
      return true;
    }
  }
  return false;
}
// A JSON `false`/`true` member exactly.
bool member_is_bool(const json::Value& object, std::string_view key, bool value);

// Under the tool's lock (taken over after a failed holder, with the warning), `edit(path)` as a
// guarded write of the file `path()` names with `commit` inside it.
Status guarded_mcp_step(core::fs::FileTarget target,
                        const std::function<Result<std::filesystem::path>()>& path,
                        const std::function<Status(const std::filesystem::path&)>& edit,
                        const std::function<Status()>& commit);

// One import into the table: the stored servers read once, each entry merged by the tool's
// rules, the skipped entries' reasons collected for the summary.
class McpTableImport {
 public:
  // The readable stored servers and the ids of the unreadable rows.
  static Result<McpTableImport> begin(const database::Database& db, std::string_view flag);

  bool unreadable(const std::string& id) const;
  // The readable stored servers, with what this import saved so far.
  const models::OrderedMap<models::McpServer>& servers() const { return servers_; }
  const models::McpServer* stored(const std::string& id) const;
  void skip(std::string reason) { skipped_.push_back(std::move(reason)); }
  // Saves the stored server of that id with the tool's flag set to `enabled` (not counted).
  Status mark(const std::string& id, bool enabled);
  // A stored server of that id whose transport view (`view`) equals the entry's is marked;
  // a different one is skipped as conflicting; otherwise a new server is created and counted.
  Status merge(const std::string& id, json::Value connection, bool enabled,
               const std::function<json::Value(const json::Value&)>& view,
               std::optional<std::string> description = std::nullopt);
  // The count, or InvalidInput "Imported {} {label} MCP servers; skipped {}. Native
  // configurations were preserved." when anything was skipped.
  Result<std::size_t> finish(std::string_view label) const;

 private:
  McpTableImport(database::Database db, std::string flag)
      : db_(std::move(db)), flag_(std::move(flag)) {}
  database::Database db_;
  std::string flag_;
  models::OrderedMap<models::McpServer> servers_;
  std::vector<std::string> unreadable_;
  std::vector<std::string> skipped_;
  std::size_t created_ = 0;
};

}  // namespace tallowby::tools
