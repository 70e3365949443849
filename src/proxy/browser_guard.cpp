#include "proxy/browser_guard.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "proxy/ip_text.hpp"
#include "proxy/remote_access.hpp"

namespace tallowby::proxy {
namespace {

std::string_view strip_brackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_local_host_name(std::string_view h) {
  return h == "localhost" || ends_with(h, ".localhost") || ends_with(h, ".local") ||
         ends_with(h, ".internal");
}

std::string strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// "127.0.0.1" or "localhost", with or without a port: the Host a local client sends, read
// without a parse (the general reading accepts it too).
bool is_plain_loopback_host(std::string_view value) {
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!value.starts_with(name)) {
      continue;
    }
    std::string_view port = value.substr(name.size());
    if (port.empty()) {
      return true;
    }
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) {
      return false;
    }
    port.remove_prefix(1);
    return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool connection_is_local(std::string_view listen_address,
                         const std::optional<ConnectionInfo>& conn) {
  return is_loopback_listen_address(listen_address) || (conn && is_local_connection(*conn));
}

}  // namespace

std::optional<std::string_view> check_browser_request(
    std::string_view path, const HeaderList& headers, std::string_view listen_address,
    const std::optional<ConnectionInfo>& conn, const std::optional<std::string>& client_host) {
  static constexpr std::string_view kWebPage = "requests from web pages are not accepted";
  static constexpr std::string_view kBadHost = "unexpected Host header";
  if (!path.starts_with("/claude-desktop/") && header_value(headers, "origin")) {
    return kWebPage;
  }
  if (!connection_is_local(listen_address, conn)) {
    return std::nullopt;
  }
  auto host_value = header_value(headers, "host");
  if (!host_value) {
    return std::nullopt;
  }
  if (is_plain_loopback_host(*host_value)) {
    return std::nullopt;
  }
  if (!is_visible_header_value(*host_value)) {
    return kBadHost;
  }
  auto authority = boost::urls::parse_authority(core::trim_white_space(*host_value));
  if (!authority) {
    return kBadHost;
  }
  std::string host =
      core::ascii_lower(strip_trailing_dots(strip_brackets(authority->encoded_host())));
  if (host.empty()) {
    return kBadHost;
  }
  if (canonical_ip(host) || is_local_host_name(host)) {
    return std::nullopt;
  }
  if (client_host) {
    std::string configured = core::ascii_lower(
        strip_trailing_dots(strip_brackets(core::trim_white_space(*client_host))));
    if (!configured.empty() && configured == host) {
      return std::nullopt;
    }
  }
  return kBadHost;
}

std::string browser_guard_body(std::string_view reason) {
  json::Value inner = json::Value::object();
  inner["type"] = "forbidden";
  inner["message"] = "Tallowby local proxy: " + std::string(reason);
  json::Value body = json::Value::object();
  body["error"] = std::move(inner);
  return json::dump_compact(body);
}

}  // namespace tallowby::proxy
