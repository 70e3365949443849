#include "services/terminal/session_resume.hpp"

#include <map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/spawn.hpp"
#include "proxy/child_proxy_env.hpp"

namespace tallowby::services::terminal {

bool proxy_url_has_credentials(std::string_view url) {
  url = core::trim_white_space(url);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return false;
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return false;
  }
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  return colon != std::string_view::npos || !userinfo.empty();
}

std::string add_proxy_env_to_resume_command(std::string_view command,
                                            const std::optional<std::string>& proxy_url) {
  if (!proxy_url) {
    return std::string(command);
  }
  if (proxy_url_has_credentials(*proxy_url)) {
    TLOG_INFO("tallowby_lib::commands::session_manager", "全局代理带凭据，恢复会话的命令里不加代理");
    return std::string(command);
  }
  const bool agy = core::trim_white_space_start(command).starts_with("agy ");
  // Antigravity commands may take a SOCKS proxy and get no no-proxy pair; the others the reverse.
  std::map<std::string, std::string> child_env;
  if (agy) {
    child_env["NO_PROXY"] = "";
  }
  auto pairs = proxy::proxy_env_for_child(core::trim_white_space(*proxy_url), agy, child_env, false);
  if (pairs.empty()) {
    return std::string(command);
  }
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += name + "=" + platform::shell_single_quote(value) + " ";
  }
  out += command;
  return out;
}

bool looks_like_agy_private_resume(std::string_view command) {
  return command.starts_with("agy ") && command.find("--gemini_dir=") != std::string_view::npos &&
         command.find(" --conversation=") != std::string_view::npos;
}

}  // namespace tallowby::services::terminal
