/*
 * Builds the child command that asks the CLI for its usage report, and ranks the quota tiers for
 * display. The command grows in stages: a base with the proxy entries, then the arguments, the
 * removal of key variables, the working folder and finally the hardening. It stays a plain value
 * until it is converted into a captured run with a time limit.
 */
#include "services/accounts/agy_usage.hpp"

#include <array>

#include "proxy/child_proxy_env.hpp"

namespace tallowby::services::accounts {

using tools::antigravity::AgyCommand;

AgyCommand new_agy_command(const std::filesystem::path& program,
                           const std::optional<std::string>& global_proxy_url, bool own_no_proxy) {
  AgyCommand command{.program = program, .args = {}, .env = {}, .env_remove = {}, .cwd = {}};
  command.env["AGY_CLI_DISABLE_AUTO_UPDATE"] = "true";
  if (global_proxy_url) {
    for (auto& [name, value] :
         tallowby::proxy::proxy_env_for_child(*global_proxy_url, true, {}, own_no_proxy)) {
      // Assigning by name replaces an earlier entry, so a proxy value wins over one already set
      // under that name.
      command.env[name] = std::move(value);
    }
  }
  return command;
}

platform::CapturedRun agy_captured_run(const AgyCommand& command,
                                       std::chrono::milliseconds timeout) {
  return platform::CapturedRun{.program = command.program,
                               .args = command.args,
                               .env = {command.env.begin(), command.env.end()},
                               .env_remove = command.env_remove,
                               .working_dir = command.cwd,
                               .timeout = timeout};
}

AgyCommand agy_usage_command(const std::filesystem::path& program,
                             const std::optional<std::string>& global_proxy_url, bool own_no_proxy,
                             const std::optional<std::filesystem::path>& config_dir_override,
                             const std::filesystem::path& home) {
  AgyCommand command = new_agy_command(program, global_proxy_url, own_no_proxy);
  if (config_dir_override) {
    command.args.push_back("--gemini_dir=" + config_dir_override->string());
  }
  for (const char* arg : {"--print", "/usage", "--output-format", "json"}) {
    command.args.emplace_back(arg);
  }
  // Both steps are needed: erasing drops a value set on the command, and the removal list keeps an
  // inherited one from reaching the child.
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}) {
    command.env.erase(name);
    command.env_remove.emplace_back(name);
  }
  tools::antigravity::command_cwd_or_home(command, home);
  tools::antigravity::harden_agy_command(command);
  return command;
}

int agy_quota_tier_rank(std::string_view tier) {
  static constexpr std::array<std::string_view, 4> kTiers = {
      "agy_gemini_five_hour", "agy_gemini_weekly", "agy_gemini_argon_weekly",
      "agy_third_party_five_hour"};
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (kTiers[i] == tier) {
      return static_cast<int>(i);
    }
  }
  // Taken from the array's size, so the rank for unknown tiers stays last when a tier is added.
  return static_cast<int>(kTiers.size());
}

}  // namespace tallowby::services::accounts
