#include "tools/pi/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_members.hpp"
#include "database/dao/mcp_servers.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::pi {
namespace {

constexpr std::string_view kTransport[] = {"command", "args",    "env", "cwd",
                                           "url",     "headers", "type"};
// The keys a new entry takes from the connection, before the transport keys.
constexpr const char* kCarried[] = {"timeout",      "description", "exposure",
                                    "toolExposure", "oauth",       "auth"};

AppError same_name(const std::string& id, const std::string& other) {
  return AppError::mcp_validation(
      fmt::format("Pi 把只差 - 和 _ 的服务器名视为同一个：{} 与已有的 {} 冲突", id, other));
}

bool valid_pi_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<models::OrderedMap<models::McpServer>> stored_for_name_check(const database::Database& db) {
  auto listing = TRY(database::dao::get_all_mcp_servers(db));
  return database::dao::log_skipped_rows_mcp("Pi 重名检查", std::move(listing));
}

}  // namespace

Result<std::optional<std::filesystem::path>> pi_mcp_config_path() {
  const Path dir = TRY(pi_agent_dir());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::optional<std::filesystem::path>();
  }
  return std::optional<std::filesystem::path>(dir / "mcp.json");
}

std::string pi_name_form(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

Result<json::Value> pi_mcp_spec(const json::Value& connection) {
  TRY_VOID(models::validate_mcp_spec(connection));
  if (const std::string* type = json::find_string(connection, "type");
      type != nullptr && *type == "sse") {
    return fail(AppError::mcp_validation(
        "Pi 不支持 SSE 连接方式的 MCP 服务器，请改用 HTTP（streamable HTTP）"));
  }
  return reduce_to_keys(connection, kTransport);
}

Status check_pi_mcp_name(const std::string& id, const json::Value& connection) {
  if (!valid_pi_name(id)) {
    return fail(AppError::mcp_validation(
        fmt::format("Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：{}", id)));
  }
  TRY(pi_mcp_spec(connection));
  return {};
}

Status check_pi_name_against_stored(const std::string& id,
                                    const models::OrderedMap<models::McpServer>& stored) {
  const std::string form = pi_name_form(id);
  for (const auto& [other, server] : stored) {
    if (other != id && server.apps.pi && pi_name_form(other) == form) {
      return fail(same_name(id, other));
    }
  }
  return {};
}

json::Value normalize_pi_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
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

json::Value pi_mcp_transport_view(const json::Value& entry) {
  return reduce_to_keys(normalize_pi_mcp_entry(entry), kTransport);
}

Result<json::Value> read_pi_mcp_config(const std::filesystem::path& path) {
  return read_mcp_root(path, {.invalid_json = "Invalid Pi MCP JSON",
                              .invalid_servers = "Invalid Pi mcpServers object"});
}

Status apply_pi_mcp_edit(const std::filesystem::path& path, const std::string& id,
                         McpChange::Kind kind, const json::Value& connection) {
  json::Value root = TRY(read_pi_mcp_config(path));
  json::Value& servers = root["mcpServers"];
  auto it = servers.find(id);
  if (kind == McpChange::Kind::Disable) {
    if (it == servers.end() || !it->is_object()) {
      return {};
    }
    (*it)["enabled"] = false;
    return write_mcp_root(path, root);
  }
  if (kind != McpChange::Kind::Enable) {
    if (it == servers.end()) {
      return {};
    }
    json::remove_member(servers, id);
    return write_mcp_root(path, root);
  }
  TRY_VOID(check_pi_mcp_name(id, connection));
  const std::string form = pi_name_form(id);
  for (auto other = servers.begin(); other != servers.end(); ++other) {
    if (other.key() != id && pi_name_form(other.key()) == form) {
      return fail(same_name(id, other.key()));
    }
  }
  const json::Value transport = TRY(pi_mcp_spec(connection));
  json::Value entry = json::Value::object();
  if (it != servers.end()) {
    entry = *it;
  } else {
    for (const char* key : kCarried) {
      if (const json::Value* v = json::find_member(connection, key)) {
        entry[key] = *v;
      }
    }
  }
  if (!entry.is_object()) {
    return fail(AppError::config("Invalid Pi MCP entry"));
  }
  remove_keys(entry, kTransport);
  for (auto m = transport.begin(); m != transport.end(); ++m) {
    entry[m.key()] = m.value();
  }
  entry["enabled"] = true;
  servers[id] = std::move(entry);
  return write_mcp_root(path, root);
}

Status clean_pi_disabled_entry(const std::string& id, const json::Value& stored) {
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::PiMcp));
  const auto path = TRY(pi_mcp_config_path());
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) {
    return {};
  }
  const json::Value root = TRY(read_pi_mcp_config(*path));
  const json::Value* entry = json::find_member(root["mcpServers"], id);
  if (entry == nullptr || !entry->is_object() || !member_is_bool(*entry, "enabled", false) ||
      !json::equal(pi_mcp_transport_view(*entry), pi_mcp_transport_view(stored))) {
    return {};
  }
  return apply_pi_mcp_edit(*path, id, McpChange::Kind::Remove, json::Value());
}

Result<std::size_t> import_pi_mcp_servers(const database::Database& db) {
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::PiMcp));
  const Path dir = TRY(pi_agent_dir());
  const json::Value root = TRY(read_pi_mcp_config(dir / "mcp.json"));
  McpTableImport import = TRY(McpTableImport::begin(db, "pi"));
  const json::Value& servers = root["mcpServers"];
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& id = it.key();
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    json::Value normal = normalize_pi_mcp_entry(it.value());
    if (!check_pi_mcp_name(id, normal)) {
      import.skip(fmt::format("'{}': not accepted by Pi", id));
      continue;
    }
    const std::string form = pi_name_form(id);
    std::optional<std::string> twin_id;
    for (auto other = servers.begin(); other != servers.end(); ++other) {
      if (other.key() != id && pi_name_form(other.key()) == form) {
        twin_id = other.key();
        break;
      }
    }
    if (twin_id) {
      import.skip(fmt::format("'{}': same Pi server name as '{}'", id, *twin_id));
      continue;
    }
    const bool enabled = !member_is_bool(normal, "enabled", false);
    if (enabled && !check_pi_name_against_stored(id, import.servers())) {
      import.skip(fmt::format("'{}': same Pi server name as an enabled server", id));
      continue;
    }
    json::remove_member(normal, "enabled");
    TRY_VOID(import.merge(id, std::move(normal), enabled, pi_mcp_transport_view));
  }
  return import.finish("Pi");
}

void register_pi_mcp(McpWriterTable& table, const WriterDeps& deps) {
  const database::Database db = deps.db;
  McpWriters w;
  w.sync_server = [](const std::string& id,
                     const std::optional<json::Value>& connection) -> Status {
    core::fs::FileLockGuard guard =
        TRY(core::fs::lock_file_operations(core::fs::FileTarget::PiMcp));
    const auto path = TRY(pi_mcp_config_path());
    if (!path) {
      return connection ? check_pi_mcp_name(id, *connection) : Status{};
    }
    return apply_pi_mcp_edit(*path, id,
                             connection ? McpChange::Kind::Enable : McpChange::Kind::Disable,
                             connection.value_or(json::Value()));
  };
  w.apply_with_commit = [db](const std::string& id, const McpChange& change,
                             const McpCommitStep& commit) -> Status {
    core::fs::FileLockGuard guard =
        TRY(core::fs::lock_file_operations(core::fs::FileTarget::PiMcp));
    if (change.kind == McpChange::Kind::Enable) {
      const auto stored = TRY(stored_for_name_check(db));
      TRY_VOID(check_pi_name_against_stored(id, stored));
    }
    const auto path = TRY(pi_mcp_config_path());
    if (!path) {
      if (change.kind == McpChange::Kind::Enable) {
        TRY_VOID(check_pi_mcp_name(id, change.connection));
      }
      return commit ? commit() : Status{};
    }
    return core::fs::guarded_config_write(
        *path, [&] { return apply_pi_mcp_edit(*path, id, change.kind, change.connection); },
        [&]() -> Status { return commit ? commit() : Status{}; });
  };
  w.import_servers = [](const database::Database& db) { return import_pi_mcp_servers(db); };
  w.clean_disabled_entry = [](const std::string& id, const json::Value& stored) {
    return clean_pi_disabled_entry(id, stored);
  };
  table[models::AppType::Pi] = std::move(w);
}

}  // namespace tallowby::tools::pi
