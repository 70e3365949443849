#pragma once
// The answer of every command whose subsystem is not built yet: the failure
// "not implemented: <name>".

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::commands {

Result<json::Value> not_implemented(const CommandContext& ctx);
awaitable<Result<json::Value>> not_implemented_task(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::not_implemented);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::not_implemented_task);
