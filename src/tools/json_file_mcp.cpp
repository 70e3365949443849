#include "tools/json_file_mcp.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_members.hpp"
#include "models/mcp_records.hpp"
#include "settings/settings_store.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools {
namespace {

void remove_owned(const JsonFileMcpTarget& target, json::Value& object) {
  remove_keys(object, {"command", "args", "env", "url", "headers", "type"});
  if (target.transport_key) {
    json::remove_member(object, "transport");
  }
}

}  // namespace

std::filesystem::path mcode_mcp_config_path() { return mcode::mcode_data_dir() / "mcp.json"; }

std::filesystem::path kimi_mcp_config_path(const std::filesystem::path& home) {
  return kimi::kimi_code_home(home, settings::config_dir_override(models::AppType::Kimi)) /
         "mcp.json";
}

JsonFileMcpTarget mcode_mcp_target() {
  return {.display_name = "MCode",
          .import_label = "MiniMax Code",
          .path = [] { return mcode_mcp_config_path(); },
          .lock = core::fs::FileTarget::McodeMcp,
          .app = models::AppType::Mcode,
          .transport_key = false};
}

JsonFileMcpTarget kimi_mcp_target(const std::filesystem::path& home) {
  return {.display_name = "Kimi Code",
          .import_label = "Kimi Code",
          .path = [home] { return kimi_mcp_config_path(home); },
          .lock = core::fs::FileTarget::KimiMcp,
          .app = models::AppType::Kimi,
          .transport_key = true};
}

json::Value normalize_json_file_mcp_entry(const JsonFileMcpTarget& target,
                                          const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  if (target.transport_key) {
    if (auto it = out.find("transport"); it != out.end()) {
      json::Value transport = *it;
      json::remove_member(out, "transport");
      out["type"] = std::move(transport);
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

json::Value json_file_mcp_compare_form(const JsonFileMcpTarget& target, const json::Value& entry) {
  json::Value normal = normalize_json_file_mcp_entry(target, entry);
  if (target.transport_key) {
    return reduce_to_keys(normal,
                          {"command", "args", "env", "url", "headers", "type", "transport"});
  }
  return reduce_to_keys(normal, {"command", "args", "env", "url", "headers", "type"});
}

Result<json::Value> read_json_file_mcp_config(const JsonFileMcpTarget& target,
                                              const std::filesystem::path& path) {
  return read_mcp_root(
      path, {.invalid_json = fmt::format("Invalid {} MCP JSON", target.display_name),
             .invalid_servers = fmt::format("Invalid {} mcpServers object", target.display_name)});
}

Status apply_json_file_mcp_edit(const JsonFileMcpTarget& target, const std::filesystem::path& path,
                                const std::string& id,
                                const std::optional<json::Value>& connection) {
  json::Value root = TRY(read_json_file_mcp_config(target, path));
  json::Value& servers = root["mcpServers"];
  if (connection) {
    const json::Value normal = normalize_json_file_mcp_entry(target, *connection);
    TRY_VOID(models::validate_mcp_spec(normal));
    json::Value entry = json::Value::object();
    if (auto it = servers.find(id); it != servers.end()) {
      if (!it->is_object()) {
        return fail(AppError::config(fmt::format("Invalid {} MCP entry", target.display_name)));
      }
      entry = *it;
    }
    remove_owned(target, entry);
    json::Value content = *connection;
    if (target.transport_key) {
      content = normal;
      const json::Value type = content.value("type", json::Value());
      content.erase("type");
      if (type.is_string() && type.get_ref<const std::string&>() == "sse") {
        content["transport"] = "sse";
      }
    }
    for (auto it = content.begin(); it != content.end(); ++it) {
      entry[it.key()] = it.value();
    }
    entry["enabled"] = true;
    servers[id] = std::move(entry);
  } else {
    json::remove_member(servers, id);
  }
  return write_mcp_root(path, root);
}

Status json_file_mcp_step(const JsonFileMcpTarget& target, const std::string& id,
                          const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit) {
  return guarded_mcp_step(
      target.lock, [&]() -> Result<std::filesystem::path> { return target.path(); },
      [&](const std::filesystem::path& path) {
        return apply_json_file_mcp_edit(target, path, id, connection);
      },
      commit);
}

Result<std::size_t> import_json_file_mcp_servers(const JsonFileMcpTarget& target,
                                                 const database::Database& db) {
  const json::Value root = TRY(read_json_file_mcp_config(target, target.path()));
  McpTableImport import = TRY(McpTableImport::begin(db, models::app_type_id(target.app)));
  const json::Value& servers = root["mcpServers"];
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& id = it.key();
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    json::Value normal = normalize_json_file_mcp_entry(target, it.value());
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    const bool enabled = !member_is_bool(normal, "enabled", false);
    json::remove_member(normal, "enabled");
    TRY_VOID(import.merge(id, std::move(normal), enabled, [&](const json::Value& v) {
      return json_file_mcp_compare_form(target, v);
    }));
  }
  return import.finish(target.import_label);
}

void register_json_file_mcp(McpWriterTable& table, const WriterDeps& deps) {
  for (const JsonFileMcpTarget& target : {mcode_mcp_target(), kimi_mcp_target(deps.home)}) {
    McpWriters w;
    w.sync_server = [target](const std::string& id,
                             const std::optional<json::Value>& connection) -> Status {
      core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(target.lock));
      return apply_json_file_mcp_edit(target, target.path(), id, connection);
    };
    w.apply_with_commit = [target](const std::string& id, const McpChange& change,
                                   const McpCommitStep& commit) -> Status {
      std::optional<json::Value> connection;
      if (change.kind == McpChange::Kind::Enable) {
        connection = change.connection;
      }
      return json_file_mcp_step(target, id, connection, commit);
    };
    w.import_servers = [target](const database::Database& db) {
      return import_json_file_mcp_servers(target, db);
    };
    table[target.app] = std::move(w);
  }
}

}  // namespace tallowby::tools
