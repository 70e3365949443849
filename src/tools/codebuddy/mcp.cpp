#include "tools/codebuddy/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bom.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "live/jsonc_editor.hpp"
#include "models/mcp_records.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/tool_files.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::codebuddy {
namespace {

constexpr std::string_view kOwned[] = {"type", "command", "args", "env", "cwd", "url", "headers"};

Result<std::string> read_codebuddy_mcp_text(const std::filesystem::path& path) {
  const core::fs::FileSnapshot bytes = TRY(core::fs::read_file_snapshot(path));
  std::string text = bytes.value_or(std::string());
  core::erase_utf8_bom(text);
  return text;
}

Status check_servers_object(const json::Value& root, const std::filesystem::path& path) {
  const json::Value* servers = json::find_member(root, "mcpServers");
  if (!root.is_object() || (servers != nullptr && !servers->is_null() && !servers->is_object())) {
    return fail(AppError::config(fmt::format(
        "Invalid CodeBuddy MCP configuration (mcpServers must be an object): {}", path.string())));
  }
  return {};
}

Result<live::JsoncDocument> open_any(std::string_view text, const std::filesystem::path& path) {
  auto doc = live::jsonc_parse_document(core::trim_white_space(text).empty() ? "{}" : text);
  if (!doc) {
    return fail(AppError::config(fmt::format("Invalid CodeBuddy MCP JSON: {}", path.string())));
  }
  return std::move(*doc);
}

}  // namespace

std::filesystem::path codebuddy_mcp_config_path(const std::filesystem::path& home) {
  const Path dir = codebuddy_config_dir(home);
  const Path base = dir == home / ".codebuddy" ? home : dir;
  for (const Path& candidate : {dir / ".mcp.json", dir / "mcp.json", base / ".codebuddy.json"}) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(candidate, ec);
    if (!ec && std::filesystem::exists(candidate, ec)) {
      return candidate;
    }
  }
  return dir / ".mcp.json";
}

json::Value normalize_codebuddy_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  if (const std::string* type = json::find_string(out, "type")) {
    std::string lower = *type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "streamablehttp" || lower == "streamable-http" || lower == "streamable_http") {
      out["type"] = "http";
    }
  } else if (out.contains("command")) {
    out["type"] = "stdio";
  } else if (out.contains("url")) {
    out["type"] = "http";
  }
  return out;
}

json::Value codebuddy_mcp_compare_form(const json::Value& entry) {
  return reduce_to_keys(normalize_codebuddy_mcp_entry(entry), kOwned);
}

Status apply_codebuddy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                                const std::optional<json::Value>& connection) {
  json::Value normal;
  if (connection) {
    normal = normalize_codebuddy_mcp_entry(*connection);
    TRY_VOID(models::validate_mcp_spec(normal));
  }
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  const std::string text = TRY(read_codebuddy_mcp_text(path));
  live::JsoncDocument doc;
  if (core::trim_white_space(text).empty()) {
    doc = TRY(live::jsonc_parse_document("{}"));
  } else {
    if (!json::parse(text)) {
      return fail(AppError::config(fmt::format(
          "CodeBuddy MCP file {} is not plain JSON (comments or trailing commas); Tallowby will "
          "not rewrite it",
          path.string())));
    }
    doc = TRY(open_any(text, path));
    TRY_VOID(check_servers_object(doc.value, path));
  }
  const json::Value* present = json::find_member(doc.value, "mcpServers");
  if (!connection && (present == nullptr || !present->is_object() || !present->contains(id))) {
    return {};
  }
  json::Value root = doc.value;
  if (!root.contains("mcpServers") || root["mcpServers"].is_null()) {
    root["mcpServers"] = json::Value::object();
  }
  json::Value& servers = root["mcpServers"];
  if (connection) {
    json::Value entry = json::Value::object();
    if (auto it = servers.find(id); it != servers.end()) {
      if (!it->is_object()) {
        return fail(AppError::config("Invalid CodeBuddy MCP entry"));
      }
      entry = *it;
    }
    remove_keys(entry, kOwned);
    for (auto m = normal.begin(); m != normal.end(); ++m) {
      entry[m.key()] = m.value();
    }
    servers[id] = std::move(entry);
    if (auto list = root.find("disabledMcpServers"); list != root.end() && list->is_array()) {
      json::Value kept = json::Value::array();
      for (const json::Value& item : *list) {
        if (!(item.is_string() && item.get_ref<const std::string&>() == id)) {
          kept.push_back(item);
        }
      }
      *list = std::move(kept);
    }
  } else {
    json::remove_member(servers, id);
  }
  const bool changed = TRY(live::jsonc_set_root_value(doc, root));
  if (!changed && exists) {
    return {};
  }
  const std::string rendered = TRY(live::jsonc_render_checked(doc));
  if (path.has_parent_path()) {
    TRY_VOID(create_tool_dir(path.parent_path()));
  }
  return core::fs::write_file_atomic(path, rendered, owner_only_new_file());
}

Status codebuddy_mcp_step(const std::filesystem::path& home, const std::string& id,
                          const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit) {
  auto guard = TRY(core::fs::lock_file(core::fs::FileTarget::CodebuddyMcp));
  const std::filesystem::path path = codebuddy_mcp_config_path(home);
  return core::fs::guarded_config_write(
      path, [&] { return apply_codebuddy_mcp_edit(path, id, connection); },
      [&]() -> Status { return commit ? commit() : Status{}; });
}

Result<std::size_t> import_codebuddy_mcp_servers(const database::Database& db,
                                                 const std::filesystem::path& home) {
  const std::filesystem::path path = codebuddy_mcp_config_path(home);
  const std::string text = TRY(read_codebuddy_mcp_text(path));
  const live::JsoncDocument doc = TRY(open_any(text, path));
  TRY_VOID(check_servers_object(doc.value, path));
  std::vector<std::string> disabled;
  if (const json::Value* list = json::find_member(doc.value, "disabledMcpServers");
      list != nullptr && list->is_array()) {
    for (const json::Value& item : *list) {
      if (item.is_string()) {
        disabled.push_back(item.get<std::string>());
      }
    }
  }
  McpTableImport import = TRY(McpTableImport::begin(db, "codebuddy"));
  const json::Value* servers = json::find_member(doc.value, "mcpServers");
  if (servers == nullptr || !servers->is_object()) {
    return import.finish("CodeBuddy");
  }
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const std::string& id = it.key();
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    json::Value normal = normalize_codebuddy_mcp_entry(it.value());
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    const bool enabled = std::find(disabled.begin(), disabled.end(), id) == disabled.end();
    TRY_VOID(import.merge(id, std::move(normal), enabled, codebuddy_mcp_compare_form));
  }
  return import.finish("CodeBuddy");
}

void register_codebuddy_mcp(McpWriterTable& table, const WriterDeps& deps) {
  const std::filesystem::path home = deps.home;
  McpWriters w;
  w.sync_server = [home](const std::string& id,
                         const std::optional<json::Value>& connection) -> Status {
    auto guard = TRY(core::fs::lock_file(core::fs::FileTarget::CodebuddyMcp));
    return apply_codebuddy_mcp_edit(codebuddy_mcp_config_path(home), id, connection);
  };
  w.apply_with_commit = [home](const std::string& id, const McpChange& change,
                               const McpCommitStep& commit) -> Status {
    std::optional<json::Value> connection;
    if (change.kind == McpChange::Kind::Enable) {
      connection = change.connection;
    }
    return codebuddy_mcp_step(home, id, connection, commit);
  };
  w.import_servers = [home](const database::Database& db) {
    return import_codebuddy_mcp_servers(db, home);
  };
  table[models::AppType::Codebuddy] = std::move(w);
}

}  // namespace tallowby::tools::codebuddy
