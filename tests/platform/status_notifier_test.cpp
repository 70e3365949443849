#include "platform/status_notifier.hpp"

#include <gtest/gtest.h>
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

class StatusNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    io_thread_ = std::thread([this] { io_.run(); });
    ASSERT_GE(sd_bus_new(&client_), 0);
    sd_bus_set_address(client_, bus_.address().c_str());
    sd_bus_set_bus_client(client_, 1);
    ASSERT_GE(sd_bus_start(client_), 0);
  }
  void TearDown() override {
    if (host_) host_->stop();
    host_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (client_) sd_bus_flush_close_unref(client_);
  }

  TrayHostState state(std::string tooltip) const {
    TrayHostState s;
    s.title = "Quillmark Tallowby";
    s.tooltip = std::move(tooltip);
    s.width = s.height = 2;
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

  int call(const char* path, const char* iface, const char* method, const char* types, auto... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(client_, host_->service_name().c_str(), path, iface, method,
                                     &error, nullptr, types, args...);
    sd_bus_error_free(&error);
    return r;
  }

  std::vector<std::string> clicked() const {
    std::lock_guard lk(mu_);
    return clicked_;
  }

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
  EXPECT_EQ(host_->service_name(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  EXPECT_EQ(string_property("Id"), "tallowby");
  EXPECT_EQ(string_property("Category"), "ApplicationStatus");
  EXPECT_EQ(string_property("Title"), "Quillmark Tallowby");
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
  sd_bus_message_enter_container(reply, 'a', "(iiay)");
  sd_bus_message_enter_container(reply, 'r', "iiay");
  std::int32_t w = 0, h = 0;
  sd_bus_message_read(reply, "ii", &w, &h);
  const void* bytes = nullptr;
  std::size_t size = 0;
  sd_bus_message_read_array(reply, 'y', &bytes, &size);
  ASSERT_EQ(size, 16u);
  const auto* argb = static_cast<const std::uint8_t*>(bytes);
  EXPECT_EQ(std::vector<int>(argb, argb + 4), (std::vector<int>{255, 255, 0, 0}));
  EXPECT_EQ(std::vector<int>(argb + 12, argb + 16), (std::vector<int>{4, 1, 2, 3}));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

TEST_F(StatusNotifier, TheLayoutIsTheMenuAndAClickNamesItsEntry) {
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
  ASSERT_TRUE(tallowby::testing::eventually([&] { return host_->registrations() == 1; }));

  host_->publish(state("Quillmark Tallowby · Needs attention: x"));
  ASSERT_TRUE(tallowby::testing::eventually([&] { return watcher->signals("NewToolTip") == 1; }));
  EXPECT_EQ(string_property("Title"), "Quillmark Tallowby");
  auto same = state("Quillmark Tallowby · Needs attention: x");
  same.rgba[0] = 7;
  host_->publish(same);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return watcher->signals("NewIcon") == 1; }));
  EXPECT_EQ(watcher->signals("NewToolTip"), 1);

  watcher.reset();
  TestWatcher again(bus_.address());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(tallowby::testing::eventually([&] { return !again.registered().empty(); }));
  EXPECT_TRUE(tallowby::testing::eventually([&] { return host_->registrations() == 2; }));
}

TEST_F(StatusNotifier, NoBusMeansNoHost) {
  auto started = StatusNotifierHost::start(io_.get_executor(), {}, {},
                                           "unix:path=/nonexistent/tallowby-bus");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace tallowby::platform
