#include "commands/hermes.hpp"

namespace tallowby::commands {

awaitable<Result<json::Value>> launch_hermes_dashboard() {
  // `hermes dashboard` needs the terminal launcher (launch_command_in_terminal), which this
  // build does not have yet: say so rather than pretend the dashboard opened.
  co_return fail(AppError::message(
      "launch_hermes_dashboard: the terminal launcher (launch_command_in_terminal) is not built "
      "yet"));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard);
