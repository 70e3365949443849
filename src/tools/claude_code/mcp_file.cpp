#include "tools/claude_code/mcp_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/json_reader.hpp"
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

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Where the root member `mcpServers` stands in a `.claude.json` text: its value's byte range and
// the value itself. None when the text is not a plain JSON object holding the member once (the
// whole-document path then takes over, with its own errors).
struct ServersSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  json::Value value;
};

std::optional<ServersSpan> find_servers_span(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek() != json::Next::Object || !reader.begin_object()) {
    return std::nullopt;
  }
  std::optional<ServersSpan> span;
  std::string key;
  for (;;) {
    bool more = false;
    if (!reader.next_key(key, more)) {
      return std::nullopt;
    }
    if (!more) {
      break;
    }
    if (!reader.read_colon()) {
      return std::nullopt;
    }
    (void)reader.peek();
    const std::size_t begin = reader.offset();
    if (key == "mcpServers") {
      if (span) {
        return std::nullopt;  // a repeated member: let the document reader decide
      }
      ServersSpan found;
      found.begin = begin;
      if (!reader.read_value(found.value)) {
        return std::nullopt;
      }
      found.end = reader.offset();
      span = std::move(found);
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  if (!reader.end_object() || !reader.finish()) {
    return std::nullopt;
  }
  return span;
}

// The member value as the file writes its members: pretty, in the file's indentation unit,
// continuation lines indented one level, the file's line break.
std::string render_member_value(const json::Value& value, const live::JsonTextStyle& file_style) {
  live::JsonTextStyle style;
  style.indent = file_style.indent;
  auto text = live::render_json_document("", value, style);
  std::string rendered = text ? std::move(*text) : json::dump_pretty(value);
  const std::string line_break = std::string(file_style.crlf ? "\r\n" : "\n") + file_style.indent;
  std::string out;
  out.reserve(rendered.size() + rendered.size() / 8);
  for (char c : rendered) {
    if (c == '\n') {
      out += line_break;
    } else {
      out += c;
    }
  }
  return out;
}

// The indentation unit and line break of a text (the first indented line; two spaces without
// one).
live::JsonTextStyle text_style(std::string_view text) {
  live::JsonTextStyle style;
  style.crlf = text.find("\r\n") != std::string_view::npos;
  const std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    std::size_t i = nl + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
    if (i > nl + 1) {
      style.indent = std::string(text.substr(nl + 1, i - nl - 1));
    }
  }
  return style;
}

// The whole-document path: parse, set the member, render in the file's style.
live::LiveResult<live::OptBytes> rewrite_document(const std::string& path_text,
                                                  const live::OptBytes& current,
                                                  const McpServerList& servers) {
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
}

}  // namespace

live::LiveEdit claude_mcp_live_edit(const std::filesystem::path& path, McpServerList normalized) {
  live::LiveEdit edit;
  edit.path = path;
  edit.transform = [servers = std::move(normalized)](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    // The file can be tens of megabytes and only `mcpServers` is ours: when the text is a plain
    // object holding the member, only the member's bytes are replaced and the rest of the file
    // is carried over as it is.
    if (current) {
      std::string_view text = *current;
      const std::size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
      text.remove_prefix(bom);
      {
        if (auto span = find_servers_span(text)) {
          json::Value next = merged_servers(&span->value, servers);
          if (same_in_order(span->value, next)) {
            return current;
          }
          std::string out;
          out.reserve(current->size() + 4096);
          out.append(*current, 0, bom + span->begin);
          out += render_member_value(next, text_style(text));
          out.append(*current, bom + span->end);
          return live::OptBytes(std::move(out));
        }
      }
    }
    return rewrite_document(target.string(), current, servers);
  };
  return edit;
}

Status claude_mcp_sync(const WriterDeps& deps, const McpServerList& servers) {
  McpServerList normalized = TRY(normalize_claude_mcp_servers(servers));
  const mode::Path engine_home = deps.app_dir;
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(engine_home, "claude", publish));
  std::vector<mode::PlannedFile> files;
  files.push_back(claude_mcp_live_edit(claude_mcp_config_path(deps.home), std::move(normalized)));
  (void)TRY(mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish));
  return {};
}

}  // namespace tallowby::tools::claude_code
