#pragma once
// MCP servers in the harness's profiles: each is an entry of the MCP client plugin
// ("@deepseek-ai/dsh-mcp-client", plugin id "tallowby-mcp-<id>" when the program creates it),
// written into every surface profile by one write plan that keeps the copies identical, refuses
// to overwrite differing ones and lets the MCP service chain its next step under the locks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/dsh/files.hpp"
#include "tools/mcp_writers.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::dsh {

// The common MCP check, then no SSE, then a 1 to 32 character name of ASCII letters, digits,
// "-" and "_" (InvalidInput).
Status validate_dsh_mcp_server(std::string_view id, const json::Value& spec);

// The profile text with the server's entry written from `spec` (unmanaged keys kept, `disabled`
// dropped, `transport` "streamable-http" for a `url`, else "stdio"), or removed for none.
Result<std::string> edit_dsh_mcp_entry(std::string_view text, std::string_view id,
                                       const std::optional<json::Value>& spec);
// A copy of the server's first MCP client entry in the text, none when absent.
Result<std::optional<YAML::Node>> find_dsh_mcp_entry(std::string_view text, std::string_view id);
// Appends {insert: [entry]}; refuses dynamic YAML and a plugin id the profile already uses.
Result<std::string> add_dsh_mcp_entry(std::string_view text, const YAML::Node& entry);

// Writes (spec given) or removes the server in every surface profile, then runs `follow_up`
// under the locks; a failed follow-up puts the profiles back.
Status apply_mcp_server_to_dsh(const fs::path& home, std::string_view id,
                               const std::optional<json::Value>& spec,
                               const FollowUp& follow_up = {});

// The MCP client entries of all profiles as JSON, the first profile in list order winning per
// server name.
Result<std::vector<json::Value>> read_dsh_mcp_servers(const fs::path& home);

// Merges the harness's servers into the table: new servers are created (the `dsh` flag from
// `disabled`), a stored server whose connection keys all match takes the harness's flag, any
// other is left alone; unreadable stored rows are skipped. The servers created.
Result<std::size_t> import_dsh_mcp_servers(const database::Database& db, const fs::path& home);

void register_dsh_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::dsh
