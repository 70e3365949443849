#pragma once
// The unified MCP server list's records: a server (`McpServer`) with its per-tool flags
// (`McpApps`), and the typed reading of its connection spec (`ConnectionSpec`) that the
// connectivity check uses. Elsewhere the connection description stays the JSON value it was given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// One flag per tool that can take MCP servers or skills (`McpApps`, `SkillApps`: the same
// keys, order and rules under two record names). The member order is the written and array
// order.
template <class Kind>
struct AppFlagSet {
  bool mcode = false;
  bool kimi = false;
  bool dsh = false;
  bool workbuddy = false;
  bool agy = false;
  bool copilot = false;
  bool codebuddy = false;
  bool zcode = false;
  bool qoder = false;
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool grokbuild = false;
  bool opencode = false;
  bool hermes = false;
  bool pi = false;
  bool omp = false;

  // The flag of a tool by its id, or null for a tool without one ("claude-desktop",
  // "openclaw", unknown ids).
  bool* flag(std::string_view app_id);
  const bool* flag(std::string_view app_id) const {
    return const_cast<AppFlagSet*>(this)->flag(app_id);
  }
  friend bool operator==(const AppFlagSet&, const AppFlagSet&) = default;
};

struct McpAppsKind;
struct SkillAppsKind;
using McpApps = AppFlagSet<McpAppsKind>;
using SkillApps = AppFlagSet<SkillAppsKind>;
const RecordDesc<McpApps>& record_desc(Tag<McpApps>);
const RecordDesc<SkillApps>& record_desc(Tag<SkillApps>);

// The seventeen keys in declaration order.
const std::vector<std::string>& mcp_app_keys();

struct McpServer {
  std::string id;
  std::string name;
  json::Value server;
  McpApps apps;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> docs;
  std::vector<std::string> tags;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};
const RecordDesc<McpServer>& record_desc(Tag<McpServer>);

struct ConnectionSpec {
  std::optional<std::string> type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};
const RecordDesc<ConnectionSpec>& record_desc(Tag<ConnectionSpec>);

// The connection keys: type, command, args, env, cwd, url, headers.
const std::vector<std::string>& connection_spec_keys();

// A copy of a stored spec holding only the connection keys (any other value is copied
// whole). The stored value is not touched.
json::Value keep_connection_keys(const json::Value& spec);

// The common check of an MCP server's connection before any tool writer writes it: an object
// whose "type" (a missing or non-string one means stdio) is "stdio" with a non-blank "command",
// or "http"/"sse" with a non-blank "url". McpValidation error with the rule's text otherwise.
Status validate_mcp_spec(const json::Value& connection);

// The transport a connection stands for: a declared string type other than "stdio" as it is;
// otherwise "stdio" with a non-blank command, "http" with a non-blank url, else "stdio".
std::string mcp_spec_type(const json::Value& connection);

// A stored row that could not be read: never written, merged or overwritten, only deleted.
struct UnreadableMcpServer {
  std::string id;
  std::string name;
  std::string error;
  friend bool operator==(const UnreadableMcpServer&, const UnreadableMcpServer&) = default;
};
const RecordDesc<UnreadableMcpServer>& record_desc(Tag<UnreadableMcpServer>);

// The outcome of writing the stored list into one tool again.
struct McpResyncResult {
  std::string app;
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const McpResyncResult&, const McpResyncResult&) = default;
};
const RecordDesc<McpResyncResult>& record_desc(Tag<McpResyncResult>);

// The stored servers whose ids were requested, in stored order, each once; unknown ids are
// ignored.
std::vector<McpServer> select_mcp_servers(const OrderedMap<McpServer>& servers,
                                          const std::vector<std::string>& requested);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::McpApps);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillApps);
TALLOWBY_RECORD_EXTERN(::tallowby::models::McpServer);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ConnectionSpec);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UnreadableMcpServer);
TALLOWBY_RECORD_EXTERN(::tallowby::models::McpResyncResult);
