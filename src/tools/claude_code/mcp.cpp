/*
 * Writes one MCP server into `.claude.json` or removes it, and reads the servers back for import.
 * The entry edit rebuilds the server list from the bytes it is given and hands it to
 * claude_mcp_live_edit, which replaces the member. Both registered writers run this edit, a
 * removal being a write without a connection. The shared `failure` slot carries the AppError out
 * of the transform, whose own error type is LiveError.
 */
#include "tools/claude_code/mcp.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bom.hpp"
#include "core/log.hpp"
#include "tools/claude_code/mcp_file.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_code {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Either the folder or the MCP file is enough; with neither, the writer reports success and leaves
// the disk alone.
bool claude_code_present(const std::filesystem::path& home) {
  return path_exists(claude_config_dir(home)) || path_exists(claude_mcp_config_path(home));
}

}  // namespace

live::LiveEdit claude_mcp_entry_edit(const std::filesystem::path& path, const std::string& id,
                                     const std::optional<json::Value>& connection,
                                     std::shared_ptr<std::optional<AppError>> failure) {
  live::LiveEdit edit;
  edit.path = path;
  // Captured by value because the transform runs after this function has returned. The list is
  // built anew in each run, so a repeated plan starts from the bytes of that run.
  edit.transform = [id, connection, failure](
                       const live::Path& target,
                       live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    // The other servers pass through as the file holds them; only the changed one is normalised.
    McpServerList list;
    if (current) {
      const std::string_view text = core::strip_utf8_bom(*current);
      auto root = json::parse(text);
      if (!root) {
        if (failure) {
          *failure = AppError::json(target.string(), root.error().display());
        }
        return std::unexpected(live::LiveError::io_other(target.string(), root.error().display()));
      }
      if (const json::Value* servers = json::find_member(*root, "mcpServers");
          servers != nullptr && servers->is_object()) {
        for (auto it = servers->begin(); it != servers->end(); ++it) {
          // Without a connection the entry for `id` matches neither branch and drops out: a, b, c
          // with b removed gives a, c, and with b replaced gives a, null, c until the value is
          // filled in below.
          if (it.key() != id) {
            list.emplace_back(it.key(), it.value());
          } else if (connection) {
            list.emplace_back(id, json::Value(nullptr));  // keeps the entry's place
          }
        }
      }
    }
    if (connection) {
      // One entry goes in, so on success exactly one comes out and front() is valid.
      auto normalized = normalize_claude_mcp_servers({{id, *connection}});
      if (!normalized) {
        if (failure) {
          *failure = normalized.error();
        }
        return std::unexpected(
            live::LiveError::io_other(target.string(), normalized.error().display()));
      }
      bool placed = false;
      for (auto& [key, value] : list) {
        if (key == id) {
          value = normalized->front().second;
          placed = true;
        }
      }
      // The id was not in the file, so the server goes last.
      if (!placed) {
        list.push_back(normalized->front());
      }
    }
    return claude_mcp_live_edit(target, std::move(list)).transform(target, current);
  };
  return edit;
}

Result<std::size_t> claude_mcp_import_text(std::string_view text, McpImportMap& servers) {
  text = core::strip_utf8_bom(text);
  auto root = json::parse(text);
  if (!root) {
    return fail(AppError::mcp_validation(
        fmt::format("解析 ~/.claude.json 失败: {}", root.error().display())));
  }
  const json::Value* entries = json::find_member(*root, "mcpServers");
  // A file without a `mcpServers` object is no error: nothing is imported and the count is zero.
  if (entries == nullptr || !entries->is_object()) {
    return std::size_t{0};
  }
  McpImportTally tally(servers, {.log_target = kMcpLogTarget, .flag = "claude", .label = "Claude"});
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    tally.take(it.key(), it.value());
  }
  return tally.finish();
}

void register_claude_mcp(McpWriterTable& table, const WriterDeps& deps) {
  auto write = [deps](const std::string& id,
                      const std::optional<json::Value>& connection) -> Status {
    if (!claude_code_present(deps.home)) {
      return {};
    }
    // A new slot for each call, so an error of an earlier write cannot be taken for one of this
    // write.
    auto failure = std::make_shared<std::optional<AppError>>();
    return run_mcp_live_edit(
        deps, "claude",
        claude_mcp_entry_edit(claude_mcp_config_path(deps.home), id, connection, failure), failure);
  };
  McpWriters w;
  w.sync_server = write;
  w.remove_server = [write](const std::string& id) { return write(id, std::nullopt); };
  w.read_servers = [deps](McpImportMap& servers) -> Result<std::size_t> {
    return import_live_text(claude_mcp_config_path(deps.home), [&](std::string_view text) {
      return claude_mcp_import_text(text, servers);
    });
  };
  table[models::AppType::Claude] = std::move(w);
}

}  // namespace tallowby::tools::claude_code
