#include "proxy/error_response.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

std::uint16_t proxy_error_status(const ProxyError& e) {
  using K = ProxyErrorKind;
  switch (e.kind) {
    case K::RequestBodyTooLarge:
    case K::UpstreamBodyTooLarge:
    case K::BindFailed:
    case K::StopTimeout:
    case K::StopFailed:
    case K::DatabaseError:
    case K::InternalError:
      return 500;
    case K::AlreadyRunning:
      return 409;
    case K::NotRunning:
    case K::NoAvailableProvider:
    case K::AllProvidersCircuitOpen:
    case K::NoProvidersConfigured:
    case K::MaxRetriesExceeded:
      return 503;
    case K::ForwardFailed:
      return 502;
    case K::UpstreamError:
      return e.status;
    case K::ConfigError:
    case K::InvalidRequest:
      return 400;
    case K::TransformError:
      return 422;
    case K::Timeout:
      return 504;
    case K::AuthError:
      return 401;
    case K::CodexQuotaProtected:
    case K::CodexOfficialLoginPaused:
      return 403;
  }
  return 500;
}

std::uint16_t proxy_error_response_status(const ProxyError& e) {
  switch (e.kind) {
    case ProxyErrorKind::RequestBodyTooLarge:
      return 413;
    case ProxyErrorKind::UpstreamBodyTooLarge:
      return 502;
    case ProxyErrorKind::UpstreamError:
      return e.status >= 100 && e.status <= 999 ? e.status : 502;
    default:
      break;
  }
  // The shared body budget ran out: the request may well succeed a moment later.
  if (is_body_budget_error(e)) {
    return 503;
  }
  return proxy_error_status(e);
}

std::string proxy_error_body(std::string_view message, std::string_view type) {
  json::Value inner = json::Value::object();
  inner["message"] = std::string(message);
  inner["type"] = std::string(type);
  json::Value body = json::Value::object();
  body["error"] = std::move(inner);
  return json::dump_compact(body);
}

ClientResponse json_response(std::uint16_t status, std::string body) {
  ClientResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

ClientResponse proxy_error_response(const ProxyError& e) {
  const std::uint16_t status = proxy_error_response_status(e);
  if (e.kind != ProxyErrorKind::UpstreamError) {
    return json_response(status, proxy_error_body(e.display(), "proxy_error"));
  }
  if (!e.body) {
    return json_response(
        status,
        proxy_error_body(fmt::format("Upstream error (status {})", e.status), "upstream_error"));
  }
  if (json::parse(*e.body)) {
    // The tool sees the upstream's own error, byte for byte.
    return json_response(status, *e.body);
  }
  return json_response(status, proxy_error_body(*e.body, "upstream_error"));
}

}  // namespace tallowby::proxy
