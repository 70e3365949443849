#include "shell/application.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kTarget = "tallowby_lib";
constexpr const char* kChannelEvent = "__channel__";

// Events of the tray panel that only the panel receives.
constexpr std::array<std::string_view, 3> kPanelOnlyEvents = {"tray-panel-show", "tray-panel-hide",
                                                              "tray-panel-changed"};

bool is_panel_only(std::string_view event) {
  return std::find(kPanelOnlyEvents.begin(), kPanelOnlyEvents.end(), event) !=
         kPanelOnlyEvents.end();
}

// Event names travel on a line of the event stream; anything outside this set
// could break the framing.
Status check_event_name(std::string_view event) {
  bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
  if (!ok) {
    return fail(
        AppError::message("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
  }
  return {};
}

}  // namespace

// ---- Window ----

struct Window::ObserverCell {
  std::mutex mu;  // guards fn
  WindowObserver fn;
};

Window::Window(std::string label) : label_(std::move(label)) {}

void Window::changed() {
  if (!observer_) {
    return;
  }
  WindowObserver fn;
  {
    std::lock_guard lk(observer_->mu);
    fn = observer_->fn;
  }
  if (fn) {
    fn(label_);
  }
}

bool Window::is_visible() const {
  std::lock_guard lk(mu_);
  return visible_;
}
bool Window::is_minimized() const {
  std::lock_guard lk(mu_);
  return minimized_;
}
bool Window::is_focused() const {
  std::lock_guard lk(mu_);
  return focused_;
}
bool Window::skip_taskbar() const {
  std::lock_guard lk(mu_);
  return skip_taskbar_;
}
bool Window::decorations() const {
  std::lock_guard lk(mu_);
  return decorations_;
}
bool Window::shadow() const {
  std::lock_guard lk(mu_);
  return shadow_;
}
WindowGeometry Window::geometry() const {
  std::lock_guard lk(mu_);
  return geometry_;
}

Status Window::show() {
  {
    std::lock_guard lk(mu_);
    visible_ = true;
  }
  changed();
  return {};
}
Status Window::hide() {
  {
    std::lock_guard lk(mu_);
    visible_ = false;
    focused_ = false;
  }
  changed();
  return {};
}
Status Window::set_focus() {
  {
    std::lock_guard lk(mu_);
    focused_ = true;
  }
  changed();
  return {};
}
Status Window::unminimize() {
  {
    std::lock_guard lk(mu_);
    minimized_ = false;
  }
  changed();
  return {};
}
Status Window::minimize() {
  {
    std::lock_guard lk(mu_);
    minimized_ = true;
    focused_ = false;
  }
  changed();
  return {};
}
Status Window::set_skip_taskbar(bool skip) {
  {
    std::lock_guard lk(mu_);
    skip_taskbar_ = skip;
  }
  changed();
  return {};
}
Status Window::set_decorations(bool on) {
  {
    std::lock_guard lk(mu_);
    decorations_ = on;
  }
  changed();
  return {};
}
Status Window::set_shadow(bool on) {
  {
    std::lock_guard lk(mu_);
    shadow_ = on;
  }
  changed();
  return {};
}
Status Window::set_min_size(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard lk(mu_);
    min_width_ = width;
    min_height_ = height;
    geometry_.width = std::max(geometry_.width, width);
    geometry_.height = std::max(geometry_.height, height);
    ++geometry_requests_;
  }
  changed();
  return {};
}
std::pair<std::uint32_t, std::uint32_t> Window::min_size() const {
  std::lock_guard lk(mu_);
  return {min_width_, min_height_};
}
Status Window::toggle_maximize() {
  {
    std::lock_guard lk(mu_);
    geometry_.maximized = !geometry_.maximized;
  }
  changed();
  return {};
}
Status Window::set_zoom(double factor) {
  if (!(factor > 0) || factor > 10) {
    return fail(AppError::message("zoom factor out of range"));
  }
  {
    std::lock_guard lk(mu_);
    zoom_ = factor;
  }
  changed();
  return {};
}
double Window::zoom() const {
  std::lock_guard lk(mu_);
  return zoom_;
}
Status Window::set_title(std::string title) {
  {
    std::lock_guard lk(mu_);
    title_ = std::move(title);
  }
  changed();
  return {};
}
std::string Window::title() const {
  std::lock_guard lk(mu_);
  return title_;
}
Status Window::set_theme(std::string theme) {
  {
    std::lock_guard lk(mu_);
    theme_ = std::move(theme);
  }
  changed();
  return {};
}
std::string Window::theme() const {
  std::lock_guard lk(mu_);
  return theme_;
}
Status Window::set_style(const WindowStyle& style) {
  {
    std::lock_guard lk(mu_);
    style_ = style;
  }
  changed();
  return {};
}
WindowStyle Window::style() const {
  std::lock_guard lk(mu_);
  return style_;
}
Status Window::set_region(std::optional<WindowRegion> region) {
  {
    std::lock_guard lk(mu_);
    region_ = region;
  }
  changed();
  return {};
}
std::optional<WindowRegion> Window::region() const {
  std::lock_guard lk(mu_);
  return region_;
}
Status Window::start_dragging() {
  {
    std::lock_guard lk(mu_);
    ++drag_requests_;
  }
  changed();
  return {};
}
std::uint64_t Window::drag_requests() const {
  std::lock_guard lk(mu_);
  return drag_requests_;
}
std::pair<WindowGeometry, std::uint64_t> Window::requested_geometry() const {
  std::lock_guard lk(mu_);
  return {geometry_, geometry_requests_};
}
void Window::report_geometry(const WindowGeometry& g, std::uint64_t request) {
  std::lock_guard lk(mu_);
  if (request != geometry_requests_) {
    return;
  }
  geometry_.x = g.x;
  geometry_.y = g.y;
  geometry_.width = g.width;
  geometry_.height = g.height;
}
void Window::report_state(bool maximized, bool minimized) {
  std::lock_guard lk(mu_);
  geometry_.maximized = maximized;
  minimized_ = minimized;
  if (minimized) {
    focused_ = false;
  }
}
void Window::report_focus_gained() {
  std::lock_guard lk(mu_);
  focused_ = true;
}
Status Window::set_geometry(const WindowGeometry& in) {
  {
    std::lock_guard lk(mu_);
    WindowGeometry g = in;
    g.width = std::max(g.width, min_width_);
    g.height = std::max(g.height, min_height_);
    geometry_ = g;
    ++geometry_requests_;
  }
  changed();
  return {};
}

// ---- Application ----

struct Application::EventHub {
  std::mutex mu;  // guards the fields below
  std::multimap<std::string, Listener, std::less<>> listeners;
  std::map<std::uint64_t, Subscriber> subscribers;
  std::uint64_t next_id = 1;
};

struct Application::Loop {
  std::mutex mu;  // guards the fields below
  RunEventHandler run_handler;
  SetupHook setup;
  PageLoadHandler page_load;
  WindowEventHandler window_handler;
  bool ending = false;
  int exit_code = 0;
  std::optional<std::string> setup_error;
};

Application::Application(runtime::Runtime& rt)
    : rt_(rt),
      observer_(std::make_shared<Window::ObserverCell>()),
      hub_(std::make_unique<EventHub>()),
      loop_(std::make_unique<Loop>()) {}

void Application::set_window_observer(WindowObserver fn) {
  std::lock_guard lk(observer_->mu);
  observer_->fn = std::move(fn);
}

void Application::tell_observer(const std::string& label) {
  WindowObserver fn;
  {
    std::lock_guard lk(observer_->mu);
    fn = observer_->fn;
  }
  if (fn) {
    fn(label);
  }
}

Application::~Application() = default;

std::shared_ptr<Window> Application::window(std::string_view label) const {
  std::lock_guard lk(windows_mu_);
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> Application::create_window(std::string_view label) {
  std::shared_ptr<Window> out;
  bool inserted = false;
  {
    std::lock_guard lk(windows_mu_);
    auto [it, fresh] = windows_.try_emplace(std::string(label), nullptr);
    if (fresh) {
      it->second = std::make_shared<Window>(std::string(label));
      it->second->observer_ = observer_;
    }
    out = it->second;
    inserted = fresh;
  }
  if (inserted) {
    tell_observer(out->label());
  }
  return out;
}

void Application::destroy_window(std::string_view label) {
  std::size_t erased = 0;
  {
    std::lock_guard lk(windows_mu_);
    erased = windows_.erase(std::string(label));
  }
  if (erased != 0) {
    tell_observer(std::string(label));
  }
}

std::vector<std::string> Application::window_labels() const {
  std::lock_guard lk(windows_mu_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& [label, w] : windows_) {
    out.push_back(label);
  }
  return out;
}

void Application::deliver(std::string_view label, const EventMessage& msg) {
  std::vector<Subscriber> subs;
  {
    std::lock_guard lk(hub_->mu);
    subs.reserve(hub_->subscribers.size());
    for (const auto& [id, fn] : hub_->subscribers) {
      subs.push_back(fn);
    }
  }
  // Called outside the lock: a subscriber may emit or unsubscribe.
  for (const auto& fn : subs) {
    fn(label, msg);
  }
}

Status Application::emit(std::string_view event, std::optional<json::Value> payload) {
  TRY_VOID(check_event_name(event));
  EventMessage msg{std::string(event), std::move(payload)};
  if (is_panel_only(event)) {
    if (window(kTrayPanelWindow)) {
      deliver(kTrayPanelWindow, msg);
    }
  } else {
    for (const auto& label : window_labels()) {
      deliver(label, msg);
    }
  }
  trigger(msg);
  return {};
}

Status Application::emit_to(std::string_view label, std::string_view event,
                            std::optional<json::Value> payload) {
  TRY_VOID(check_event_name(event));
  EventMessage msg{std::string(event), std::move(payload)};
  if (window(label)) {
    deliver(label, msg);
  }
  trigger(msg);
  return {};
}

void Application::listen(std::string event, Listener fn) {
  std::lock_guard lk(hub_->mu);
  hub_->listeners.emplace(std::move(event), std::move(fn));
}

void Application::trigger(const EventMessage& msg) {
  std::vector<Listener> fns;
  {
    std::lock_guard lk(hub_->mu);
    auto [b, e] = hub_->listeners.equal_range(msg.name);
    for (auto it = b; it != e; ++it) {
      fns.push_back(it->second);
    }
  }
  for (const auto& fn : fns) {
    fn(msg);
  }
}

std::uint64_t Application::subscribe(Subscriber fn) {
  std::lock_guard lk(hub_->mu);
  std::uint64_t id = hub_->next_id++;
  hub_->subscribers.emplace(id, std::move(fn));
  return id;
}

void Application::unsubscribe(std::uint64_t id) {
  std::lock_guard lk(hub_->mu);
  hub_->subscribers.erase(id);
}

bool Application::send_channel(std::string_view label, std::uint64_t channel_id,
                               std::uint64_t index, const json::Value& message) {
  if (!window(label)) {
    return false;
  }
  json::Value body = json::Value::object();
  body["id"] = channel_id;
  body["index"] = index;
  body["message"] = message;
  deliver(label, EventMessage{kChannelEvent, std::move(body)});
  return true;
}

// ---- Run events and the event loop ----

void Application::set_run_event_handler(RunEventHandler fn) {
  std::lock_guard lk(loop_->mu);
  loop_->run_handler = std::move(fn);
}

void Application::set_setup_hook(SetupHook fn) {
  std::lock_guard lk(loop_->mu);
  loop_->setup = std::move(fn);
}

void Application::set_page_load_handler(PageLoadHandler fn) {
  std::lock_guard lk(loop_->mu);
  loop_->page_load = std::move(fn);
}

void Application::set_window_event_handler(WindowEventHandler fn) {
  std::lock_guard lk(loop_->mu);
  loop_->window_handler = std::move(fn);
}

void Application::notify_page_load(std::string_view label, std::string_view url) {
  rt_.post_main([this, label = std::string(label), url = std::string(url)] {
    PageLoadHandler fn;
    {
      std::lock_guard lk(loop_->mu);
      fn = loop_->page_load;
    }
    if (fn) {
      fn(*this, label, url);
    }
  });
}

void Application::request_close(std::string_view label) {
  rt_.post_main([this, label = std::string(label)] {
    auto w = window(label);
    if (!w) {
      return;
    }
    WindowEventHandler fn;
    {
      std::lock_guard lk(loop_->mu);
      fn = loop_->window_handler;
    }
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    if (fn) {
      fn(*w, ev);
    }
    if (ev.prevent_close) {
      return;
    }
    destroy_window(label);
    if (window_labels().empty()) {
      request_exit_no_window();
    }
  });
}

void Application::report_focus_lost(std::string_view label) {
  rt_.post_main([this, label = std::string(label)] {
    auto w = window(label);
    if (!w) {
      return;
    }
    {
      std::lock_guard lk(w->mu_);
      w->focused_ = false;
    }
    WindowEventHandler fn;
    {
      std::lock_guard lk(loop_->mu);
      fn = loop_->window_handler;
    }
    WindowEvent ev{WindowEvent::Kind::FocusLost};
    if (fn) {
      fn(*w, ev);
    }
  });
}

void Application::request_exit(int code) { request_exit_impl(code); }
void Application::request_restart() { request_exit_impl(kRestartExitCode); }
void Application::request_exit_no_window() { request_exit_impl(std::nullopt); }

void Application::request_exit_impl(std::optional<int> code) {
  rt_.post_main([this, code] {
    RunEventHandler fn;
    {
      std::lock_guard lk(loop_->mu);
      if (loop_->ending) {
        return;
      }
      fn = loop_->run_handler;
    }
    RunEvent ev{RunEvent::Kind::ExitRequested, code};
    if (fn) {
      fn(*this, ev);
    }
    if (!ev.prevent_exit) {
      finish_loop(code.value_or(0));
    }
  });
}

void Application::finish_loop(int code) {
  RunEventHandler fn;
  {
    std::lock_guard lk(loop_->mu);
    if (loop_->ending) {
      return;
    }
    loop_->ending = true;
    loop_->exit_code = code;
    fn = loop_->run_handler;
  }
  RunEvent ev{RunEvent::Kind::Exit, code};
  if (fn) {
    fn(*this, ev);
  }
  rt_.stop_main();
}

void Application::end_event_loop(int code) {
  rt_.post_main([this, code] { finish_loop(code); });
}

int Application::run_event_loop() {
  {
    std::lock_guard lk(loop_->mu);
    loop_->ending = false;
    loop_->exit_code = 0;
    loop_->setup_error.reset();
  }
  rt_.post_main([this] {
    SetupHook setup;
    RunEventHandler fn;
    {
      std::lock_guard lk(loop_->mu);
      setup = loop_->setup;
      fn = loop_->run_handler;
    }
    if (setup) {
      Status st = setup(*this);
      if (!st) {
        {
          std::lock_guard lk(loop_->mu);
          loop_->ending = true;
          loop_->setup_error = st.error().display();
        }
        rt_.stop_main();
        return;
      }
    }
    RunEvent ev{RunEvent::Kind::Ready, std::nullopt};
    if (fn) {
      fn(*this, ev);
    }
  });
  rt_.run_main();
  std::lock_guard lk(loop_->mu);
  if (loop_->setup_error) {
    TLOG_ERROR(kTarget, "Failed to setup app: {}", *loop_->setup_error);
    throw std::runtime_error("Failed to setup app: " + *loop_->setup_error);
  }
  return loop_->exit_code;
}

}  // namespace tallowby::shell
