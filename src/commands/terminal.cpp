#include "commands/terminal.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "models/app_type.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/app_context.hpp"
#include "services/terminal/provider_terminals.hpp"

namespace tallowby::commands {

awaitable<Status> open_provider_terminal(std::shared_ptr<services::AppContext> state,
                                         std::shared_ptr<CopilotAuthState> copilot_auth,
                                         std::string app, std::string provider_id,
                                         std::optional<std::string> cwd,
                                         std::optional<bool> skip_permissions,
                                         std::optional<std::string> extra_args,
                                         std::optional<bool> agy_use_current_login) {
  (void)agy_use_current_login;
  auto tool = models::parse_app_type(app);
  if (!tool) {
    co_return fail(std::move(tool.error()));
  }
  auto proxy_url = co_await database::dao::load_global_proxy_url_async(state->db);
  if (!proxy_url) {
    co_return fail(proxy_url.error());
  }
  services::terminal::ProviderTerminalRequest request{.app = *tool,
                                                      .provider_id = std::move(provider_id),
                                                      .cwd = std::move(cwd),
                                                      .skip_permissions =
                                                          skip_permissions.value_or(false),
                                                      .extra_args = std::move(extra_args)};
  std::function<std::expected<void, std::string>()> job = [state, copilot_auth,
                                                          request = std::move(request),
                                                          url = std::move(*proxy_url)] {
    return services::terminal::open_provider_terminal(
        services::terminal::program_provider_terminal_deps(*state, url, copilot_auth), request);
  };
  auto opened = co_await runtime::blocking(std::move(job));
  if (!opened) {
    co_return fail(AppError::message(
        fmt::format("Failed to launch terminal: {}", opened.error().display())));
  }
  if (!*opened) {
    co_return fail(AppError::message(opened->error()));
  }
  co_return Status{};
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_provider_terminal, "state",
                            "copilotAuth", "app",
                                 "providerId", "cwd", "skipPermissions", "extraArgs",
                                 "agyUseCurrentLogin");
