#include "tools/hermes/mcp.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/yaml_text.hpp"
#include "tools/hermes/hermes_config.hpp"

namespace tallowby::tools::hermes {
namespace {

constexpr std::array<std::string_view, 7> kHermesOwned = {
    "enabled", "timeout", "connect_timeout", "tools", "sampling", "roots", "auth"};

bool hermes_config_present() {
  std::error_code ec;
  (void)std::filesystem::status(get_hermes_home(), ec);
  return !ec && std::filesystem::exists(get_hermes_home(), ec);
}

// The `mcp_servers` mapping of a configuration (a copy; empty when absent or not a mapping).
YAML::Node servers_of(const YAML::Node& config) {
  YAML::Node out(YAML::NodeType::Map);
  if (config.IsMap()) {
    const YAML::Node section = config["mcp_servers"];
    if (section && section.IsMap()) {
      out = YAML::Clone(section);
    }
  }
  return out;
}

// The entry of a string key, or none.
std::optional<YAML::Node> entry_of(const YAML::Node& servers, const std::string& id) {
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == id) {
      return it->second;
    }
  }
  return std::nullopt;
}

Status write_servers(const YAML::Node& servers) {
  (void)TRY(write_hermes_config_section("mcp_servers", servers));
  return {};
}

bool string_key(const YAML::Node& key) {
  if (!key.IsScalar()) {
    return false;
  }
  if (key.Tag() == "!" || key.Tag() == "tag:yaml.org,2002:str") {
    return true;
  }
  return yaml_text::classify_plain(key.Scalar()) == yaml_text::PlainType::String;
}

Result<json::Value> hermes_connection(const std::string& id, const json::Value& value) {
  if (!value.is_object()) {
    return fail(AppError::mcp_validation("Hermes MCP spec must be a JSON object"));
  }
  json::Value c = json::Value::object();
  auto non_empty = [&](const char* key, bool array) -> const json::Value* {
    const json::Value* v = json::find_member(value, key);
    if (v == nullptr || v->empty() || (array ? !v->is_array() : !v->is_object())) {
      return nullptr;
    }
    return v;
  };
  if (const json::Value* command = json::find_member(value, "command")) {
    c["type"] = "stdio";
    c["command"] = *command;
    if (const json::Value* args = non_empty("args", true)) {
      c["args"] = *args;
    }
    if (const json::Value* env = non_empty("env", false)) {
      c["env"] = *env;
    }
    return c;
  }
  const json::Value* url = json::find_member(value, "url");
  if (url == nullptr) {
    return fail(AppError::mcp_validation(
        fmt::format("Hermes MCP server '{}' has neither 'command' nor 'url' field", id)));
  }
  const json::Value* transport = json::find_member(value, "transport");
  c["type"] = transport != nullptr && *transport == "sse" ? "sse" : "http";
  c["url"] = *url;
  if (const json::Value* headers = non_empty("headers", false)) {
    c["headers"] = *headers;
  }
  return c;
}

Result<std::size_t> read_hermes_mcp_records(McpImportMap& servers) {
  const YAML::Node config = TRY(read_hermes_config_yaml());
  const YAML::Node section = servers_of(config);
  McpImportTally tally(servers, {.log_target = kMcpLogTarget,
                                 .flag = "hermes",
                                 .label = "Hermes",
                                 .wording = McpImportWording::English});
  for (auto it = section.begin(); it != section.end(); ++it) {
    if (!string_key(it->first)) {
      TLOG_WARN(kMcpLogTarget, "Skip Hermes MCP server with non-string key");
      continue;
    }
    const std::string id = it->first.Scalar();
    auto value = yaml_text::yaml_to_json_value(it->second);
    if (!value) {
      TLOG_WARN(kMcpLogTarget, "Skip Hermes MCP server '{}': failed to convert YAML to JSON: {}",
                id, value.error().display());
      tally.refuse(id, value.error().display());
      continue;
    }
    auto connection = hermes_connection(id, *value);
    if (!connection) {
      TLOG_WARN(kMcpLogTarget, "Skip invalid Hermes MCP server '{}': {}", id,
                connection.error().display());
      tally.refuse(id, connection.error().display());
      continue;
    }
    tally.take(id, std::move(*connection));
  }
  return tally.finish();
}

}  // namespace

json::Value merge_hermes_mcp_entry(const json::Value& existing, const json::Value& entry,
                                   const json::Value& connection) {
  json::Value out = json::Value::object();
  if (existing.is_object()) {
    for (std::string_view key : kHermesOwned) {
      if (const json::Value* v = json::find_member(existing, key)) {
        out[std::string(key)] = *v;
      }
    }
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!out.contains(it.key())) {
      out[it.key()] = it.value();
    }
  }
  if (models::mcp_spec_type(connection) == "sse" && existing.is_object()) {
    if (const json::Value* transport = json::find_member(existing, "transport");
        transport != nullptr && *transport == "sse") {
      out["transport"] = "sse";
    }
  }
  return out;
}

void register_hermes_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  w.present = [] { return hermes_config_present(); };
  w.sync_converted = [](const std::string& id, const json::Value& entry,
                        const json::Value& connection) -> Status {
    auto lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
    const YAML::Node config = TRY(read_hermes_config_yaml());
    YAML::Node servers = servers_of(config);
    json::Value merged = entry;
    if (auto existing = entry_of(servers, id)) {
      const json::Value old = TRY(yaml_text::yaml_to_json_value(*existing));
      merged = merge_hermes_mcp_entry(old, entry, connection);
    }
    servers[id] = TRY(yaml_text::json_to_yaml_value(merged));
    return write_servers(servers);
  };
  w.remove_server = [](const std::string& id) -> Status {
    if (!hermes_config_present()) {
      return {};
    }
    auto lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
    const YAML::Node config = TRY(read_hermes_config_yaml());
    YAML::Node servers = servers_of(config);
    if (!entry_of(servers, id)) {
      return {};  // nothing to take out: the file stays as it is
    }
    servers.remove(id);
    return write_servers(servers);
  };
  w.read_servers = [](McpImportMap& servers) { return read_hermes_mcp_records(servers); };
  table[models::AppType::Hermes] = std::move(w);
}

}  // namespace tallowby::tools::hermes
