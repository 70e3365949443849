#include "commands/frame.hpp"

#include "shell/application.hpp"

namespace tallowby::commands {

std::string worker_failure_text(std::string_view text, std::string_view description) {
  std::string out(text);
  if (const auto at = out.find("{}"); at != std::string::npos) {
    out.replace(at, 2, description);
  }
  return out;
}

Result<std::shared_ptr<services::AppContext>> app_context_of(const CommandContext& ctx) {
  auto state = ctx.app ? ctx.app->state<services::AppContext>() : nullptr;
  if (!state) {
    return fail(AppError::message(std::string(kAppStateUnavailable)));
  }
  return state;
}

Result<services::AppContext*> services_of(const CommandContext& ctx) {
  if (ctx.services == nullptr) {
    return fail(AppError::message("The application context is not ready"));
  }
  return ctx.services;
}

}  // namespace tallowby::commands
