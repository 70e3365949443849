#include "tools/claude_code/mcp_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "live/json_edit.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::tools::claude_code {
namespace {

constexpr std::array<std::string_view, 8> kBookkeeping = {
    "enabled", "source", "id", "name", "description", "tags", "homepage", "docs"};

std::optional<std::string_view> view_of(const live::OptBytes& bytes) {
  return bytes ? std::optional<std::string_view>(*bytes) : std::nullopt;
}

// The member `mcpServers` as `normalized` wants it, existing ids first in file order.
json::Value merged_servers(const json::Value* existing, const McpServerList& normalized) {
  std::unordered_map<std::string_view, const json::Value*> wanted;
  for (const auto& [id, spec] : normalized) {
    wanted[id] = &spec;
  }
  json::Value out = json::Value::object();
  if (existing != nullptr && existing->is_object()) {
    for (auto it = existing->begin(); it != existing->end(); ++it) {
      if (auto found = wanted.find(it.key()); found != wanted.end()) {
        out[it.key()] = *found->second;
      }
    }
  }
  for (const auto& [id, spec] : normalized) {
    if (!out.contains(id)) {
      out[id] = spec;
    }
  }
  return out;
}

bool same_in_order(const json::Value& a, const json::Value& b) {
  return json::dump_compact(a) == json::dump_compact(b);
}

}  // namespace

Result<McpServerList> normalize_claude_mcp_servers(const McpServerList& servers) {
  McpServerList out;
  out.reserve(servers.size());
  for (const auto& [id, entry] : servers) {
    if (!entry.is_object()) {
      return fail(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' 不是对象", id)));
    }
    json::Value spec = entry;
    if (auto it = entry.find("server"); it != entry.end()) {
      if (!it->is_object()) {
        return fail(
            AppError::mcp_validation(fmt::format("MCP 服务器 '{}' server 字段不是对象", id)));
      }
      spec = *it;
    }
    for (std::string_view key : kBookkeeping) {
      spec.erase(std::string(key));
    }
    out.emplace_back(id, std::move(spec));
  }
  return out;
}

live::LiveEdit claude_mcp_live_edit(const std::filesystem::path& path, McpServerList normalized) {
  live::LiveEdit edit;
  edit.path = path;
  edit.transform = [servers = std::move(normalized)](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    const std::string path_text = target.string();
    auto doc = live::parse_json_document(path_text, view_of(current));
    if (!doc) {
      return std::unexpected(std::move(doc.error()));
    }
    auto it = doc->root.find("mcpServers");
    const json::Value* existing = it == doc->root.end() ? nullptr : &*it;
    json::Value next = merged_servers(existing, servers);
    if (current && existing != nullptr && same_in_order(*existing, next)) {
      return current;
    }
    doc->root["mcpServers"] = std::move(next);
    auto text = live::render_json_document(path_text, doc->root, doc->style);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return live::OptBytes(std::move(*text));
  };
  return edit;
}

Status claude_mcp_sync(const WriterDeps& deps, const McpServerList& servers) {
  McpServerList normalized = TRY(normalize_claude_mcp_servers(servers));
  const mode::Path engine_home = deps.home / core::kAppDirName;
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(engine_home, "claude", publish));
  std::vector<mode::PlannedFile> files;
  files.push_back(claude_mcp_live_edit(claude_mcp_config_path(deps.home), std::move(normalized)));
  (void)TRY(mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish));
  return {};
}

}  // namespace tallowby::tools::claude_code
