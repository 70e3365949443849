/*
 * Keeps a server's entry in step between the CLI's MCP configuration and a side file with the
 * fields that would otherwise be lost. An edit changes both in memory and writes the side file
 * before the configuration. The registered callbacks run such an edit inside
 * with_copilot_side_file, which holds the lock and restores the side file on failure;
 * apply_copilot_mcp_edit relies on that and undoes nothing itself. Import goes the other way, from
 * the configuration into the database, and does not read the side file.
 */
#include "tools/copilot/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/guarded_write.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "models/mcp_records.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::copilot {
namespace {

// The fields an Enable replaces from the given connection; an entry's other fields, such as tools
// and timeout, survive it.
constexpr std::string_view kOwned[] = {"command", "args", "env", "url", "headers", "type", "cwd"};

}  // namespace

CopilotMcpPaths copilot_mcp_paths(const std::filesystem::path& home) {
  const Path dir = copilot_home(home, settings::settings_snapshot().copilot_config_dir);
  return {.config = dir / "mcp-config.json",
          .options = settings::app_config_dir() / "copilot-mcp-options.json",
          .settings = copilot_settings_path(dir)};
}

json::Value normalize_copilot_mcp_entry(const json::Value& entry) {
  if (!entry.is_object()) {
    return entry;
  }
  json::Value out = entry;
  remove_keys(out, {"tools", "timeout"});
  const std::string* type = json::find_string(out, "type");
  if (type == nullptr) {
    if (out.contains("url")) {
      out["type"] = "http";
    } else if (out.contains("command")) {
      out["type"] = "stdio";
    }
  } else if (*type == "streamableHttp" || *type == "streamable-http") {
    out["type"] = "http";
  } else if (*type == "local") {
    out["type"] = "stdio";
  }
  return out;
}

// Entries that differ only in the spelling of type or in fields outside kOwned give the same view.
json::Value copilot_mcp_transport_view(const json::Value& entry) {
  return reduce_to_keys(normalize_copilot_mcp_entry(entry), kOwned);
}

// A successful result has an mcpServers object, created when absent, so callers index it without
// checking. Another kind of value there is an error and is not replaced, so an edit cannot
// overwrite it.
Result<json::Value> read_copilot_mcp_config(const std::filesystem::path& path) {
  std::optional<json::Value> read = TRY(read_copilot_json_object(path));
  json::Value root = read ? std::move(*read) : json::Value::object();
  if (auto it = root.find("mcpServers"); it == root.end()) {
    root["mcpServers"] = json::Value::object();
  } else if (!it->is_object()) {
    return fail(AppError::config("Invalid GitHub Copilot CLI mcpServers object"));
  }
  return root;
}

Result<json::Value> read_copilot_mcp_options(const std::filesystem::path& path) {
  const core::fs::FileSnapshot bytes = TRY(core::fs::read_file_snapshot(path));
  if (!bytes) {
    return json::Value::object();
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    return fail(AppError::config(
        fmt::format("Invalid GitHub Copilot CLI MCP options file {}", path.string())));
  }
  return std::move(*parsed);
}

Status apply_copilot_mcp_edit(const CopilotMcpPaths& paths, const std::string& id,
                              const McpChange& change) {
  // Read first for every kind of change, so a side file that cannot be parsed stops even an edit
  // that would not alter it.
  json::Value options = TRY(read_copilot_mcp_options(paths.options));
  if (change.kind == McpChange::Kind::Forget) {
    if (json::remove_member(options, id)) {
      TRY_VOID(write_mcp_root(paths.options, options));
    }
    return {};
  }
  json::Value root = TRY(read_copilot_mcp_config(paths.config));
  json::Value& servers = root["mcpServers"];
  bool options_changed = false;
  switch (change.kind) {
    case McpChange::Kind::Disable: {
      auto it = servers.find(id);
      if (it != servers.end()) {
        // Copied before the removal, which ends the life of the element the iterator points at.
        const json::Value entry = *it;
        json::remove_member(servers, id);
        if (entry.is_object()) {
          // An entry {"command": "x", "tools": ["a"], "timeout": 30} leaves {"tools": ["a"],
          // "timeout": 30} in the side file. One with neither field drops an older stash, so a
          // later Enable cannot bring back stale values.
          const json::Value kept = reduce_to_keys(entry, {"tools", "timeout"});
          if (!kept.empty()) {
            options[id] = kept;
            options_changed = true;
          } else {
            options_changed = json::remove_member(options, id);
          }
        }
      }
      break;
    }
    case McpChange::Kind::Enable: {
      const json::Value normal = normalize_copilot_mcp_entry(change.connection);
      TRY_VOID(models::validate_mcp_spec(normal));
      std::optional<json::Value> stash;
      // The stash is spent in any case but used only when the live file has no entry; a live
      // entry's own tools and timeout win.
      if (auto it = options.find(id); it != options.end()) {
        stash = *it;
        json::remove_member(options, id);
        options_changed = true;
      }
      json::Value entry = json::Value::object();
      if (auto it = servers.find(id); it != servers.end()) {
        entry = *it;
      } else if (stash) {
        entry = *stash;
      }
      if (!entry.is_object()) {
        return fail(AppError::config("Invalid GitHub Copilot CLI MCP entry"));
      }
      // The old owned fields go first, or a change from command to url would leave command and
      // args beside the new url.
      remove_keys(entry, kOwned);
      for (auto m = normal.begin(); m != normal.end(); ++m) {
        if (!names_key(kOwned, m.key())) {
          continue;
        }
        // Written in the CLI's spelling: "stdio" becomes "local", the reverse of
        // normalize_copilot_mcp_entry.
        entry[m.key()] =
            m.key() == "type" && m.value() == "stdio" ? json::Value("local") : m.value();
      }
      if (normal.value("type", "") == "stdio" && !entry.contains("args")) {
        entry["args"] = json::Value::array();
      }
      if (!entry.contains("tools")) {
        entry["tools"] = json::Value::array({"*"});
      }
      servers[id] = std::move(entry);
      break;
    }
    default:
      json::remove_member(servers, id);
      options_changed = json::remove_member(options, id);
      break;
  }
  // The side file goes first: if the configuration write then fails, with_copilot_side_file still
  // puts it back.
  if (options_changed) {
    TRY_VOID(write_mcp_root(paths.options, options));
  }
  return write_mcp_root(paths.config, root);
}

Status with_copilot_side_file(const std::filesystem::path& options,
                              const std::function<Status()>& operation) {
  core::fs::FileLockGuard guard =
      TRY(core::fs::lock_file_operations(core::fs::FileTarget::CopilotMcp));
  // Taken under the lock, so no other holder can change the file between the snapshot and the
  // operation.
  const core::fs::FileSnapshot saved = TRY(core::fs::read_file_snapshot(options));
  Status result;
  try {
    result = operation();
  } catch (...) {
    core::fs::restore_snapshot_after_panic(options, saved);
    throw;
  }
  if (!result) {
    // The operation's own error is what the caller gets; a failed restore is only logged.
    if (Status restored = core::fs::restore_saved_snapshot(options, saved); !restored) {
      TLOG_ERROR(kMcpLogTarget, "恢复 {} 失败: {}", options.string(), restored.error().display());
    }
  }
  return result;
}

Result<std::size_t> import_copilot_mcp_servers(const database::Database& db,
                                               const CopilotMcpPaths& paths) {
  const json::Value root = TRY(read_copilot_mcp_config(paths.config));
  std::vector<std::string> disabled;
  // Optional input: an unreadable settings file, or a list with a single non-text item, counts as
  // nothing disabled.
  if (auto settings = read_copilot_json_object(paths.settings); settings && *settings) {
    const json::Value* list = json::find_member(**settings, "disabledMcpServers");
    if (list != nullptr && list->is_array() &&
        std::all_of(list->begin(), list->end(),
                    [](const json::Value& v) { return v.is_string(); })) {
      for (const json::Value& v : *list) {
        disabled.push_back(v.get<std::string>());
      }
    }
  }
  McpTableImport import = TRY(McpTableImport::begin(db, "copilot"));
  const json::Value& servers = root["mcpServers"];
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& id = it.key();
    json::Value normal = normalize_copilot_mcp_entry(it.value());
    // A bad entry is skipped with a note and the others still go in; an error from merge below
    // ends the import.
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    const bool enabled = std::find(disabled.begin(), disabled.end(), id) == disabled.end();
    TRY_VOID(import.merge(id, std::move(normal), enabled, copilot_mcp_transport_view));
  }
  return import.finish("GitHub Copilot CLI");
}

void register_copilot_mcp(McpWriterTable& table, const WriterDeps& deps) {
  const std::filesystem::path home = deps.home;
  McpWriters w;
  // No connection means Disable, not Remove, so tools and timeout are stashed for the next Enable.
  // The paths are worked out on each call, so a changed CLI folder setting is followed.
  w.sync_server = [home](const std::string& id,
                         const std::optional<json::Value>& connection) -> Status {
    const CopilotMcpPaths paths = copilot_mcp_paths(home);
    McpChange change;
    change.kind = connection ? McpChange::Kind::Enable : McpChange::Kind::Disable;
    if (connection) {
      change.connection = *connection;
    }
    return with_copilot_side_file(paths.options,
                                  [&] { return apply_copilot_mcp_edit(paths, id, change); });
  };
  w.apply_with_commit = [home](const std::string& id, const McpChange& change,
                               const McpCommitStep& commit) -> Status {
    const CopilotMcpPaths paths = copilot_mcp_paths(home);
    auto run_commit = [&]() -> Status { return commit ? commit() : Status{}; };
    return with_copilot_side_file(paths.options, [&]() -> Status {
      // Forget leaves mcp-config.json alone and needs no guard on it. A commit that fails still
      // makes the operation fail, so the stash returns.
      if (change.kind == McpChange::Kind::Forget) {
        TRY_VOID(apply_copilot_mcp_edit(paths, id, change));
        return run_commit();
      }
      return core::fs::guarded_config_write(
          paths.config, [&] { return apply_copilot_mcp_edit(paths, id, change); }, run_commit);
    });
  };
  w.import_servers = [home](const database::Database& db) {
    return import_copilot_mcp_servers(db, copilot_mcp_paths(home));
  };
  table[models::AppType::Copilot] = std::move(w);
}

}  // namespace tallowby::tools::copilot
