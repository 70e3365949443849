#pragma once
// Qoder CLI's MCP writer: `mcpServers` of the selected edition's `settings.json`, edited as a
// JSONC document so comments, line breaks, a byte-order mark and every other setting survive,
// under the edition lock every writer of that file takes. A disabled server's entry is removed;
// an edit that changes nothing writes nothing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::qoder {

std::filesystem::path qoder_mcp_settings_path(bool cn_edition);
// `transport` moved to `type`, "streamable-http" as "http", a missing type from `url`, else
// `command`. A copy.
json::Value normalize_qoder_mcp_entry(const json::Value& entry);
json::Value qoder_mcp_compare_form(const json::Value& entry);

// The root value of the file (a missing file is {}); Config "Invalid Qoder CLI mcpServers
// object" when `mcpServers` is written twice or is not an object.
Result<json::Value> read_qoder_mcp_settings(const std::filesystem::path& path);
Status apply_qoder_mcp_edit(const std::filesystem::path& path, const std::string& id,
                            const std::optional<json::Value>& connection);
// Under the edition lock, the edit as a guarded write with `commit` inside it.
Status qoder_mcp_step(const std::string& id, const std::optional<json::Value>& connection,
                      const std::function<Status()>& commit);
Result<std::size_t> import_qoder_mcp_servers(const database::Database& db);

// Inserts or replaces one server in `settings.json` of the edition the settings choose now,
// under that edition's lock.
Status write_qoder_mcp_server(const std::string& id, const json::Value& connection);
// Every stored server enabled for Qoder, in the database's order, into the edition in effect
// (after an edition switch). The first failure stops it; servers written before stay written.
Status sync_mcp_servers_to_qoder(const database::Database& db);

void register_qoder_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::qoder
