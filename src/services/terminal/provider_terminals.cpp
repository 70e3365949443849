/*
 * Turns a provider card into a TerminalLaunchSpec (program, arguments, environment, banner,
 * temporary files) and starts it in a terminal. open_provider_terminal checks the request, finds
 * the card, and lets prepare_provider_terminal pick the preparer for the app; proxy variables, the
 * permission flag and the extra-argument check are then applied to the finished spec. Errors of
 * the services below are flattened to display text on the way up. Temporary files travel inside
 * the spec, so a step that gives up after preparation has to remove them.
 */
#include "services/terminal/provider_terminals.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "mode/current.hpp"
#include "services/terminal/terminals.hpp"
#include "tools/json_members.hpp"

namespace tallowby::services::terminal {

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::services::terminal";

// Best effort: the error_code overload keeps a failed removal from throwing over the error the
// caller is about to return. A path that is already gone is no error for remove_all.
void remove_paths(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}

std::unexpected<std::string> missing(std::string_view what) {
  return std::unexpected(fmt::format("{} is not available yet", what));
}

}  // namespace

std::expected<TerminalLaunchSpec, std::string> prepare_codex_terminal(
    const tools::codex::TerminalContext& context, const models::Provider& provider,
    const MakeLaunchDir& make_dir) {
  // The routing check runs before any folder is made, so a card it refuses leaves nothing on disk.
  auto plan = tools::codex::codex_terminal_routing_check(context, provider);
  if (!plan) {
    return std::unexpected(plan.error().display());
  }
  return codex_terminal_spec(std::move(*plan), provider.name, make_dir);
}

// Takes the plan by value because its overrides and environment are moved into the spec. The
// catalogue is written first, since its path becomes one more override, and the limit is checked
// only after that.
std::expected<TerminalLaunchSpec, std::string> codex_terminal_spec(
    tools::codex::CodexTerminalPlan plan, std::string_view provider_name,
    const MakeLaunchDir& make_dir) {
  std::vector<std::string> overrides = std::move(plan.config_overrides);
  std::vector<std::filesystem::path> temp_files;
  if (plan.model_catalog) {
    auto dir = make_dir();
    if (!dir) {
      return std::unexpected(fmt::format("写入临时模型目录失败: {}", dir.error().display()));
    }
    const auto file = *dir / "codex_catalog.json";
    if (auto st = core::fs::write_file_atomic(file, *plan.model_catalog, {.secret = true}); !st) {
      // temp_files is still empty at this point, so the new folder has to be removed by name.
      remove_paths({*dir});
      return std::unexpected(fmt::format("写入临时模型目录失败: {}", st.error().display()));
    }
    overrides.push_back(tools::codex::catalog_path_override(file.string()));
    // The file is listed before its folder, so a cleanup that goes through the list in order finds
    // the folder already emptied.
    temp_files = {file, *dir};
  }
  // The count includes the catalogue's override. A plan with 24 of its own passes without a
  // catalogue, but with one it reaches 25 and is refused, and the catalogue just written is
  // removed.
  if (overrides.size() > kMaxCodexOverrides) {
    remove_paths(temp_files);
    return std::unexpected(fmt::format("「{}」要覆盖的 Codex 配置项太多", provider_name));
  }
  TerminalLaunchSpec spec{.program = "codex", .temp_files = std::move(temp_files), .tool = "codex"};
  // Each override takes two arguments, the flag and then its value: two overrides a and b give
  // "-c", a, "-c", b.
  for (auto& o : overrides) {
    spec.args.emplace_back("-c");
    spec.args.push_back(std::move(o));
  }
  for (auto& [name, value] : plan.environment) {
    spec.env.push_back({std::move(name), std::move(value)});
  }
  // The loop above moved the strings out but left the vector's size alone, so empty() still tells
  // whether there were overrides. A plan with environment entries only gets the "current config"
  // banner.
  spec.banner = overrides.empty()
                    ? "Starting Codex with its current config"
                    : "Using this provider for Codex in this terminal only (config.toml is unchanged)";
  return spec;
}

std::expected<TerminalLaunchSpec, std::string> prepare_grok_terminal(
    const database::Database& db, const std::filesystem::path& app_home,
    const std::filesystem::path& grok_dir, const models::Provider& provider) {
  auto current = mode::current_provider_id_for_app(db, app_home, models::AppType::GrokBuild, true);
  if (!current) {
    return std::unexpected(current.error().display());
  }
  // Having no current card at all is refused the same way as having a different one; the first
  // test also guards the second dereference.
  if (!*current || **current != provider.id) {
    return std::unexpected(
        AppError::localized(
            "grokbuild.terminal.not_current",
            fmt::format("Grok Build 不能只对一个终端换供应商：请先切换到「{}」，再打开终端",
                        provider.name),
            fmt::format("Grok Build can't use a different provider in a single terminal. Switch "
                        "to \"{}\" first, then open the terminal",
                        provider.name))
            .display());
  }
  return TerminalLaunchSpec{.program = "grok",
                            .env = {{"GROK_HOME", grok_dir.string()}},
                            .banner = "Starting Grok Build with its current config",
                            .tool = "grok"};
}

std::expected<TerminalLaunchSpec, std::string> prepare_agy_terminal(
    const models::Provider& provider, const tools::antigravity::AgyTerminalDirs& dirs) {
  auto plan = tools::antigravity::agy_terminal_env(provider, dirs);
  if (!plan) {
    return std::unexpected(plan.error().display());
  }
  TerminalLaunchSpec spec{.program = "agy", .tool = "agy"};
  // An entry with no value marks a variable to be taken out of the tool's environment, as opposed
  // to one set to an empty string.
  for (auto& name : plan->env_remove) {
    spec.env.push_back({std::move(name), std::nullopt});
  }
  if (plan->gemini_dir) {
    // Flag and path form a single argument, so spaces in the path cannot split it.
    spec.args.push_back("--gemini_dir=" + plan->gemini_dir->string());
  }
  if (plan->model) {
    spec.args.push_back("--model=" + *plan->model);
  }
  // config_path is filled for a private profile only. resume_agy_session_terminal relies on this:
  // it treats an empty config_path as a card without a private folder and refuses to resume.
  if (plan->private_profile) {
    spec.config_path = plan->gemini_dir;
    spec.banner = "Using a private Antigravity profile for this provider:";
  } else {
    spec.banner = "Starting Antigravity CLI with your signed-in account";
  }
  return spec;
}

std::expected<TerminalLaunchSpec, std::string> prepare_copilot_terminal(
    const models::Provider& provider, const std::optional<GitHubSignIn>& sign_in,
    const CopilotTerminalConfigFn& config) {
  if (!config) {
    return missing("the GitHub Copilot CLI launch spec of a card");
  }
  auto cfg = config(provider);
  if (!cfg) {
    return std::unexpected(cfg.error().display());
  }
  TerminalLaunchSpec spec{.program = "copilot", .env = std::move(cfg->env), .tool = "copilot"};
  // A card with its own model starts without the GitHub token, even when a sign-in was passed.
  // Token and host are added together, so the token always comes with the host it belongs to.
  if (!cfg->own_model && sign_in) {
    spec.env.push_back({"COPILOT_GITHUB_TOKEN", sign_in->token});
    spec.env.push_back({"COPILOT_GH_HOST", sign_in->host});
  }
  if (cfg->model) {
    if (has_control_character(*cfg->model)) {
      return std::unexpected(
          fmt::format("「{}」的模型名里有换行等控制字符，不能用来启动", provider.name));
    }
    spec.args.push_back("--model=" + *cfg->model);
  }
  if (cfg->reasoning_effort) {
    spec.args.push_back("--reasoning-effort=" + *cfg->reasoning_effort);
  }
  spec.banner = cfg->own_model ? "Starting GitHub Copilot CLI with this provider's model"
                               : "Starting GitHub Copilot CLI with your GitHub sign-in";
  return spec;
}

// Turns a failure into an empty set plus a warning, so callers need no error path. The terminal
// then starts with no live keys hidden.
MaskedLiveKeys masked_keys_or_empty(Result<MaskedLiveKeys> outcome) {
  if (outcome) {
    return std::move(*outcome);
  }
  TLOG_WARN(kLogTarget, "计算终端要挡住的 live 键失败，按原样启动: {}", outcome.error().display());
  return {};
}

std::expected<TerminalLaunchSpec, std::string> prepare_provider_terminal(
    const ProviderTerminalDeps& deps, models::AppType app, const models::Provider& provider) {
  using models::AppType;
  // Shared by the Claude case and the default case. The app's id goes to provider_env_vars along
  // with the settings, so the variables are read for the card's own app.
  auto claude_with_env = [&](const MaskedLiveKeys& masks) {
    return prepare_claude_terminal(provider_env_vars(provider.settings_config,
                                                     models::app_type_id(app)),
                                   provider.id, provider.name, masks, deps.make_dir);
  };
  switch (app) {
    case AppType::Claude: {
      std::optional<ClaudeAccountBinding> binding;
      if (deps.claude_account) {
        auto bound = deps.claude_account(provider);
        if (!bound) {
          return std::unexpected(bound.error().display());
        }
        // The hook's success value is itself optional: an error stops the launch, an empty value
        // means the card is not bound, and a value selects the account path below.
        binding = std::move(*bound);
      } else if (provider.category == "official" && provider.meta &&
                 provider.meta->bound_account_id("claude_official")) {
        return missing("a Claude card's bound account");
      }
      // Tests the binding, not its folder: a bound card with no config_dir still takes the account
      // launch and skips the card's environment and the key masking.
      if (binding) {
        return prepare_claude_account_terminal(binding->config_dir);
      }
      // A missing hook is turned into a failed Result, so it takes the same route as a failed
      // computation: a warning is logged and the terminal opens unmasked.
      Result<MaskedLiveKeys> keys =
          deps.claude_live_keys_to_mask
              ? deps.claude_live_keys_to_mask(provider)
              : Result<MaskedLiveKeys>(
                    fail(AppError::message("the live Claude Code keys to hide are not computed "
                                           "yet")));
      return claude_with_env(masked_keys_or_empty(std::move(keys)));
    }
    case AppType::Codex:
      return prepare_codex_terminal(deps.codex, provider, deps.make_dir);
    case AppType::GrokBuild:
      return prepare_grok_terminal(deps.codex.db, deps.app_home, deps.grok_dir, provider);
    case AppType::Agy:
      // The account switch comes before the spec is built, so a failed sign-in ends the launch
      // here. With no hook, only a card that names an account is refused.
      if (deps.switch_agy_account) {
        if (auto st = deps.switch_agy_account(provider); !st) {
          return std::unexpected(st.error().display());
        }
      } else if (tools::antigravity::agy_provider_account_id(provider)) {
        return missing("switching agy to a card's bound Antigravity account");
      }
      return prepare_agy_terminal(provider, deps.agy_dirs);
    case AppType::Copilot: {
      std::optional<GitHubSignIn> sign_in;
      if (deps.copilot_sign_in) {
        auto bound = deps.copilot_sign_in(provider);
        if (!bound) {
          return std::unexpected(bound.error().display());
        }
        sign_in = std::move(*bound);
      } else if (provider.meta && provider.meta->bound_account_id("github_copilot")) {
        return missing("a Copilot card's bound GitHub account");
      }
      return prepare_copilot_terminal(provider, sign_in, deps.copilot_config);
    }
    default:
      return claude_with_env({});
  }
}

std::expected<void, std::string> open_provider_terminal(const ProviderTerminalDeps& deps,
                                                        const ProviderTerminalRequest& request) {
  // Folder and extra arguments are checked before the listing and the preparation, so bad input is
  // turned away before an account is switched or a temporary file is written.
  auto cwd = validate_terminal_cwd(request.cwd);
  if (!cwd) {
    return std::unexpected(cwd.error());
  }
  auto extra = split_extra_args(request.extra_args);
  if (!extra) {
    return std::unexpected(extra.error());
  }
  auto providers = deps.list_providers(request.app);
  if (!providers) {
    return std::unexpected(fmt::format("获取提供商列表失败: {}", providers.error().display()));
  }
  // Points into `providers`, which must stay alive and unchanged until the last use of the card
  // below.
  const models::Provider* provider = nullptr;
  for (const auto& p : *providers) {
    if (p.id == request.provider_id) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) {
    return std::unexpected(fmt::format("提供商 {} 不存在", request.provider_id));
  }
  auto spec = prepare_provider_terminal(deps, request.app, *provider);
  if (!spec) {
    return std::unexpected(spec.error());
  }
  const json::Value* env = tools::json_member(&provider->settings_config, "env");
  // Runs on the finished spec and is given the card's own "env" member as well, so the card's
  // settings can be considered next to the global proxy.
  add_proxy_env(*spec, env, deps.proxy_url);
  if (request.skip_permissions) {
    permission_skip_flag(*spec);
  }
  // The check needs the complete spec, so it comes after preparation. On refusal the launch never
  // starts, and a Codex catalogue, for instance, would be left behind without the removal here.
  if (auto checked = check_terminal_args(*spec, *extra); !checked) {
    remove_spec_temp_files(*spec);
    return std::unexpected(checked.error());
  }
  if (auto launched = launch_in_terminal(deps.launcher, *spec, *cwd); !launched) {
    return std::unexpected(fmt::format("启动终端失败: {}", launched.error()));
  }
  return {};
}

}  // namespace tallowby::services::terminal
