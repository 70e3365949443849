/*
 * Prepares resume commands of the session browser for a terminal. A command kept as text gets the
 * proxy as shell assignments in front. An Antigravity command for a private profile is instead
 * traced back to its card and conversation id, and resume_agy_session_terminal builds a new launch
 * from these two, passing the id and the proxy through the spec and not through command text.
 */
#include "services/terminal/session_resume.hpp"

#include <map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/spawn.hpp"
#include "database/dao/providers.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/terminal/provider_terminals.hpp"
#include "services/terminal/terminals.hpp"
#include "tools/json_members.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/sessions.hpp"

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
  // The prefix becomes part of the command text, where a password would be readable, so such a
  // proxy is left out and only the fact is logged.
  if (proxy_url_has_credentials(*proxy_url)) {
    TLOG_INFO("tallowby_lib::commands::session_manager", "全局代理带凭据，恢复会话的命令里不加代理");
    return std::string(command);
  }
  // The trailing space makes this match the whole program name: "agy --x" counts, "agyx --x" does
  // not.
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
    // Quoting keeps characters such as "&" in the URL from being read by the shell. Each pair ends
    // in a space, so the command can follow directly.
    out += name + "=" + platform::shell_single_quote(value) + " ";
  }
  out += command;
  return out;
}

Result<std::optional<AgyResumeMatch>> recognize_agy_resume_command(
    const database::Database& db, const std::filesystem::path& app_dir, std::string_view command) {
  auto listing = TRY(database::dao::list_providers_with_skipped(db, models::AppType::Agy));
  auto providers = database::dao::log_skipped_rows("识别会话恢复命令", std::move(listing));
  for (auto& [id, provider] : providers) {
    const tools::antigravity::AgyStoreRoot store{
        .kind = tools::antigravity::AgyStoreKind::PrivateProfile,
        .root = tools::antigravity::agy_profile_dir(app_dir, id)};
    // Building the command with an empty conversation id yields the part that comes before the id,
    // so recognition follows the same format as the commands themselves.
    const auto prefix = tools::antigravity::agy_resume_command(store, "");
    if (!prefix || !command.starts_with(*prefix)) {
      continue;
    }
    const std::string_view rest = command.substr(prefix->size());
    // The whole remainder must be an id: "abc-1" matches, "abc-1 x" does not, so a command with
    // anything appended is not taken for a resume command.
    if (tools::antigravity::is_valid_agy_id(rest)) {
      return std::optional<AgyResumeMatch>(AgyResumeMatch{std::move(provider), std::string(rest)});
    }
  }
  // No match is a success with an empty value; an error means the cards could not be listed.
  return std::optional<AgyResumeMatch>();
}

std::expected<void, std::string> resume_agy_session_terminal(
    const TerminalLauncher& launcher, const tools::antigravity::AgyTerminalDirs& dirs,
    const models::Provider& provider, std::string_view conversation_id,
    const std::optional<std::string>& cwd, const std::optional<std::string>& proxy_url) {
  auto spec = prepare_agy_terminal(provider, dirs);
  if (!spec) {
    return std::unexpected(spec.error());
  }
  const json::Value* env = tools::json_member(&provider.settings_config, "env");
  add_proxy_env(*spec, env, proxy_url);
  // The conversation lies in the card's private folder, so a launch with the ordinary sign-in
  // would not find it. This can happen when the card lost its key after the session was made.
  if (!spec->config_path) {
    return std::unexpected(
        fmt::format("「{}」已不再带 API Key，无法恢复它在私有目录里的会话", provider.name));
  }
  spec->args.push_back(fmt::format("--conversation={}", conversation_id));
  auto dir = validate_terminal_cwd(cwd);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (auto launched = launch_in_terminal(launcher, *spec, *dir); !launched) {
    return std::unexpected(fmt::format("启动终端失败: {}", launched.error()));
  }
  return {};
}

}  // namespace tallowby::services::terminal
