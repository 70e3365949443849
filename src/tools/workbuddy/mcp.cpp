#include "tools/workbuddy/mcp.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "models/mcp_records.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"

namespace tallowby::tools::workbuddy {
namespace {

constexpr std::string_view kOwned[] = {"type", "command", "args", "env", "cwd", "url", "headers"};

}  // namespace

std::filesystem::path workbuddy_mcp_config_path() { return workbuddy_config_dir() / "mcp.json"; }

bool is_workbuddy_connector_entry(const json::Value& entry) {
  const std::string* by = entry.is_object() ? json::find_string(entry, "managedBy") : nullptr;
  return by != nullptr && *by == "connector";
}

json::Value normalize_workbuddy_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  const std::string* type = json::find_string(out, "type");
  if (type != nullptr) {
    if (*type == "remote" || *type == "streamableHttp" || *type == "streamable-http") {
      out["type"] = "http";
    }
  } else if (out.contains("command")) {
    out["type"] = "stdio";
  } else if (out.contains("url")) {
    out["type"] = "http";
  }
  return out;
}

json::Value workbuddy_mcp_compare_form(const json::Value& entry) {
  return reduce_to_keys(normalize_workbuddy_mcp_entry(entry), kOwned);
}

Result<json::Value> read_workbuddy_mcp_config(const std::filesystem::path& path) {
  return read_mcp_root(path, {.invalid_json = "Invalid WorkBuddy MCP JSON",
                              .invalid_servers = "Invalid WorkBuddy mcpServers object",
                              .blank_is_empty = true,
                              .strip_bom = true});
}

Status apply_workbuddy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                                const std::optional<json::Value>& connection) {
  json::Value root = TRY(read_workbuddy_mcp_config(path));
  json::Value& servers = root["mcpServers"];
  auto it = servers.find(id);
  if (!connection && it == servers.end()) {
    return {};
  }
  if (it != servers.end() && is_workbuddy_connector_entry(*it)) {
    return fail(AppError::invalid_input(
        fmt::format("WorkBuddy MCP server '{}' is managed by a WorkBuddy connector", id)));
  }
  if (connection) {
    const json::Value normal = normalize_workbuddy_mcp_entry(*connection);
    TRY_VOID(models::validate_mcp_spec(normal));
    json::Value entry = json::Value::object();
    if (it != servers.end()) {
      if (!it->is_object()) {
        return fail(AppError::config("Invalid WorkBuddy MCP entry"));
      }
      entry = *it;
    }
    remove_keys(entry, kOwned);
    json::remove_member(entry, "disabled");
    for (auto m = normal.begin(); m != normal.end(); ++m) {
      entry[m.key()] = m.value();
    }
    servers[id] = std::move(entry);
  } else {
    json::remove_member(servers, id);
  }
  return write_mcp_root(path, root, /*trailing_newline=*/true);
}

Status workbuddy_mcp_step(const std::string& id, const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit) {
  return guarded_mcp_step(
      core::fs::FileTarget::WorkBuddyMcp,
      []() -> Result<std::filesystem::path> { return workbuddy_mcp_config_path(); },
      [&](const std::filesystem::path& path) {
        return apply_workbuddy_mcp_edit(path, id, connection);
      },
      commit);
}

Result<std::size_t> import_workbuddy_mcp_servers(const database::Database& db) {
  const json::Value root = TRY(read_workbuddy_mcp_config(workbuddy_mcp_config_path()));
  McpTableImport import = TRY(McpTableImport::begin(db, "workbuddy"));
  const json::Value& servers = root["mcpServers"];
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& id = it.key();
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    if (is_workbuddy_connector_entry(it.value())) {
      continue;
    }
    json::Value connection = workbuddy_mcp_compare_form(it.value());
    if (!models::validate_mcp_spec(connection)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    const bool enabled = !(it->is_object() && member_is_bool(*it, "disabled", true));
    std::optional<std::string> description;
    if (const std::string* text = it->is_object() ? json::find_string(*it, "description") : nullptr;
        text != nullptr && !core::trim_white_space(*text).empty()) {
      description = *text;
    }
    TRY_VOID(import.merge(id, std::move(connection), enabled, workbuddy_mcp_compare_form,
                          std::move(description)));
  }
  return import.finish("WorkBuddy");
}

void register_workbuddy_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  w.sync_server = [](const std::string& id,
                     const std::optional<json::Value>& connection) -> Status {
    return workbuddy_mcp_step(id, connection, {});
  };
  w.apply_with_commit = [](const std::string& id, const McpChange& change,
                           const McpCommitStep& commit) -> Status {
    std::optional<json::Value> connection;
    if (change.kind == McpChange::Kind::Enable) {
      connection = change.connection;
    }
    return workbuddy_mcp_step(id, connection, commit);
  };
  w.import_servers = [](const database::Database& db) { return import_workbuddy_mcp_servers(db); };
  table[models::AppType::WorkBuddy] = std::move(w);
}

}  // namespace tallowby::tools::workbuddy
