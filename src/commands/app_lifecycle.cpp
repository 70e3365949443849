#include "commands/app_lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::commands {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tallowby_lib";

awaitable<void> restart_after_answer(std::shared_ptr<shell::Application> app, ExitCleanup cleanup) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::use_awaitable);
  if (cleanup) {
    co_await cleanup(app);
  }
  TLOG_INFO(kTarget, "restart requested by the interface");
  app->request_restart();
}

}  // namespace

awaitable<Result<bool>> restart_app(const CommandContext& ctx) {
  if (!ctx.app) {
    co_return fail(AppError::message(state_not_managed_text("app", ctx.command)));
  }
  if (ctx.save_window_state) {
    ctx.save_window_state(*ctx.app);
  }
  // The restart waits a moment, so the interface hears true before the process goes away.
  ctx.app->runtime().spawn(restart_after_answer(ctx.app, ctx.exit_cleanup));
  co_return true;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::restart_app);
