#include "commands/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "commands/app_lifecycle.hpp"
#include "commands/fake_invocation.hpp"
#include "eventually.hpp"

namespace tallowby::commands {
namespace {

namespace asio = boost::asio;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;

Result<std::string> repeat(std::string text, std::optional<std::uint32_t> times) {
  if (times == 0u) {
    return fail(AppError::message("times must be positive"));
  }
  std::string out;
  for (std::uint32_t i = 0; i < times.value_or(1); ++i) {
    out += text;
  }
  return out;
}

awaitable<Result<std::string>> repeat_later(std::string text, std::optional<std::uint32_t> times) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return repeat(std::move(text), times);
}

// Reads the context after a suspension: it must outlive the handler's first co_await.
awaitable<Result<std::string>> where(const CommandContext& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return ctx.command + "@" + ctx.window_label;
}

CommandContext context_for(const shell::Invocation& inv) {
  CommandContext ctx;
  ctx.command = inv.command;
  ctx.window_label = inv.window_label;
  ctx.app = inv.app;
  return ctx;
}

TEST(HandlerContract, ArgumentsAreReadByNameAndTheOutcomeAnsweredOnce) {
  struct Case {
    json::Value payload;
    bool ok;
    std::string body;
  } cases[] = {
      {{{"text", "ab"}, {"times", 2}}, true, R"("abab")"},
      {{{"text", "ab"}, {"times", nullptr}}, true, R"("ab")"},
      {{{"text", "ab"}, {"times", 0}}, false, "times must be positive"},
      {{{"times", 2}},
       false,
       "invalid args `text` for command `repeat`: command repeat missing required key text"},
      {{{"text", "ab"}, {"times", -1}},
       false,
       "invalid args `times` for command `repeat`: invalid value: integer `-1`, expected u32"},
  };
  FakeShell shell;
  for (bool task : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body + (task ? " (task)" : " (inline)"));
      AnswerBox box;
      shell::Invocation inv = shell.invocation("repeat", c.payload, box);
      CommandContext ctx = context_for(inv);
      if (task) {
        shell.rt.spawn(task_runner<&repeat_later, "text", "times">()(std::move(inv), ctx));
      } else {
        inline_runner<&repeat, "text", "times">()(inv, ctx);
        EXPECT_EQ(box.count(), 1);  // before the runner returned
      }
      auto answer = box.wait();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ok, c.ok);
      EXPECT_EQ(answer->body, c.body);
      EXPECT_EQ(box.count(), 1);
    }
  }
}

TEST(HandlerContract, ATaskHandlerKeepsItsContextAcrossSuspensions) {
  FakeShell shell;
  AnswerBox box;
  shell::Invocation inv = shell.invocation("where_am_i", json::Value::object(), box);
  CommandContext ctx = context_for(inv);
  shell.rt.spawn(task_runner<&where>()(std::move(inv), std::move(ctx)));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, R"("where_am_i@main")");
}

TEST(HandlerContract, RestartAnswersFirstThenAwaitsTheExitCleanupItWasHanded) {
  FakeShell shell;
  AnswerBox box;
  shell::Invocation inv = shell.invocation("restart_app", json::Value::object(), box);
  CommandContext ctx = context_for(inv);
  std::promise<bool> cleaned;
  ctx.exit_cleanup = [&cleaned, &box](std::shared_ptr<shell::Application> app) -> awaitable<void> {
    cleaned.set_value(app != nullptr && box.count() == 1);
    co_return;
  };
  shell.rt.spawn(task_runner<&restart_app>()(std::move(inv), std::move(ctx)));
  auto answer = box.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, "true");
  auto done = cleaned.get_future();
  ASSERT_EQ(done.wait_for(tallowby::testing::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace tallowby::commands
