#include "services/provider/tool_cli.hpp"

#include <fmt/format.h>

#include "platform/spawn.hpp"

namespace tallowby::services::provider {

Result<ToolCliOutput> run_tool_cli(const ToolCliRequest& request) {
  auto program = platform::find_program(request.tool);
  if (!program) {
    return fail(AppError::message(fmt::format("{}: command not found", request.tool)));
  }
  platform::CapturedRun run{
      .program = *program,
      .argv = {request.tool},
      .env = request.env,
      .working_dir = request.working_dir,
      .timeout = std::chrono::ceil<std::chrono::milliseconds>(request.timeout),
  };
  run.argv.insert(run.argv.end(), request.args.begin(), request.args.end());
  auto output = TRY(platform::run_captured(run));
  if (output.timed_out) {
    return fail(AppError::message(
        fmt::format("{} timed out after {} ms", request.tool, run.timeout.count())));
  }
  return ToolCliOutput{output.status, std::move(output.stdout_text), std::move(output.stderr_text)};
}

}  // namespace tallowby::services::provider
