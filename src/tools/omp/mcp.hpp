#pragma once
// Oh My Pi's MCP writer: `mcpServers` of `mcp.json` in Oh My Pi's folder, with its two lists
// `disabledServers` and `enabledServers`. A disabled server keeps its entry (`enabled` false,
// its name in `disabledServers`). Every change refuses to overwrite an entry changed by hand and
// to write over a file that changed on disk since it was read; a change that leaves the
// document as it was writes nothing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::omp {

struct OmpMcpEdit {
  enum class Kind : std::uint8_t { Enable, Disable, Remove };
  Kind kind = Kind::Remove;
  json::Value connection;             // Enable and Disable
  std::optional<json::Value> expect;  // previous connection (Enable/Disable) or expected (Remove)
};

Result<std::filesystem::path> omp_mcp_config_path();
// The Pi comparison form: normalised, reduced to the seven connection keys.
json::Value omp_mcp_compare_form(const json::Value& entry);

Result<json::Value> read_omp_mcp_document();
Status apply_omp_mcp_edit(const std::string& id, const OmpMcpEdit& edit);
// Under the writer lock, the edit as a guarded write with `commit` inside it.
Status omp_mcp_chain_step(const std::string& id, const OmpMcpEdit& edit,
                          const std::function<Status()>& commit);
// The toggle's step: enable with the connection, or disable (none).
Status omp_mcp_toggle_step(const std::string& id, const std::optional<json::Value>& connection,
                           const std::function<Status()>& commit);
Status omp_mcp_clean_disabled_entry(const std::string& id, const json::Value& stored);
// Whether the file holds the id disabled (entry `enabled` false, listed in `disabledServers`)
// with the connection `stored`; a failed read counts as no.
bool omp_holds_disabled_entry(const std::string& id, const json::Value& stored);
Result<std::size_t> import_omp_mcp_servers(const database::Database& db);

void register_omp_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::omp
