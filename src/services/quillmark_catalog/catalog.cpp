#include "services/quillmark_catalog/catalog.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/response_head.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::quillmark_catalog {
namespace {

namespace tp = ::tallowby::proxy;
using std::chrono::system_clock;

constexpr std::string_view kCatalogTooLarge = "分组目录过大";
constexpr std::string_view kCatalogUnusable = "分组目录已过期或格式不受支持";

system_clock::time_point now_of(const Clock& clock) {
  return clock ? clock() : system_clock::now();
}

// "host" or "host:port", split; 443 without a port.
std::pair<std::string, std::string> host_and_port(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(host), "443"};
  }
  return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

NoticeEndpoint endpoint(std::string_view host, const std::string* pin) {
  const auto [name, port] = host_and_port(host);
  NoticeEndpoint e{.url = fmt::format("https://{}:{}{}", name, port, kNoticesPath)};
  if (pin != nullptr) {
    e.pinned = fmt::format("{}:{}:{}", name, port, *pin);
  }
  return e;
}

// One attempt: the document's shown notices, or none for any failure.
awaitable<std::optional<json::Value>> try_endpoint(const NoticeFetch& fetch,
                                                   const NoticeEndpoint& target) {
  tp::HttpClientOptions options = tp::default_client_settings();
  options.connect_timeout = kNoticeConnectTimeout;
  options.total_timeout = kNoticeTotalTimeout;
  options.max_redirects = 0;
  options.max_idle_connections = 0;
  if (fetch.roots != nullptr) {
    options.tls_roots = fetch.roots;
  }
  if (target.pinned) {
    options.resolve = {*target.pinned};
  } else {
    options.system_proxy = true;
  }
  tp::HttpClient client(fetch.rt, std::move(options));
  tp::HttpClientRequest request;
  request.url = target.url;
  request.headers.push_back({"Accept", "application/json"});
  auto sent = co_await client.send(std::move(request));
  if (!sent || sent->status != 200) {
    co_return std::nullopt;
  }
  auto body = co_await tp::collect_upstream_body(std::move(sent->body), kMaxNoticesBytes, nullptr);
  if (!body) {
    co_return std::nullopt;
  }
  std::optional<models::Feed> feed = read_feed(body->bytes);
  if (!feed || !models::feed_is_current(*feed, now_of(fetch.now))) {
    co_return std::nullopt;
  }
  json::Value out = json::Value::array();
  for (const models::Notice& n : models::shown_notices(*feed, now_of(fetch.now))) {
    out.push_back(models::to_value(n));
  }
  co_return out;
}

}  // namespace

std::vector<NoticeEndpoint> notice_endpoints(const core::ServiceEndpoints& endpoints) {
  const std::vector<std::string>& h = endpoints.notice_hosts;
  if (h.size() < 4) {
    return {};
  }
  return {endpoint(h[0], &endpoints.notice_pin_first), endpoint(h[1], &endpoints.notice_pin_second),
          endpoint(h[2], &endpoints.notice_pin_second), endpoint(h[3], nullptr),
          endpoint(h[1], nullptr), endpoint(h[2], nullptr)};
}

std::optional<models::Feed> read_feed(std::string_view body) {
  auto feed = models::from_text<models::Feed>(body);
  if (!feed) {
    return std::nullopt;
  }
  return std::move(*feed);
}

awaitable<Result<json::Value>> fetch_notices(NoticeFetch fetch) {
  for (const NoticeEndpoint& target : fetch.endpoints) {
    auto shown = co_await try_endpoint(fetch, target);
    if (shown) {
      co_return std::move(*shown);
    }
  }
  co_return fail(AppError::message(std::string(kNoticesUnreachable)));
}

std::string catalog_url(const core::ServiceEndpoints& endpoints, models::CatalogSite site) {
  const std::string& base =
      site == models::CatalogSite::Main ? endpoints.docs_main_site : endpoints.docs_backup_site;
  return base + std::string(kCatalogPath);
}

Result<json::Value> codex_groups_from_body(std::string_view body, system_clock::time_point now) {
  auto catalog = models::from_text<models::Catalog>(body);
  if (!catalog) {
    return fail(AppError::message(catalog.error().display()));
  }
  if (catalog->schema_version != 1 || !(now < catalog->expires_at.value) ||
      catalog->groups.size() > 200) {
    return fail(AppError::message(std::string(kCatalogUnusable)));
  }
  json::Value groups = json::Value::array();
  for (models::UsableGroup& g : models::usable_codex_groups(*catalog)) {
    json::Value entry = json::Value::object();
    entry["id"] = g.id;
    entry["name"] = std::move(g.name);
    json::Value models = json::Value::array();
    for (std::string& m : g.models) {
      models.push_back(std::move(m));
    }
    entry["models"] = std::move(models);
    groups.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["expiresAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         catalog->expires_at.value.time_since_epoch())
                         .count();
  out["groups"] = std::move(groups);
  return out;
}

awaitable<Result<json::Value>> fetch_codex_groups(tp::HttpClient& client, std::string url,
                                                  Clock now) {
  tp::HttpClientRequest request;
  request.url = std::move(url);
  request.timeout = kCatalogTimeout;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    co_return fail(AppError::message(sent.error().text));
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return fail(AppError::message("HTTP " + tallowby::proxy::status_with_reason(sent->status)));
  }
  auto body = co_await tp::collect_upstream_body(std::move(sent->body), kMaxCatalogBytes, nullptr);
  if (!body) {
    if (body.error().kind == tp::ProxyErrorKind::UpstreamBodyTooLarge) {
      co_return fail(AppError::message(std::string(kCatalogTooLarge)));
    }
    co_return fail(AppError::message(body.error().display()));
  }
  co_return codex_groups_from_body(body->bytes, now_of(now));
}

}  // namespace tallowby::services::quillmark_catalog
