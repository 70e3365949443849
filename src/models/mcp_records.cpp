#include "models/mcp_records.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/unicode.hpp"
#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

constexpr const char* kFlagKeys[] = {
    "mcode",  "kimi",  "dsh",    "workbuddy", "agy",      "copilot", "codebuddy", "zcode", "qoder",
    "claude", "codex", "gemini", "grokbuild", "opencode", "hermes",  "pi",        "omp"};

template <class T>
std::vector<bool T::*> flag_members() {
  return {&T::mcode,     &T::kimi,     &T::dsh,    &T::workbuddy, &T::agy,   &T::copilot,
          &T::codebuddy, &T::zcode,    &T::qoder,  &T::claude,    &T::codex, &T::gemini,
          &T::grokbuild, &T::opencode, &T::hermes, &T::pi,        &T::omp};
}

template <class T>
RecordDesc<T> flag_record(std::string name) {
  auto r = record<T>(std::move(name));
  const auto members = flag_members<T>();
  for (std::size_t i = 0; i < members.size(); ++i) {
    r = std::move(r).field(kFlagKeys[i], members[i], UseDefault{});
  }
  return r;
}

constexpr auto kNotEmpty = [](const auto& c) { return !c.empty(); };

}  // namespace

template <class Kind>
bool* AppFlagSet<Kind>::flag(std::string_view app_id) {
  const auto members = flag_members<AppFlagSet<Kind>>();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (app_id == kFlagKeys[i]) {
      return &(this->*members[i]);
    }
  }
  return nullptr;
}

template struct AppFlagSet<McpAppsKind>;
template struct AppFlagSet<SkillAppsKind>;

const std::vector<std::string>& mcp_app_keys() {
  static const std::vector<std::string> keys(std::begin(kFlagKeys), std::end(kFlagKeys));
  return keys;
}

const RecordDesc<McpApps>& record_desc(Tag<McpApps>) {
  static const auto d = flag_record<McpApps>("McpApps");
  return d;
}

const RecordDesc<SkillApps>& record_desc(Tag<SkillApps>) {
  static const auto d = flag_record<SkillApps>("SkillApps");
  return d;
}

const RecordDesc<McpServer>& record_desc(Tag<McpServer>) {
  using S = McpServer;
  static const auto d = record<S>("McpServer")
                            .field("id", &S::id)
                            .field("name", &S::name)
                            .field("server", &S::server)
                            .field("apps", &S::apps)
                            .field("description", &S::description)
                            .field("homepage", &S::homepage)
                            .field("docs", &S::docs)
                            .field("tags", &S::tags, UseDefault{}, WriteIf{kNotEmpty});
  return d;
}

const RecordDesc<ConnectionSpec>& record_desc(Tag<ConnectionSpec>) {
  using C = ConnectionSpec;
  static const auto d = record<C>("ConnectionSpec")
                            .field("type", &C::type)
                            .field("command", &C::command)
                            .field("args", &C::args, UseDefault{})
                            .field("env", &C::env, UseDefault{})
                            .field("cwd", &C::cwd)
                            .field("url", &C::url)
                            .field("headers", &C::headers, UseDefault{});
  return d;
}

const std::vector<std::string>& connection_spec_keys() {
  static const std::vector<std::string> keys = {"type", "command", "args",   "env",
                                                "cwd",  "url",     "headers"};
  return keys;
}

json::Value keep_connection_keys(const json::Value& spec) {
  if (!spec.is_object()) {
    return spec;
  }
  json::Value out = json::Value::object();
  const auto& keys = connection_spec_keys();
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) {
      out[it.key()] = it.value();
    }
  }
  return out;
}

namespace {

bool has_nonblank_string(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !core::trim_white_space(it->get_ref<const std::string&>()).empty();
}

}  // namespace

Status validate_mcp_spec(const json::Value& connection) {
  if (!connection.is_object()) {
    return fail(AppError::mcp_validation("MCP 服务器连接定义必须为 JSON 对象"));
  }
  std::string type = "stdio";
  if (auto it = connection.find("type"); it != connection.end() && it->is_string()) {
    type = it->get<std::string>();
    if (type != "stdio" && type != "http" && type != "sse") {
      return fail(AppError::mcp_validation(
          "MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"));
    }
  }
  if (type == "stdio" && !has_nonblank_string(connection, "command")) {
    return fail(AppError::mcp_validation("stdio 类型的 MCP 服务器缺少 command 字段"));
  }
  if (type != "stdio" && !has_nonblank_string(connection, "url")) {
    return fail(AppError::mcp_validation(type + " 类型的 MCP 服务器缺少 url 字段"));
  }
  return {};
}

std::string mcp_spec_type(const json::Value& connection) {
  if (!connection.is_object()) {
    return "stdio";
  }
  if (auto it = connection.find("type"); it != connection.end() && it->is_string()) {
    const std::string& type = it->get_ref<const std::string&>();
    if (type != "stdio") {
      return type;
    }
  }
  if (has_nonblank_string(connection, "command")) {
    return "stdio";
  }
  if (has_nonblank_string(connection, "url")) {
    return "http";
  }
  return "stdio";
}

const RecordDesc<UnreadableMcpServer>& record_desc(Tag<UnreadableMcpServer>) {
  using U = UnreadableMcpServer;
  static const auto d = record<U>("UnreadableMcpServer")
                            .field("id", &U::id)
                            .field("name", &U::name)
                            .field("error", &U::error);
  return d;
}

const RecordDesc<McpResyncResult>& record_desc(Tag<McpResyncResult>) {
  using R = McpResyncResult;
  static const auto d = record<R>("McpResyncResult")
                            .field("app", &R::app)
                            .field("ok", &R::ok)
                            .field("error", &R::error, WriteAlways{});
  return d;
}

std::vector<McpServer> select_mcp_servers(const OrderedMap<McpServer>& servers,
                                          const std::vector<std::string>& requested) {
  std::vector<McpServer> out;
  for (const auto& [id, server] : servers) {
    if (std::find(requested.begin(), requested.end(), id) != requested.end()) {
      out.push_back(server);
    }
  }
  return out;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::McpApps);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillApps);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::McpServer);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ConnectionSpec);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UnreadableMcpServer);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::McpResyncResult);
