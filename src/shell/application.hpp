#pragma once
// The shell's application handle: logical windows ("main", "tray-panel"),
// events to the interface, the registry of managed states, the logical tray,
// exit and restart requests. Views attach to windows through the bridge (a
// browser tab in headless mode, a native window when built with one).

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/ipc.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayPanelWindow = "tray-panel";
// Exit code with which the process-restart facility asks to exit.
inline constexpr int kRestartExitCode = 2147483647;

struct WindowGeometry {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool maximized = false;
};

// A logical window. All methods are thread-safe.
class Window {
 public:
  explicit Window(std::string label);
  const std::string& label() const { return label_; }

  bool is_visible() const;
  bool is_minimized() const;
  bool is_focused() const;
  Status show();
  Status hide();
  Status set_focus();
  Status unminimize();
  Status set_skip_taskbar(bool skip);
  Status set_decorations(bool on);
  Status set_shadow(bool on);
  WindowGeometry geometry() const;
  Status set_geometry(const WindowGeometry& g);
  bool skip_taskbar() const;

 private:
  friend class Application;
  std::string label_;
  mutable std::mutex mu_;  // guards the fields below
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool skip_taskbar_ = false;
  bool decorations_ = true;
  bool shadow_ = false;
  WindowGeometry geometry_{0, 0, 1280, 800, false};
};

// Run events delivered to the run-event handler (on the main executor).
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the requested code, none when no window is left
  // ExitRequested: set by the handler to keep the process alive.
  bool prevent_exit = false;
};

struct EventMessage {
  std::string name;
  std::optional<json::Value> payload;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  explicit Application(runtime::Runtime& rt);
  ~Application();

  runtime::Runtime& runtime() { return rt_; }

  // Windows.
  std::shared_ptr<Window> window(std::string_view label) const;  // null when absent
  std::shared_ptr<Window> create_window(std::string_view label);
  void destroy_window(std::string_view label);

  // Events. `emit` goes to every window, `emit_to` to one label.
  Status emit(std::string_view event, std::optional<json::Value> payload = std::nullopt);
  Status emit_to(std::string_view label, std::string_view event,
                 std::optional<json::Value> payload = std::nullopt);
  // Event listeners inside the back end (e.g. "deep-link://new-url").
  using Listener = std::function<void(const EventMessage&)>;
  void listen(std::string event, Listener fn);
  // Delivers an event to back-end listeners (used by the deep-link plugin).
  void trigger(const EventMessage& msg);
  // Subscribers that forward events to views (the bridge's SSE streams).
  using Subscriber = std::function<void(std::string_view label, const EventMessage&)>;
  std::uint64_t subscribe(Subscriber fn);
  void unsubscribe(std::uint64_t id);

  // Channel messages of a streaming command to one window.
  bool send_channel(std::string_view label, std::uint64_t channel_id, std::uint64_t index,
                    const json::Value& message);

  // Managed states, looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lk(states_mu_);
    states_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) {
      return nullptr;
    }
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Exit and restart. `request_exit` delivers an ExitRequested run event on the
  // main executor; when not prevented the event loop ends with that code.
  void request_exit(int code);
  void request_restart();
  // Run-event handler (set once by the entry).
  using RunEventHandler = std::function<void(Application&, RunEvent&)>;
  void set_run_event_handler(RunEventHandler fn);
  // Blocks the calling (entry) thread until the event loop ends; returns the exit code.
  int run_event_loop();
  // Ends the process's event loop without an exit request (signals, tests).
  void end_event_loop(int code);

 private:
  runtime::Runtime& rt_;
  mutable std::mutex windows_mu_;
  std::unordered_map<std::string, std::shared_ptr<Window>> windows_;
  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::any> states_;
  struct EventHub;
  std::unique_ptr<EventHub> hub_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace tallowby::shell
