/*
 * Takes the login and the GitHub host out of the CLI's config.json, giving up with no user at the
 * first member that is missing or of the wrong kind, except for the host, which has a default and
 * a plain-text fallback.
 */
#include "tools/copilot/cli_account.hpp"

#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "tools/copilot/providers_file.hpp"

namespace tallowby::tools::copilot {

std::optional<CopilotCliUser> read_copilot_cli_signed_in_user(const std::filesystem::path& home,
                                                              std::string_view public_domain) {
  auto config = read_copilot_json_object(home / "config.json");
  if (!config || !*config || !(*config)->is_object()) {
    return std::nullopt;
  }
  const json::Value* user = json::find_member(**config, "lastLoggedInUser");
  if (user == nullptr || !user->is_object()) {
    return std::nullopt;
  }
  const std::string* login = json::find_string(*user, "login");
  if (login == nullptr) {
    return std::nullopt;
  }
  CopilotCliUser out;
  out.login = std::string(core::trim_white_space(*login));
  if (out.login.empty()) {
    return std::nullopt;
  }
  const std::string* host_text = json::find_string(*user, "host");
  const std::string host =
      host_text != nullptr ? *host_text : "https://" + std::string(public_domain);
  auto url = boost::urls::parse_absolute_uri(host);
  if (url && url->has_authority() && !url->encoded_host().empty()) {
    out.github_domain = core::ascii_lower(url->encoded_host());
    // encoded_host keeps the brackets of an IPv6 address; "[::1]" is stored as "::1".
    if (out.github_domain.starts_with('[') && out.github_domain.ends_with(']')) {
      out.github_domain = out.github_domain.substr(1, out.github_domain.size() - 2);
    }
    return out;
  }
  std::string_view trimmed = core::trim_white_space(host);
  while (trimmed.ends_with('/')) {
    trimmed.remove_suffix(1);
  }
  out.github_domain = std::string(trimmed);
  return out;
}

}  // namespace tallowby::tools::copilot
