/*
 * Drives a StatusNotifierHost over a private session bus and checks what a desktop would see of
 * it: registration, properties, menu, signals and clicks. The fixture gives the host an io_context
 * run by its own thread, while the test thread makes blocking calls through a separate sd_bus
 * client. State goes in through start_host and publish, and comes back in bus replies or through
 * callbacks that fill a locked list and two counters. A callback can come later than the call that
 * caused it, so the tests wait with eventually.
 */
#include "platform/status_notifier.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "private_session_bus.hpp"

namespace tallowby::platform {
namespace {

using Node = TrayMenuNode;
using tallowby::testing::Shown;
using tallowby::testing::TestWatcher;
using tallowby::testing::read_node;

// Prepares bus, thread and client but no host, so that a test can put a watcher on the bus first
// or leave it out.
class StatusNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but not TearDown, which therefore checks host, thread
    // and client before it touches them.
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    // Nothing is queued yet; the guard in work_ keeps run() from returning at once.
    io_thread_ = std::thread([this] { io_.run(); });
    ASSERT_GE(sd_bus_new(&client_), 0);
    sd_bus_set_address(client_, bus_.address().c_str());
    // Makes sd_bus_start send the Hello that a message bus expects first, so it has to be set
    // before the start.
    sd_bus_set_bus_client(client_, 1);
    ASSERT_GE(sd_bus_start(client_), 0);
  }
  void TearDown() override {
    // The host stops while the loop still runs. The thread is joined before the fixture goes away,
    // because the callbacks capture it.
    if (host_) host_->stop();
    host_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (client_) sd_bus_flush_close_unref(client_);
  }

  // Two states from here differ only in the tooltip, so publishing the second over the first
  // changes nothing else.
  TrayHostState state(std::string tooltip) const {
    TrayHostState s;
    s.title = "Quillmark Tallowby";
    s.tooltip = std::move(tooltip);
    s.width = s.height = 2;
    // Four RGBA pixels, 16 bytes for 2 x 2. The last has four different values, so that a wrong
    // channel order shows.
    s.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 4};
    s.menu = {Node{.kind = Node::Kind::Item, .id = "show_main", .label = "Open my_app"},
              Node{.kind = Node::Kind::Separator},
              Node{.kind = Node::Kind::Submenu,
                   .id = "submenu_claude",
                   .label = "Claude Code",
                   .children = {Node{.kind = Node::Kind::Check,
                                     .id = "prov:claude:a",
                                     .label = "A",
                                     .checked = true},
                                Node{.kind = Node::Kind::Check, .id = "prov:claude:b", .label = "B"},
                                Node{.kind = Node::Kind::Item,
                                     .id = "info:claude:header",
                                     .label = "Header",
                                     .enabled = false}}},
              Node{.kind = Node::Kind::Item, .id = "quit", .label = "Quit"}};
    return s;
  }

  void start_host() {
    TrayHostEvents events;
    // Appends under the lock because the test thread reads the list; the other two callbacks only
    // count, for which atomics are enough.
    events.menu_clicked = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      clicked_.push_back(id);
    };
    events.activate = [this](std::int32_t, std::int32_t) { ++activations_; };
    events.menu_about_to_show = [this] { ++about_to_show_; };
    auto started = StatusNotifierHost::start(io_.get_executor(), events, state("Quillmark Tallowby"),
                                             bus_.address());
    ASSERT_TRUE(started) << started.error().display();
    host_ = *started;
  }

  // A failed call and an empty property both give an empty string. The caller owns the text sd_bus
  // returns, and free accepts the null that a failed call leaves.
  std::string string_property(const char* name) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_string(client_, host_->service_name().c_str(),
                                             "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                             name, &error, &value);
    sd_bus_error_free(&error);
    std::string out = r >= 0 && value ? value : "";
    free(value);
    return out;
  }

  Shown layout() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Shown root;
    // Parent 0 is the root, depth -1 asks for the whole tree, and the last 0 is the length of an
    // empty list of property names. The revision comes first in the reply and must be read before
    // the node. After a failed call the root has no children.
    if (sd_bus_call_method(client_, host_->service_name().c_str(), "/MenuBar",
                           "com.canonical.dbusmenu", "GetLayout", &error, &reply, "iias", 0, -1,
                           0) >= 0) {
      std::uint32_t revision = 0;
      sd_bus_message_read(reply, "u", &revision);
      read_node(reply, root);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return root;
  }

  // The arguments travel as C varargs, so their number and types must match the signature exactly.
  // A variant is passed as its own signature and then its value: "isvu" takes id, event name, "s",
  // "" and 0u.
  int call(const char* path, const char* iface, const char* method, const char* types, auto... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(client_, host_->service_name().c_str(), path, iface, method,
                                     &error, nullptr, types, args...);
    sd_bus_error_free(&error);
    return r;
  }

  // Returns a copy, so the caller compares without holding the lock.
  std::vector<std::string> clicked() const {
    std::lock_guard lk(mu_);
    return clicked_;
  }

  // Declared first, so it is destroyed last and outlives the other members.
  tallowby::testing::PrivateSessionBus bus_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread io_thread_;
  sd_bus* client_ = nullptr;
  std::shared_ptr<StatusNotifierHost> host_;
  mutable std::mutex mu_;  // guards clicked_
  std::vector<std::string> clicked_;
  std::atomic<int> activations_{0};
  std::atomic<int> about_to_show_{0};
};

TEST_F(StatusNotifier, RegistersWithTheWatcherAndDescribesItself) {
  TestWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.ok());
  start_host();
  ASSERT_TRUE(tallowby::testing::eventually([&] { return !watcher.registered().empty(); }));
  EXPECT_EQ(watcher.registered().front(), host_->service_name());
  // The process id is this program's own, because the host runs inside it.
  EXPECT_EQ(host_->service_name(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  EXPECT_EQ(string_property("Id"), "tallowby");
  EXPECT_EQ(string_property("Category"), "ApplicationStatus");
  EXPECT_EQ(string_property("Title"), "Quillmark Tallowby");
  // sd_bus stores a D-Bus boolean in an int, not a bool. It can only be 0 or 1, so -1 would mean
  // nothing was read.
  int is_menu = -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, host_->service_name().c_str(), "/StatusNotifierItem",
                                "org.kde.StatusNotifierItem", "ItemIsMenu", &error, &reply, "b"),
            0);
  sd_bus_message_read(reply, "b", &is_menu);
  sd_bus_message_unref(reply);
  EXPECT_EQ(is_menu, 0);
  // The pixmap is ARGB in network order.
  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, host_->service_name().c_str(), "/StatusNotifierItem",
                                "org.kde.StatusNotifierItem", "IconPixmap", &error, &reply,
                                "a(iiay)"),
            0);
  // The array and then its first struct must be entered before the width and height can be read.
  sd_bus_message_enter_container(reply, 'a', "(iiay)");
  sd_bus_message_enter_container(reply, 'r', "iiay");
  std::int32_t w = 0, h = 0;
  sd_bus_message_read(reply, "ii", &w, &h);
  const void* bytes = nullptr;
  std::size_t size = 0;
  // The bytes stay inside the reply, so it is released only after they have been compared.
  sd_bus_message_read_array(reply, 'y', &bytes, &size);
  ASSERT_EQ(size, 16u);
  const auto* argb = static_cast<const std::uint8_t*>(bytes);
  // Alpha moves to the front: 255, 0, 0, 255 becomes 255, 255, 0, 0, and the last pixel 1, 2, 3, 4
  // becomes 4, 1, 2, 3.
  EXPECT_EQ(std::vector<int>(argb, argb + 4), (std::vector<int>{255, 255, 0, 0}));
  EXPECT_EQ(std::vector<int>(argb + 12, argb + 16), (std::vector<int>{4, 1, 2, 3}));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

TEST_F(StatusNotifier, TheLayoutIsTheMenuAndAClickNamesItsEntry) {
  // No watcher is on the bus here; the host must start and serve its menu without one.
  start_host();
  const Shown root = layout();
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[0].label, "Open my__app");  // no mnemonic from the name
  EXPECT_EQ(root.children[1].type, "separator");
  const Shown& claude = root.children[2];
  EXPECT_EQ(claude.label, "Claude Code");
  ASSERT_EQ(claude.children.size(), 3u);
  EXPECT_EQ(claude.children[0].toggle, 1);
  EXPECT_EQ(claude.children[1].toggle, 0);
  EXPECT_FALSE(claude.children[2].enabled);

  // The bus knows entries by number, so the id comes from the layout; the callback must turn it
  // back into the menu's own text id.
  ASSERT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", claude.children[1].id,
                 "clicked", "s", "", 0u),
            0);
  // Hovering and disabled entries click nothing.
  call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", claude.children[1].id, "hovered",
       "s", "", 0u);
  call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", claude.children[2].id, "clicked",
       "s", "", 0u);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return !clicked().empty(); }));
  EXPECT_EQ(clicked(), (std::vector<std::string>{"prov:claude:b"}));

  call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", "i", 0);
  call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 3, 4);
  EXPECT_TRUE(tallowby::testing::eventually([&] { return about_to_show_ == 1 && activations_ == 1; }));
}

TEST_F(StatusNotifier, SignalsOnlyWhatChangedAndRegistersAgainWithANewWatcher) {
  auto watcher = std::make_unique<TestWatcher>(bus_.address());
  ASSERT_TRUE(watcher->ok());
  start_host();
  // Waits for the first registration, so that the count of 2 at the end can only come from the new
  // watcher.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return host_->registrations() == 1; }));

  host_->publish(state("Quillmark Tallowby · Needs attention: x"));
  ASSERT_TRUE(tallowby::testing::eventually([&] { return watcher->signals("NewToolTip") == 1; }));
  EXPECT_EQ(string_property("Title"), "Quillmark Tallowby");
  // Same tooltip, one icon byte changed: NewIcon must follow, and the NewToolTip count must stay
  // at 1.
  auto same = state("Quillmark Tallowby · Needs attention: x");
  same.rgba[0] = 7;
  host_->publish(same);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return watcher->signals("NewIcon") == 1; }));
  EXPECT_EQ(watcher->signals("NewToolTip"), 1);

  // The first watcher is gone before the second starts, and the host has to register again without
  // a restart.
  watcher.reset();
  TestWatcher again(bus_.address());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(tallowby::testing::eventually([&] { return !again.registered().empty(); }));
  EXPECT_TRUE(tallowby::testing::eventually([&] { return host_->registrations() == 2; }));
}

// The menu's bus index points into the published menu: whatever an update changes (the tooltip,
// the icon or the menu), the items read over the bus afterwards are the current menu's, never
// freed ones. Long labels keep the texts out of the strings' inline storage.
TEST_F(StatusNotifier, EveryKindOfUpdateLeavesTheMenuReadable) {
  start_host();
  // Ids and shape stay as they are, so the expected clicks do not change; the prefix makes texts
  // left from an earlier menu stand out.
  const auto labelled = [this](const std::string& prefix) {
    TrayHostState s = state("Quillmark Tallowby");
    s.menu[0].label = prefix + " open the main window of the program";
    s.menu[2].label = prefix + " Claude Code providers submenu";
    s.menu[2].children[0].label = prefix + " first provider with a long name";
    s.menu[2].children[1].label = prefix + " second provider with a long name";
    s.menu[3].label = prefix + " quit the program entirely";
    return s;
  };
  // Labels of the menu as the bus shows them, by item id, with the ids a click reaches.
  struct Expected {
    std::vector<std::string> labels;  // in id order, root excluded
    std::vector<std::string> clickable;
  };
  // Lists each parent before its children, the order in which the bus ids are expected to run:
  // Open 1, separator 2, submenu 3, its entries 4 to 6, Quit 7. Four of them can be clicked.
  const auto expected_of = [](const TrayHostState& s) {
    Expected e;
    // A lambda cannot name itself, so it is handed to itself as an argument.
    const auto walk = [&e](const auto& self, const std::vector<Node>& items) -> void {
      for (const Node& n : items) {
        e.labels.push_back(n.kind == Node::Kind::Separator ? "" : n.label);
        if (n.kind != Node::Kind::Separator && n.kind != Node::Kind::Submenu && n.enabled) {
          e.clickable.push_back(n.id);
        }
        self(self, n.children);
      }
    };
    walk(walk, s.menu);
    return e;
  };
  // Walks in the same order as expected_of, so the two lists compare element by element.
  const auto shown_labels = [this] {
    std::vector<std::string> out;
    const auto walk = [&out](const auto& self, const Shown& node) -> void {
      for (const Shown& child : node.children) {
        out.push_back(child.label);
        self(self, child);
      }
    };
    walk(walk, layout());
    return out;
  };
  // Reads the same labels by a second way than GetLayout. The two zeros are the lengths of empty
  // lists, which ask for every item and every property.
  const auto group_labels = [this] {
    std::vector<std::string> out;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message_new_method_call(client_, &reply, host_->service_name().c_str(), "/MenuBar",
                                   "com.canonical.dbusmenu", "GetGroupProperties");
    sd_bus_message_append(reply, "ai", 0);
    sd_bus_message_append(reply, "as", 0);
    sd_bus_message* answer = nullptr;
    if (sd_bus_call(client_, reply, 0, &error, &answer) >= 0 &&
        sd_bus_message_enter_container(answer, 'a', "(ia{sv})") > 0) {
      while (sd_bus_message_enter_container(answer, 'r', "ia{sv}") > 0) {
        Shown item;
        sd_bus_message_read(answer, "i", &item.id);
        tallowby::testing::read_properties(answer, item);
        sd_bus_message_exit_container(answer);
        // Item 0 is the root, which the expected labels leave out.
        if (item.id != 0) out.push_back(item.label);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
    sd_bus_message_unref(reply);
    return out;
  };
  // The bus underscores escape mnemonics; the labels used here carry none.
  const auto check = [&](const TrayHostState& current, const std::string& step) {
    const Expected want = expected_of(current);
    // Waits until the layout shows the new menu; the group labels and clicks after it are then
    // checked against that menu and not the one before.
    ASSERT_TRUE(tallowby::testing::eventually([&] { return shown_labels() == want.labels; }))
        << step;
    EXPECT_EQ(group_labels(), want.labels) << step;
    {
      // The whole list is compared below, so clicks from earlier steps have to go first.
      std::lock_guard lk(mu_);
      clicked_.clear();
    }
    // Clicks all seven ids, the separator, submenu and disabled entry included; only the four
    // clickable ones may arrive, in this order.
    for (std::int32_t id = 1; id <= static_cast<std::int32_t>(want.labels.size()); ++id) {
      ASSERT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", id, "clicked", "s",
                     "", 0u),
                0)
          << step;
    }
    ASSERT_TRUE(tallowby::testing::eventually([&] { return clicked().size() >= want.clickable.size(); }))
        << step;
    EXPECT_EQ(clicked(), want.clickable) << step;
  };

  enum class Change { Tooltip, Icon, Menu };
  // Has to start sorted: next_permutation returns false once it wraps round to sorted order, so
  // this start gives all 6 orders, 18 rounds in total.
  std::vector<Change> order = {Change::Tooltip, Change::Icon, Change::Menu};
  TrayHostState current = labelled("start");
  host_->publish(current);
  check(current, "start");
  // An ASSERT inside check leaves only the lambda, so the test itself must look for the failure
  // and stop.
  if (HasFatalFailure()) return;
  int round = 0;
  do {
    for (Change change : order) {
      ++round;
      // Starts from the last published state, so each step changes one thing and keeps what
      // earlier steps set.
      TrayHostState next = current;
      std::string step = "round " + std::to_string(round) + ": ";
      switch (change) {
        case Change::Tooltip:
          next.tooltip = "Quillmark Tallowby · usage refreshed " + std::to_string(round);
          step += "tooltip";
          break;
        case Change::Icon:
          // Rounds run from 1 to 18 and the first icon byte starts at 255, so each icon step
          // really changes the icon.
          next.rgba[0] = static_cast<std::uint8_t>(round);
          step += "icon";
          break;
        case Change::Menu: {
          TrayHostState relabelled = labelled("menu " + std::to_string(round));
          // Takes the menu alone; the rest of the relabelled state would set the tooltip and icon
          // back and change more than this step means to.
          next.menu = std::move(relabelled.menu);
          step += "menu";
          break;
        }
      }
      host_->publish(next);
      current = std::move(next);
      check(current, step);
      if (HasFatalFailure()) return;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(StatusNotifier, NoBusMeansNoHost) {
  auto started = StatusNotifierHost::start(io_.get_executor(), {}, {},
                                           "unix:path=/nonexistent/tallowby-bus");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace tallowby::platform
