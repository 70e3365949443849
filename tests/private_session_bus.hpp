#pragma once
// A private session bus for one test: `dbus-daemon --nofork --print-address` started by the
// test over a configuration of its own and ended (by its own pid) when the fixture goes, a
// StatusNotifierWatcher of the test's own on it, and the reader of a dbusmenu layout. Nothing of
// the user's session is touched, and the bus starts none of the host's services (the
// accessibility bus above all, whose start can take minutes on a loaded machine): a name only
// answers when the test itself owns it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tallowby::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    // The session type and policy of the stock configuration, without its service folders.
    char dir[] = "/tmp/tallowby-bus-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string config = dir_ + "/session.conf";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
      std::fputs(
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n"
          "  <type>session</type>\n"
          "  <listen>unix:dir=" ,
          f);
      std::fputs(dir_.c_str(), f);
      std::fputs(
          "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n"
          "  </policy>\n"
          "</busconfig>\n",
          f);
      std::fclose(f);
    } else {
      return;
    }
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char prog[] = "/usr/bin/dbus-daemon";
    std::string a1 = "--config-file=" + config;
    char a2[] = "--nofork";
    char a3[] = "--print-address";
    char* argv[] = {prog, a1.data(), a2, a3, nullptr};
    if (::posix_spawn(&pid_, prog, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;  // the configuration and the bus's socket
  std::string address_;
};

// A StatusNotifierWatcher of the test's own on the private bus: it records the items that
// register and counts the item's NewToolTip and NewIcon signals.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", kVtable, this) >= 0 &&
          sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", nullptr, on_signal, this) >= 0 &&
          sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~TestWatcher() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> registered() const {
    std::lock_guard lk(mu_);
    return registered_;
  }
  int signals(std::string_view name) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : signals_) n += s == name ? 1 : 0;
    return n;
  }

 private:
  static int on_register(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(data);
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    {
      std::lock_guard lk(self->mu_);
      self->registered_.emplace_back(service ? service : "");
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int on_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(data);
    std::lock_guard lk(self->mu_);
    self->signals_.emplace_back(sd_bus_message_get_member(m));
    return 0;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // guards registered_ and signals_
  std::vector<std::string> registered_;
  std::vector<std::string> signals_;
};

// What GetLayout answered, one node.
struct Shown {
  std::int32_t id = 0;
  std::string label;
  std::string type;
  std::int32_t toggle = -1;
  bool enabled = true;
  std::vector<Shown> children;
};

// An item's properties (the "a{sv}" of a layout node or of GetGroupProperties) into `out`.
inline void read_properties(sd_bus_message* m, Shown& out) {
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, nullptr, &contents);
    sd_bus_message_enter_container(m, 'v', contents);
    const std::string_view k = key;
    if (std::string_view(contents) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "s", &v);
      if (k == "label") out.label = v;
      if (k == "type") out.type = v;
    } else if (std::string_view(contents) == "b") {
      int v = 0;
      sd_bus_message_read(m, "b", &v);
      if (k == "enabled") out.enabled = v != 0;
    } else if (std::string_view(contents) == "i") {
      sd_bus_message_read(m, "i", &out.toggle);
    } else {
      sd_bus_message_skip(m, contents);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

inline int read_node(sd_bus_message* m, Shown& out) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0) return r;
  sd_bus_message_read(m, "i", &out.id);
  read_properties(m, out);
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    out.children.emplace_back();
    read_node(m, out.children.back());
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return 1;
}

}  // namespace tallowby::testing
