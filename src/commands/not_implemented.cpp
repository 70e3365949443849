/*
 * Fails a command with an error that names it; the task form wraps the inline one, so both give
 * the same text.
 */
#include "commands/not_implemented.hpp"

#include <fmt/format.h>

namespace tallowby::commands {

Result<json::Value> not_implemented(const CommandContext& ctx) {
  return fail(AppError::message(fmt::format("not implemented: {}", ctx.command)));
}

awaitable<Result<json::Value>> not_implemented_task(const CommandContext& ctx) {
  co_return not_implemented(ctx);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::not_implemented);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::not_implemented_task);
