#pragma once
// Gemini CLI's MCP servers: `mcpServers` of settings.json in Gemini's own spelling (`httpUrl` for
// streamable HTTP, `url` for SSE, `command` for stdio, one `timeout` in milliseconds). A write
// converts only the entry it changes, through the live engine under Gemini's path lock; the
// other entries stay as they are, in place.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/engine.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::gemini {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::gemini";

// A unified connection (or a whole server record with `server`) in Gemini's form.
// McpValidation "MCP 服务器 '{}' 不是对象" / "MCP 服务器 '{}' server 字段不是对象".
Result<json::Value> gemini_mcp_entry(const std::string& id, const json::Value& entry);
// A Gemini entry in unified form (`httpUrl` to http, else the declared type, else stdio for a
// command and sse for a url).
json::Value gemini_mcp_connection(json::Value entry);

live::LiveEdit gemini_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                    const std::optional<json::Value>& entry,
                                    std::shared_ptr<std::optional<AppError>> failure);

Result<std::size_t> gemini_mcp_import_text(std::string_view path, std::string_view text,
                                           McpImportMap& servers);

void register_gemini_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::gemini
