// The tray icon of the real program on a private session bus: registered with a watcher of the
// test's own, its menu read over dbusmenu, a click that switches Claude Code, and a failed switch
// shown on the icon.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "e2e/e2e_support.hpp"
#include "private_session_bus.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using tallowby::testing::Shown;

// Drives the tray icon of a running program over D-Bus and checks what the icon, its menu and
// Claude Code's settings file then show. SetUp brings up the bus, the watcher, the program and a
// D-Bus client in that order. From then on call() changes the program's state through the bridge,
// while layout(), tooltip(), pixmap_has_dot() and click() act as a desktop's tray would. Effects
// arrive later, so the tests poll for them. A test must first see a name in the watcher, because
// service() takes the last one registered. A mock upstream records the usage queries the cards'
// scripts send.
class TrayBus : public ::testing::Test {
 protected:
  // The watcher exists before the program starts, so the icon has something to register with.
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    watcher_ = std::make_unique<tallowby::testing::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher_->ok());
    env_ = private_program_env(root_.path());
    env_.session_bus = bus_.address();
    fs::create_directories(env_.home / ".claude");
    // The "theme" key is no concern of a switch; the first test checks that it is still there
    // after one.
    std::ofstream(env_.home / ".claude" / "settings.json") << R"({"theme":"dark"})";
    auto b = start_headless(main_, env_, root_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
    ASSERT_GE(sd_bus_new(&client_), 0);
    sd_bus_set_address(client_, bus_.address().c_str());
    // On a message bus the client must say Hello before it may call anything; this flag makes
    // sd_bus_start do that.
    sd_bus_set_bus_client(client_, 1);
    ASSERT_GE(sd_bus_start(client_), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when client_ may still be null. The
    // connection is closed here, before the members, bus_ among them, are destroyed.
    if (client_ != nullptr) sd_bus_flush_close_unref(client_);
  }

  // A command without arguments still sends an object, {}, as its body.
  HttpReply call(const std::string& command, const json::Value& body = json::Value::object()) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  static json::Value card(const std::string& id) {
    return {{"id", id},
            {"name", "Card " + id},
            {"settingsConfig",
             {{"env",
               {{"ANTHROPIC_BASE_URL", "https://" + id + ".example"},
                {"ANTHROPIC_AUTH_TOKEN", "key-" + id}}}}}};
  }
  // A card whose usage script asks the mock at /usage/<id>, every `interval` minutes.
  json::Value scripted_card(const std::string& id, int interval) const {
    json::Value c = card(id);
    // A script may only ask the card's own origin.
    std::string origin = usage_.url("/");
    // The URL ends in the slash that was asked for; without it only the origin is left.
    origin.pop_back();
    c["settingsConfig"]["env"]["ANTHROPIC_BASE_URL"] = origin;
    // The extractor turns the mock's {"left":7} into {"remaining":7}. The interval goes in
    // unchanged, 0 included, which the panel test uses for a script that must not run.
    c["meta"] = {{"usage_script",
                  {{"enabled", true},
                   {"language", "javascript"},
                   {"autoQueryInterval", interval},
                   {"code", "({ request: { url: '" + usage_.url("/usage/" + id) +
                                "', method: 'GET' }, extractor: r => ({ remaining: r.left }) })"}}}};
    return c;
  }
  // Returns a copy made under the lock, so the caller can go through it while the mock's handler
  // appends more paths.
  std::vector<std::string> usage_paths() const {
    std::lock_guard lock(usage_mu_);
    return usage_paths_;
  }
  // Needs at least one registration, as back() on an empty list is undefined; hence the wait at
  // the start of each test.
  std::string service() const { return watcher_->registered().back(); }
  // The tray style "Menu", in English.
  void use_native_menu() {
    auto current = json::parse(call("get_settings").body);
    ASSERT_TRUE(current);
    // The whole settings object is read, changed in two places and sent back, so the other
    // settings keep their values. A failed ASSERT leaves only this function; a caller that must
    // stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
    json::Value next = *current;
    next["nativeTrayMenu"] = true;
    next["language"] = "en";
    ASSERT_EQ(call("save_settings", {{"settings", next}}).status, 200);
  }

  // Asks for the tree from the root (0) to any depth (-1) with no filter on properties (an empty
  // list). If the call fails the result is an empty Shown, which a polling test takes as "not
  // yet".
  Shown layout() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Shown root;
    if (sd_bus_call_method(client_, service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                           "GetLayout", &error, &reply, "iias", 0, -1, 0) >= 0) {
      std::uint32_t revision = 0;
      // A message is read in order, so the revision has to be taken off before the root node.
      sd_bus_message_read(reply, "u", &revision);
      tallowby::testing::read_node(reply, root);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return root;
  }
  // The result points into `root` and is good only as long as that object lives unchanged. The
  // label is matched by its start, so text after the name does no harm.
  const Shown* claude_menu(const Shown& root) {
    for (const auto& child : root.children) {
      if (child.label.starts_with("Claude Code")) return &child;
    }
    return nullptr;
  }
  std::string tooltip() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string text;
    if (sd_bus_get_property(client_, service().c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "ToolTip", &error, &reply,
                            "(sa(iiay)ss)") >= 0) {
      const char* icon = nullptr;
      const char* title = nullptr;
      const char* body = nullptr;
      // sd_bus_get_property has already opened the variant, so the struct comes next. Its fields
      // are passed in order: icon name, pixmaps (skipped), title, body.
      sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
      sd_bus_message_read(reply, "s", &icon);
      sd_bus_message_skip(reply, "a(iiay)");
      sd_bus_message_read(reply, "ss", &title, &body);
      // `body` points into the reply, so it is copied before the reply is released.
      text = body ? body : "";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return text;
  }
  // Whether the icon shows an opaque orange pixel (the attention dot).
  bool pixmap_has_dot() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool found = false;
    // Entering a container gives 0 when nothing is left, so an icon without pixmaps counts as
    // having no dot. Only the first pixmap is looked at.
    if (sd_bus_get_property(client_, service().c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "IconPixmap", &error, &reply,
                            "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 &&
        sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      std::int32_t w = 0, h = 0;
      sd_bus_message_read(reply, "ii", &w, &h);
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read_array(reply, 'y', &data, &size);
      const auto* px = static_cast<const std::uint8_t*>(data);
      // Four bytes a pixel in the order alpha, red, green, blue: 255, 247, 99, 12 is the opaque
      // orange. The bound i + 3 < size keeps the last read inside the array and makes an empty one
      // end at once.
      for (std::size_t i = 0; i + 3 < size; i += 4) {
        found = found || (px[i] == 255 && px[i + 1] == 247 && px[i + 2] == 99 && px[i + 3] == 12);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return found;
  }
  // The event carries an empty string as its data and 0 as its timestamp. The call returns once
  // the program has answered it, which does not say that the switch is done; the tests wait for
  // that separately.
  void click(std::int32_t id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(sd_bus_call_method(client_, service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                 "Event", &error, nullptr, "isvu", id, "clicked", "s", "", 0u),
              0)
        << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }

  // Declared ahead of usage_, which is built on it, and so destroyed after it. The same goes for
  // the mutex and the list that the mock's handler uses.
  runtime::Runtime rt_{1, 1};
  mutable std::mutex usage_mu_;  // guards usage_paths_
  std::vector<std::string> usage_paths_;
  proxy::testing::MockUpstream usage_{
      rt_, [this](proxy::testing::tcp::socket& s, const proxy::testing::MockRequest& req)
               -> awaitable<void> {
        // For "GET /usage/a HTTP/1.1" the path starts at 4, after "GET ", and the next space is at
        // 12, so 12 - 4 = 8 characters give "/usage/a".
        const std::string line = req.head.substr(0, req.head.find("\r\n"));
        {
          // The lock ends with this block, before the co_await: a mutex held over a suspension
          // could block other handlers or be released on another thread.
          std::lock_guard lock(usage_mu_);
          usage_paths_.push_back(line.substr(4, line.find(' ', 4) - 4));
        }
        co_await proxy::testing::write_all(s, proxy::testing::json_answer(R"({"left":7})"));
      }};
  // Members are destroyed in reverse order, so main_ goes before its folder in root_, and before
  // the watcher and the bus it is connected to.
  tallowby::testing::PrivateSessionBus bus_;
  std::unique_ptr<tallowby::testing::TestWatcher> watcher_;
  TempDir root_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
  sd_bus* client_ = nullptr;
};

TEST_F(TrayBus, TheMenuOnTheBusSwitchesClaudeAndShowsAFailedSwitch) {
  ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }, kWait))
      << main_->stderr_text();
  for (const char* id : {"a", "b"}) {
    const auto added =
        call("add_provider", {{"app", "claude"}, {"provider", card(id)}, {"addToLive", false}});
    ASSERT_EQ(added.status, 200) << added.body;
  }
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "a"}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(use_native_menu());

  const Shown* menu = nullptr;
  Shown root;
  // `root` lives outside the lambda because `menu`, and later `a` and `b`, point into it. Polling
  // covers layouts from before the tray style and the cards took effect.
  ASSERT_TRUE(eventually([&] {
    root = layout();
    menu = claude_menu(root);
    return menu != nullptr && menu->children.size() >= 3;
  }, kWait));
  const Shown* a = nullptr;
  const Shown* b = nullptr;
  for (const auto& child : menu->children) {
    if (child.label == "Card a") a = &child;
    if (child.label == "Card b") b = &child;
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->toggle, 1);
  EXPECT_EQ(b->toggle, 0);

  // The stream is open before the click, or the event could pass unseen.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  click(b->id);
  ASSERT_TRUE(events.wait_event("provider-switched", kWait));
  ASSERT_TRUE(eventually([&] {
    return read_file(env_.home / ".claude" / "settings.json").find("https://b.example") !=
           std::string::npos;
  }, kWait));
  EXPECT_NE(read_file(env_.home / ".claude" / "settings.json").find("\"theme\""), std::string::npos);

  // Claude Code's settings become a folder: the next switch fails and the icon says so.
  fs::remove(env_.home / ".claude" / "settings.json");
  // The file had to be removed first, as no folder can be made where a file stands.
  fs::create_directories(env_.home / ".claude" / "settings.json");
  // The id is copied out, because each new layout replaces `root` and leaves `a` and `b` dangling.
  // 0 is the menu's root, so it can stand for "not found". Waiting for toggle 0 makes sure the
  // menu already shows the switch to b.
  std::int32_t a_id = 0;
  ASSERT_TRUE(eventually([&] {
    root = layout();
    menu = claude_menu(root);
    if (menu == nullptr) return false;
    for (const auto& child : menu->children) {
      if (child.label == "Card a" && child.toggle == 0) a_id = child.id;
    }
    return a_id != 0;
  }, kWait));
  click(a_id);
  ASSERT_TRUE(eventually([&] { return tooltip().find("Claude Code didn't switch") != std::string::npos; },
                         kWait))
      << tooltip();
  EXPECT_TRUE(pixmap_has_dot());

  EXPECT_EQ(call("update_tray_menu").body, "true");
  EXPECT_EQ(call("tray_app_page_seen", {{"appType", "claude"}}).status, 200);
  // Compared as a whole, unlike the search above, so no rest of the failure notice can remain.
  ASSERT_TRUE(eventually([&] { return tooltip() == "Quillmark Tallowby"; }, kWait)) << tooltip();
}

// A menu that cannot be built (here the providers table is gone) leaves the tray as it was:
// update_tray_menu answers false, with the reason in the log, and the program goes on.
TEST_F(TrayBus, AMenuThatCannotBeBuiltAnswersFalse) {
  ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }, kWait))
      << main_->stderr_text();
  use_native_menu();
  // The same command succeeds first, which ties the later "false" to the dropped table.
  EXPECT_EQ(call("update_tray_menu").body, "true");
  // The sqlite3 command line tool changes the database from outside while the program runs; the
  // single quotes keep the shell from splitting the path.
  const std::string drop = "sqlite3 '" + (env_.app_dir() / "tallowby.db").string() +
                           "' 'DROP TABLE providers;'";
  ASSERT_EQ(std::system(drop.c_str()), 0);
  EXPECT_EQ(call("update_tray_menu").body, "false");
  EXPECT_NE(read_file(env_.app_dir() / "logs" / "tallowby.log").find("创建托盘菜单失败: "),
            std::string::npos);
  EXPECT_EQ(call("get_settings").status, 200);
}

// The quick panel, opened by a right click on the icon (the default tray style), refreshes the usage of every provider whose
// own query is due, in every listed tool, once: the current card's query of the hover pass is
// not repeated, and a script that says "never" is not run.
TEST_F(TrayBus, OpeningThePanelQueriesEachProvidersOwnUsageOnce) {
  ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }, kWait))
      << main_->stderr_text();
  for (const auto& [id, interval] : std::vector<std::pair<std::string, int>>{
           {"a", 5}, {"b", 5}, {"never", 0}}) {
    const auto added = call("add_provider", {{"app", "claude"},
                                             {"provider", scripted_card(id, interval)},
                                             {"addToLive", false}});
    ASSERT_EQ(added.status, 200) << added.body;
  }
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "a"}}).status, 200);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(client_, service().c_str(), "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "ContextMenu", &error, nullptr, "ii",
                               5, 5),
            0)
      << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  const auto seen = [&](const std::string& path) {
    const auto paths = usage_paths();
    return std::count(paths.begin(), paths.end(), path);
  };
  // Waits for "at least one" so that a repeated query also ends the wait and is then caught by the
  // exact counts below.
  ASSERT_TRUE(eventually([&] { return seen("/usage/a") >= 1 && seen("/usage/b") >= 1; }, kWait))
      << ::testing::PrintToString(usage_paths()) << "\n"
      << read_file(env_.app_dir() / "logs" / "tallowby.log");
  EXPECT_EQ(seen("/usage/a"), 1);
  EXPECT_EQ(seen("/usage/b"), 1);
  EXPECT_EQ(seen("/usage/never"), 0);
}

// Opening the menu again and again while usage refreshes and rebuilds replace the icon's state
// reads the current menu every time, in both tray styles, and the program lives on.
TEST_F(TrayBus, TheMenuOpensTwoHundredTimesWhileRefreshesReplaceTheIcon) {
  ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }, kWait))
      << main_->stderr_text();
  const auto added = call("add_provider",
                          {{"app", "claude"}, {"provider", scripted_card("a", 5)}, {"addToLive", false}});
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "a"}}).status, 200);

  std::atomic<int> refreshes{0};
  // Stopped and joined when the test ends, however it ends.
  std::jthread refresher([&](std::stop_token stop) {
    // The stop is looked at only between rounds, so a join waits for the calls under way. This
    // thread goes through call() alone and leaves client_ to the test's thread, since one sd_bus
    // connection must not be used by two threads at once.
    while (!stop.stop_requested()) {
      call("queryProviderUsage", {{"providerId", "a"}, {"app", "claude"}});
      call("update_tray_menu");
      ++refreshes;
    }
  });
  // Does what a desktop does on opening a menu: announces it for the root, then reads the layout.
  // The announcement's result is not checked.
  const auto open_menu = [&] {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(client_, service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                       "AboutToShow", &error, nullptr, "i", 0);
    sd_bus_error_free(&error);
    return layout();
  };
  // The panel style's menu is its one entry; it never changes.
  const Shown first = open_menu();
  ASSERT_EQ(first.children.size(), 1u);
  const std::string entry = first.children[0].label;
  ASSERT_FALSE(entry.empty());
  for (int i = 0; i < 100; ++i) {
    const Shown root = open_menu();
    // A failed layout call gives no children, so it fails here too.
    ASSERT_EQ(root.children.size(), 1u) << "opening " << i;
    ASSERT_EQ(root.children[0].label, entry) << "opening " << i;
  }

  ASSERT_NO_FATAL_FAILURE(use_native_menu());
  // The pointer into the temporary layout is only compared with null and not kept.
  ASSERT_TRUE(eventually([&] { return claude_menu(open_menu()) != nullptr; }, kWait));
  for (int i = 0; i < 100; ++i) {
    const Shown root = open_menu();
    const Shown* menu = claude_menu(root);
    ASSERT_NE(menu, nullptr) << "opening " << i;
    ASSERT_TRUE(std::any_of(menu->children.begin(), menu->children.end(),
                            [](const Shown& c) { return c.label == "Card a"; }))
        << "opening " << i;
    ASSERT_TRUE(root.children.back().label.starts_with("Quit")) << "opening " << i;
  }
  refresher.request_stop();
  refresher.join();
  // At least one full round of refresh and rebuild has run; after the join the count is final.
  EXPECT_GT(refreshes.load(), 0);
  // A wait of zero only asks; no exit status means that the program is still running.
  EXPECT_FALSE(main_->wait(std::chrono::milliseconds(0)).has_value()) << main_->stderr_text();
}

}  // namespace
}  // namespace tallowby::e2e
