/*
 * Finds out who a Claude Code folder is signed in as, asks the CLI for its own status, and shapes
 * stored accounts for display. A status query first describes its command as data, with names and
 * prefixes to drop and variables to set; the runner turns that into an "env" call, and the JSON is
 * then cut out of the printed text. Unreadable and malformed input both end as an empty optional,
 * so callers can't tell them apart. The identity key links the parts: the account view compares it
 * with the key of the current sign-in.
 */
#include "services/accounts/claude/account_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "tools/claude_code/provider_settings.hpp"
#include "core/fs.hpp"

extern char** environ;

namespace tallowby::services::accounts::claude {

namespace {

constexpr std::chrono::milliseconds kStatusTimeout{20'000};

// A value of nothing but white space counts as absent, just like a missing member.
std::optional<std::string> trimmed_string(const json::Value& object, std::string_view key) {
  const std::string* s = json::find_string(object, key);
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string t(core::trim_white_space(*s));
  return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool is_account_folder_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<ClaudeIdentity> read_claude_identity(const std::filesystem::path& folder) {
  auto text = read_whole(folder / ".claude.json");
  if (!text) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return std::nullopt;
  }
  return claude_identity_from_config(*parsed);
}

std::optional<ClaudeIdentity> claude_identity_from_config(const json::Value& config) {
  if (!config.is_object()) {
    return std::nullopt;
  }
  const json::Value* account = json::find_member(config, "oauthAccount");
  if (account == nullptr || !account->is_object()) {
    return std::nullopt;
  }
  auto uuid = trimmed_string(*account, "accountUuid");
  if (!uuid) {
    return std::nullopt;
  }
  ClaudeIdentity id;
  // The colon stays even without an organization: "u1" alone gives "u1:", and with "o1" it gives
  // "u1:o1". Another form would no longer match the keys of stored accounts.
  id.key = *uuid + ":" + trimmed_string(*account, "organizationUuid").value_or("");
  id.email = trimmed_string(*account, "emailAddress");
  id.org_name = trimmed_string(*account, "organizationName");
  return id;
}

ClaudeCommand claude_account_command(const std::filesystem::path& config_dir,
                                     std::vector<std::string> args) {
  ClaudeCommand c;
  c.program = "claude";
  c.args = std::move(args);
  c.remove_prefixes = {"ANTHROPIC_", "CLAUDE_CODE_USE_"};
  // The rest of the provider variables Claude Code's settings may carry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (tools::claude_code::is_claude_provider_env_key(name)) {
      c.remove_names.emplace_back(name);
    }
  }
  // Removed and set again on purpose: the runner emits the removal as an option and the new value
  // as an operand, and "env" applies operands after its options.
  c.remove_names.emplace_back("CLAUDE_CONFIG_DIR");
  c.set = {{"CLAUDE_CONFIG_DIR", config_dir.string()}};
  c.working_dir = config_dir;
  return c;
}

ClaudeCommandRunner system_claude_runner() {
  return [](const ClaudeCommand& command) -> Result<platform::CapturedOutput> {
    auto env_program = platform::find_program("env");
    if (!env_program) {
      return fail(AppError::message("env program not found on PATH"));
    }
    platform::CapturedRun run;
    run.program = *env_program;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      // The loop runs over the variables this process has, so a listed name that isn't set adds no
      // option.
      bool drop = std::find(command.remove_names.begin(), command.remove_names.end(), name) !=
                  command.remove_names.end();
      for (const auto& prefix : command.remove_prefixes) {
        drop = drop || name.starts_with(prefix);
      }
      if (drop) {
        run.args.push_back("-u");
        run.args.push_back(name);
      }
    }
    // Assignments have to stand between the last "-u" option and the program name, as in "-u
    // CLAUDE_CONFIG_DIR CLAUDE_CONFIG_DIR=/x claude auth status --json".
    for (const auto& [name, value] : command.set) {
      run.args.push_back(name + "=" + value);
    }
    // `env` reads no option after the first operand: the program and its arguments follow.
    run.args.push_back(command.program);
    run.args.insert(run.args.end(), command.args.begin(), command.args.end());
    run.working_dir = command.working_dir;
    run.timeout = command.timeout;
    return platform::run_captured(run);
  };
}

std::optional<AuthStatus> auth_status_from_output(std::string_view output) {
  // Text around the object is tolerated: in 'ok {"orgName":"X"} done' the braces are at 3 and 17,
  // so the 15 characters between and including them are parsed.
  const auto open = output.find('{');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const auto close = output.rfind('}');
  if (close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto parsed = json::parse(output.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  AuthStatus status;
  for (auto [key, member] :
       {std::pair{"email", &status.email}, std::pair{"orgName", &status.org_name},
        std::pair{"subscriptionType", &status.subscription_type}}) {
    // An absent or null member leaves its field empty, but a member of another type rejects the
    // whole status.
    const json::Value* v = json::find_member(*parsed, key);
    if (v == nullptr || v->is_null()) {
      continue;
    }
    if (!v->is_string()) {
      return std::nullopt;
    }
    *member = v->get<std::string>();
  }
  return status;
}

std::optional<AuthStatus> claude_auth_status(const std::filesystem::path& config_dir,
                                             const ClaudeCommandRunner& runner) {
  // Calling an empty std::function would throw, so a missing runner is answered as an unknown
  // status.
  if (!runner) {
    return std::nullopt;
  }
  ClaudeCommand command = claude_account_command(config_dir, {"auth", "status", "--json"});
  command.timeout = kStatusTimeout;
  auto output = runner(command);
  if (!output) {
    return std::nullopt;
  }
  return auth_status_from_output(output->stdout_text);
}

bool claude_config_has_credentials(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return false;
  }
  const auto file = folder / ".credentials.json";
  // The error-code overloads don't throw, so an unreachable path reads as no credentials. A
  // directory with this name doesn't count.
  return std::filesystem::exists(file, ec) && !std::filesystem::is_directory(file, ec);
}

ClaudeAccountView claude_account_view(const std::string& key, const AccountData& account,
                                      const std::filesystem::path& accounts_root,
                                      const std::optional<std::string>& current_identity) {
  // The closing true is not_on_this_computer: an account counts as absent until one of the checks
  // below finds it.
  ClaudeAccountView view{key,          account.email,           account.org_name,
                         account.plan, account.rate_limit_tier, account.added_at,
                         true};
  // The id becomes part of a path, so one that isn't 32 lower-case hex digits stops here, and the
  // view stays marked absent even for the current identity.
  if (!is_account_folder_id(account.local_id)) {
    return view;
  }
  const auto config = accounts_root / "claude-accounts" / account.local_id / "config";
  // Appending extends the last component to "config.prev", beside the folder and not inside it.
  // The name has to agree with claude_account_backup_dir.
  auto backup = config;
  backup += ".prev";
  if (claude_config_has_credentials(config) || claude_config_has_credentials(backup)) {
    view.not_on_this_computer = false;
    return view;
  }
  // Without credentials in either folder, the account is still here if Claude Code itself is
  // signed in with this identity.
  view.not_on_this_computer = !(current_identity && *current_identity == key);
  return view;
}

std::string claude_account_label(const ClaudeAccountView& view) {
  if (view.email) {
    return *view.email;
  }
  if (view.org_name) {
    return *view.org_name;
  }
  // Last resort when neither email nor organization is known: a key starting "1a2b3c4d" gives
  // "Claude (1a2b3c)".
  return fmt::format("Claude ({})", view.key.substr(0, 6));
}

std::string claude_store_text(const StoreFile& store) { return models::to_pretty(store); }

Result<provider::ClaudeSwitchSnapshot> forget_claude_login_expiry(
    const provider::ClaudeAccountService& service, const std::filesystem::path& accounts_root,
    const std::string& key) {
  // A service without an update function saves nothing and yields an empty snapshot as a success.
  if (!service.update_snapshot) {
    return provider::ClaudeSwitchSnapshot{};
  }
  return service.update_snapshot(
      accounts_root, [&key](provider::ClaudeSwitchSnapshot& s) { s.login_expiry.erase(key); });
}

Result<provider::ClaudeSwitchSnapshot> clear_claude_login_expiries(
    const provider::ClaudeAccountService& service, const std::filesystem::path& accounts_root) {
  if (!service.update_snapshot) {
    return provider::ClaudeSwitchSnapshot{};
  }
  return service.update_snapshot(accounts_root,
                                 [](provider::ClaudeSwitchSnapshot& s) { s.login_expiry.clear(); });
}

}  // namespace tallowby::services::accounts::claude
