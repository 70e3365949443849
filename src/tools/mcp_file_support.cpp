/*
 * Reads, compares and rewrites MCP server files, and merges their entries into the database table.
 * A file goes from read_mcp_root through the key helpers to write_mcp_root, and guarded_mcp_step
 * wraps such an edit in a lock together with its commit. An import starts with
 * McpTableImport::begin, which loads the stored servers into memory. Merges then save each
 * accepted entry and update that copy, and finish turns the count and the skip reasons into one
 * result.
 */
#include "tools/mcp_file_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/bom.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "database/dao/mcp_servers.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools {

Result<json::Value> read_mcp_root(const std::filesystem::path& path, const McpRootTexts& texts) {
  const core::fs::FileSnapshot bytes = TRY(core::fs::read_file_snapshot(path));
  json::Value root = json::Value::object();
  // A missing file has no bytes and keeps the empty root; a failed read has already returned.
  if (bytes) {
    const std::string_view text = texts.strip_bom ? core::strip_utf8_bom(*bytes) : *bytes;
    // Unless the tool accepts blank files, empty text reaches the parser, which rejects it, and
    // the caller gets `invalid_json`.
    if (!texts.blank_is_empty || !core::trim_white_space(text).empty()) {
      auto parsed = json::parse(text);
      if (!parsed) {
        return fail(AppError::config(texts.invalid_json));
      }
      root = std::move(*parsed);
    }
  }
  if (!root.is_object()) {
    return fail(AppError::config(texts.invalid_servers));
  }
  if (auto it = root.find("mcpServers"); it == root.end()) {
    // Added in memory only, so callers can index `mcpServers` without testing for it; reading does
    // not alter the file.
    root["mcpServers"] = json::Value::object();
  } else if (!it->is_object()) {
    return fail(AppError::config(texts.invalid_servers));
  }
  return root;
}

Status write_mcp_root(const std::filesystem::path& path, const json::Value& root,
                      bool trailing_newline) {
  std::string text = json::dump_pretty(root);
  if (trailing_newline) {
    text += '\n';
  }
  // A bare file name has no parent and needs no folder.
  if (path.has_parent_path()) {
    TRY_VOID(create_tool_dir(path.parent_path()));
  }
  return core::fs::write_file_atomic(path, text, owner_only_new_file());
}

json::Value reduce_to_keys(const json::Value& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) {
    return value;
  }
  json::Value out = json::Value::object();
  // With keys a and b, {"b":1,"x":3,"a":2} becomes {"b":1,"a":2}: the order comes from the object,
  // not from the list.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (names_key(keys, it.key())) {
      out[it.key()] = it.value();
    }
  }
  return out;
}

void remove_keys(json::Value& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) {
    return;
  }
  for (std::string_view key : keys) {
    json::remove_member(object, key);
  }
}

// An absent member or the string "true" matches neither value, so a negative answer for true does
// not mean the member is false.
bool member_is_bool(const json::Value& object, std::string_view key, bool value) {
  const json::Value* v = json::find_member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>() == value;
}

Status guarded_mcp_step(core::fs::FileTarget target,
                        const std::function<Result<std::filesystem::path>()>& path,
                        const std::function<Status(const std::filesystem::path&)>& edit,
                        const std::function<Status()>& commit) {
  // Taken before `path()` is asked, and held until the return, so choosing the file, the edit and
  // the commit all run under one lock.
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(target));
  const std::filesystem::path file = TRY(path());
  return core::fs::guarded_config_write(
      file, [&] { return edit(file); }, [&]() -> Status { return commit ? commit() : Status{}; });
}

// ---- import ---------------------------------------------------------------------------------

Result<McpTableImport> McpTableImport::begin(const database::Database& db, std::string_view flag) {
  auto listing = TRY(database::dao::get_all_mcp_servers(db));
  McpTableImport out(db, std::string(flag));
  out.servers_ = std::move(listing.records);
  // merge does not consult these ids, and to it such an id looks new. A caller has to ask
  // unreadable() first if the stored row is to be left alone.
  for (auto& row : listing.skipped) {
    out.unreadable_.push_back(std::move(row.id));
  }
  return out;
}

bool McpTableImport::unreadable(const std::string& id) const {
  return std::find(unreadable_.begin(), unreadable_.end(), id) != unreadable_.end();
}

// The pointer leads into `servers_`, which merge can grow, so use it before the next merge.
const models::McpServer* McpTableImport::stored(const std::string& id) const {
  auto it = servers_.find(id);
  return it == servers_.end() ? nullptr : &it->second;
}

Status McpTableImport::mark(const std::string& id, bool enabled) {
  auto it = servers_.find(id);
  // An unknown id is a success that saves nothing.
  if (it == servers_.end()) {
    return {};
  }
  if (bool* on = it->second.apps.flag(flag_)) {
    *on = enabled;
  }
  return database::dao::insert_mcp_server(db_, it->second);
}

Status McpTableImport::merge(const std::string& id, json::Value connection, bool enabled,
                             const std::function<json::Value(const json::Value&)>& view,
                             std::optional<std::string> description) {
  if (const models::McpServer* existing = stored(id)) {
    // Both sides pass through `view`, so differences it leaves out do not count as a conflict. A
    // conflict is recorded and returns success, which lets the import go on with the next entry.
    if (!json::equal(view(existing->server), view(connection))) {
      skip(fmt::format("'{}': conflicts with an existing server", id));
      return {};
    }
    return mark(id, enabled);
  }
  models::McpServer server;
  server.id = id;
  server.name = id;
  server.server = std::move(connection);
  server.description = std::move(description);
  if (bool* on = server.apps.flag(flag_)) {
    *on = enabled;
  }
  // Saved first: if the insert fails, neither the map nor the count claims the server.
  TRY_VOID(database::dao::insert_mcp_server(db_, server));
  servers_.emplace(id, std::move(server));
  ++created_;
  return {};
}

Result<std::size_t> McpTableImport::finish(std::string_view label) const {
  if (skipped_.empty()) {
    return created_;
  }
  // Reported as an error even though the merged entries are already saved. With two created and
  // one skipped, the text says 2 were imported and gives the one reason.
  return fail(AppError::invalid_input(
      fmt::format("Imported {} {} MCP servers; skipped {}. Native configurations were preserved.",
                  created_, label, fmt::join(skipped_, "; "))));
}

}  // namespace tallowby::tools
