#include "tools/gemini/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "live/json_edit.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::gemini {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::array<std::string_view, 9> kBookkeeping = {
    "type", "enabled", "source", "id", "name", "description", "tags", "homepage", "docs"};

// A number of `unit` milliseconds as whole milliseconds: negative gives 0, fractions are cut
// after the multiplication, too large gives the largest value.
std::uint64_t millis(const json::Value& v, std::uint64_t unit) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    return u > kMax / unit ? kMax : u * unit;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i <= 0) {
      return 0;
    }
    const auto u = static_cast<std::uint64_t>(i);
    return u > kMax / unit ? kMax : u * unit;
  }
  const double d = v.get<double>() * static_cast<double>(unit);
  if (!(d > 0)) {
    return 0;
  }
  if (d >= 18446744073709551615.0) {
    return kMax;
  }
  return static_cast<std::uint64_t>(d);
}

// Removing a member moves the object's last member into its place.
void take_out(json::Value& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  json::Value rebuilt = json::Value::object();
  const std::string last = (--object.end()).key();
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (m.key() == key) {
      if (last != key) {
        rebuilt[last] = object[last];
      }
    } else if (m.key() != last) {
      rebuilt[m.key()] = m.value();
    }
  }
  object = std::move(rebuilt);
}

std::uint64_t pick_timeout(json::Value& entry, const std::string& sec_key,
                           const std::string& ms_key, std::uint64_t fallback) {
  std::optional<std::uint64_t> value;
  if (const json::Value* sec = json::find_member(entry, sec_key); sec && sec->is_number()) {
    value = millis(*sec, 1000);
  }
  take_out(entry, sec_key);
  if (!value) {
    if (const json::Value* ms = json::find_member(entry, ms_key); ms && ms->is_number()) {
      value = millis(*ms, 1);
    }
    take_out(entry, ms_key);
  }
  return value.value_or(fallback);
}

bool dir_exists(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

std::optional<std::string_view> view_of(const live::OptBytes& bytes) {
  return bytes ? std::optional<std::string_view>(*bytes) : std::nullopt;
}

}  // namespace

Result<json::Value> gemini_mcp_entry(const std::string& id, const json::Value& entry) {
  if (!entry.is_object()) {
    return fail(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' 不是对象", id)));
  }
  json::Value out = entry;
  if (auto it = out.find("server"); it != out.end()) {
    if (!it->is_object()) {
      return fail(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' server 字段不是对象", id)));
    }
    json::Value server = *it;
    out = std::move(server);
  }
  if (const json::Value* type = json::find_member(out, "type"); type && *type == "http") {
    if (auto url = out.find("url"); url != out.end()) {
      json::Value value = *url;
      take_out(out, "url");
      out["httpUrl"] = std::move(value);
    }
  }
  for (std::string_view key : kBookkeeping) {
    take_out(out, std::string(key));
  }
  const std::uint64_t startup =
      pick_timeout(out, "startup_timeout_sec", "startup_timeout_ms", 10000);
  const std::uint64_t tool = pick_timeout(out, "tool_timeout_sec", "tool_timeout_ms", 60000);
  out["timeout"] = std::max(startup, tool);
  return out;
}

json::Value gemini_mcp_connection(json::Value entry) {
  if (!entry.is_object()) {
    return entry;
  }
  if (auto http = entry.find("httpUrl"); http != entry.end()) {
    json::Value url = *http;
    entry.erase("httpUrl");
    entry["url"] = std::move(url);
    entry["type"] = "http";
  } else if (!entry.contains("type")) {
    if (entry.contains("command")) {
      entry["type"] = "stdio";
    } else if (entry.contains("url")) {
      entry["type"] = "sse";
    }
  }
  return entry;
}

live::LiveEdit gemini_mcp_live_edit(const std::filesystem::path& path, const std::string& id,
                                    const std::optional<json::Value>& entry,
                                    std::shared_ptr<std::optional<AppError>> failure) {
  live::LiveEdit edit;
  edit.path = path;
  edit.transform = [id, entry, failure](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    auto doc = live::parse_json_document(target.string(), view_of(current));
    const bool root_not_object =
        doc ? !doc->root.is_object()
            : doc.error().kind == live::LiveError::Kind::Shape && doc.error().key_path.empty();
    if (!doc && !root_not_object) {
      return std::unexpected(std::move(doc.error()));
    }
    if (root_not_object) {
      if (failure) {
        *failure = AppError::config("~/.gemini/settings.json 根必须是对象");
      }
      return std::unexpected(live::LiveError::shape(target.string(), {}, live::kExpectedObject));
    }
    json::Value& root = doc->root;
    json::Value* servers = nullptr;
    if (auto it = root.find("mcpServers"); it != root.end() && it->is_object()) {
      servers = &*it;
    }
    if (!entry) {
      if (servers == nullptr || !servers->contains(id)) {
        return current;
      }
      servers->erase(id);
    } else {
      if (servers == nullptr) {
        root["mcpServers"] = json::Value::object();
        servers = &root["mcpServers"];
      }
      if (auto it = servers->find(id); it != servers->end() && json::equal(*it, *entry) &&
                                       json::dump_compact(*it) == json::dump_compact(*entry)) {
        return current;
      }
      (*servers)[id] = *entry;
    }
    auto text = live::render_json_document(target.string(), root, doc->style);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return live::OptBytes(std::move(*text));
  };
  return edit;
}

Result<std::size_t> gemini_mcp_import_text(std::string_view path, std::string_view text,
                                           McpImportMap& servers) {
  auto doc = live::parse_json_document(path, text);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  const json::Value* entries = json::find_member(doc->root, "mcpServers");
  if (entries == nullptr || !entries->is_object() || entries->empty()) {
    return std::size_t{0};
  }
  McpImportTally tally(servers, {.log_target = kMcpLogTarget, .flag = "gemini", .label = "Gemini"});
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    tally.take(it.key(), gemini_mcp_connection(it.value()));
  }
  return tally.finish();
}

void register_gemini_mcp(McpWriterTable& table, const WriterDeps& deps) {
  auto write = [deps](const std::string& id,
                      const std::optional<json::Value>& connection) -> Status {
    if (!dir_exists(gemini_config_dir(deps.home))) {
      return {};
    }
    std::optional<json::Value> entry;
    if (connection) {
      entry = TRY(gemini_mcp_entry(id, *connection));
    }
    auto failure = std::make_shared<std::optional<AppError>>();
    return run_mcp_live_edit(
        deps, "gemini", gemini_mcp_live_edit(gemini_settings_path(deps.home), id, entry, failure),
        failure);
  };
  McpWriters w;
  w.sync_server = write;
  w.remove_server = [write](const std::string& id) { return write(id, std::nullopt); };
  w.read_servers = [deps](McpImportMap& servers) -> Result<std::size_t> {
    const std::filesystem::path path = gemini_settings_path(deps.home);
    return import_live_text(path, [&](std::string_view text) {
      return gemini_mcp_import_text(path.string(), text, servers);
    });
  };
  table[models::AppType::Gemini] = std::move(w);
}

}  // namespace tallowby::tools::gemini
