/*
 * Exercises the tray's in-memory rules: which tools appear and in what order, what feedback a
 * switch leaves, how notices turn into problems, and when a menu rebuild or usage query is let
 * through. No database or home directory is involved. The notice, throttle, clock, signature and
 * sequence objects keep state between calls, so the order of calls inside a test is part of the
 * case. Time is passed in as offsets from a t0, which lets minutes go by without waiting.
 */
#include <gtest/gtest.h>

#include "services/tray/model.hpp"
#include "services/tray/refresh.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> ids(const std::vector<AppType>& apps) {
  std::vector<std::string> out;
  for (AppType a : apps) out.emplace_back(models::app_type_id(a));
  return out;
}

TEST(TrayVisibleApps, OrderFollowsAppOrderAndSlotsTheRestAfterTheirPredecessor) {
  // The repeated "codex" counts once and the unknown "foo" is dropped, leaving 19 tools. Those not
  // listed follow their default predecessor, so gemini and the ones after it line up behind codex,
  // ahead of claude though claude was named second.
  const auto order = ids(tray_visible_apps(
      std::vector<std::string>{"codex", "claude", "codex", "foo"}, std::nullopt));
  ASSERT_EQ(order.size(), 19u);
  EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 5)),
            (std::vector<std::string>{"codex", "gemini", "grokbuild", "opencode", "openclaw"}));
  // claude-desktop follows claude, which comes after everything codex pulled along.
  auto claude = std::find(order.begin(), order.end(), "claude");
  ASSERT_NE(claude, order.end());
  EXPECT_EQ(*(claude + 1), "claude-desktop");

  EXPECT_EQ(ids(tray_visible_apps(std::nullopt, std::nullopt)).front(), "claude");
  settings::VisibleApps visible;
  visible.codex = false;
  const auto shown = ids(tray_visible_apps(std::nullopt, visible));
  EXPECT_EQ(shown.size(), 18u);
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "codex"), shown.end());
}

TEST(TraySwitchFeedback, KindFollowsRouteStateAndTool) {
  struct Case {
    AppType app;
    TrayRouteState state;
    std::optional<FeedbackKind> kind;
  };
  using S = TrayRouteState;
  // The same state answers differently per tool: routing gives a message for ClaudeDesktop but not
  // for Codex, and in an aggregation Claude reports a changed default where ClaudeDesktop reports
  // a switch. An empty kind means that no feedback is produced.
  for (const Case& c : {Case{AppType::Codex, S::Direct, FeedbackKind::Switched},
                        Case{AppType::Agy, S::Direct, FeedbackKind::Switched},
                        Case{AppType::Claude, S::Direct, std::nullopt},
                        Case{AppType::ClaudeDesktop, S::Routing, FeedbackKind::Switched},
                        Case{AppType::Codex, S::Routing, std::nullopt},
                        Case{AppType::ClaudeDesktop, S::Aggregation, FeedbackKind::Switched},
                        Case{AppType::Claude, S::Aggregation, FeedbackKind::DefaultChanged},
                        Case{AppType::OpenCode, S::Additive, FeedbackKind::Added},
                        Case{AppType::ClaudeDesktop, S::RoutingWithFailover, std::nullopt}}) {
    const auto feedback = tray_switch_feedback(c.app, c.state, "P");
    ASSERT_EQ(feedback.has_value(), c.kind.has_value()) << models::app_type_id(c.app) << int(c.state);
    if (feedback) {
      EXPECT_EQ(feedback->kind, *c.kind);
      EXPECT_EQ(feedback->name, "P");
    }
  }
}

TEST(TrayNotices, FeedbackLivesUnder120SecondsAndADismissedOneNeverReturns) {
  TrayNotices notices;
  const auto t0 = TrayClock::now();
  const TrayFeedback fb{.kind = FeedbackKind::Added, .app = AppType::Pi, .name = "x"};
  notices.remember_feedback(fb, t0);
  // The lifetime excludes its end: 119 seconds is still live, 120 is not.
  EXPECT_EQ(notices.take_live_feedback(t0 + seconds(119)), fb);
  EXPECT_EQ(notices.take_live_feedback(t0 + seconds(120)), std::nullopt);
  EXPECT_EQ(notices.take_live_feedback(t0 + seconds(1)), std::nullopt);  // the slot was emptied

  notices.remember_feedback(fb, t0);
  notices.dismiss_feedback();
  EXPECT_EQ(notices.take_live_feedback(t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(notices.take_live_feedback(t0 + seconds(1)), std::nullopt);
}

TEST(TrayNotices, StartupReconnectsFillOnceAndASwitchClearsThem) {
  TrayNotices notices;
  EXPECT_FALSE(notices.startup_ready());
  notices.report_startup_reconnects({{AppType::Claude, ReconnectMode::Routing},
                                     {AppType::Claude, ReconnectMode::Aggregation},
                                     {AppType::Codex, ReconnectMode::Aggregation}});
  // A later report is ignored, so Gemini does not appear. The first one had three entries, but the
  // two for Claude collapse into one, which makes the count below two.
  notices.report_startup_reconnects({{AppType::Gemini, ReconnectMode::Routing}});
  EXPECT_TRUE(notices.startup_ready());
  ASSERT_EQ(notices.reconnect_failures().size(), 2u);
  notices.record_switch_failure(AppType::Claude, "first");
  notices.record_switch_failure(AppType::Claude, "second");
  ASSERT_EQ(notices.switch_failures().size(), 1u);
  EXPECT_EQ(notices.switch_failures()[0].second, "second");

  // Clears both the switch failure and the reconnect failure of this tool and returns whether
  // there was anything to remove, hence false the second time.
  EXPECT_TRUE(notices.clear_problems_for_app(AppType::Claude));
  EXPECT_FALSE(notices.clear_problems_for_app(AppType::Claude));
  EXPECT_TRUE(notices.switch_failures().empty());
  ASSERT_EQ(notices.reconnect_failures().size(), 1u);
  EXPECT_EQ(notices.reconnect_failures()[0].first, AppType::Codex);
}

TEST(TrayProblems, OneProxyDownFirstThenReconnectsThenSwitchesOfListedTools) {
  TrayNotices notices;
  notices.report_startup_reconnects({{AppType::Codex, ReconnectMode::Routing},
                                     {AppType::Pi, ReconnectMode::Routing}});
  notices.record_switch_failure(AppType::Gemini, "broken");
  // Hermes here, like Pi above, is not among the three listed tools, so its failure is left out of
  // the result.
  notices.record_switch_failure(AppType::Hermes, "hidden");
  std::vector<TrayAppEntry> apps(3);
  apps[0].app = AppType::Claude;
  apps[0].needs_route = true;
  apps[1].app = AppType::Codex;
  apps[1].needs_route = true;
  apps[2].app = AppType::Gemini;
  // Besides returning the problems, this writes needs_attention into apps. A needed but stopped
  // route sets it; Gemini's switch failure alone does not.
  const auto problems = collect_tray_problems(apps, 15721, notices);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], TrayProblem(ProxyDown{15721}));
  EXPECT_EQ(problems[1], TrayProblem(ReconnectFailed{ReconnectMode::Routing, AppType::Codex}));
  EXPECT_EQ(problems[2], TrayProblem(SwitchFailed{"broken", AppType::Gemini}));
  EXPECT_TRUE(apps[0].needs_attention);
  EXPECT_TRUE(apps[1].needs_attention);
  EXPECT_FALSE(apps[2].needs_attention);
}

TEST(TrayMenuSignature, ChangesWithProvidersListingsAndFeedbackButNotQuota) {
  TrayModel model;
  model.apps.resize(2);
  model.apps[0].providers = {{.id = "a", .name = "A"}};
  model.apps[1].app = AppType::OpenCode;
  model.apps[1].route_state = TrayRouteState::Additive;
  // Splits the tools' contents over two lists: the additive tool goes into the listings, the other
  // one's cards into the providers.
  fill_menu_lists(model);
  ASSERT_EQ(model.menu_providers.size(), 1u);
  ASSERT_EQ(model.menu_listings.size(), 1u);
  TrayMenuSignatureSlot slot;
  // An empty slot reports a change. changed() compares and store() remembers, so the later
  // comparisons run against the signature saved on the next line.
  EXPECT_TRUE(slot.changed(menu_signature(model)));
  slot.store(menu_signature(model));
  model.apps[0].quota = TrayQuotaDisplay::error(0);
  EXPECT_FALSE(slot.changed(menu_signature(model)));
  // A default-made feedback is enough; its mere presence alters the signature.
  model.feedback = TrayFeedback{};
  EXPECT_TRUE(slot.changed(menu_signature(model)));
}

TEST(TrayRefreshLimits, HoverOncePerSecondUsageOncePerTenSeconds) {
  const auto t0 = TrayClock::now();
  struct Case {
    TrayClock::duration interval;
    TrayClock::duration gap;
    int passes;
  };
  // 400 ms falls inside the hover second and gives one pass, 1200 ms gives two; likewise 3 and 11
  // seconds on either side of the usage interval of ten.
  for (const Case& c : {Case{kTrayHoverInterval, milliseconds(400), 1},
                        Case{kTrayHoverInterval, milliseconds(1200), 2},
                        Case{kTrayUsageInterval, seconds(3), 1},
                        Case{kTrayUsageInterval, seconds(11), 2}}) {
    TrayThrottle throttle(c.interval);
    const int passes = int(throttle.try_pass(t0)) + int(throttle.try_pass(t0 + c.gap));
    EXPECT_EQ(passes, c.passes);
  }
}

TEST(TrayRefreshLimits, ProviderUsageQueriesFollowTheirOwnInterval) {
  TrayUsageQueryClock clock;
  const auto t0 = TrayClock::now();
  const std::chrono::minutes five(5);
  EXPECT_TRUE(clock.due(AppType::Claude, "p", five, false, t0));    // nothing cached: query
  // A due answer restarts the clock, so this is 60 of 300 seconds; reaching 300 exactly counts as
  // due.
  EXPECT_FALSE(clock.due(AppType::Claude, "p", five, false, t0 + seconds(60)));
  EXPECT_TRUE(clock.due(AppType::Claude, "p", five, false, t0 + seconds(300)));
  // Clocks are kept per tool as well as per id: Claude's "p" was last queried at 300 seconds, and
  // this one starts on its own at t0.
  EXPECT_FALSE(clock.due(AppType::Codex, "p", five, true, t0));     // cached: the clock starts
  EXPECT_TRUE(clock.due(AppType::Codex, "p", five, true, t0 + seconds(300)));
}

TEST(TrayRebuildSequence, ARebuildStartedEarlierCannotReplaceANewerMenu) {
  TrayRebuildSequence sequence;
  std::string installed;
  const auto before_switch = sequence.begin();
  const auto after_switch = sequence.begin();
  EXPECT_TRUE(sequence.install(after_switch, [&] { installed = "new"; }));
  EXPECT_FALSE(sequence.install(before_switch, [&] { installed = "old"; }));
  EXPECT_EQ(installed, "new");
  // In start order both install.
  const auto a = sequence.begin();
  // Taking a newer ticket does not by itself invalidate "a"; a newer rebuild that is already
  // installed would.
  const auto b = sequence.begin();
  EXPECT_TRUE(sequence.install(a, [&] { installed = "a"; }));
  EXPECT_TRUE(sequence.install(b, [&] { installed = "b"; }));
  EXPECT_EQ(installed, "b");
}

}  // namespace
}  // namespace tallowby::services::tray
