/*
 * Translates a request into the tool runner's form, runs it on the real host, and maps a runner
 * failure to an AppError and its output to a ToolCliOutput.
 */
#include "services/provider/tool_cli.hpp"

#include <fmt/format.h>

#include "services/tools_install/tool_runner.hpp"

namespace tallowby::services::provider {

Result<ToolCliOutput> run_tool_cli(const ToolCliRequest& request) {
  tools_install::ToolRunRequest run{.tool = request.tool,
                                    .args = request.args,
                                    .env = request.env,
                                    .working_dir = request.working_dir};
  if (request.timeout.count() > 0) {
    // Rounding up keeps a tiny limit positive: 500 ns becomes 1 ms, not 0.
    run.timeout = std::chrono::ceil<std::chrono::milliseconds>(request.timeout);
  }
  auto output = tools_install::run_tool_cli(tools_install::real_tool_host(), run);
  if (!output) {
    return fail(AppError::message(output.error()));
  }
  return ToolCliOutput{output->status, std::move(output->stdout_text),
                       std::move(output->stderr_text)};
}

}  // namespace tallowby::services::provider
