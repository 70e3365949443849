#include "proxy/handlers/models_list.hpp"

#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/handlers/claude_desktop.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/catalog.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kModelsListLog = "tallowby_lib::proxy::handlers::models";
constexpr std::string_view kOfficialPath = "/backend-api/codex/models";
constexpr std::uint64_t kOfficialBodyLimit = 8ull * 1024 * 1024;
constexpr std::chrono::seconds kOfficialTimeout{10};
constexpr std::string_view kSkippedHeaders[] = {"host",
                                                "content-length",
                                                "connection",
                                                "keep-alive",
                                                "proxy-authorization",
                                                "proxy-connection",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade"};

ClientResponse json_response(std::uint16_t status, std::string body) {
  ClientResponse out;
  out.status = status;
  out.headers.push_back({"content-type", "application/json"});
  out.body = std::move(body);
  return out;
}

ClientResponse empty_list() { return json_response(200, R"({"models":[]})"); }

std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The request headers that go to the official endpoint, in order.
HeaderList forwarded_headers(const HeaderList& headers) {
  std::vector<std::string> listed;
  for (auto value : header_values(headers, "connection")) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      const auto comma = value.find(',', pos);
      const auto token = core::trim_white_space(value.substr(pos, comma - pos));
      if (!token.empty()) {
        listed.push_back(core::ascii_lower(token));
      }
      if (comma == std::string_view::npos) {
        break;
      }
      pos = comma + 1;
    }
  }
  HeaderList out;
  for (const auto& h : headers) {
    const std::string name = core::ascii_lower(h.name);
    bool skip = std::find(listed.begin(), listed.end(), name) != listed.end();
    for (auto s : kSkippedHeaders) {
      skip = skip || name == s;
    }
    if (!skip) {
      out.push_back(h);
    }
  }
  return out;
}

struct CatalogRead {
  bool configured = false;               // a guarded catalogue path was found
  std::optional<ClientResponse> answer;  // the file's answer (or the empty list on failure)
};

CatalogRead read_catalog() {
  CatalogRead r;
  const auto dir = tools::codex::codex_config_dir(
      core::fs::get_home_dir(), settings::config_dir_override(models::AppType::Codex));
  auto text = tools::codex::read_text_file_capped(tools::codex::codex_config_path(dir));
  if (!text) {
    return r;
  }
  auto path = tools::codex::guard_codex_model_catalog_path(*text, dir);
  if (!path) {
    return r;
  }
  r.configured = true;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) {
    return r;
  }
  auto content = tools::codex::read_text_file_capped(*path);
  if (!content) {
    TLOG_WARN(kModelsListLog, "[models] 拒绝读取越界或过大的目录文件: {}", content.error().display());
    r.answer = empty_list();
    return r;
  }
  auto parsed = json::parse(*content);
  r.answer = parsed ? json_response(200, json::dump_compact(*parsed)) : empty_list();
  return r;
}

// The current Codex provider runs on the official login and the setting lets the proxy use it.
bool official_login_in_effect(const ProxyState& state) {
  if (settings::settings_snapshot().codex_proxy_without_official_login) {
    return false;
  }
  auto provider = mode::effective_current_provider(state->db, state->home, models::AppType::Codex);
  return provider && *provider && mode::uses_codex_official_auth(**provider);
}

awaitable<std::optional<ClientResponse>> fetch_official_list(ProxyState state,
                                                             const ProxyRequest& req) {
  std::string url = state->chatgpt_backend;
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  url += kOfficialPath;
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    url += "?";
    url += query_of(req.target);
  }
  HttpClientRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = forwarded_headers(req.headers);
  request.timeout = kOfficialTimeout;
  const bool asked_compression = !header_value(req.headers, "accept-encoding");
  if (asked_compression) {
    request.headers.push_back({"accept-encoding", "gzip"});
  }
  // Clients made here never follow redirects: the tool's bearer token must not travel on.
  // Chosen without a conditional expression: g++ 12 destroys such a temporary twice in a
  // coroutine.
  std::shared_ptr<HttpClient> client = state->client;
  if (state->outbound) {
    client = state->outbound->http_client_for_url(url);
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    TLOG_WARN(kModelsListLog, "[Codex] 官方模型列表转发失败，交给 Codex 用自带列表: {}",
              sent.error().text);
    co_return std::nullopt;
  }
  if (sent->status >= 300 && sent->status <= 399) {
    std::string location(header_value(sent->headers, "location").value_or(""));
    TLOG_WARN(kModelsListLog, "[Codex] 官方模型列表被重定向到 {}，交给 Codex 用自带列表", location);
    co_return std::nullopt;
  }
  const std::uint16_t status = sent->status;
  HeaderList headers = std::move(sent->headers);
  auto body =
      co_await collect_upstream_body(std::move(sent->body), kOfficialBodyLimit, state->budget);
  if (!body) {
    TLOG_WARN(kModelsListLog, "[Codex] 读取官方模型列表失败，交给 Codex 用自带列表: {}",
              body.error().display());
    co_return std::nullopt;
  }
  std::string bytes = std::move(body->bytes);
  if (asked_compression) {
    auto decoded = decode_official_models_body(headers, std::move(bytes));
    if (!decoded) {
      co_return std::nullopt;
    }
    bytes = std::move(*decoded);
  }
  strip_hop_by_hop_headers(headers);
  remove_header(headers, "content-length");
  ClientResponse out;
  out.status = status;
  out.headers = std::move(headers);
  out.body = std::move(bytes);
  co_return out;
}

}  // namespace

bool has_real_bearer_token(const HeaderList& headers) {
  auto value = header_value(headers, "authorization");
  if (!value) {
    return false;
  }
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) {
      return false;
    }
  }
  std::vector<std::string_view> words;
  std::string_view rest = *value;
  while (true) {
    rest = core::trim_white_space(rest);
    if (rest.empty()) {
      break;
    }
    const auto end = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    rest = rest.substr(end);
  }
  return words.size() == 2 && core::ascii_iequals(words[0], "bearer") &&
         words[1].find("PROXY_MANAGED") == std::string_view::npos;
}

std::optional<std::string> decode_official_models_body(HeaderList& headers, std::string body) {
  const auto encoding = content_encoding_of(headers);
  if (!encoding) {
    return body;
  }
  remove_header(headers, "content-encoding");
  if (body.empty()) {
    return body;
  }
  auto decoded = decode_content_encoding(*encoding, body, kOfficialBodyLimit);
  if (!decoded) {
    TLOG_WARN(kModelsListLog, "[Codex] 官方模型列表用了解不了的压缩 {}，交给 Codex 用自带列表", *encoding);
    return std::nullopt;
  }
  if (!*decoded) {
    TLOG_WARN(kModelsListLog, "[Codex] 解压官方模型列表失败，交给 Codex 用自带列表: {}",
              decoded->error().display());
    return std::nullopt;
  }
  return std::move(**decoded);
}

awaitable<ClientResponse> serve_models_list(ProxyState state, const ProxyRequest& req) {
  if (is_claude_models_request(req.target, req.headers)) {
    json::Value list = co_await claude_stack_models_list(state);
    co_return json_response(200, json::dump_compact(list));
  }
  // Named jobs: g++ 12 destroys a temporary inside co_await twice.
  auto read_job = [] { return read_catalog(); };
  auto catalog = co_await runtime::blocking(std::move(read_job));
  const bool configured = catalog && catalog->configured;
  if (catalog && catalog->answer) {
    co_return std::move(*catalog->answer);
  }
  if (has_real_bearer_token(req.headers)) {
    auto login_job = [state] { return official_login_in_effect(state); };
    auto official = co_await runtime::blocking(std::move(login_job));
    if (official && *official) {
      std::optional<ClientResponse> answer = co_await fetch_official_list(state, req);
      if (answer) {
        co_return std::move(*answer);
      }
    }
  }
  if (!configured) {
    TLOG_DEBUG(kModelsListLog,
               "[models] stale guard: catalog not served (model_catalog_json not set to tallowby "
               "catalog)");
  }
  co_return empty_list();
}

}  // namespace tallowby::proxy::handlers
