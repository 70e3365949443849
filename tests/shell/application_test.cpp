/*
 * Exercises Application over a real runtime: how events reach windows and listeners, how window
 * state follows requests and view reports, and how the run loop starts and ends. Handlers write
 * short strings into a local list, which is then compared with the expected sequence.
 * run_event_loop blocks the test's thread until the loop ends, so those tests act from the Ready
 * event or from a second thread, and must arrange an end themselves. Windows have to be created
 * before events can be delivered to them.
 */
#include "shell/application.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace tallowby::shell {
namespace {

// app_ is built from rt_, so rt_ is declared first and outlives it.
class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : rt_(2, 1), app_(std::make_shared<Application>(rt_)) {}

  // Deliveries to views as "label:event".
  std::vector<std::string> capture(const std::function<void()>& action) {
    // The subscriber writes into this local list, so it has to be unsubscribed before the function
    // returns. Sorting makes the result independent of the order in which the windows are served.
    std::vector<std::string> got;
    auto id = app_->subscribe([&](std::string_view label, const EventMessage& m) {
      got.push_back(fmt::format("{}:{}", label, m.name));
    });
    action();
    app_->unsubscribe(id);
    std::sort(got.begin(), got.end());
    return got;
  }

  runtime::Runtime rt_;
  std::shared_ptr<Application> app_;
};

TEST_F(ApplicationTest, EventsReachEveryWindowExceptThePanelsOwn) {
  app_->create_window(kMainWindow);
  app_->create_window(kTrayPanelWindow);
  using V = std::vector<std::string>;
  struct Case {
    std::function<Status(Application&)> call;
    V expected;
  };
  // A plain emit goes to both windows, but the three tray-panel names go to the panel alone. They
  // are matched whole, not by prefix, so "tray-panel-changed-x" reaches both. emit_to skips this
  // rule and delivers to the label it is given; a label without a window is still a success, with
  // no delivery.
  const Case cases[] = {
      {[](Application& a) {
         return a.emit("provider-switched", json::Value{{"id", "p1"}});
       },
       V{"main:provider-switched", "tray-panel:provider-switched"}},
      {[](Application& a) { return a.emit("tray-panel-show"); }, V{"tray-panel:tray-panel-show"}},
      {[](Application& a) { return a.emit("tray-panel-hide"); }, V{"tray-panel:tray-panel-hide"}},
      {[](Application& a) { return a.emit("tray-panel-changed"); },
       V{"tray-panel:tray-panel-changed"}},
      {[](Application& a) { return a.emit("tray-panel-changed-x"); },
       V{"main:tray-panel-changed-x", "tray-panel:tray-panel-changed-x"}},
      {[](Application& a) { return a.emit_to(kMainWindow, "tray-panel-changed"); },
       V{"main:tray-panel-changed"}},
      {[](Application& a) { return a.emit_to("settings", "provider-switched"); }, V{}},
  };
  // The rows share app_ and its two windows, so a row must not create or destroy any.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Status st;
    auto got = capture([&] { st = cases[i].call(*app_); });
    EXPECT_TRUE(st.has_value()) << "case " << i;
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }

  // Without a panel its events go nowhere; the main window never gets them.
  app_->destroy_window(kTrayPanelWindow);
  EXPECT_TRUE(capture([&] { (void)app_->emit("tray-panel-show"); }).empty());
  EXPECT_EQ(capture([&] { (void)app_->emit("usage-log-recorded"); }), V{"main:usage-log-recorded"});
}

// The native views follow windows through the observer: every creation, change and removal
// reaches it, what a view reports of its own window does not (it would only come back), and a
// window made before the observer was set is still watched once it is.
TEST_F(ApplicationTest, TheWindowObserverHearsChangesButNotWhatViewsReport) {
  // Made before the observer is set, to show that existing windows are watched as well.
  auto early = app_->create_window(kMainWindow);
  std::vector<std::string> heard;
  app_->set_window_observer([&](const std::string& label) { heard.push_back(label); });
  (void)early->show();
  (void)early->set_title("Title");
  (void)early->set_geometry({10, 20, 800, 600, false});
  (void)early->start_dragging();
  // One notification for each of the four calls above, including the drag, which changes no
  // geometry.
  EXPECT_EQ(heard, std::vector<std::string>(4, kMainWindow));
  EXPECT_EQ(early->drag_requests(), 1u);

  heard.clear();
  // The report carries the number of the latest request, so it is accepted; with an older number
  // it would be ignored.
  early->report_geometry({30, 40, 900, 700, true}, early->requested_geometry().second);
  early->report_state(true, false);
  early->report_focus_gained();
  EXPECT_TRUE(heard.empty());
  // A reported place keeps the maximised flag the state report owns.
  EXPECT_EQ(early->geometry().x, 30);
  EXPECT_EQ(early->geometry().width, 900u);
  EXPECT_TRUE(early->geometry().maximized);
  EXPECT_TRUE(early->is_focused());

  app_->create_window(kTrayPanelWindow);
  app_->create_window(kTrayPanelWindow);  // already there: no news
  app_->destroy_window(kTrayPanelWindow);
  app_->destroy_window(kTrayPanelWindow);  // already gone: no news
  // One entry for the creation and one for the removal; the repeated calls add none.
  EXPECT_EQ(heard, (std::vector<std::string>{kTrayPanelWindow, kTrayPanelWindow}));

  // A null observer ends the notifications, so the hide that follows leaves the count at 2.
  app_->set_window_observer(nullptr);
  (void)early->hide();
  EXPECT_EQ(heard.size(), 2u);
}

// A view's window reports its place some time after it took it; a report that left before
// the program's latest request must not undo that request before the view has applied it.
TEST_F(ApplicationTest, AViewsReportFromBeforeTheLatestRequestLeavesThatRequestStanding) {
  auto w = app_->create_window(kTrayPanelWindow);
  (void)w->set_geometry({0, 0, 320, 420, false});
  // requested_geometry returns the wanted place with the number of the request that set it. A view
  // hands that number back with its report to show which request it had applied.
  const std::uint64_t applied = w->requested_geometry().second;

  // A new minimum size counts as a request just as a new place does, so both must make the old
  // number stale.
  const std::vector<std::function<void()>> newer_requests{
      [&] { (void)w->set_geometry({1292, 284, 620, 760, false}); },
      [&] { (void)w->set_min_size(640, 800); }};
  for (const auto& newer : newer_requests) {
    newer();
    const auto [wanted, number] = w->requested_geometry();
    EXPECT_NE(number, applied);
    // This report still carries the old number, so it is dropped: after the first request the
    // window stays at x 1292 instead of jumping back to 0.
    w->report_geometry({0, 0, 320, 420, false}, applied);
    EXPECT_EQ(w->geometry().x, wanted.x);
    EXPECT_EQ(w->geometry().width, wanted.width);
    EXPECT_EQ(w->geometry().height, wanted.height);
  }

  // Once the view has the latest request, what its window reports is the window's place.
  w->report_geometry({1290, 280, 640, 800, false}, w->requested_geometry().second);
  // With the current number the reported 1290 wins over the requested 1292, since the window
  // system may place a window slightly differently.
  EXPECT_EQ(w->geometry().x, 1290);
  EXPECT_EQ(w->geometry().y, 280);
}

TEST_F(ApplicationTest, EventNamesThatCouldBreakTheStreamAreRefused) {
  app_->create_window(kMainWindow);
  int heard = 0;
  for (const char* bad : {"", "has space", "line\nbreak", "data:\r", "名字"}) {
    // Listening under the refused name makes the final count of 0 meaningful: an emit that got
    // through would raise it.
    app_->listen(bad, [&](const EventMessage&) { ++heard; });
    Status st;
    auto got = capture([&] { st = app_->emit(bad); });
    EXPECT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(got.empty()) << bad;
    EXPECT_FALSE(app_->emit_to(kMainWindow, bad).has_value()) << bad;
  }
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(app_->emit("deep-link://new-url").has_value());
  EXPECT_TRUE(app_->emit("a_b:c/d-1").has_value());
}

TEST_F(ApplicationTest, BackEndListenersHearEmitsAndTriggers) {
  app_->create_window(kMainWindow);
  std::vector<std::string> heard;
  app_->listen("deep-link://new-url", [&](const EventMessage& m) {
    heard.push_back(m.payload ? m.payload->get<std::string>() : "none");
  });
  app_->trigger(EventMessage{"deep-link://new-url", json::Value("x://a")});
  app_->trigger(EventMessage{"other", json::Value("ignored")});
  ASSERT_TRUE(app_->emit("deep-link://new-url").has_value());
  EXPECT_EQ(heard, (std::vector<std::string>{"x://a", "none"}));
}

// Turns a run event into text so that whole sequences can be compared. An exit request may have no
// code, shown as "none"; an Exit without one would show as -1.
std::string describe(const RunEvent& ev) {
  switch (ev.kind) {
    case RunEvent::Kind::Ready:
      return "Ready";
    case RunEvent::Kind::ExitRequested:
      return ev.exit_code ? fmt::format("ExitRequested({})", *ev.exit_code) : "ExitRequested(none)";
    case RunEvent::Kind::Exit:
      return fmt::format("Exit({})", ev.exit_code.value_or(-1));
  }
  return "?";
}

TEST_F(ApplicationTest, RunEventsDecideHowTheLoopEnds) {
  using V = std::vector<std::string>;
  // on_ready acts inside the Ready event, prevent answers each exit request, and code is what
  // run_event_loop must return.
  struct Case {
    const char* name;
    std::function<void(Application&)> on_ready;
    std::function<bool(const RunEvent&)> prevent;
    int code;
    V events;
  };
  auto never = [](const RunEvent&) { return false; };
  auto no_code = [](const RunEvent& ev) { return !ev.exit_code.has_value(); };
  // request_exit asks first and can be refused, while end_event_loop goes straight to Exit, so the
  // tray row shows no ExitRequested(5). A request without a code that is let through ends with 0.
  // In the row with two codes, 0 is refused and the loop lives on until 8 is accepted; in the last
  // row 1 is accepted, so 2 is not even announced.
  const Case cases[] = {
      {"exit let through", [](Application& a) { a.request_exit(3); }, never, 3,
       V{"Ready", "ExitRequested(3)", "Exit(3)"}},
      {"restart", [](Application& a) { a.request_restart(); }, never, kRestartExitCode,
       V{"Ready", "ExitRequested(2147483647)", "Exit(2147483647)"}},
      {"no window left, kept for the tray",
       [](Application& a) {
         a.request_exit_no_window();
         a.end_event_loop(5);
       },
       no_code, 5, V{"Ready", "ExitRequested(none)", "Exit(5)"}},
      {"no window left, let through", [](Application& a) { a.request_exit_no_window(); }, never, 0,
       V{"Ready", "ExitRequested(none)", "Exit(0)"}},
      {"prevented, then another code",
       [](Application& a) {
         a.request_exit(0);
         a.request_exit(8);
       },
       [](const RunEvent& ev) { return ev.exit_code == 0; }, 8,
       V{"Ready", "ExitRequested(0)", "ExitRequested(8)", "Exit(8)"}},
      {"requests after the end are not delivered",
       [](Application& a) {
         a.request_exit(1);
         a.request_exit(2);
       },
       never, 1, V{"Ready", "ExitRequested(1)", "Exit(1)"}},
  };
  for (const auto& c : cases) {
    // Each row runs its own application, since a loop that has ended would carry its state into
    // the next row. The runtime is shared.
    auto app = std::make_shared<Application>(rt_);
    V events;
    bool off_main = false;
    app->set_run_event_handler([&](Application& a, RunEvent& ev) {
      // The flag stays set once a call arrives off the main thread, so one check after the loop
      // covers the whole sequence.
      off_main = off_main || !rt_.on_main_thread();
      events.push_back(describe(ev));
      if (ev.kind == RunEvent::Kind::Ready) {
        c.on_ready(a);
      } else if (ev.kind == RunEvent::Kind::ExitRequested) {
        // The event is passed by reference, and this field is how the handler's answer gets back
        // to the loop.
        ev.prevent_exit = c.prevent(ev);
      }
    });
    EXPECT_EQ(app->run_event_loop(), c.code) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_FALSE(off_main) << c.name;
  }
}

TEST_F(ApplicationTest, SetupHookRunsBeforeReadyAndItsFailureIsFatal) {
  std::vector<std::string> seen;
  app_->set_setup_hook([&](Application&) -> Status {
    seen.push_back("setup");
    return {};
  });
  app_->set_run_event_handler([&](Application& a, RunEvent& ev) {
    seen.push_back(describe(ev));
    if (ev.kind == RunEvent::Kind::Ready) {
      // Without this the loop would keep waiting after Ready and the test would hang.
      a.end_event_loop(0);
    }
  });
  EXPECT_EQ(app_->run_event_loop(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "Ready", "Exit(0)"}));

  seen.clear();
  // The run event handler from above is still set, so the empty list at the end proves that
  // neither Ready nor Exit was sent after the failed setup.
  app_->set_setup_hook([](Application&) -> Status { return fail(AppError::message("坏了")); });
  try {
    app_->run_event_loop();
    ADD_FAILURE() << "a failed setup must not enter the loop";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to setup app: " + AppError::message("坏了").display());
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(ApplicationTest, ClosingTheLastWindowAsksToExitWithoutACode) {
  app_->create_window(kMainWindow);
  app_->create_window(kTrayPanelWindow);
  std::vector<std::string> seen;
  int main_closes = 0;
  // The && stops early for other labels, so main_closes counts only closes of the main window. Its
  // first close sees 0 and is prevented; its second sees 1 and goes through.
  app_->set_window_event_handler([&](Window& w, WindowEvent& ev) {
    seen.push_back("close " + w.label());
    // The first close of the main window is kept (hidden to the tray).
    ev.prevent_close = w.label() == kMainWindow && main_closes++ == 0;
  });
  app_->set_run_event_handler([&](Application& a, RunEvent& ev) {
    seen.push_back(describe(ev));
    if (ev.kind == RunEvent::Kind::Ready) {
      // The first request leaves main open, and the second removes the panel while main still
      // stands, so no exit is asked for. The third removes the last window and brings
      // ExitRequested(none), which nobody prevents, hence exit code 0. "settings" has no window
      // and does not reach the handler.
      a.request_close(kMainWindow);
      a.request_close(kTrayPanelWindow);
      a.request_close(kMainWindow);
      a.request_close("settings");
    }
  });
  EXPECT_EQ(app_->run_event_loop(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Ready", "close main", "close tray-panel", "close main",
                                            "ExitRequested(none)", "Exit(0)"}));
  EXPECT_TRUE(app_->window_labels().empty());
}

TEST_F(ApplicationTest, AFocusLossClearsTheFlagAndReachesTheHandlerWithoutClosing) {
  auto panel = app_->create_window(kTrayPanelWindow);
  ASSERT_TRUE(panel->show());
  // The panel must hold the focus first, or the cleared flag checked at the end would prove
  // nothing.
  ASSERT_TRUE(panel->set_focus());
  std::vector<std::string> seen;
  app_->set_window_event_handler([&](Window& w, WindowEvent& ev) {
    seen.push_back(fmt::format("{} {}", ev.kind == WindowEvent::Kind::FocusLost ? "lost" : "close",
                               w.label()));
  });
  app_->set_run_event_handler([&](Application& a, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Ready) {
      a.report_focus_lost(kTrayPanelWindow);
      a.report_focus_lost("settings");  // no such window: nothing
      // Posting the end puts it behind work already queued on the main thread, so a queued focus
      // event is still delivered before the loop stops.
      a.runtime().post_main([&a] { a.end_event_loop(0); });
    }
  });
  EXPECT_EQ(app_->run_event_loop(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"lost tray-panel"}));
  EXPECT_FALSE(panel->is_focused());
  EXPECT_TRUE(panel->is_visible());
  EXPECT_NE(app_->window(kTrayPanelWindow), nullptr);
}

TEST_F(ApplicationTest, PageLoadsAreReportedOnTheMainThread) {
  std::vector<std::string> loads;
  bool off_main = false;
  app_->set_page_load_handler([&](Application& a, std::string_view label, std::string_view url) {
    off_main = off_main || !rt_.on_main_thread();
    loads.push_back(fmt::format("{} {}", label, url));
    // The second load ends the loop; with fewer than two the loop would not return.
    if (loads.size() == 2) {
      a.end_event_loop(0);
    }
  });
  // Plays a view that reports from its own thread. Both calls come from one thread, so their order
  // is fixed, and the handler must still run on the main thread.
  std::thread view([&] {
    app_->notify_page_load(kMainWindow, "http://127.0.0.1:1/");
    app_->notify_page_load(kTrayPanelWindow, "http://127.0.0.1:1/tray-panel.html");
  });
  EXPECT_EQ(app_->run_event_loop(), 0);
  // A std::thread that is still joinable when destroyed ends the process, so it is joined before
  // the checks.
  view.join();
  EXPECT_FALSE(off_main);
  EXPECT_EQ(loads, (std::vector<std::string>{"main http://127.0.0.1:1/",
                                             "tray-panel http://127.0.0.1:1/tray-panel.html"}));
}

}  // namespace
}  // namespace tallowby::shell
