#include "tools/codex/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/toml_edit.hpp"
#include "models/mcp_records.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::codex {
namespace {

constexpr std::array<std::string_view, 12> kStdioExcluded = {"type",
                                                             "command",
                                                             "args",
                                                             "env",
                                                             "cwd",
                                                             "url",
                                                             "headers",
                                                             "http_headers",
                                                             "env_http_headers",
                                                             "http_headers_helper",
                                                             "bearer_token_env_var",
                                                             "oauth_resource"};
constexpr std::array<std::string_view, 9> kHttpExcluded = {
    "type", "url", "headers", "http_headers", "command", "args", "env", "env_vars", "cwd"};
constexpr std::array<std::string_view, 21> kExtensionKeys = {"timeout",
                                                             "timeout_ms",
                                                             "startup_timeout_ms",
                                                             "startup_timeout_sec",
                                                             "connection_timeout",
                                                             "read_timeout",
                                                             "debug",
                                                             "log_level",
                                                             "disabled",
                                                             "shell",
                                                             "encoding",
                                                             "working_dir",
                                                             "restart_on_exit",
                                                             "max_restart_count",
                                                             "retry_count",
                                                             "max_retry_attempts",
                                                             "retry_delay",
                                                             "cache_tools_list",
                                                             "verify_ssl",
                                                             "insecure",
                                                             "proxy"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool excluded_key(std::string_view type, std::string_view key) {
  if (type == "stdio") {
    return listed(kStdioExcluded, key);
  }
  if (type == "http" || type == "sse") {
    return listed(kHttpExcluded, key);
  }
  return key == "type";
}

bool nonblank(const json::Value& v) {
  return v.is_string() && !core::trim_white_space(v.get_ref<const std::string&>()).empty();
}

// A plain key/value line in the default layout.
void set_value(toml::Table& t, std::string_view key, toml::Value v) {
  t.insert(key, toml::Item(std::move(v)));
}

// The string members of an object as a [sub.table]; none when there are none.
std::optional<toml::Table> string_table(const json::Value& object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  toml::Table t;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_string()) {
      set_value(t, it.key(), toml::Value::string(it->get<std::string>()));
    }
  }
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

std::optional<toml::Value> scalar_to_toml(const json::Value& v) {
  if (v.is_boolean()) {
    return toml::Value::boolean(v.get<bool>());
  }
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return toml::Value::floating(static_cast<double>(u));
    }
    return toml::Value::integer(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) {
    return toml::Value::integer(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    return toml::Value::floating(v.get<double>());
  }
  if (v.is_string()) {
    return toml::Value::string(v.get<std::string>());
  }
  return std::nullopt;
}

// An extra member by the value rules; none (logged) when TOML or Codex cannot hold it.
std::optional<toml::Value> extra_to_toml(const std::string& key, const json::Value& v) {
  if (v.is_null()) {
    TLOG_DEBUG(kMcpLogTarget, "跳过字段 '{}': TOML 不支持 null 值", key);
    return std::nullopt;
  }
  if (v.is_array()) {
    toml::Array array;
    bool usable = !v.empty();
    for (const auto& element : v) {
      const bool in_range =
          !element.is_number_unsigned() ||
          element.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      auto converted = in_range ? scalar_to_toml(element) : std::nullopt;
      if (!converted) {
        usable = false;
        break;
      }
      array.push(std::move(*converted));
    }
    if (!usable) {
      TLOG_WARN(kMcpLogTarget, "跳过字段 '{}': 不支持的数组类型（混合类型或嵌套结构）", key);
      return std::nullopt;
    }
    return toml::Value::array(std::move(array));
  }
  if (v.is_object()) {
    const bool usable = !v.empty() && std::all_of(v.begin(), v.end(), [](const json::Value& m) {
      return m.is_string();
    });
    if (!usable) {
      TLOG_WARN(kMcpLogTarget, "跳过字段 '{}': 对象值包含非字符串类型，建议使用子表语法", key);
      return std::nullopt;
    }
    toml::Table inline_table;
    for (auto it = v.begin(); it != v.end(); ++it) {
      set_value(inline_table, it.key(), toml::Value::string(it->get<std::string>()));
    }
    return toml::Value::inline_table(std::move(inline_table));
  }
  return scalar_to_toml(v);
}

// ---- TOML to JSON (import) ------------------------------------------------------------------

const toml::Value* value_of(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item == nullptr ? nullptr : item->as_value();
}

const toml::Table* table_of(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item == nullptr ? nullptr : item->as_table_like();
}

std::optional<json::Value> import_scalar(const toml::Value& v) {
  if (const std::string* s = v.as_string()) {
    return json::Value(*s);
  }
  if (auto i = v.as_integer(); i && v.kind() == toml::ValueKind::Integer) {
    return json::Value(*i);
  }
  if (v.kind() == toml::ValueKind::Float) {
    const double d = v.as_float().value_or(0);
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
  }
  if (auto b = v.as_bool(); b && v.kind() == toml::ValueKind::Boolean) {
    return json::Value(*b);
  }
  return std::nullopt;
}

json::Value string_members(const toml::Table& t) {
  json::Value out = json::Value::object();
  for (const auto& entry : t.entries()) {
    if (const toml::Value* v = entry.item.as_value(); v != nullptr && v->as_string()) {
      out[entry.key.get()] = *v->as_string();
    }
  }
  return out;
}

// An extra key of an entry by the import rules; none (logged) when it is skipped.
std::optional<json::Value> import_extra(const std::string& key, const toml::Item& item) {
  if (const toml::Table* t = item.as_table_like()) {
    json::Value object = string_members(*t);
    if (object.empty()) {
      TLOG_DEBUG(kMcpLogTarget, "跳过复杂对象字段 '{}' (TOML → JSON)", key);
      return std::nullopt;
    }
    return object;
  }
  const toml::Value* v = item.as_value();
  if (v == nullptr) {
    TLOG_DEBUG(kMcpLogTarget, "跳过复杂数组字段 '{}' (TOML → JSON)", key);
    return std::nullopt;
  }
  if (v->kind() == toml::ValueKind::Datetime) {
    TLOG_DEBUG(kMcpLogTarget, "跳过日期时间字段 '{}' (TOML → JSON)", key);
    return std::nullopt;
  }
  if (const toml::Array* a = v->as_array()) {
    json::Value array = json::Value::array();
    for (const toml::Value& element : a->values()) {
      if (auto converted = import_scalar(element)) {
        array.push_back(std::move(*converted));
      }
    }
    if (array.empty()) {
      TLOG_DEBUG(kMcpLogTarget, "跳过复杂数组字段 '{}' (TOML → JSON)", key);
      return std::nullopt;
    }
    return array;
  }
  return import_scalar(*v);
}

// Imports one table of servers; the entries added or newly marked.
std::size_t import_table(const toml::Table& servers_table, McpImportMap& servers) {
  std::size_t count = 0;
  for (const auto& entry : servers_table.entries()) {
    const std::string& id = entry.key.get();
    const toml::Table* table = entry.item.as_table_like();
    if (table == nullptr) {
      continue;
    }
    json::Value connection = codex_mcp_connection_from_table(*table);
    const std::string type = connection["type"].get<std::string>();
    if (type != "stdio" && type != "http" && type != "sse") {
      TLOG_WARN(kMcpLogTarget, "跳过未知类型 '{}' 的 Codex MCP 项 '{}'", type, id);
      continue;
    }
    if (auto valid = models::validate_mcp_spec(connection); !valid) {
      TLOG_WARN(kMcpLogTarget, "跳过无效 Codex MCP 项 '{}': {}", id, valid.error().display());
      continue;
    }
    switch (merge_imported_server(servers, id, std::move(connection), "codex")) {
      case ImportMark::Added:
        TLOG_INFO(kMcpLogTarget, "导入新 MCP 服务器 '{}'", id);
        ++count;
        break;
      case ImportMark::Marked:
        TLOG_INFO(kMcpLogTarget, "MCP 服务器 '{}' 已启用 Codex 应用", id);
        ++count;
        break;
      case ImportMark::Unchanged:
        break;
    }
  }
  return count;
}

// ---- edits ----------------------------------------------------------------------------------

toml::Table* table_like(toml::Table& root, std::string_view key) {
  toml::Item* item = root.get(key);
  return item == nullptr ? nullptr : item->as_table_like();
}

// Moves the entries of the legacy `[mcp.servers]` table, with everything they hold and the
// comments around them, into `mcp_servers`, where Codex reads them. An id that `mcp_servers`
// already has stays where it is, so nothing of the user's is dropped; the one being written
// (`writing`) is replaced by its new entry.
void migrate_legacy_servers(toml::Table& root, const TomlMcpTexts& texts,
                            const std::string& writing) {
  toml::Table* mcp = table_like(root, "mcp");
  if (mcp == nullptr || !mcp->contains("servers")) {
    return;
  }
  TLOG_WARN(texts.log_target,
            "检测到错误的 MCP 格式 [mcp.servers]，正在清理并迁移到 [mcp_servers]");
  toml::Item* legacy_item = mcp->get("servers");
  toml::Table* legacy = legacy_item->as_table_like();
  if (legacy == nullptr) {
    mcp->remove("servers");
    return;
  }
  toml::Item* servers_item = root.get("mcp_servers");
  toml::Table& servers = *servers_item->as_table_like();
  const bool into_inline = servers_item->is_value();
  std::optional<std::string> header_comments;
  if (const toml::Table* own = legacy_item->as_table(); own != nullptr && !own->implicit()) {
    header_comments = own->decor().prefix;
  }
  std::vector<std::string> ids;
  for (const toml::TableEntry& e : legacy->entries()) {
    ids.push_back(e.key.get());
  }
  bool first = true;
  for (const std::string& id : ids) {
    if (id == writing) {
      if (servers.contains(id)) {
        legacy->remove(id);  // the entry being written replaces both
        continue;
      }
    } else if (servers.contains(id)) {
      TLOG_WARN(texts.log_target, "[mcp.servers] 中的服务器 '{}' 与 [mcp_servers] 重名，保留原处",
                id);
      continue;
    }
    std::optional<toml::Item> moved = legacy->remove(id);
    if (!moved) {
      continue;
    }
    if (first && header_comments && moved->as_table() != nullptr) {
      // The comments above a removed `[mcp.servers]` header go with its first entry.
      auto& prefix = moved->as_table()->decor().prefix;
      prefix = *header_comments + prefix.value_or("");
    }
    first = false;
    if (into_inline) {
      toml::Table inline_entry;
      if (const toml::Table* t = moved->as_table_like()) {
        live::merge_toml_table_in_place(inline_entry, *t, true);
        servers.insert(id, toml::Item(toml::Value::inline_table(std::move(inline_entry))));
      }
    } else {
      servers.insert(id, std::move(*moved));
    }
    TLOG_INFO(texts.log_target, "已将服务器 '{}' 从 [mcp.servers] 迁移到 [mcp_servers]", id);
  }
  if (legacy->empty()) {
    mcp->remove("servers");
  }
}

live::LiveResult<live::OptBytes> upsert_text(const live::Path& path, const live::OptBytes& current,
                                             const std::string& id, const toml::Table& entry,
                                             const TomlMcpTexts& texts,
                                             std::optional<AppError>& failure) {
  toml::Document doc;
  if (current && !core::trim_white_space(*current).empty()) {
    auto parsed = toml::parse(*current);
    if (!parsed) {
      failure = AppError::mcp_validation(
          fmt::format(fmt::runtime(texts.parse_refusal),
                      fmt::format("{}: {}", path.string(), parsed.error().display())));
      return std::unexpected(live::LiveError::io_other(path.string(), parsed.error().display()));
    }
    doc = std::move(*parsed);
  }
  toml::Table& root = doc.root();
  toml::Item* servers = root.get("mcp_servers");
  if (servers == nullptr || !servers->is_table_like()) {
    if (servers != nullptr) {
      TLOG_WARN(texts.log_target, "{}", texts.not_table_reset);
      root.remove("mcp_servers");
    }
    toml::Table fresh;
    fresh.set_implicit(true);
    servers = &root.insert("mcp_servers", toml::Item(std::move(fresh)));
  }
  if (texts.legacy) {
    migrate_legacy_servers(root, texts, id);
    servers = root.get("mcp_servers");
  }
  // The entry is edited where it stands, so the user's layout of it (an inline `env`, comments,
  // key order) stays wherever the value does not change.
  toml::Table& table = *servers->as_table_like();
  toml::Item* existing = table.get(id);
  if (existing != nullptr && existing->is_table_like() && !existing->is_array_of_tables()) {
    live::merge_toml_table_in_place(*existing->as_table_like(), entry, existing->is_value());
  } else if (servers->is_value()) {
    toml::Table inline_entry;
    live::merge_toml_table_in_place(inline_entry, entry, true);
    table.insert(id, toml::Item(toml::Value::inline_table(std::move(inline_entry))));
  } else {
    table.insert(id, toml::Item(entry));
  }
  return live::OptBytes(doc.to_string());
}

live::LiveResult<live::OptBytes> remove_text(const live::OptBytes& current, const std::string& id,
                                             const TomlMcpTexts& texts) {
  if (!current) {
    return current;
  }
  auto parsed = toml::parse(*current);
  if (!parsed) {
    TLOG_WARN(texts.log_target, fmt::runtime(texts.remove_parse_skip), parsed.error().display());
    return current;
  }
  toml::Table& root = parsed->root();
  if (toml::Table* servers = table_like(root, "mcp_servers")) {
    servers->remove(id);
  } else if (root.contains("mcp_servers")) {
    TLOG_WARN(texts.log_target, fmt::runtime(texts.remove_not_table), id);
  }
  if (texts.legacy) {
    if (toml::Table* mcp = table_like(root, "mcp")) {
      if (toml::Table* legacy = table_like(*mcp, "servers");
          legacy != nullptr && legacy->remove(id)) {
        TLOG_WARN(texts.log_target, "从错误的 MCP 格式 [mcp.servers] 中清理了服务器 '{}'", id);
      }
    }
  }
  return live::OptBytes(parsed->to_string());
}

bool dir_exists(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace

toml::Table codex_mcp_entry_from_spec(const json::Value& spec) {
  toml::Table t;
  const std::string type = models::mcp_spec_type(spec);
  if (!spec.is_object()) {
    return t;
  }
  if (type == "stdio") {
    const json::Value* command = json::find_member(spec, "command");
    set_value(t, "command",
              toml::Value::string(command && command->is_string() ? command->get<std::string>()
                                                                  : std::string()));
    if (const json::Value* args = json::find_member(spec, "args"); args && args->is_array()) {
      toml::Array array;
      for (const auto& a : *args) {
        if (a.is_string()) {
          array.push(toml::Value::string(a.get<std::string>()));
        }
      }
      if (!array.empty()) {
        set_value(t, "args", toml::Value::array(std::move(array)));
      }
    }
    if (const json::Value* cwd = json::find_member(spec, "cwd"); cwd && nonblank(*cwd)) {
      set_value(t, "cwd", toml::Value::string(cwd->get<std::string>()));
    }
    if (const json::Value* env = json::find_member(spec, "env")) {
      if (auto table = string_table(*env)) {
        t.insert("env", toml::Item(std::move(*table)));
      }
    }
  } else if (type == "http" || type == "sse") {
    const json::Value* url = json::find_member(spec, "url");
    set_value(
        t, "url",
        toml::Value::string(url && url->is_string() ? url->get<std::string>() : std::string()));
    if (const json::Value* headers = json::find_member(spec, "headers")) {
      if (auto table = string_table(*headers)) {
        t.insert("http_headers", toml::Item(std::move(*table)));
      }
    }
  }
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    if (excluded_key(type, it.key())) {
      continue;
    }
    if (auto value = extra_to_toml(it.key(), it.value())) {
      if (listed(kExtensionKeys, it.key())) {
        TLOG_DEBUG(kMcpLogTarget, "已转换扩展字段 '{}'（值已省略）", it.key());
      } else {
        TLOG_DEBUG(kMcpLogTarget, "已转换自定义字段 '{}'（值已省略）", it.key());
      }
      set_value(t, it.key(), std::move(*value));
    }
  }
  return t;
}

json::Value codex_mcp_connection_from_table(const toml::Table& table) {
  json::Value c = json::Value::object();
  std::string type;
  if (const toml::Value* declared = value_of(table, "type"); declared && declared->as_string()) {
    type = *declared->as_string();
  } else if (table.contains("url")) {
    type = "http";
  } else {
    type = "stdio";
  }
  c["type"] = type;
  if (type != "stdio" && type != "http" && type != "sse") {
    // The import refuses the entry: none of its keys is taken, nor logged as taken.
    return c;
  }
  const bool stdio = type == "stdio";
  if (stdio) {
    if (const toml::Value* command = value_of(table, "command"); command && command->as_string()) {
      c["command"] = *command->as_string();
    }
    if (const toml::Value* args = value_of(table, "args"); args && args->as_array()) {
      json::Value list = json::Value::array();
      for (const toml::Value& a : args->as_array()->values()) {
        if (a.as_string()) {
          list.push_back(*a.as_string());
        }
      }
      if (!list.empty()) {
        c["args"] = std::move(list);
      }
    }
    if (const toml::Value* cwd = value_of(table, "cwd");
        cwd && cwd->as_string() && !core::trim_white_space(*cwd->as_string()).empty()) {
      c["cwd"] = *cwd->as_string();
    }
    if (const toml::Table* env = table_of(table, "env")) {
      if (json::Value members = string_members(*env); !members.empty()) {
        c["env"] = std::move(members);
      }
    }
  } else if (type == "http" || type == "sse") {
    if (const toml::Value* url = value_of(table, "url"); url && url->as_string()) {
      c["url"] = *url->as_string();
    }
    const toml::Table* headers = table_of(table, "http_headers");
    if (headers == nullptr) {
      headers = table_of(table, "headers");
    }
    if (headers != nullptr) {
      if (json::Value members = string_members(*headers); !members.empty()) {
        c["headers"] = std::move(members);
      }
    }
  }
  static constexpr std::array<std::string_view, 5> kStdioCore = {"type", "command", "args", "env",
                                                                 "cwd"};
  static constexpr std::array<std::string_view, 4> kHttpCore = {"type", "url", "headers",
                                                                "http_headers"};
  for (const auto& entry : table.entries()) {
    const std::string& key = entry.key.get();
    if (stdio ? listed(kStdioCore, key) : (listed(kHttpCore, key))) {
      continue;
    }
    if (auto value = import_extra(key, entry.item)) {
      TLOG_DEBUG(kMcpLogTarget, "导入扩展字段 '{}'（值已省略）", key);
      c[key] = std::move(*value);
    }
  }
  return c;
}

Result<std::size_t> codex_mcp_import_text(std::string_view text, McpImportMap& servers) {
  if (core::trim_white_space(text).empty()) {
    return std::size_t{0};
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    return fail(AppError::toml("config.toml", parsed.error().display()));
  }
  const toml::Table& root = parsed->root();
  std::size_t count = 0;
  if (const toml::Table* mcp = table_of(root, "mcp")) {
    if (const toml::Table* legacy = table_of(*mcp, "servers")) {
      count += import_table(*legacy, servers);
    }
  }
  if (const toml::Table* current = table_of(root, "mcp_servers")) {
    count += import_table(*current, servers);
  }
  return count;
}

const TomlMcpTexts& codex_mcp_texts() {
  static const TomlMcpTexts texts{
      .log_target = kMcpLogTarget,
      .parse_refusal = "解析 config.toml 失败: {}",
      .not_table_reset = "config.toml 的 mcp_servers 不是表，已重置为空表",
      .remove_parse_skip = "解析 Codex config.toml 失败: {}，跳过删除操作",
      .remove_not_table = "config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'",
      .legacy = true,
  };
  return texts;
}

live::LiveEdit toml_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                  std::optional<toml::Table> entry, const TomlMcpTexts& texts,
                                  std::shared_ptr<std::optional<AppError>> failure) {
  live::LiveEdit edit;
  edit.path = path;
  edit.transform = [id, entry = std::move(entry), &texts, failure](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    if (!entry) {
      return remove_text(current, id, texts);
    }
    std::optional<AppError> refused;
    auto out = upsert_text(target, current, id, *entry, texts, refused);
    if (refused && failure) {
      *failure = std::move(refused);
    }
    return out;
  };
  return edit;
}

live::LiveEdit codex_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                   const std::optional<json::Value>& connection,
                                   std::shared_ptr<std::optional<AppError>> failure) {
  std::optional<toml::Table> entry;
  if (connection) {
    entry = codex_mcp_entry_from_spec(*connection);
    entry->remove("timeout");
    entry->remove("autoApprove");
  }
  return toml_mcp_live_edit(path, id, std::move(entry), codex_mcp_texts(), std::move(failure));
}

void register_codex_mcp(McpWriterTable& table, const WriterDeps& deps) {
  McpWriters w;
  auto write = [deps](const std::string& id, const std::optional<json::Value>& connection,
                      bool removal) -> Status {
    const std::filesystem::path dir = codex_dir_for(deps);
    if (!dir_exists(dir)) {
      return {};
    }
    const std::filesystem::path path = codex_config_path(dir);
    std::error_code ec;
    if (removal && !std::filesystem::exists(path, ec)) {
      return {};
    }
    auto failure = std::make_shared<std::optional<AppError>>();
    return run_mcp_live_edit(deps, "codex", codex_mcp_live_edit(path, id, connection, failure),
                             failure);
  };
  w.sync_server = [write](const std::string& id, const std::optional<json::Value>& connection) {
    return write(id, connection, !connection.has_value());
  };
  w.remove_server = [write](const std::string& id) { return write(id, std::nullopt, true); };
  w.read_servers = [deps](McpImportMap& servers) -> Result<std::size_t> {
    const std::string text = TRY(read_validated_codex_config_text(codex_dir_for(deps)));
    return codex_mcp_import_text(text, servers);
  };
  table[models::AppType::Codex] = std::move(w);
}

}  // namespace tallowby::tools::codex
