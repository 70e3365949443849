#include "tools/qoder/mcp.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_members.hpp"
#include "database/dao/mcp_servers.hpp"
#include "live/jsonc_editor.hpp"
#include "models/mcp_records.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::qoder {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kOwned[] = {"command", "args", "env",       "url",
                                       "headers", "type", "transport", "cwd"};

struct QoderDocument {
  bool bom = false;
  bool exists = false;
  live::JsoncDocument doc;
};

Result<QoderDocument> open_qoder_settings(const std::filesystem::path& path) {
  const core::fs::FileSnapshot bytes = TRY(core::fs::read_file_snapshot(path));
  QoderDocument out;
  out.exists = bytes.has_value();
  std::string_view text = bytes ? std::string_view(*bytes) : std::string_view("{}");
  if (text.starts_with(kBom)) {
    out.bom = true;
    text.remove_prefix(kBom.size());
  }
  out.doc = TRY(live::jsonc_parse_document(text));
  const std::size_t count = TRY(live::jsonc_count_top_level_key(out.doc, "mcpServers"));
  const json::Value* servers = json::find_member(out.doc.value, "mcpServers");
  if (count > 1 || (count == 1 && (servers == nullptr || !servers->is_object()))) {
    return fail(AppError::config("Invalid Qoder CLI mcpServers object"));
  }
  return out;
}

}  // namespace

std::filesystem::path qoder_mcp_settings_path(bool cn_edition) {
  return qoder_settings_path(cn_edition);
}

json::Value normalize_qoder_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  if (auto it = out.find("transport"); it != out.end()) {
    json::Value transport = *it;
    json::remove_member(out, "transport");
    out["type"] = std::move(transport);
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

json::Value qoder_mcp_compare_form(const json::Value& entry) {
  return reduce_to_keys(normalize_qoder_mcp_entry(entry), kOwned);
}

Result<json::Value> read_qoder_mcp_settings(const std::filesystem::path& path) {
  QoderDocument opened = TRY(open_qoder_settings(path));
  return std::move(opened.doc.value);
}

Status apply_qoder_mcp_edit(const std::filesystem::path& path, const std::string& id,
                            const std::optional<json::Value>& connection) {
  QoderDocument opened = TRY(open_qoder_settings(path));
  json::Value root = opened.doc.value;
  if (!root.contains("mcpServers")) {
    root["mcpServers"] = json::Value::object();
  }
  json::Value& servers = root["mcpServers"];
  if (connection) {
    const json::Value normal = normalize_qoder_mcp_entry(*connection);
    TRY_VOID(models::validate_mcp_spec(normal));
    json::Value entry = json::Value::object();
    if (auto it = servers.find(id); it != servers.end()) {
      if (!it->is_object()) {
        return fail(AppError::config("Invalid Qoder CLI MCP entry"));
      }
      entry = *it;
    }
    // A stdio server that names no folder keeps the folder the entry already had.
    const bool keep_cwd = normal.value("type", json::Value()) == "stdio" && !normal.contains("cwd");
    for (std::string_view key : kOwned) {
      if (!(key == "cwd" && keep_cwd)) {
        json::remove_member(entry, key);
      }
    }
    for (auto m = normal.begin(); m != normal.end(); ++m) {
      entry[m.key()] = m.value();
    }
    servers[id] = std::move(entry);
  } else {
    json::remove_member(servers, id);
  }
  const bool changed = TRY(live::jsonc_set_root_value(opened.doc, root));
  if (!changed) {
    return {};
  }
  // A file made from nothing has no layout to keep: the plain two-space form.
  std::string text =
      opened.exists ? TRY(live::jsonc_render_checked(opened.doc)) : json::dump_pretty(root) + "\n";
  if (opened.bom) {
    text.insert(0, kBom);
  }
  if (path.has_parent_path()) {
    TRY_VOID(create_tool_dir(path.parent_path()));
  }
  return core::fs::write_file_atomic(path, text, owner_only_new_file());
}

Status qoder_mcp_step(const std::string& id, const std::optional<json::Value>& connection,
                      const std::function<Status()>& commit) {
  return edit_qoder_settings(
      is_qoder_cn(),
      [&](const std::filesystem::path& path) { return apply_qoder_mcp_edit(path, id, connection); },
      [&]() -> Status { return commit ? commit() : Status{}; });
}

Result<std::size_t> import_qoder_mcp_servers(const database::Database& db) {
  const json::Value root = TRY(read_qoder_mcp_settings(qoder_mcp_settings_path(is_qoder_cn())));
  // An unreadable stored row stops this import before anything is merged.
  TRY(database::dao::get_all_mcp_servers_strict(db));
  McpTableImport import = TRY(McpTableImport::begin(db, "qoder"));
  const json::Value* servers = json::find_member(root, "mcpServers");
  if (servers == nullptr) {
    return import.finish("Qoder CLI");
  }
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const std::string& id = it.key();
    json::Value normal = normalize_qoder_mcp_entry(it.value());
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    const bool enabled = !member_is_bool(normal, "disabled", true);
    json::remove_member(normal, "disabled");
    TRY_VOID(import.merge(id, std::move(normal), enabled, qoder_mcp_compare_form));
  }
  return import.finish("Qoder CLI");
}

namespace {

Status edit_qoder_mcp_server(const std::string& id, const std::optional<json::Value>& connection) {
  const bool cn = is_qoder_cn();
  auto guard = TRY(core::fs::lock_file(qoder_settings_lock_target(cn)));
  return apply_qoder_mcp_edit(qoder_mcp_settings_path(cn), id, connection);
}

}  // namespace

Status write_qoder_mcp_server(const std::string& id, const json::Value& connection) {
  return edit_qoder_mcp_server(id, connection);
}

Status sync_mcp_servers_to_qoder(const database::Database& db) {
  const auto servers = TRY(database::dao::get_all_mcp_servers_strict(db));
  for (const auto& [id, server] : servers) {
    if (server.apps.qoder) {
      TRY_VOID(write_qoder_mcp_server(id, server.server));
    }
  }
  return {};
}

void register_qoder_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  w.sync_server = edit_qoder_mcp_server;
  w.apply_with_commit = [](const std::string& id, const McpChange& change,
                           const McpCommitStep& commit) -> Status {
    std::optional<json::Value> connection;
    if (change.kind == McpChange::Kind::Enable) {
      connection = change.connection;
    }
    return qoder_mcp_step(id, connection, commit);
  };
  w.import_servers = [](const database::Database& db) { return import_qoder_mcp_servers(db); };
  table[models::AppType::Qoder] = std::move(w);
}

}  // namespace tallowby::tools::qoder
