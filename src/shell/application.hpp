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
#include <string_view>
#include <typeindex>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/ipc.hpp"
#include "shell/window_types.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::shell {

// Exit code with which the process-restart facility asks to exit.
inline constexpr int kRestartExitCode = 2147483647;

// Told the label of a window that was created, destroyed or changed by one of its setters
// (a native view then brings its window in line). Called on the thread that made the change,
// outside every lock of the window.
using WindowObserver = std::function<void(const std::string& label)>;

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
  bool decorations() const;
  bool shadow() const;
  // Reported by a view when the user minimises its window.
  Status minimize();
  // The size the window may not go below; set_geometry raises smaller sizes to it.
  Status set_min_size(std::uint32_t width, std::uint32_t height);
  std::pair<std::uint32_t, std::uint32_t> min_size() const;
  Status toggle_maximize();
  // The page zoom factor (1 = 100 %).
  Status set_zoom(double factor);
  double zoom() const;
  Status set_title(std::string title);
  std::string title() const;
  // "light", "dark", or "" for the system's.
  Status set_theme(std::string theme);
  std::string theme() const;
  Status set_style(const WindowStyle& style);
  WindowStyle style() const;
  // None: the whole window.
  Status set_region(std::optional<WindowRegion> region);
  std::optional<WindowRegion> region() const;
  // A move that follows the pointer (the page's own title bar); counted, so a view sees
  // every request once.
  Status start_dragging();
  std::uint64_t drag_requests() const;

  // What a native view reports of its window (the user moved, resized, maximised, focused
  // it): recorded without telling the observer, which would only send it back.
  void report_geometry(const WindowGeometry& g);
  void report_state(bool maximized, bool minimized);
  void report_focus_gained();

 private:
  friend class Application;
  void changed();
  struct ObserverCell;
  std::string label_;
  std::shared_ptr<ObserverCell> observer_;
  mutable std::mutex mu_;  // guards the fields below
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool skip_taskbar_ = false;
  bool decorations_ = true;
  bool shadow_ = false;
  WindowGeometry geometry_{0, 0, 1280, 800, false};
  std::uint32_t min_width_ = 0;
  std::uint32_t min_height_ = 0;
  double zoom_ = 1.0;
  std::string title_;
  std::string theme_;
  WindowStyle style_;
  std::optional<WindowRegion> region_;
  std::uint64_t drag_requests_ = 0;
};

// Run events delivered to the run-event handler (on the main executor).
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the requested code, none when no window is left
  // ExitRequested: set by the handler to keep the process alive.
  bool prevent_exit = false;
};

// Window events delivered to the window-event handler (on the main executor).
struct WindowEvent {
  enum class Kind { CloseRequested, FocusLost } kind = Kind::CloseRequested;
  // CloseRequested: set by the handler to keep the window.
  bool prevent_close = false;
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
  // Creates a hidden window, or returns the one that already has the label.
  std::shared_ptr<Window> create_window(std::string_view label);
  void destroy_window(std::string_view label);

  // Labels of the windows that exist, in no particular order.
  std::vector<std::string> window_labels() const;
  // The one observer of every window's life and changes (the native views); set before the
  // event loop starts, it also hears of windows made earlier through `window_labels`.
  void set_window_observer(WindowObserver fn);

  // Events. `emit` goes to every window, except the tray panel's own events
  // ("tray-panel-show", "tray-panel-hide", "tray-panel-changed"), which go to
  // the panel only; `emit_to` goes to one label. Both also reach the back-end
  // listeners. Event names are limited to ASCII letters, digits, '-', '/', ':'
  // and '_'; a window that does not exist receives nothing.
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
  // main executor; when not prevented the event loop ends with that code
  // (after an Exit run event). `request_restart` does the same with
  // kRestartExitCode, which run_event_loop then returns so that the entry can
  // re-execute the program. `request_exit_no_window` is the request without a
  // code made when the last view went away; unprevented, the loop ends with 0.
  void request_exit(int code);
  void request_restart();
  void request_exit_no_window();
  // Run-event handler (set once by the entry).
  using RunEventHandler = std::function<void(Application&, RunEvent&)>;
  void set_run_event_handler(RunEventHandler fn);
  // Runs once on the main executor when the event loop starts, before the
  // Ready run event. A failure makes run_event_loop throw std::runtime_error
  // "Failed to setup app: <error>" (an unrecoverable start-up failure).
  using SetupHook = std::function<Status(Application&)>;
  void set_setup_hook(SetupHook fn);
  // Called on the main executor when a view of window `label` has finished
  // loading the page at `url`.
  using PageLoadHandler =
      std::function<void(Application&, std::string_view label, std::string_view url)>;
  void set_page_load_handler(PageLoadHandler fn);
  void notify_page_load(std::string_view label, std::string_view url);
  // Window events; a close request that is not prevented destroys the window,
  // and when no window is left an exit request without a code follows.
  using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
  void set_window_event_handler(WindowEventHandler fn);
  void request_close(std::string_view label);
  // A view reports that its window lost the focus: the flag is cleared and the window-event
  // handler sees FocusLost (on the main executor).
  void report_focus_lost(std::string_view label);

  // Blocks the calling (entry) thread, which becomes the interface thread,
  // until the event loop ends; returns the exit code.
  int run_event_loop();
  // Ends the process's event loop without an exit request (signals, tests);
  // the run-event handler still sees the Exit event.
  void end_event_loop(int code);

 private:
  void request_exit_impl(std::optional<int> code);
  void tell_observer(const std::string& label);
  void finish_loop(int code);  // main executor only
  void deliver(std::string_view label, const EventMessage& msg);

  runtime::Runtime& rt_;
  std::shared_ptr<Window::ObserverCell> observer_;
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
