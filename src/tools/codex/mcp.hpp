#pragma once
// Codex's MCP servers: the `mcp_servers` tables of config.toml. The conversion between a
// unified connection and a Codex server table (shared with Grok Build), the import reader, and
// the edits that write or remove one server through the live engine under Codex's path lock, so
// a provider switch writing the same file at the same time keeps its change. Only the server's
// table (and the legacy `[mcp.servers]` table on a write) changes; comments and the rest of the
// document stay as they were.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "live/engine.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::codex {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::codex";

// The Codex server table of a connection (never fails; unusable extras are skipped and logged).
// Keeps `timeout` and `autoApprove`: the Codex upsert drops them, Grok Build writes them.
toml::Table codex_mcp_entry_from_spec(const json::Value& spec);

// The unified connection of one Codex server table (type, transport keys, extras).
json::Value codex_mcp_connection_from_table(const toml::Table& table);

// Converts the servers of config.toml's text (legacy `[mcp.servers]` first, then
// `mcp_servers`) into `servers`; the entries added or newly marked for Codex.
Result<std::size_t> codex_mcp_import_text(std::string_view text, McpImportMap& servers);

// The wording of one TOML tool's MCP edits (Codex, Grok Build).
struct TomlMcpTexts {
  std::string_view log_target;
  std::string_view parse_refusal;      // McpValidation of an upsert on a file that does not parse
  std::string_view not_table_reset;    // warning: `mcp_servers` replaced by an empty table
  std::string_view remove_parse_skip;  // warning: removal skipped on a file that does not parse
  std::string_view remove_not_table;   // warning: `mcp_servers` not a table on a removal
  bool legacy = false;                 // the legacy `[mcp.servers]` table is cleaned up
};

// Writes `entry` under `mcp_servers.<id>` (replacing a previous one in its place; a missing or
// non-table `mcp_servers` becomes a new table), or removes the id for none. `texts` must outlive
// the edit.
live::LiveEdit toml_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                  std::optional<toml::Table> entry, const TomlMcpTexts& texts,
                                  std::shared_ptr<std::optional<AppError>> failure);

// The edits of config.toml: write (connection) or remove (none) the server's table. A write on
// a file that does not parse is refused (McpValidation "解析 config.toml 失败: {}", left in
// `failure`); a removal on one leaves it alone.
live::LiveEdit codex_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                   const std::optional<json::Value>& connection,
                                   std::shared_ptr<std::optional<AppError>> failure);

void register_codex_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::codex
