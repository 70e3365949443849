// The real program with native windows, on a private Xvfb of each test's own: the main window
// with its title and the interface running in its view, the frame's close button (hide to the
// tray, or exit), the size and place kept across a restart, the quick panel at the tray's
// position hidden when another window takes the focus, the panel drawing nothing but its cards
// (with and without a window manager and a compositor), a folder picker parented to the main
// window and cancelled, and the setup program's page in its 760 x 520 window, installing from
// its footer button and closing from its title bar.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "e2e/e2e_support.hpp"
#include "e2e/x_display.hpp"
#include "private_session_bus.hpp"

namespace tallowby::e2e {
namespace {

using namespace std::chrono_literals;

// WebKit's first page process takes seconds to start on a loaded two-core machine.
constexpr auto kWindowWait = 90s;
constexpr const char* kMainTitle = "Quillmark Tallowby";
constexpr const char* kPanelTitle = "Tallowby";

// Runs an xdotool command on the test's display; true when it succeeded.
bool xdotool(const std::string& display, const std::string& args) {
  const std::string line = "DISPLAY=" + display + " xdotool " + args + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

class NativeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
#if !TALLOWBY_NATIVE_WINDOWS
    GTEST_SKIP() << kNoNativeWindows;
#endif
    ASSERT_FALSE(display_.name().empty()) << "Xvfb could not be started";
    env_ = private_program_env(root_.path());
    env_.display = display_.name();
  }

  // A private session bus seen by the program, so nothing waits on the host's own.
  void use_private_bus() {
    bus_ = std::make_unique<tallowby::testing::PrivateSessionBus>();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon could not be started";
    env_.session_bus = bus_->address();
  }

  // A private session bus with a tray host of the test's own, seen by the program.
  void use_tray() {
    ASSERT_NO_FATAL_FAILURE(use_private_bus());
    watcher_ = std::make_unique<tallowby::testing::TestWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->ok());
  }

  // The desktop's click on the tray icon: `method` "Activate" (left) or "ContextMenu" (right).
  void click_tray(const char* method, int x, int y) {
    ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }, kWait));
    sd_bus* client = nullptr;
    ASSERT_GE(sd_bus_new(&client), 0);
    sd_bus_set_address(client, bus_->address().c_str());
    sd_bus_set_bus_client(client, 1);
    ASSERT_GE(sd_bus_start(client), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called =
        sd_bus_call_method(client, watcher_->registered().back().c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", method, &error, nullptr, "ii", x, y);
    EXPECT_GE(called, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(client);
  }

  void write_settings(const std::string& json) {
    write_file(env_.app_dir() / "settings.json", json);
  }

  // Starts the program with its windows and waits for its bridge.
  void start(const std::string& name) {
    program_ = std::make_unique<Program>(env_, std::vector<std::string>{}, root_.path(), name);
    auto b = wait_for_bridge(env_.app_dir(), kWindowWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << program_->stderr_text();
    bridge_ = *b;
  }

  std::optional<TopWindow> wait_mapped(const std::string& title) {
    std::optional<TopWindow> found;
    eventually(
        [&] {
          found = find_window(display_.name(), title);
          return found && found->mapped;
        },
        kWindowWait);
    return found && found->mapped ? found : std::nullopt;
  }

  // Waits until the mapped window satisfies `settled` (a window may be mapped before the
  // window system took its last size); the last state seen either way.
  template <class Pred>
  std::pair<bool, std::optional<TopWindow>> wait_settled(const std::string& title, Pred settled) {
    std::optional<TopWindow> last;
    const bool ok = eventually(
        [&] {
          last = find_window(display_.name(), title);
          return last && last->mapped && settled(*last);
        },
        kWait);
    return {ok, last};
  }

  static std::string describe(const std::optional<TopWindow>& w) {
    if (!w) {
      return "no window";
    }
    return std::to_string(w->width) + "x" + std::to_string(w->height) + " at " +
           std::to_string(w->x) + "," + std::to_string(w->y) + (w->mapped ? "" : " (unmapped)");
  }

  bool wait_unmapped(const std::string& title) {
    return eventually(
        [&] {
          auto w = find_window(display_.name(), title);
          return !w || !w->mapped;
        },
        kWait);
  }

  std::string logs() const { return program_logs(env_, *program_); }

  // `desktop`: the programs (window manager, compositor) started on the display first.
  void expect_panel_draws_only_its_cards(std::vector<std::string> desktop);

  PrivateDisplay display_;
  std::unique_ptr<tallowby::testing::PrivateSessionBus> bus_;
  std::unique_ptr<tallowby::testing::TestWatcher> watcher_;
  TempDir root_;
  ProgramEnv env_;
  std::unique_ptr<Program> program_;
  BridgeInfo bridge_;
};

TEST_F(NativeWindows, MainWindowShowsWithItsTitleAndRunsTheInterface) {
  start("main");
  auto main = wait_mapped(kMainTitle);
  ASSERT_TRUE(main.has_value()) << logs();
  // The configured size, nothing opened in a browser.
  auto [sized, seen] = wait_settled(
      kMainTitle, [](const TopWindow& w) { return w.width == 1100 && w.height == 650; });
  EXPECT_TRUE(sized) << describe(seen);
  EXPECT_EQ(program_->stdout_text().find("Open this URL in a browser"), std::string::npos);
  // The page in the view reached the bridge with a command of its own.
  EXPECT_TRUE(eventually(
      [&] {
        return logs().find("first command from the page of window main") != std::string::npos;
      },
      kWindowWait))
      << logs();
  EXPECT_TRUE(eventually(
      [&] { return logs().find("主页面加载完成，主窗口已显示") != std::string::npos; }, kWait));
  EXPECT_TRUE(eventually([&] { return shows_content(display_.name(), main->id); }, kWait))
      << "the window shows no page";
}

TEST_F(NativeWindows, CloseButtonHidesToTheTrayOrEndsTheProgram) {
  use_tray();
  struct Case {
    bool to_tray;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.to_tray ? "minimizeToTrayOnClose on" : "minimizeToTrayOnClose off");
    write_settings(std::string(R"({"minimizeToTrayOnClose":)") + (c.to_tray ? "true" : "false") +
                   "}");
    start(c.to_tray ? "tray" : "exit");
    auto main = wait_mapped(kMainTitle);
    ASSERT_TRUE(main.has_value()) << logs();
    EventStream events(bridge_);
    ASSERT_TRUE(events.wait_open(kWait));
    ASSERT_TRUE(request_close(display_.name(), main->id));
    if (c.to_tray) {
      EXPECT_TRUE(wait_unmapped(kMainTitle)) << logs();
      EXPECT_TRUE(events.wait_event("main-window-visibility-changed", kWait)) << events.received();
      EXPECT_FALSE(program_->wait(500ms).has_value()) << "the program ended";
      EXPECT_NE(logs().find("关闭请求已处理：最小化到托盘"), std::string::npos) << logs();
      // The tray icon's left click brings it back.
      click_tray("Activate", 10, 10);
      EXPECT_TRUE(wait_mapped(kMainTitle).has_value()) << logs();
      program_->signal(SIGTERM);
      EXPECT_TRUE(program_->wait(kWait).has_value());
    } else {
      EXPECT_EQ(program_->wait(kWait), std::optional<int>(0)) << logs();
      EXPECT_NE(logs().find("关闭请求已处理：退出应用"), std::string::npos) << logs();
    }
  }
}

TEST_F(NativeWindows, SizeAndPlaceComeBackAfterARestart) {
  write_settings(R"({"minimizeToTrayOnClose":false})");
  start("first");
  auto main = wait_mapped(kMainTitle);
  ASSERT_TRUE(main.has_value()) << logs();
  const std::string id = std::to_string(main->id);
  ASSERT_TRUE(xdotool(display_.name(), "windowsize " + id + " 1200 700"));
  ASSERT_TRUE(xdotool(display_.name(), "windowmove " + id + " 150 120"));
  ASSERT_TRUE(eventually([&] {
    auto w = find_window(display_.name(), kMainTitle);
    return w && w->x == 150 && w->y == 120 && w->width == 1200 && w->height == 700;
  })) << "the window did not take the new size and place";
  ASSERT_TRUE(request_close(display_.name(), main->id));
  ASSERT_EQ(program_->wait(kWait), std::optional<int>(0)) << logs();

  start("second");
  ASSERT_TRUE(wait_mapped(kMainTitle).has_value()) << logs();
  auto [restored, seen] = wait_settled(kMainTitle, [](const TopWindow& w) {
    return w.x == 150 && w.y == 120 && w.width == 1200 && w.height == 700;
  });
  EXPECT_TRUE(restored) << describe(seen);
}

TEST_F(NativeWindows, QuickPanelOpensAtTheTrayAndHidesWhenAnotherWindowTakesTheFocus) {
  use_tray();
  write_settings(R"({"nativeTrayMenu":false,"language":"en"})");
  start("panel");
  ASSERT_TRUE(wait_mapped(kMainTitle).has_value()) << logs();
  click_tray("ContextMenu", 1870, 1050);  // the desktop's right click on the icon there

  ASSERT_TRUE(wait_mapped(kPanelTitle).has_value()) << logs();
  // Beside the icon and inside the screen: its bottom edge just above the icon, its right edge
  // at most a panel's width left of it.
  auto [placed, panel] = wait_settled(kPanelTitle, [](const TopWindow& w) {
    const int right = w.x + static_cast<int>(w.width);
    const int bottom = w.y + static_cast<int>(w.height);
    return w.x >= 0 && w.y >= 0 && right <= 1920 && bottom <= 1080 && bottom >= 1000 &&
           right >= 1870 - static_cast<int>(w.width) && w.width >= 300;
  });
  ASSERT_TRUE(placed) << describe(panel) << logs();
  ASSERT_TRUE(eventually([&] { return focused_window(display_.name()) == panel->id; }, kWait))
      << "the panel never had the focus";

  OwnWindow other(display_.name(), "Another program");
  ASSERT_NE(other.id(), 0u);
  ASSERT_TRUE(xdotool(display_.name(), "windowfocus --sync " + std::to_string(other.id())));
  EXPECT_TRUE(wait_unmapped(kPanelTitle)) << logs();
  EXPECT_TRUE(find_window(display_.name(), kMainTitle)->mapped);
}

// Without a compositor a transparent window's clear pixels are not blended: whatever the
// window does not cut away is painted, black. Over a backdrop of one colour, the panel's window
// must show the backdrop everywhere its cards are not, and no black block at any moment: on a
// bare X server, under a window manager that frames its windows, and with a compositor (the
// last two when they are installed).
void NativeWindows::expect_panel_draws_only_its_cards(std::vector<std::string> desktop) {
  std::vector<std::unique_ptr<DisplayProgram>> running;
  for (const std::string& program : desktop) {
    running.push_back(std::make_unique<DisplayProgram>(display_.name(), program));
    if (!running.back()->started()) {
      GTEST_SKIP() << program << " is not installed";
    }
  }
  use_tray();
  write_settings(R"({"nativeTrayMenu":false,"language":"en","theme":"light"})");
  start("panel-shape");
  ASSERT_TRUE(wait_mapped(kMainTitle).has_value()) << logs();
  constexpr unsigned long kBackdrop = 0x3a7d5cUL;
  OwnWindow backdrop(display_.name(), "Backdrop", 0, 0, 1920, 1080, kBackdrop);
  ASSERT_NE(backdrop.id(), 0u);
  ASSERT_TRUE(wait_mapped("Backdrop").has_value());

  // Per column of the panel's window as it is now: whether all its pixels show the backdrop,
  // and whether it holds a run of black taller than any text line.
  struct Look {
    std::optional<TopWindow> panel;
    unsigned backdrop_columns = 0, card_columns = 0, black_columns = 0;
  };
  auto look = [&] {
    Look l;
    l.panel = find_window(display_.name(), kPanelTitle);
    if (!l.panel || !l.panel->mapped) {
      return l;
    }
    const TopWindow& w = *l.panel;
    const auto px = screen_pixels(display_.name(), w.x, w.y, w.width, w.height);
    if (px.size() != static_cast<std::size_t>(w.width) * w.height) {
      return l;
    }
    for (unsigned col = 0; col < w.width; ++col) {
      unsigned seen = 0, run = 0, longest = 0;
      for (unsigned row = 0; row < w.height; ++row) {
        const unsigned long p = px[static_cast<std::size_t>(row) * w.width + col];
        seen += p == kBackdrop ? 1 : 0;
        run = p == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      l.backdrop_columns += seen == w.height ? 1 : 0;
      l.card_columns += seen < w.height ? 1 : 0;
      l.black_columns += longest > 40 ? 1 : 0;
    }
    return l;
  };
  // The window may be wider than its cards (room for the sub card); what it does not draw shows
  // what lies behind. Once the page has painted, the window stays beside the tray icon.
  auto drawn_at_the_tray = [&](const Look& l) {
    if (!l.panel) {
      return false;
    }
    const int right = l.panel->x + static_cast<int>(l.panel->width);
    const int bottom = l.panel->y + static_cast<int>(l.panel->height);
    return right <= 1920 && right >= 1600 && bottom <= 1080 && bottom >= 1000 &&
           l.card_columns >= 280 && l.black_columns == 0 &&
           l.card_columns + l.backdrop_columns == l.panel->width;
  };
  auto describe_look = [&](const Look& l) {
    return describe(l.panel) + ": " + std::to_string(l.card_columns) + " columns of cards, " +
           std::to_string(l.backdrop_columns) + " of backdrop, " +
           std::to_string(l.black_columns) + " with a black block";
  };
  // Opened, closed, and opened again: the window is reused. (A click just after the panel lost
  // the focus is taken as the click that closed it, so the opening click is repeated until the
  // panel shows.)
  for (int open = 1; open <= 2; ++open) {
    ASSERT_TRUE(eventually([&] {
      click_tray("ContextMenu", 1870, 1050);
      return eventually([&] { auto w = find_window(display_.name(), kPanelTitle); return w && w->mapped; }, 1s);
    }, kWait)) << logs();
    // From the moment it maps, before and after the page paints.
    Look last;
    std::optional<Look> black;
    const bool clean = eventually(
        [&] {
          last = look();
          if (last.black_columns > 0 && !black) {
            black = last;
          }
          return drawn_at_the_tray(last);
        },
        kWait);
    ASSERT_TRUE(clean) << "opening " << open << ": " << describe_look(last) << "\n" << logs();
    EXPECT_FALSE(black.has_value()) << "opening " << open << ": " << describe_look(*black);
    // No later step puts the window elsewhere or paints outside the cards.
    for (int i = 0; i < 5; ++i) {
      last = look();
      ASSERT_TRUE(drawn_at_the_tray(last)) << "opening " << open << ": " << describe_look(last);
    }
    // Closed as a user does: another window takes the focus.
    ASSERT_TRUE(xdotool(display_.name(), "windowfocus --sync " + std::to_string(backdrop.id())));
    ASSERT_TRUE(wait_unmapped(kPanelTitle)) << logs();
  }
}

TEST_F(NativeWindows, QuickPanelDrawsOnlyItsCardsWithoutACompositor) {
  expect_panel_draws_only_its_cards({});
}

TEST_F(NativeWindows, QuickPanelDrawsOnlyItsCardsUnderAWindowManagerWithoutACompositor) {
  expect_panel_draws_only_its_cards({"/usr/bin/openbox"});
}

TEST_F(NativeWindows, QuickPanelDrawsOnlyItsCardsUnderAWindowManagerWithACompositor) {
  expect_panel_draws_only_its_cards({"/usr/bin/openbox", "/usr/bin/xcompmgr"});
}

TEST_F(NativeWindows, FolderPickerOpensOverTheMainWindowAndIsCancelled) {
  start("picker");
  auto main = wait_mapped(kMainTitle);
  ASSERT_TRUE(main.has_value()) << logs();
  auto answer = std::async(std::launch::async, [&] {
    return invoke(bridge_, "pick_directory",
                  json::dump_compact(json::Value{{"defaultPath", env_.home.string()}}));
  });
  auto picker = wait_mapped("Select Folder");
  ASSERT_TRUE(picker.has_value()) << logs();
  EXPECT_EQ(transient_for(display_.name(), picker->id), main->id);
  ASSERT_TRUE(xdotool(display_.name(), "windowfocus --sync " + std::to_string(picker->id)));
  ASSERT_TRUE(xdotool(display_.name(), "key Escape"));
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  HttpReply reply = answer.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(wait_unmapped("Select Folder"));
}

TEST_F(NativeWindows, SetupProgramInstallsFromItsPageInItsOwnWindowAndClosesFromIt) {
  ASSERT_NO_FATAL_FAILURE(use_private_bus());
  const fs::path work = env_.home / ".cache" / "QuillmarkTallowbySetup";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all);
  // The page probes the sites once it reaches the site step: both on closed loopback ports.
  write_file(
      work / "sites.json",
      R"({"main":{"api_base":"http://127.0.0.1:1"},"backup":{"api_base":"http://127.0.0.1:1"}})");
  program_ = std::make_unique<Program>(env_, std::vector<std::string>{}, root_.path(), "setup",
                                       TALLOWBY_SETUP);
  auto setup = wait_mapped("Quillmark Setup Test");
  ASSERT_TRUE(setup.has_value()) << program_->stderr_text();
  auto [sized, seen] = wait_settled(
      "Quillmark Setup Test", [](const TopWindow& w) { return w.width == 760 && w.height == 520; });
  ASSERT_TRUE(sized) << describe(seen);
  EXPECT_TRUE(eventually([&] { return shows_content(display_.name(), setup->id); }, kWait))
      << "the window shows no page";
  // Nothing went to a browser.
  EXPECT_EQ(program_->stdout_text().find("Open "), std::string::npos);

  // The footer's forward button ("开始安装" once the page has its setup facts) sits at the
  // right end of the footer; pressing it starts the install. Until the page is ready the press
  // does nothing, so it is repeated until the installed program appears.
  const int x = seen->x;
  const int y = seen->y;
  auto click = [&](int dx, int dy) {
    return xdotool(display_.name(), "mousemove --sync " + std::to_string(x + dx) + " " +
                                        std::to_string(y + dy) + " click 1");
  };
  const fs::path installed = env_.home / ".local/share/Quillmark Tallowby/quillmark-tallowby";
  EXPECT_TRUE(
      eventually([&] { return fs::exists(installed) || (click(680, 486), false); }, kWindowWait))
      << program_->stderr_text();
  // The title bar's close button ends the program once the install is over (while it runs the
  // page only says so).
  EXPECT_TRUE(eventually([&] {
    click(737, 17);
    return program_->wait(500ms).has_value();
  })) << program_->stderr_text();
  EXPECT_EQ(program_->wait(kWait), std::optional<int>(0));
}

}  // namespace
}  // namespace tallowby::e2e
