#include "commands/hermes.hpp"

#include "core/runtime.hpp"
#include "core/paths.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "services/app_context.hpp"
#include "services/terminal/launcher.hpp"
#include "services/terminal/terminals.hpp"

namespace tallowby::commands {

awaitable<Result<json::Value>> launch_hermes_dashboard(std::shared_ptr<services::AppContext> state) {
  auto proxy_url = co_await database::dao::load_global_proxy_url_async(state->db);
  if (!proxy_url) {
    co_return fail(proxy_url.error());
  }
  auto opened = co_await runtime::blocking([url = *proxy_url] {
    return services::terminal::open_hermes_dashboard_terminal(
        services::terminal::real_terminal_launcher(), url, core::get_home_dir());
  });
  if (!opened) {
    co_return fail(opened.error());
  }
  if (!*opened) {
    co_return fail(AppError::message(opened->error()));
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard, "state");
