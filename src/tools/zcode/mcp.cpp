/*
 * Converts between the unified MCP connection and ZCode's entry form and registers ZCode's
 * handlers in the writer table. Going out, a connection becomes an entry with `enabled` true, and
 * no connection means removal; coming in, `enabled` is split off as the flag and the rest is
 * validated as the connection. Each handler that writes first checks that ZCode's folder exists.
 * The file work and its locking are left to zcode_config.
 */
#include "tools/zcode/mcp.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::tools::zcode {

bool zcode_config_present() {
  std::error_code ec;
  (void)std::filesystem::status(get_zcode_dir(), ec);
  // A missing folder and one whose state can't be read both count as not set up.
  return !ec && std::filesystem::exists(get_zcode_dir(), ec);
}

Result<json::Value> zcode_mcp_entry(const json::Value& connection) {
  if (!connection.is_object()) {
    return fail(AppError::mcp_validation("MCP 服务器连接定义必须为 JSON 对象"));
  }
  json::Value entry = connection;
  // Overwrites a flag the connection may carry itself: `{"command": "x", "enabled": false}` is
  // stored with `enabled` true.
  entry["enabled"] = true;
  return entry;
}

Status write_zcode_mcp_entry(const std::string& id, const std::optional<json::Value>& connection,
                             const std::function<Status()>& commit) {
  // The commit step still has to run here, or the toggle would not be recorded for a user without
  // ZCode.
  if (!zcode_config_present()) {
    return commit ? commit() : Status{};
  }
  std::optional<json::Value> entry;
  // Converted before any lock is taken: a connection that isn't an object fails with neither the
  // file nor the commit step touched.
  if (connection) {
    entry = TRY(zcode_mcp_entry(*connection));
  }
  return set_zcode_mcp_server_guarded(id, entry, commit);
}

Status zcode_mcp_toggle_step(const std::string& id, const std::optional<json::Value>& connection,
                             const std::function<Status()>& commit) {
  return write_zcode_mcp_entry(id, connection, commit);
}

std::size_t zcode_mcp_import(const json::Value& entries, McpImportMap& servers) {
  if (!entries.is_object() || entries.empty()) {
    return 0;
  }
  std::size_t count = 0;
  std::vector<std::string> failures;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string& id = it.key();
    json::Value connection = it.value();
    // An entry without a boolean "enabled" counts as enabled. The member is erased whatever its
    // type, so `{"command": "x", "enabled": false}` is validated and merged as `{"command": "x"}`
    // with the flag false.
    bool enabled = true;
    if (connection.is_object()) {
      if (const json::Value* flag = json::find_member(connection, "enabled");
          flag != nullptr && flag->is_boolean()) {
        enabled = flag->get<bool>();
      }
      connection.erase("enabled");
    }
    if (auto valid = models::validate_mcp_spec(connection); !valid) {
      TLOG_WARN(kMcpLogTarget, "Skip invalid ZCode MCP server '{}': {}", id,
                valid.error().display());
      failures.push_back(fmt::format("{}: {}", id, valid.error().display()));
      // One invalid entry doesn't stop the import; it is left out of the count and listed in the
      // closing warning.
      continue;
    }
    if (merge_imported_server(servers, id, std::move(connection), "zcode", enabled) !=
        ImportMark::Unchanged) {
      TLOG_INFO(kMcpLogTarget, "Imported new MCP server '{}' from ZCode", id);
      ++count;
    }
  }
  if (!failures.empty()) {
    TLOG_WARN(kMcpLogTarget, "Import completed with {} failures: {}", failures.size(),
              quoted_list(failures));
  }
  return count;
}

void register_zcode_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  w.sync_server = [](const std::string& id,
                     const std::optional<json::Value>& connection) -> Status {
    if (!zcode_config_present()) {
      return {};
    }
    if (!connection) {
      return remove_zcode_mcp_server(id);
    }
    return upsert_zcode_mcp_server(id, TRY(zcode_mcp_entry(*connection)));
  };
  w.remove_server = [](const std::string& id) -> Status {
    if (!zcode_config_present()) {
      return {};
    }
    return remove_zcode_mcp_server(id);
  };
  w.apply_with_commit = [](const std::string& id, const McpChange& change,
                           const McpCommitStep& commit) -> Status {
    // Stays empty for every kind but Enable, which makes the step below remove the entry.
    std::optional<json::Value> connection;
    if (change.kind == McpChange::Kind::Enable) {
      connection = change.connection;
    }
    return write_zcode_mcp_entry(id, connection, commit);
  };
  w.read_servers = [](McpImportMap& servers) -> Result<std::size_t> {
    const json::Value entries = TRY(read_zcode_mcp_servers());
    return zcode_mcp_import(entries, servers);
  };
  table[models::AppType::ZCode] = std::move(w);
}

}  // namespace tallowby::tools::zcode
