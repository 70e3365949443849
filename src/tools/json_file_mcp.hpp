#pragma once
// The one MCP writer of the tools that keep their servers in a plain `mcp.json` (MCode and Kimi
// Code): strict JSON rewritten whole, the tool's owned connection keys replaced and its own keys
// kept, `enabled` true on every written entry, a disabled server's entry removed. A target
// descriptor per tool says what differs.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools {

struct JsonFileMcpTarget {
  std::string_view display_name;  // in the file's refusal texts
  std::string_view import_label;  // in the import summary
  std::function<std::filesystem::path()> path;
  core::fs::FileTarget lock;
  models::AppType app;
  bool transport_key;  // Kimi Code: `transport` carries "sse" in place of `type`
};

JsonFileMcpTarget mcode_mcp_target();
JsonFileMcpTarget kimi_mcp_target(const std::filesystem::path& home);
std::filesystem::path mcode_mcp_config_path();
std::filesystem::path kimi_mcp_config_path(const std::filesystem::path& home);

// `transport` moved to `type` (transport-key targets), "streamable-http" as "http", a missing
// type inferred from `url`, else `command`. A copy; a value that is not an object passes.
json::Value normalize_json_file_mcp_entry(const JsonFileMcpTarget& target,
                                          const json::Value& entry);
// The normal form reduced to the target's owned keys.
json::Value json_file_mcp_compare_form(const JsonFileMcpTarget& target, const json::Value& entry);

Result<json::Value> read_json_file_mcp_config(const JsonFileMcpTarget& target,
                                              const std::filesystem::path& path);
// Writes the entry (connection given) or removes it (none); the file is written every time.
Status apply_json_file_mcp_edit(const JsonFileMcpTarget& target, const std::filesystem::path& path,
                                const std::string& id,
                                const std::optional<json::Value>& connection);
// Under the target's lock: the edit as a guarded write with `commit` inside it.
Status json_file_mcp_step(const JsonFileMcpTarget& target, const std::string& id,
                          const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit);
Result<std::size_t> import_json_file_mcp_servers(const JsonFileMcpTarget& target,
                                                 const database::Database& db);

void register_json_file_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools
