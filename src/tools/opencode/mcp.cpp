/*
 * Translates MCP server definitions between the program's connection form and OpenCode's entries,
 * and registers the callbacks that apply them to OpenCode's configuration. Outwards, stdio becomes
 * a local entry, and http and sse both become a remote one; inwards, remote reads as http, so sse
 * does not survive a round trip. Syncing and removing do nothing while OpenCode's directory is
 * absent, whereas reading goes straight to the configuration path.
 */
#include "tools/opencode/mcp.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/opencode/writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::opencode {
namespace {

bool non_empty_object(const json::Value* v) {
  return v != nullptr && v->is_object() && !v->empty();
}

fs::path opencode_dir(const WriterDeps& deps) {
  return config_dir(deps.home, settings::config_dir_override(models::AppType::OpenCode));
}

// A missing path, or one that runs through a regular file, answers false. Other errors, such as
// denied permission, are returned, so that callers do not take them for an absent OpenCode and
// silently skip the work.
Result<bool> dir_exists(const fs::path& dir) {
  std::error_code ec;
  const bool exists = fs::is_directory(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail(AppError::io(dir.string(), ec));
  }
  return exists;
}

}  // namespace

Result<json::Value> opencode_mcp_entry(const json::Value& connection) {
  if (!connection.is_object()) {
    return fail(AppError::mcp_validation("MCP spec must be a JSON object"));
  }
  // A connection whose type is missing or not text counts as stdio.
  std::string type = "stdio";
  if (const json::Value* t = json::find_member(connection, "type"); t && t->is_string()) {
    type = t->get<std::string>();
  }
  json::Value entry = json::Value::object();
  if (type == "stdio") {
    entry["type"] = "local";
    json::Value command = json::Value::array();
    const json::Value* cmd = json::find_member(connection, "command");
    // Program and arguments share one array here: command "npx" with args ["-y", "srv"] becomes
    // ["npx", "-y", "srv"]. A missing command still takes the first place as an empty string;
    // otherwise the first argument would slide into the program's position.
    command.push_back(cmd && cmd->is_string() ? *cmd : json::Value(""));
    if (const json::Value* args = json::find_member(connection, "args"); args && args->is_array()) {
      for (const auto& a : *args) {
        command.push_back(a);
      }
    }
    entry["command"] = std::move(command);
    if (const json::Value* env = json::find_member(connection, "env"); non_empty_object(env)) {
      entry["environment"] = *env;
    }
  } else if (type == "http" || type == "sse") {
    entry["type"] = "remote";
    if (const json::Value* url = json::find_member(connection, "url")) {
      entry["url"] = *url;
    }
    if (const json::Value* headers = json::find_member(connection, "headers");
        non_empty_object(headers)) {
      entry["headers"] = *headers;
    }
  } else {
    return fail(AppError::mcp_validation(fmt::format("Unknown MCP type: {}", type)));
  }
  // write_mcp_server replaces the whole entry, so a sync also turns on a server whose entry said
  // false here.
  entry["enabled"] = true;
  return entry;
}

Result<json::Value> opencode_mcp_connection(const json::Value& entry) {
  if (!entry.is_object()) {
    return fail(AppError::message("OpenCode MCP spec must be a JSON object"));
  }
  const json::Value* type = json::find_member(entry, "type");
  json::Value c = json::Value::object();
  if (type != nullptr && *type == "remote") {
    c["type"] = "http";
    if (const json::Value* url = json::find_member(entry, "url")) {
      c["url"] = *url;
    }
    if (const json::Value* headers = json::find_member(entry, "headers");
        non_empty_object(headers)) {
      c["headers"] = *headers;
    }
    return c;
  }
  // Only a text type can be refused. A missing or non-text one falls through and is read as a
  // local entry.
  if (type != nullptr && type->is_string() && *type != "local") {
    return fail(
        AppError::message(fmt::format("Unknown OpenCode MCP type: {}", type->get<std::string>())));
  }
  c["type"] = "stdio";
  // Undoes the joined array: ["npx", "-y", "srv"] gives command "npx" and args ["-y", "srv"], and
  // ["npx"] gives no args at all. When the first element is not text, command is left out but the
  // remaining elements still become args.
  if (const json::Value* command = json::find_member(entry, "command");
      command && command->is_array() && !command->empty()) {
    if ((*command)[0].is_string()) {
      c["command"] = (*command)[0];
    }
    if (command->size() > 1) {
      c["args"] = json::Value(command->begin() + 1, command->end());
    }
  }
  if (const json::Value* env = json::find_member(entry, "environment"); non_empty_object(env)) {
    c["env"] = *env;
  }
  return c;
}

std::size_t opencode_mcp_import(const json::Value& mcp, McpImportMap& servers) {
  if (!mcp.is_object() || mcp.empty()) {
    return 0;
  }
  McpImportTally tally(servers, {.log_target = kMcpLogTarget,
                                 .flag = "opencode",
                                 .label = "OpenCode",
                                 .wording = McpImportWording::English});
  for (auto it = mcp.begin(); it != mcp.end(); ++it) {
    const std::string& id = it.key();
    auto connection = opencode_mcp_connection(it.value());
    // One bad entry is logged and recorded as refused, then the loop goes on, so it cannot keep
    // the other servers from being imported.
    if (!connection) {
      TLOG_WARN(kMcpLogTarget, "Skip invalid OpenCode MCP server '{}': {}", id,
                connection.error().display());
      tally.refuse(id, connection.error().display());
      continue;
    }
    tally.take(id, std::move(*connection));
  }
  return tally.finish();
}

void register_opencode_mcp(McpWriterTable& table, const WriterDeps& deps) {
  McpWriters w;
  // deps is captured by value because the callbacks stay in the table after this function has
  // returned.
  w.sync_server = [deps](const std::string& id,
                         const std::optional<json::Value>& connection) -> Status {
    if (!TRY(dir_exists(opencode_dir(deps)))) {
      return {};
    }
    const fs::path path = TRY(config_path(opencode_dir(deps)));
    // No connection means the server is to be taken out, the same edit that remove_server makes.
    if (!connection) {
      (void)TRY(remove_mcp_server(path, id));
      return {};
    }
    // Converted before the edit starts, so an unknown type fails before the configuration is
    // locked or parsed.
    const json::Value entry = TRY(opencode_mcp_entry(*connection));
    (void)TRY(write_mcp_server(path, id, entry));
    return {};
  };
  w.remove_server = [deps](const std::string& id) -> Status {
    if (!TRY(dir_exists(opencode_dir(deps)))) {
      return {};
    }
    const fs::path path = TRY(config_path(opencode_dir(deps)));
    (void)TRY(remove_mcp_server(path, id));
    return {};
  };
  w.read_servers = [deps](McpImportMap& servers) -> Result<std::size_t> {
    const fs::path path = TRY(config_path(opencode_dir(deps)));
    const json::Value mcp = TRY(read_mcp_servers(path));
    return opencode_mcp_import(mcp, servers);
  };
  table[models::AppType::OpenCode] = std::move(w);
}

}  // namespace tallowby::tools::opencode
