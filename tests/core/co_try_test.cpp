/*
 * Checks that the CO_TRY macros hand on a value when a step succeeds and end the surrounding
 * coroutine with that step's error when it fails. One chain uses all three forms: a plain result,
 * an awaited result bound to a new variable, and an awaited status without a value. A list of step
 * names, filled as the chain runs, shows where it stopped.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby {
namespace {

namespace asio = boost::asio;

Result<int> parse(bool ok) {
  if (!ok) {
    return fail(AppError::message("parse failed"));
  }
  return 2;
}

asio::awaitable<Result<int>> load(bool ok) {
  if (!ok) {
    co_return fail(AppError::message("load failed"));
  }
  co_return 3;
}

asio::awaitable<Status> save(bool ok) {
  if (!ok) {
    co_return fail(AppError::message("save failed"));
  }
  co_return Status{};
}

// Each step runs only when the ones before it succeeded; `steps` records how far it got.
asio::awaitable<Result<int>> chain(bool parse_ok, bool load_ok, bool save_ok,
                                   std::vector<std::string>& steps) {
  int a = CO_TRY(parse(parse_ok));
  steps.push_back("parsed");
  CO_TRY_ASSIGN(int b, co_await load(load_ok));
  steps.push_back("loaded");
  CO_TRY_VOID(co_await save(save_ok));
  steps.push_back("saved");
  // With every step succeeding this is 2 * 3, the "6" of the first case.
  co_return a* b;
}

TEST(CoTry, PropagatesTheFirstFailureOutOfACoroutine) {
  struct Case {
    bool parse_ok, load_ok, save_ok;
    std::string outcome;
    std::vector<std::string> steps;
  } cases[] = {
      {true, true, true, "6", {"parsed", "loaded", "saved"}},
      {false, true, true, "parse failed", {}},
      {true, false, true, "load failed", {"parsed"}},
      {true, true, false, "save failed", {"parsed", "loaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The coroutine holds a reference to steps and runs inside run(), which returns once the chain
    // has finished; get() therefore has its result ready.
    asio::io_context io;
    std::vector<std::string> steps;
    auto fut = asio::co_spawn(io, chain(c.parse_ok, c.load_ok, c.save_ok, steps), asio::use_future);
    io.run();
    Result<int> r = fut.get();
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.outcome);
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace tallowby
