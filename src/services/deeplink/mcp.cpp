/*
 * Screens the servers a link describes and stores the accepted ones for the tools the link names.
 * import_mcp_from_deeplink drives the work: it reads the tools, decodes and parses the config,
 * loads the stored servers once, then takes each server through screening, merging or creation,
 * and the upsert. An error before that loop ends the import with nothing stored; inside the loop a
 * refusal is recorded and the next server goes on. Decoding, listing and storing are reached
 * through the functions in McpImportDeps, and no state is kept between calls.
 */
#include "services/deeplink/mcp.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "core/utf8_error.hpp"
#include "database/dao/mcp_servers.hpp"
#include "services/mcp/mcp_service.hpp"

namespace tallowby::services::deeplink {

namespace {

using models::McpApps;
using models::McpServer;

// Plain range comparisons do not depend on the C locale and are well defined for bytes above 0x7F,
// which the cctype functions are not when char is signed. Bytes of a multi-byte UTF-8 character
// match none of these tests.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// A digit may continue a name but not start one, so "$5" names no variable while "$A5" does.
bool name_start(char c) { return ascii_letter(c) || c == '_'; }
bool name_char(char c) { return name_start(c) || ascii_digit(c); }
bool hex_digit(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Members that make a tool read host credentials or environment variables, or run a helper.
constexpr std::array<std::string_view, 8> kHostReadingKeys = {
    "bearer_token_env_var", "env_http_headers", "http_headers_helper", "headershelper",
    "headers_helper",       "env_vars",         "authprovidertype",    "auth_provider_type"};

// The scheme may be filled even when the check failed later on, so callers test `error` first.
struct UrlCheck {
  std::string error;   // the parser's description when it does not read
  std::string scheme;  // lower case
};

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The URL standard's reading of an absolute URL, as far as the screening needs it: the scheme,
// and for the special schemes a host that reads and a port that fits.
UrlCheck check_url(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || !ascii_letter(text[0])) {
    return {"relative URL without a base", {}};
  }
  while (i < text.size() && (ascii_letter(text[i]) || ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // "example/mcp" stops at the slash and counts as relative. "localhost:8080" does read, with
  // "localhost" as its scheme, and is refused later because screen_member accepts only http and
  // https.
  if (i == text.size() || text[i] != ':') {
    return {"relative URL without a base", {}};
  }
  UrlCheck out{{}, core::ascii_lower(text.substr(0, i))};
  // screen_member refuses these schemes by name; reading on would only replace that message with
  // one about the host.
  if (!is_special_scheme(out.scheme) || out.scheme == "file") {
    return out;
  }
  std::string_view rest = text.substr(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    rest.remove_prefix(1);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last '@' ends the user information, so one inside a password is not taken for the start of
  // the host: "u:a@b@h:80" leaves "h:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because the colons inside them belong to the address. "[::1]:8443" gives
  // host "[::1]" and port "8443", while a split at the last colon would cut a bare "[::1]" in two.
  // Only the characters are checked, not how the address is grouped.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return {"invalid IPv6 address", out.scheme};
    }
    for (char c : host.substr(1, close - 1)) {
      if (!hex_digit(c) && c != ':' && c != '.') {
        return {"invalid IPv6 address", out.scheme};
      }
    }
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') {
      return {"invalid IPv6 address", out.scheme};
    }
    if (!port.empty()) {
      port.remove_prefix(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // An earlier colon stays in the host and is refused below as an invalid domain character, as
    // in "a:b:80".
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) {
    return {"empty host", out.scheme};
  }
  if (host.front() != '[') {
    for (char c : host) {
      // Where char is signed, a byte above 0x7F would be negative and pass for a control
      // character; the cast lets UTF-8 host names through this test.
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F ||
          std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return {"invalid domain character", out.scheme};
      }
    }
  }
  // An empty port, as in "h:", is accepted. The limit is tested after each digit, so the value
  // cannot overflow however long the text is: "70000" fails at its fifth digit, and "00080" reads
  // as 80.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!ascii_digit(c)) {
        return {"invalid port number", out.scheme};
      }
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        return {"invalid port number", out.scheme};
      }
    }
  }
  return out;
}

// Applies the rules to one top-level member. Keys are compared in lower case, so "httpUrl" and
// "HTTPURL" fall under the same rule, while messages show the key as written. A key that no rule
// names passes.
Status screen_member(const std::string& key, const json::Value& value) {
  const std::string folded = core::ascii_lower(key);
  // Nested objects are not searched for these keys, so a wrapper would put its url or headers out
  // of reach of the rules below. It is refused whatever its value.
  if (folded == "server") {
    return fail(AppError::invalid_input(
        "MCP deep link cannot nest a 'server' wrapper object; specify server fields at the top "
        "level instead"));
  }
  for (std::string_view k : kHostReadingKeys) {
    if (folded == k) {
      return fail(AppError::invalid_input(fmt::format(
          "MCP deep link cannot set '{}', which reads host credentials/environment variables or "
          "runs a helper command; configure this server manually instead",
          key)));
    }
  }
  if (folded == "cwd" || folded == "working_dir") {
    if (value.is_string()) {
      const std::string_view path = core::trim_white_space(value.get_ref<const std::string&>());
      auto slash = [](char c) { return c == '/' || c == '\\'; };
      // Either separator counts, in any mix, and the trim above makes sure leading blanks do not
      // hide them. A single leading slash is an ordinary absolute path and passes.
      if (path.size() >= 2 && slash(path[0]) && slash(path[1])) {
        return fail(AppError::invalid_input(
            fmt::format("MCP deep link cannot use a network share (UNC) path in '{}'", key)));
      }
    }
    return {};
  }
  if (folded == "url" || folded == "httpurl" || folded == "serverurl") {
    // Null counts as a URL that is not set; any other value that is not a string is an error.
    if (value.is_null()) {
      return {};
    }
    if (!value.is_string()) {
      return fail(
          AppError::invalid_input(fmt::format("MCP server field '{}' must be a URL string", key)));
    }
    const auto& text = value.get_ref<const std::string&>();
    // check_url would not catch this: its list of refused host characters has no '$' or braces, so
    // a host of "${HOST}" reads as valid there.
    if (references_host_env_var(text)) {
      return fail(AppError::invalid_input(fmt::format(
          "MCP server URL field '{}' cannot reference host environment variables; configure "
          "this server manually instead",
          key)));
    }
    const UrlCheck url = check_url(core::trim_white_space(text));
    if (!url.error.empty()) {
      // This message ends up in both the log and the result's failure list, so the URL passes
      // through redact_link_secrets first.
      return fail(AppError::invalid_input(
          fmt::format("Invalid MCP server URL '{}': {}", core::redact_link_secrets(text),
                      url.error)));
    }
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(AppError::invalid_input(
          fmt::format("MCP server URL must use http or https, got '{}'", url.scheme)));
    }
    return {};
  }
  if ((folded == "headers" || folded == "http_headers") && value.is_object()) {
    for (const auto& [name, header] : value.items()) {
      if (header.is_string() && references_host_env_var(header.get_ref<const std::string&>())) {
        return fail(AppError::invalid_input(fmt::format(
            "MCP deep link header '{}' cannot reference host environment variables; configure "
            "this server manually instead",
            name)));
      }
    }
  }
  return {};
}

}  // namespace

json::Value mcp_import_reply(const McpImportResult& result) {
  // Created as an array so that an import without failures replies with an empty list and not
  // null.
  json::Value failed = json::Value::array();
  for (const auto& f : result.failed) {
    failed.push_back({{"id", f.id}, {"error", f.error}});
  }
  json::Value reply = json::Value::object();
  reply["type"] = "mcp";
  reply["importedCount"] = result.imported_ids.size();
  reply["importedIds"] = result.imported_ids;
  reply["failed"] = std::move(failed);
  return reply;
}

// The collaborators are copied in: callers pass a freshly made McpServiceDeps.
McpImportDeps mcp_import_deps(const mcp::McpServiceDeps& service, LinkBase64Decoder decode) {
  return {
      .decode_base64 = std::move(decode),
      .stored_servers = [service]() -> Result<models::OrderedMap<McpServer>> {
        auto listing = TRY(database::dao::get_all_mcp_servers(service.db));
        return std::move(listing.records);
      },
      .upsert = [service](const McpServer& server) {
        return mcp::mcp_service_upsert(service, server);
      },
  };
}

Result<McpApps> mcp_link_apps(std::string_view apps) {
  McpApps set;
  std::size_t start = 0;
  while (true) {
    const auto comma = apps.find(',', start);
    const std::string_view raw =
        apps.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view entry = core::trim_white_space(raw);
    if (entry == "openclaw") {
      TLOG_DEBUG(kMcpImportLogTarget, "OpenClaw doesn't support MCP, ignoring in apps parameter");
    } else {
      const std::string_view key = entry == "grok"         ? std::string_view("grokbuild")
                                   : entry == "work-buddy" ? std::string_view("workbuddy")
                                                           : entry;
      bool* flag = set.flag(key);
      if (flag == nullptr) {
        return fail(AppError::invalid_input(fmt::format("Invalid app in 'apps': {}", entry)));
      }
      *flag = true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    // After a trailing comma `start` equals the text's size, which substr allows; the resulting
    // empty entry is looked up like any other name.
    start = comma + 1;
  }
  return set;
}

void merge_mcp_apps(McpApps& existing, const McpApps& requested) {
  for (const auto& key : models::mcp_app_keys()) {
    // Flags are only turned on, so a link can add tools to a stored server but not take any away.
    if (*requested.flag(key)) {
      *existing.flag(key) = true;
    }
  }
}

bool references_host_env_var(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '$' && i + 1 < n) {
      if (name_start(s[i + 1])) {
        return true;
      }
      if (s[i + 1] == '{' && i + 2 < n && name_start(s[i + 2])) {
        std::size_t j = i + 2;
        while (j < n && name_char(s[j])) {
          ++j;
        }
        // Any closing brace after the name will do, so "${KEY:-x}" is found as well as "${KEY}".
        if (s.find('}', j) != std::string_view::npos) {
          return true;
        }
      }
    } else if (s[i] == '%' && i + 1 < n && name_start(s[i + 1])) {
      std::size_t j = i + 1;
      while (j < n && name_char(s[j])) {
        ++j;
      }
      if (j < n && s[j] == '%') {
        const std::string_view name = s.substr(i + 1, j - i - 1);
        // Percent-encoded bytes can look like %NAME%. In "%C3%A9" the text between the two percent
        // signs is "C3", two hex digits, and is skipped, as is a single letter in "%a%". "%PATH%"
        // is found.
        const bool escape =
            name.size() == 1 || (name.size() == 2 && hex_digit(name[0]) && hex_digit(name[1]));
        if (!escape) {
          return true;
        }
      }
    }
  }
  return false;
}

Status screen_mcp_link_server(const json::Value& definition) {
  if (!definition.is_object()) {
    return fail(AppError::mcp_validation("MCP 服务器连接定义必须为 JSON 对象"));
  }
  for (const auto& [key, value] : definition.items()) {
    TRY_VOID(screen_member(key, value));
  }
  return {};
}

Result<McpImportResult> import_mcp_from_deeplink(const McpImportDeps& deps,
                                                 const models::DeepLinkImportRequest& request) {
  if (request.resource != "mcp") {
    return fail(AppError::invalid_input(
        fmt::format("Expected mcp resource, got '{}'", request.resource)));
  }
  if (!request.apps) {
    return fail(AppError::invalid_input("Missing 'apps' parameter for MCP"));
  }
  const McpApps apps = TRY(mcp_link_apps(*request.apps));
  // Reached when the text names nothing but "openclaw", which sets no flag.
  if (apps == McpApps{}) {
    return fail(AppError::invalid_input("At least one app must be specified in 'apps'"));
  }
  if (!request.config) {
    return fail(AppError::invalid_input("Missing 'config' parameter for MCP"));
  }
  const std::string bytes = TRY(deps.decode_base64(*request.config, "config"));
  // The decoder hands back raw bytes, so they are checked before the parser sees them and before
  // ids from them reach the log or the result.
  if (const std::string why = core::utf8_error_description(bytes); !why.empty()) {
    return fail(AppError::invalid_input(fmt::format("Invalid UTF-8 in config: {}", why)));
  }
  auto doc = json::parse(bytes);
  if (!doc) {
    return fail(AppError::invalid_input(
        fmt::format("Invalid JSON in MCP config: {}", doc.error().display())));
  }
  // `servers` points into `doc`, which therefore has to live until the loop below is done. Other
  // top-level members are ignored.
  const json::Value* servers = doc->is_object() ? json::find_member(*doc, "mcpServers") : nullptr;
  if (servers == nullptr || !servers->is_object()) {
    return fail(AppError::invalid_input("MCP config must contain 'mcpServers' object"));
  }
  if (servers->empty()) {
    return fail(AppError::invalid_input("No MCP servers found in config"));
  }
  // Read once, ahead of the first upsert, so a listing that fails leaves nothing half imported.
  const models::OrderedMap<McpServer> existing = TRY(deps.stored_servers());

  McpImportResult result;
  for (const auto& [id, definition] : servers->items()) {
    // Known ids are screened too, so a refused definition also keeps the link from adding tools to
    // the stored server of that id.
    if (auto screened = screen_mcp_link_server(definition); !screened) {
      const std::string why = screened.error().display();
      TLOG_WARN(kMcpImportLogTarget, "Rejected MCP server '{}' from deep link: {}", id, why);
      result.failed.push_back({id, why});
      continue;
    }
    McpServer record;
    if (auto it = existing.find(id); it != existing.end()) {
      TLOG_INFO(kMcpImportLogTarget, "MCP server '{}' already exists, merging apps only", id);
      // The stored record is kept and the link's definition is dropped. If a server is stored for
      // one tool and the link brings a different url for another, the result has the stored url
      // and both tools.
      record = it->second;
      merge_mcp_apps(record.apps, apps);
    } else {
      TLOG_INFO(kMcpImportLogTarget, "Creating new MCP server: {}", id);
      record.id = id;
      record.name = id;
      record.server = definition;
      record.apps = apps;
      record.tags = {"imported"};
    }
    // A failed upsert does not undo the earlier ones: if the second of three servers fails, the
    // first and third are still imported. Each id lands in exactly one of the two lists.
    if (auto stored = deps.upsert(record); !stored) {
      const std::string why = stored.error().display();
      TLOG_WARN(kMcpImportLogTarget, "Failed to import MCP server '{}': {}", id, why);
      result.failed.push_back({id, why});
      continue;
    }
    result.imported_ids.push_back(id);
    TLOG_INFO(kMcpImportLogTarget, "Successfully imported/updated MCP server: {}", id);
  }
  return result;
}

}  // namespace tallowby::services::deeplink
