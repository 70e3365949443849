/*
 * Checks a proxy URL by hand and turns it into environment entries for a child process. An empty
 * list means the URL was refused. The URL is tested in steps, scheme separator, then host, then
 * scheme, and nothing is added until all have passed.
 */
#include "proxy/child_proxy_env.hpp"

#include <cstdlib>

#include "core/unicode.hpp"

namespace tallowby::proxy {

std::vector<std::pair<std::string, std::string>> proxy_env_for_child(
    std::string_view proxy_url, bool allow_socks, const std::map<std::string, std::string>& child_env,
    bool own_no_proxy) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string url(core::trim_white_space(proxy_url));
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= url.size()) {
    return out;
  }
  const std::string scheme = core::ascii_lower(std::string_view(url).substr(0, sep));
  const std::string_view rest = std::string_view(url).substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the credentials, so "u:p@q@host:8080" still yields "host:8080".
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty() || host_port.front() == ':' ||
      host_port.find_first_of(" \t\r\n") != std::string_view::npos) {
    return out;
  }
  std::string value;
  if (scheme == "http" || scheme == "https") {
    value = url;
  } else if (allow_socks && scheme == "socks5") {
    value = url;
  } else if (allow_socks && scheme == "socks5h") {
    value = "socks5" + url.substr(sep);
  } else {
    return out;
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    out.emplace_back(name, value);
  }
  bool child_names_no_proxy = false;
  for (const auto& [name, _] : child_env) {
    child_names_no_proxy = child_names_no_proxy || core::ascii_iequals(name, "NO_PROXY");
  }
  if (!own_no_proxy && !child_names_no_proxy) {
    out.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
    out.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
  }
  return out;
}

bool own_env_has_no_proxy() {
  // Only presence counts, so a variable set to an empty string also gives true.
  return std::getenv("NO_PROXY") != nullptr || std::getenv("no_proxy") != nullptr;
}

}  // namespace tallowby::proxy
