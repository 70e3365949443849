#include "services/provider/tool_cli.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/spawn.hpp"

namespace tallowby::services::provider {

Result<ToolCliOutput> run_tool_cli(const ToolCliRequest& request) {
  auto program = platform::find_program(request.tool);
  if (!program) {
    return fail(AppError::message(fmt::format("{}: command not found", request.tool)));
  }
  platform::CapturedRun run{
      .program = *program,
      .args = request.args,
      .env = request.env,
      .working_dir = request.working_dir,
      .timeout = std::chrono::ceil<std::chrono::milliseconds>(request.timeout),
  };
  auto output = platform::run_captured(run);
  if (!output) {
    if (output.error().code == std::errc::timed_out) {
      return fail(AppError::message(
          fmt::format("{} timed out after {} ms", request.tool, run.timeout.count())));
    }
    return fail(std::move(output.error()));
  }
  return ToolCliOutput{output->status, std::move(output->stdout_text),
                       std::move(output->stderr_text)};
}

}  // namespace tallowby::services::provider
