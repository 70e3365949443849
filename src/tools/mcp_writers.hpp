#pragma once
// What a tool's MCP writer offers the MCP server service: a record of plain functions per tool,
// filled by `register_<tool>_mcp` in the tool's folder and collected by `make_mcp_writer_table`
// (tools/all_writers.hpp). The service reaches a tool's MCP file only through this table. A
// member left empty means the tool does not offer that operation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "live/engine.hpp"
#include "models/app_type.hpp"
#include "models/mcp_records.hpp"

namespace tallowby::tools {

struct WriterDeps;

// The servers an import reader converted, by id, in the order it met them.
using McpImportMap = models::OrderedMap<models::McpServer>;

// One guarded tool's change inside an upsert, delete or toggle chain.
struct McpChange {
  enum class Kind : std::uint8_t {
    Enable,   // write the entry enabled with `connection`
    Disable,  // keep it in the tool's disabled form (tools that have one); Copilot CLI takes
              // the entry out and keeps its own options aside
    Remove,   // take the entry out
    Forget,   // the server is deleted while off for the tool: drop only what the tool keeps
              // of it outside its file (Copilot CLI's stashed options)
  };
  Kind kind = Kind::Remove;
  json::Value connection;  // Enable: the new connection; otherwise the stored one, when known
  std::optional<json::Value> previous;  // the stored connection before the change, when any
};

// The rest of a chain: the next tool's step, or the database write as the last one.
using McpCommitStep = std::function<Status()>;

struct McpWriters {
  // With a connection: write the entry enabled. With none: take it out of the tool's active
  // set (removed, or kept disabled where the tool does that). Writes nothing and succeeds while
  // the tool is not set up.
  std::function<Status(const std::string& id, const std::optional<json::Value>& connection)>
      sync_server;
  // Deletes the entry; an absent entry or file succeeds.
  std::function<Status(const std::string& id)> remove_server;
  // Guarded tools: the change as one guarded write under the tool's lock, with `commit` run
  // inside it; a failed commit puts the file back unless it changed meanwhile.
  std::function<Status(const std::string& id, const McpChange& change, const McpCommitStep& commit)>
      apply_with_commit;
  // Guarded tools: merges the tool's entries into the table itself; the servers created.
  std::function<Result<std::size_t>(const database::Database& db)> import_servers;
  // Direct tools and ZCode: converts the tool's entries into `servers` (only this tool's flag
  // set); the entries added or newly marked for the tool. Writes neither table nor file.
  std::function<Result<std::size_t>(McpImportMap& servers)> read_servers;
  // Hermes: writes an entry the service converted itself (`connection` is the unified form it
  // came from), merged with the entry the file holds.
  std::function<Status(const std::string& id, const json::Value& entry,
                       const json::Value& connection)>
      sync_converted;
  // Tools whose set-up the service checks before converting (Hermes): whether it is set up.
  std::function<bool()> present;
  // Pi and Oh My Pi: removes a deleted server's disabled entry when it matches `stored`.
  std::function<Status(const std::string& id, const json::Value& stored)> clean_disabled_entry;
  // Oh My Pi: whether its file keeps the id in its disabled form with the connection `stored`
  // (an upsert then carries the new connection into that entry); a failed read answers no.
  std::function<bool(const std::string& id, const json::Value& stored)> holds_disabled_entry;
};

using McpWriterTable = std::map<models::AppType, McpWriters>;

inline const McpWriters* find_mcp_writers(const McpWriterTable& table, models::AppType app) {
  auto it = table.find(app);
  return it == table.end() ? nullptr : &it->second;
}

// Writes one live file of `app` through the journaled write under the tool's path lock: planned
// from the bytes read, planned again when the file changed before the rename. An AppError that
// the transform left in `failure` (a parse refusal of its own wording) wins over the engine's.
Status run_mcp_live_edit(const WriterDeps& deps, std::string_view app, live::LiveEdit edit,
                         const std::shared_ptr<std::optional<AppError>>& failure = nullptr);

// Reads a tool's live file for an import: `import(text)` when the file exists; a missing file
// imports nothing, a failed read is its AppError.
Result<std::size_t> import_live_text(
    const std::filesystem::path& path,
    const std::function<Result<std::size_t>(std::string_view)>& import);

// What an import reader did with one entry.
enum class ImportMark : std::uint8_t { Added, Marked, Unchanged };
// Adds the entry as a new server (id and name the entry's name, only the tool's flag, set to
// `enabled`), or turns the tool's flag on for a server the map already holds.
ImportMark merge_imported_server(McpImportMap& servers, const std::string& id,
                                 json::Value connection, std::string_view flag,
                                 bool enabled = true);

// "[\"a\", \"b\"]": the list form of the import summaries' failure lines.
std::string quoted_list(const std::vector<std::string>& items);

// The wording of an import reader's log lines (the tools' readers log in one or the other).
enum class McpImportWording : std::uint8_t { Chinese, English };

// One import reader's pass over a tool's entries: each converted entry validated and merged
// into the map with its log line, the refused ones' reasons kept for the closing summary.
class McpImportTally {
 public:
  struct Texts {
    std::string_view log_target;
    std::string_view flag;   // the tool's flag in a server's apps
    std::string_view label;  // the tool's name in the log lines ("Claude", "OpenCode")
    McpImportWording wording = McpImportWording::Chinese;
  };
  McpImportTally(McpImportMap& servers, Texts texts) : servers_(servers), texts_(texts) {}

  // An entry the reader refused itself (it logged why): kept for the summary as "{id}: {reason}".
  void refuse(const std::string& id, std::string_view reason);
  // Validates the converted entry (a refusal is logged and kept) and merges it; counted when it
  // was added or newly marked for the tool.
  void take(const std::string& id, json::Value connection);
  // Logs the summary when anything was refused; the entries counted.
  std::size_t finish() const;

 private:
  McpImportMap& servers_;
  Texts texts_;
  std::size_t count_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace tallowby::tools
