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
