/*
 * Connects Grok Build's config.toml to the shared MCP writer table. For writing, a connection is
 * turned into a TOML table by Codex's conversion, adjusted to Grok Build's keys and handed to the
 * live engine as an edit. For reading, the file's text goes through grok_mcp_import_text, which
 * converts, validates and merges one server at a time. The config directory is resolved anew on
 * each call, so a changed directory override applies without registering again.
 */
#include "tools/grok/mcp.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/mcp.hpp"
#include "tools/grok/config.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::grok {
namespace {

// The shared Codex edit takes its log target and messages from here, so its warnings name Grok
// Build. The static object outlives the edits that are given a reference to it.
const codex::TomlMcpTexts& grok_mcp_texts() {
  static const codex::TomlMcpTexts texts{
      .log_target = kMcpLogTarget,
      .parse_refusal = "解析 Grok Build config.toml 失败: {}",
      .not_table_reset = "Grok Build config.toml 的 mcp_servers 不是表，已重置为空表",
      .remove_parse_skip = "解析 Grok Build config.toml 失败: {}，跳过删除操作",
      .remove_not_table = "Grok Build config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'",
      .legacy = false,
  };
  return texts;
}

// One item as JSON, by the whole-document conversion's rules.
json::Value item_to_json(const std::string& key, const toml::Item& item) {
  // The conversion works on tables, so the item is wrapped under its own key and taken out again;
  // if the key is not in the result, the value becomes null.
  toml::Table one;
  one.insert(key, item);
  json::Value object = toml::to_json(one);
  return object.contains(key) ? object[key] : json::Value(nullptr);
}

std::filesystem::path grok_dir(const WriterDeps& deps) {
  return grok_config_dir(settings::config_dir_override(models::AppType::GrokBuild), deps.home);
}

Result<std::string> read_grok_config_text(const std::filesystem::path& path) {
  auto snapshot = live::read_live_text(path);
  if (!snapshot) {
    return fail(live::live_error_to_app_error(std::move(snapshot.error())));
  }
  // A missing file reads as empty text, which the import counts as zero servers.
  return snapshot->value_or(std::string());
}

}  // namespace

toml::Table grok_mcp_entry_from_spec(const json::Value& spec) {
  toml::Table t = codex::codex_mcp_entry_from_spec(spec);
  // The type can be left out because grok_mcp_connection_from_table derives it again from the
  // presence of url.
  t.remove("type");
  if (auto headers = t.remove("http_headers")) {
    t.insert("headers", std::move(*headers));
  }
  return t;
}

json::Value grok_mcp_connection_from_table(const toml::Table& table) {
  json::Value c = json::Value::object();
  for (const auto& entry : table.entries()) {
    const std::string& key = entry.key.get();
    // If a table has both http_headers and headers, both land on the same name and the later one
    // in the table wins.
    const std::string name = key == "http_headers" ? "headers" : key;
    c[name] = item_to_json(key, entry.item);
  }
  // An explicit type is kept. Otherwise an entry with a url becomes "http", and one without, such
  // as a plain command entry, becomes "stdio".
  if (!c.contains("type")) {
    c["type"] = c.contains("url") ? "http" : "stdio";
  }
  return c;
}

// Blank text or a missing mcp_servers table gives zero, while text that does not parse is an
// error. The count covers servers added or changed: of three entries, one invalid and one already
// identical in the map, the result is 1.
Result<std::size_t> grok_mcp_import_text(std::string_view text, McpImportMap& servers) {
  if (core::trim_white_space(text).empty()) {
    return std::size_t{0};
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    return fail(AppError::mcp_validation(
        fmt::format("解析 ~/.grok/config.toml 失败: {}", parsed.error().display())));
  }
  const toml::Item* item = parsed->root().get("mcp_servers");
  const toml::Table* table = item == nullptr ? nullptr : item->as_table_like();
  if (table == nullptr) {
    return std::size_t{0};
  }
  std::size_t count = 0;
  for (const auto& entry : table->entries()) {
    const toml::Table* server = entry.item.as_table_like();
    if (server == nullptr) {
      continue;
    }
    const std::string& id = entry.key.get();
    json::Value connection = grok_mcp_connection_from_table(*server);
    // Validation runs before the merge, so an invalid entry never reaches the map and does not
    // stop the ones after it.
    if (auto valid = models::validate_mcp_spec(connection); !valid) {
      TLOG_WARN(kMcpLogTarget, "跳过无效 Grok Build MCP 项 '{}': {}", id, valid.error().display());
      continue;
    }
    if (merge_imported_server(servers, id, std::move(connection), "grokbuild") !=
        ImportMark::Unchanged) {
      ++count;
    }
  }
  return count;
}

void register_grok_mcp(McpWriterTable& table, const WriterDeps& deps) {
  auto write = [deps](const std::string& id, const std::optional<json::Value>& connection,
                      bool removal) -> Status {
    const std::filesystem::path dir = grok_dir(deps);
    std::error_code ec;
    // Without a config directory the call succeeds and writes nothing. The error_code overload
    // makes a failed check count as no directory instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) {
      return {};
    }
    const std::filesystem::path path = grok_config_toml_path(dir);
    if (removal && !std::filesystem::exists(path, ec)) {
      return {};
    }
    std::optional<toml::Table> entry;
    if (connection) {
      entry = grok_mcp_entry_from_spec(*connection);
    }
    // Shared between the edit and run_mcp_live_edit, so an error recorded while the edit runs can
    // be returned as this call's status.
    auto failure = std::make_shared<std::optional<AppError>>();
    return run_mcp_live_edit(
        deps, kAppId,
        codex::toml_mcp_live_edit(path, id, std::move(entry), grok_mcp_texts(), failure), failure);
  };
  McpWriters w;
  w.sync_server = [write](const std::string& id, const std::optional<json::Value>& connection) {
    // A sync without a connection is treated as a removal, with the same early exit when the file
    // does not exist.
    return write(id, connection, !connection.has_value());
  };
  w.remove_server = [write](const std::string& id) { return write(id, std::nullopt, true); };
  w.read_servers = [deps](McpImportMap& servers) -> Result<std::size_t> {
    const std::string text = TRY(read_grok_config_text(grok_config_toml_path(grok_dir(deps))));
    return grok_mcp_import_text(text, servers);
  };
  table[models::AppType::GrokBuild] = std::move(w);
}

}  // namespace tallowby::tools::grok
