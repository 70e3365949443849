/*
 * Reads, edits and imports the MCP servers in Antigravity's configuration file, and registers
 * these operations in the writer table. Entries pass through one normal form, with `url` and an
 * explicit `type`, before they are validated or imported. An edit loads the whole file, changes
 * one server in memory and writes at the very end, so an error on the way leaves the file as it
 * was. The type is dropped again on writing, because reading derives it from `url` or `command`.
 */
#include "tools/antigravity/mcp.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_members.hpp"
#include "models/mcp_records.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::antigravity {
namespace {

// The members that say how a server is reached. Enabling replaces them as a group, and
// agy_mcp_transport_view cuts an entry down to them.
constexpr std::string_view kTransport[] = {"command", "args", "env", "url", "headers", "type"};

}  // namespace

// Reads the folder override from the settings on each call, so a changed override applies without
// registering the writers again.
std::filesystem::path agy_mcp_config_path(const std::filesystem::path& home) {
  return agy_cli_config_path(agy_config_dir(
             normalize_agy_config_dir_override(settings::config_dir_override(models::AppType::Agy)),
             home)) /
         "mcp_config.json";
}

// Works on a copy: {"serverUrl": U} becomes {"url": U, "type": "http"}. When both address members
// exist, `url` wins and `serverUrl` is dropped. Other types such as "sse" stay as they are, and a
// value that is not an object comes back unchanged for validation to judge.
json::Value normalize_agy_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  if (auto it = out.find("serverUrl"); it != out.end()) {
    // Copied before the removal, which would leave the iterator pointing at a removed member.
    json::Value url = *it;
    json::remove_member(out, "serverUrl");
    if (!out.contains("url")) {
      out["url"] = std::move(url);
    }
  }
  if (auto it = out.find("type"); it != out.end()) {
    if (it->is_string() && it->get_ref<const std::string&>() == "streamable-http") {
      *it = "http";
    }
  } else if (out.contains("url")) {
    out["type"] = "http";
  } else if (out.contains("command")) {
    out["type"] = "stdio";
  }
  return out;
}

json::Value agy_mcp_transport_view(const json::Value& entry) {
  return reduce_to_keys(normalize_agy_mcp_entry(entry), kTransport);
}

Result<json::Value> read_agy_mcp_config(const std::filesystem::path& path) {
  return read_mcp_root(path, {.invalid_json = "Invalid Antigravity MCP JSON",
                              .invalid_servers = "Invalid Antigravity mcpServers object",
                              .blank_is_empty = true});
}

Status apply_agy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                          const McpChange& change) {
  json::Value root = TRY(read_agy_mcp_config(path));
  json::Value& servers = root["mcpServers"];
  auto it = servers.find(id);
  switch (change.kind) {
    case McpChange::Kind::Disable:
      // An unknown id is no error: nothing is added for it, and the root is still written below.
      if (it != servers.end()) {
        if (!it->is_object()) {
          return fail(AppError::config("Invalid Antigravity MCP entry"));
        }
        (*it)["disabled"] = true;
      }
      break;
    case McpChange::Kind::Enable: {
      const json::Value normal = normalize_agy_mcp_entry(change.connection);
      TRY_VOID(models::validate_mcp_spec(normal));
      // Checked apart from validation, which does not settle whether Antigravity itself can use
      // the transport.
      if (const std::string* type = json::find_string(change.connection, "type");
          type != nullptr && *type == "sse") {
        return fail(AppError::config("Antigravity supports stdio and streamable HTTP, not SSE"));
      }
      json::Value entry = json::Value::object();
      if (it != servers.end()) {
        if (!it->is_object()) {
          return fail(AppError::config("Invalid Antigravity MCP entry"));
        }
        // Starts from the stored entry so that members outside the transport survive an edit.
        entry = *it;
      }
      // Old transport members go first. Otherwise a server changed from `command` to `url` would
      // keep its old `command` and `args` beside the new address.
      remove_keys(entry, kTransport);
      for (auto m = normal.begin(); m != normal.end(); ++m) {
        entry[m.key()] = m.value();
      }
      // Clears both on/off spellings, whether they came from the old entry or from the connection,
      // before the single `disabled` flag is set.
      remove_keys(entry, {"enabled", "disabled", "serverUrl", "type"});
      entry["disabled"] = false;
      servers[id] = std::move(entry);
      break;
    }
    default:
      json::remove_member(servers, id);
      break;
  }
  return write_mcp_root(path, root);
}

Result<std::size_t> import_agy_mcp_servers(const database::Database& db,
                                           const std::filesystem::path& path) {
  const json::Value root = TRY(read_agy_mcp_config(path));
  McpTableImport import = TRY(McpTableImport::begin(db, "agy"));
  const json::Value& servers = root["mcpServers"];
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& id = it.key();
    // A server that cannot be used is skipped with a note and the loop goes on; an error from
    // merge ends the whole import before finish.
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    json::Value normal = normalize_agy_mcp_entry(it.value());
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    // The flag is read before it is removed, since the merged connection must not carry on/off
    // state.
    const bool enabled = !member_is_bool(normal, "disabled", true);
    json::remove_member(normal, "disabled");
    TRY_VOID(import.merge(id, std::move(normal), enabled, agy_mcp_transport_view));
  }
  return import.finish("Antigravity");
}

void register_agy_mcp(McpWriterTable& table, const WriterDeps& deps) {
  // Copied because the lambdas stay in the table and may run after `deps` is gone.
  const std::filesystem::path home = deps.home;
  McpWriters w;
  w.sync_server = [home](const std::string& id,
                         const std::optional<json::Value>& connection) -> Status {
    // Held until the lambda returns, so the read, the edit and the write happen under one lock.
    core::fs::FileLockGuard guard =
        TRY(core::fs::lock_file_operations(core::fs::FileTarget::AgyMcp));
    McpChange change;
    // A missing connection means disable, not remove; removal is reached through
    // apply_with_commit, whose change carries its own kind.
    change.kind = connection ? McpChange::Kind::Enable : McpChange::Kind::Disable;
    if (connection) {
      change.connection = *connection;
    }
    return apply_agy_mcp_edit(agy_mcp_config_path(home), id, change);
  };
  w.apply_with_commit = [home](const std::string& id, const McpChange& change,
                               const McpCommitStep& commit) -> Status {
    return guarded_mcp_step(
        core::fs::FileTarget::AgyMcp,
        [&]() -> Result<std::filesystem::path> { return agy_mcp_config_path(home); },
        [&](const std::filesystem::path& path) { return apply_agy_mcp_edit(path, id, change); },
        commit);
  };
  w.import_servers = [home](const database::Database& db) {
    return import_agy_mcp_servers(db, agy_mcp_config_path(home));
  };
  table[models::AppType::Agy] = std::move(w);
}

}  // namespace tallowby::tools::antigravity
