/*
 * Checks how the mode shown for an app is worked out from three injected sources: the routing
 * state, the stack switch and the current provider. The tests fill a Fake, hand its closures to
 * app_mode_view and compare the view or the error that comes back. Its read counters show which
 * sources were consulted, so the order of the steps and the early exits are pinned as well as the
 * results. The JSON form is tested on hand-built views that need no sources.
 */
#include "app/app_mode_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowby::app {
namespace {

using models::AppType;

struct Fake {
  AppModeState state;
  Result<bool> stack = false;
  Result<std::optional<std::string>> current = std::optional<std::string>("direct-p");
  int stack_reads = 0;
  int current_reads = 0;

  // The closures capture this and read the fields when called, so the Fake must outlive the
  // returned sources and must not be moved in between.
  AppModeSources sources() {
    return AppModeSources{
        [this](AppType) { return state; },
        [this](AppType) {
          ++stack_reads;
          return stack;
        },
        [this](AppType) {
          ++current_reads;
          return current;
        },
    };
  }
};

TEST(AppModeView, ModeNameFollowsStateAndStackSupport) {
  const AppModeState proxy{RoutingMode::Proxy, true, "route-p"};
  struct Case {
    const char* name;
    AppType app;
    AppModeState state;
    bool stack_enabled;
    const char* mode;
    bool stack_read;
  };
  const Case cases[] = {
      {"gemini in proxy mode has no stack", AppType::Gemini, proxy, true, "route", false},
      {"codex in proxy mode, stack on", AppType::Codex, proxy, true, "stack", true},
      {"codex in proxy mode, stack off", AppType::Codex, proxy, false, "route", true},
      {"codex in direct mode ignores the stack",
       AppType::Codex,
       {RoutingMode::Direct, false, "route-p"},
       true,
       "direct",
       false},
      {"never switched counts as direct", AppType::Claude, {}, true, "direct", false},
  };
  for (const auto& c : cases) {
    Fake fake{.state = c.state, .stack = c.stack_enabled};
    auto view = app_mode_view(c.app, fake.sources());
    ASSERT_TRUE(view) << c.name << ": " << view.error();
    EXPECT_EQ(view->mode, c.mode) << c.name;
    EXPECT_EQ(view->attached, c.state.attached) << c.name;
    EXPECT_EQ(view->route_provider_id, c.state.proxy_route) << c.name;
    EXPECT_EQ(view->direct_provider_id, std::optional<std::string>("direct-p")) << c.name;
    // Compares whether the stack was consulted, not how often. Gemini and direct mode must leave
    // the counter at 0.
    EXPECT_EQ(fake.stack_reads > 0, c.stack_read) << c.name;
  }
}

TEST(AppModeView, FailuresAreReportedInStepOrder) {
  {
    Fake fake;
    auto view = app_mode_view(AppType::OpenCode, fake.sources());
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), "opencode 不支持本地路由");
    // No read of the current provider means the unsupported app is refused before that step.
    EXPECT_EQ(fake.current_reads, 0);
  }
  {
    Fake fake;
    fake.state.mode = RoutingMode::Proxy;
    // Both sources fail at once, so the error that comes back tells which step runs first: the
    // stack's.
    fake.stack = fail(AppError::database("stack table missing"));
    fake.current = fail(AppError::database("providers unreadable"));
    auto view = app_mode_view(AppType::Codex, fake.sources());
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), AppError::database("stack table missing").display());
    EXPECT_EQ(fake.current_reads, 0);
  }
  {
    // The default state counts as direct, which skips the stack and leaves the provider lookup as
    // the step that fails.
    Fake fake;
    fake.current = fail(AppError::message("providers unreadable"));
    auto view = app_mode_view(AppType::Claude, fake.sources());
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), "providers unreadable");
  }
}

TEST(AppModeView, JsonKeepsKeyOrderAndWritesAbsentIdsAsNull) {
  AppModeView detached{"direct", false, std::nullopt, std::nullopt};
  // Compared as text so that a changed key order, or a key dropped for an absent id, fails the
  // test.
  EXPECT_EQ(json::dump_compact(detached.to_json()),
            R"({"mode":"direct","attached":false,"routeProviderId":null,"directProviderId":null})");
  AppModeView routed{"route", true, "r", "d"};
  EXPECT_EQ(json::dump_compact(routed.to_json()),
            R"({"mode":"route","attached":true,"routeProviderId":"r","directProviderId":"d"})");
}

}  // namespace
}  // namespace tallowby::app
