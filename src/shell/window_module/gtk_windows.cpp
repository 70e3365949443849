// The window module: every logical window gets a GTK window holding a WebKit view of its page,
// kept in line with the logical window (visibility, size, place, frame, focus, region) and
// reporting back what the user does to it (close, move, resize, focus). Built as a module the
// program loads only when it opens windows (and linked into the setup program); it reaches the
// application only through the host record it is given.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "shell/window_module.hpp"

namespace tallowby::shell {

struct NativeWindowsImpl;

namespace {

// The host of the one module instance of the process, for the log lines of every thread.
const WindowHost* g_host = nullptr;

template <class... Args>
void wlog(ModuleLogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (g_host != nullptr && g_host->log) {
    g_host->log(level, fmt::format(f, std::forward<Args>(args)...));
  }
}

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

// Runs `fn` on the toolkit's thread, from any thread.
void post_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          wlog(ModuleLogLevel::Error, "window task failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

bool same_origin(std::string_view url, std::string_view origin) {
  return url == origin ||
         (url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/');
}

bool external_scheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.starts_with(scheme)) {
      return true;
    }
  }
  return false;
}

// The size limits the window system is given, in toolkit units: the minimum size, and for a
// window the user cannot resize its own size as both minimum and maximum.
struct SizeHints {
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> fixed;
  friend bool operator==(const SizeHints&, const SizeHints&) = default;
};

struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  NativeWindowsImpl* owner = nullptr;
  // What the native window was last told or last reported, so a sync sends only differences.
  bool shown = false;
  bool iconified = false;
  bool maximized = false;
  bool focused = false;
  bool configured = false;
  std::optional<WindowGeometry> placed;
  std::uint64_t geometry_request = 0;  // of the last spec applied
  std::string title;
  bool decorated = true;
  bool skip_taskbar = false;
  std::optional<WindowStyle> style;
  std::optional<std::optional<WindowRegion>> region;
  std::optional<SizeHints> hints;
  std::uint64_t drags = 0;
  double zoom = 1.0;
  std::optional<std::string> theme;
};

}  // namespace

struct NativeWindowsImpl : std::enable_shared_from_this<NativeWindowsImpl> {
  explicit NativeWindowsImpl(WindowHost h) : host(std::move(h)) {}

  WindowHost host;

  // Toolkit thread only.
  std::map<std::string, std::unique_ptr<View>> views;
  WebKitWebContext* context = nullptr;
  std::optional<ModulePages> source;

  std::mutex mu;  // guards pending and closed
  std::set<std::string> pending;
  bool closed = false;
  std::atomic<bool> ended{false};

  void schedule(const std::string& label) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      if (closed) {
        return;
      }
      first = pending.empty();
      pending.insert(label);
    }
    if (first) {
      post_ui([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->flush();
        }
      });
    }
  }

  void flush() {
    std::set<std::string> labels;
    {
      std::lock_guard lk(mu);
      labels.swap(pending);
    }
    for (const auto& label : labels) {
      sync(label);
    }
  }

  void refresh_monitors() {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr) {
      return;
    }
    std::vector<ModuleMonitor> list;
    const int n = gdk_display_get_n_monitors(gd);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(gd, i);
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      ModuleMonitor mon;
      mon.x = area.x * scale;
      mon.y = area.y * scale;
      mon.width = static_cast<std::uint32_t>(area.width * scale);
      mon.height = static_cast<std::uint32_t>(area.height * scale);
      mon.scale = scale;
      mon.primary = gdk_monitor_is_primary(m) != FALSE;
      list.push_back(mon);
    }
    host.monitors(std::move(list));
  }

  GtkWindow* main_window() const {
    auto it = views.find(kMainWindow);
    if (it == views.end() || !it->second->shown) {
      return nullptr;
    }
    return GTK_WINDOW(it->second->window);
  }

  void sync(const std::string& label) {
    if (!source) {
      return;
    }
    auto w = host.window(label);
    auto it = views.find(label);
    if (!w) {
      if (it != views.end()) {
        destroy_view(*it->second);
        views.erase(it);
      }
      return;
    }
    if (it == views.end()) {
      it = views.emplace(label, make_view(label, *w)).first;
    }
    apply(*it->second, *w);
  }

  void destroy_view(View& v) {
    g_signal_handlers_disconnect_by_data(v.web, &v);
    g_signal_handlers_disconnect_by_data(v.window, &v);
    gtk_widget_destroy(v.window);
  }

  std::unique_ptr<View> make_view(const std::string& label, const WindowSpec& w) {
    auto v = std::make_unique<View>();
    v->label = label;
    v->owner = this;
    v->drags = w.drag_requests;
    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(v->window), label.c_str());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, kDeveloperTools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Composited (GL) drawing costs the page process about 150 MiB more and the first page
    // about 200 ms; the interface needs none of it.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view shares the web process of the first one.
    WebKitWebView* related = nullptr;
    for (const auto& [l, other] : views) {
      related = other->web;
      break;
    }
    GtkWidget* web = related != nullptr
                         ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "settings", settings, nullptr))
                         : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "settings", settings, nullptr));
    g_object_unref(settings);
    v->web = WEBKIT_WEB_VIEW(web);
    if (w.style.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(v->web, &clear);
      // Without a compositor nothing blends a window's clear pixels with what lies behind: they
      // are drawn black, in the moment before the page first paints and wherever it leaves the
      // window clear. There the window keeps its opaque visual and background, and its shape
      // alone cuts it to the panel.
      GdkScreen* screen = gtk_widget_get_screen(v->window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
          rgba != nullptr && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(v->window, rgba);
        gtk_widget_set_app_paintable(v->window, TRUE);
      }
    }
    gtk_container_add(GTK_CONTAINER(v->window), web);
    gtk_widget_show(web);

    View* raw = v.get();
    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(v->window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(v->window, "window-state-event", G_CALLBACK(on_state), raw);
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(web, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(web, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(web, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(web, "permission-request", G_CALLBACK(on_permission), raw);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(on_terminated), raw);

    load_page(*v);
    return v;
  }

  void load_page(View& v) {
    const std::string url = source->page_url(v.label);
    webkit_web_view_load_uri(v.web, url.c_str());
  }

  static double scale_of(const View& v) {
    return std::max(1, gtk_widget_get_scale_factor(v.window));
  }

  void apply(View& v, const WindowSpec& w) {
    GtkWindow* win = GTK_WINDOW(v.window);
    const double scale = scale_of(v);
    if (std::string title = w.title; title != v.title) {
      gtk_window_set_title(win, title.c_str());
      v.title = std::move(title);
    }
    if (bool decorated = w.decorated; decorated != v.decorated) {
      gtk_window_set_decorated(win, decorated);
      v.decorated = decorated;
    }
    if (bool skip = w.skip_taskbar; skip != v.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(win, skip);
      gtk_window_set_skip_pager_hint(win, skip);
      v.skip_taskbar = skip;
    }
    if (WindowStyle style = w.style; !v.style || *v.style != style) {
      gtk_window_set_keep_above(win, style.always_on_top);
      // The toolkit's own "not resizable" sizes a window by its content's natural size, which
      // for a web view is whatever the page happens to be laying out when the window maps;
      // a fixed size is held by the size hints instead, so the window takes the size it is
      // given and the user still cannot resize it.
      gtk_window_set_resizable(win, TRUE);
      gtk_window_set_focus_on_map(win, style.focused_at_creation);
      if (style.visible_on_all_workspaces) {
        gtk_window_stick(win);
      } else {
        gtk_window_unstick(win);
      }
      v.style = style;
    }
    if (auto region = w.region; !v.region || *v.region != region) {
      apply_region(v, region, scale);
      v.region = region;
    }
    if (double zoom = w.zoom; zoom != v.zoom) {
      webkit_web_view_set_zoom_level(v.web, zoom);
      v.zoom = zoom;
    }
    // The frame's and the dialogs' theme follows the main window's ("" = the system's).
    if (std::string theme = w.theme; v.label == kMainWindow && (!v.theme || *v.theme != theme)) {
      GtkSettings* gtk = gtk_settings_get_default();
      if (theme.empty()) {
        gtk_settings_reset_property(gtk, "gtk-application-prefer-dark-theme");
      } else {
        g_object_set(gtk, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
                     nullptr);
      }
      v.theme = std::move(theme);
    }
    const WindowGeometry g = w.geometry;
    // Before the move and resize below, which the hints would otherwise hold back.
    apply_size_hints(v, size_hints(w, scale));
    const bool moved = !v.placed || v.placed->x != g.x || v.placed->y != g.y ||
                       v.placed->width != g.width || v.placed->height != g.height;
    if (moved && !v.maximized) {
      if (!v.placed && g.x == 0 && g.y == 0) {
        // Never placed (no saved place): the middle of the screen, not its corner.
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
      } else {
        // The toolkit applies a position policy again whenever the window is shown: once the
        // program places the window, the policy must not move it back to the middle.
        gtk_window_set_position(win, GTK_WIN_POS_NONE);
        gtk_window_move(win, static_cast<int>(g.x / scale), static_cast<int>(g.y / scale));
      }
      gtk_window_resize(win, toolkit_length(g.width, scale), toolkit_length(g.height, scale));
      v.placed = g;
    }
    v.geometry_request = w.geometry_request;
    if (g.maximized != v.maximized) {
      if (g.maximized) {
        gtk_window_maximize(win);
      } else {
        gtk_window_unmaximize(win);
      }
      v.maximized = g.maximized;
    }
    const bool visible = w.visible;
    if (visible && !v.shown) {
      gtk_widget_show(v.window);
      v.shown = true;
    } else if (!visible && v.shown) {
      gtk_widget_hide(v.window);
      v.shown = false;
      v.focused = false;
    }
    if (bool minimized = w.minimized; minimized != v.iconified && v.shown) {
      if (minimized) {
        gtk_window_iconify(win);
      } else {
        gtk_window_deiconify(win);
      }
      v.iconified = minimized;
    }
    if (w.focused && !v.focused && v.shown) {
      gtk_window_present(win);
    }
    if (std::uint64_t drags = w.drag_requests; drags != v.drags) {
      v.drags = drags;
      begin_drag(v);
    }
  }

  // A length in physical pixels in the toolkit's units; never 0, which the toolkit refuses.
  static int toolkit_length(std::uint32_t physical, double scale) {
    return std::max(1, static_cast<int>(physical / scale));
  }

  static SizeHints size_hints(const WindowSpec& w, double scale) {
    SizeHints h;
    h.min_width = static_cast<int>(w.min_size.first / scale);
    h.min_height = static_cast<int>(w.min_size.second / scale);
    if (!w.style.resizable && !w.geometry.maximized) {
      h.fixed.emplace(toolkit_length(w.geometry.width, scale),
                      toolkit_length(w.geometry.height, scale));
    }
    return h;
  }

  static void apply_size_hints(View& v, const SizeHints& h) {
    if (v.hints == h) {
      return;
    }
    GdkGeometry geometry{};
    int mask = GDK_HINT_MIN_SIZE;
    geometry.min_width = h.min_width;
    geometry.min_height = h.min_height;
    if (h.fixed) {
      mask |= GDK_HINT_MAX_SIZE;
      geometry.min_width = geometry.max_width = h.fixed->first;
      geometry.min_height = geometry.max_height = h.fixed->second;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(mask));
    v.hints = h;
  }

  // A rounded rectangle as rows of rectangles: the window system clips to rectangles only.
  static void apply_region(View& v, const std::optional<WindowRegion>& region, double scale) {
    if (!region) {
      gtk_widget_shape_combine_region(v.window, nullptr);
      return;
    }
    const int left = static_cast<int>(region->left / scale);
    const int top = static_cast<int>(region->top / scale);
    const int right = static_cast<int>(region->right / scale);
    const int bottom = static_cast<int>(region->bottom / scale);
    const double rx = region->corner_width / scale / 2.0;
    const double ry = region->corner_height / scale / 2.0;
    cairo_region_t* shape = cairo_region_create();
    const int height = bottom - top;
    for (int row = 0; row < height; ++row) {
      int inset = 0;
      if (rx > 0 && ry > 0) {
        const double from_edge = std::min(row + 0.5, height - row - 0.5);
        if (from_edge < ry) {
          const double dy = (ry - from_edge) / ry;
          inset = static_cast<int>(rx - rx * std::sqrt(std::max(0.0, 1.0 - dy * dy)) + 0.5);
        }
      }
      cairo_rectangle_int_t r{left + inset, top + row, std::max(0, right - left - 2 * inset), 1};
      cairo_region_union_rectangle(shape, &r);
    }
    gtk_widget_shape_combine_region(v.window, shape);
    cairo_region_destroy(shape);
  }

  static void begin_drag(View& v) {
    GdkDisplay* gd = gtk_widget_get_display(v.window);
    GdkSeat* seat = gdk_display_get_default_seat(gd);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr || !v.shown) {
      return;
    }
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, GDK_CURRENT_TIME);
  }

  // ---- What the window system reports ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    v->owner->host.request_close(v->label);
    return TRUE;  // the close handler decides; the window goes only when its label does
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (!v->shown || v->maximized || v->iconified) {
      return FALSE;
    }
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    const double scale = scale_of(*v);
    WindowGeometry g{static_cast<std::int32_t>(x * scale), static_cast<std::int32_t>(y * scale),
                     static_cast<std::uint32_t>(width * scale),
                     static_cast<std::uint32_t>(height * scale), false};
    v->owner->host.report_geometry(v->label, g, v->geometry_request);
    v->placed = g;
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* v = static_cast<View*>(data);
    v->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    v->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    v->owner->host.report_state(v->label, v->maximized, v->iconified);
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    v->focused = true;
    v->owner->host.report_focus_gained(v->label);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    v->focused = false;
    v->owner->host.report_focus_lost(v->label);
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) {
      return;
    }
    auto* v = static_cast<View*>(data);
    const char* uri = webkit_web_view_get_uri(web);
    v->owner->host.page_loaded(v->label, uri != nullptr ? uri : "");
  }

  // Pages of the bridge stay in the view; a link the user follows anywhere else goes to the
  // desktop's handler (when the opener's scope lets it) and never into the view.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* v = static_cast<View*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    const ModulePages& src = *v->owner->source;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (same_origin(uri, src.origin) || uri == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (!webkit_navigation_action_is_user_gesture(action) || !external_scheme(uri)) {
      wlog(ModuleLogLevel::Warn, "navigation refused in window {}", v->label);
      return TRUE;
    }
    src.open_link(uri);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // new windows were turned into desktop links by the policy above
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      return;
    }
    auto* v = static_cast<View*>(data);
    wlog(ModuleLogLevel::Warn, "the page process of window {} ended ({}); loading the page again",
              v->label, static_cast<int>(reason));
    v->owner->load_page(*v);
  }

  // ---- Dialogs ----

  // Starts a dialog on the toolkit's thread and waits for its answer; `fallback` when the
  // windows are gone or the caller is the toolkit's own thread (which must never wait).
  template <class T>
  static T ask(const std::weak_ptr<NativeWindowsImpl>& weak, T fallback,
               std::function<void(NativeWindowsImpl&, std::function<void(T)>)> start) {
    if (on_ui_thread()) {
      wlog(ModuleLogLevel::Error, "a dialog was asked for on the window thread; answered as cancelled");
      return fallback;
    }
    auto answer = std::make_shared<std::promise<T>>();
    auto done = std::make_shared<std::once_flag>();
    std::future<T> result = answer->get_future();
    auto reply = [answer, done](T value) {
      std::call_once(*done, [&] { answer->set_value(std::move(value)); });
    };
    post_ui([weak, start = std::move(start), reply, fallback] {
      auto self = weak.lock();
      if (!self) {
        reply(fallback);
        return;
      }
      start(*self, reply);
    });
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      auto self = weak.lock();
      if (!self || self->ended.load()) {
        reply(fallback);
      }
    }
    return result.get();
  }

  static void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }

  // Connects the dialog's answer to `on_answer(response)` and shows it; the dialog goes after.
  // Connects the dialog's answer to `on_answer(dialog, response)`, once, and shows it; the dialog
  // goes after. A dialog destroyed unanswered (its parent went) answers GTK_RESPONSE_DELETE_EVENT.
  static void run_dialog(GtkWidget* dialog, std::function<void(GtkWidget*, int)> on_answer) {
    using Answer = std::function<void(GtkWidget*, int)>;
    auto* boxed = new Answer(
        [on_answer = std::move(on_answer), answered = false](GtkWidget* d, int response) mutable {
          if (!std::exchange(answered, true)) {
            on_answer(d, response);
          }
        });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       (*static_cast<Answer*>(p))(GTK_WIDGET(d), response);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     boxed);
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer p) {
          (*static_cast<Answer*>(p))(d, GTK_RESPONSE_DELETE_EVENT);
        }),
        boxed, +[](gpointer p, GClosure*) { delete static_cast<Answer*>(p); },
        static_cast<GConnectFlags>(0));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // The files picked when the dialog was accepted; none otherwise.
  static std::optional<std::vector<std::string>> accepted_files(GtkWidget* dialog, int response) {
    if (response != GTK_RESPONSE_ACCEPT) {
      return std::nullopt;
    }
    auto files = chosen_files(dialog);
    if (files.empty()) {
      return std::nullopt;
    }
    return files;
  }

  static std::vector<std::string> chosen_files(GtkWidget* dialog) {
    std::vector<std::string> out;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it != nullptr; it = it->next) {
      out.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(names);
    return out;
  }
};

// The dialogs of one module instance.
ModuleDialogs make_dialogs(std::weak_ptr<NativeWindowsImpl> weak) {
  using Core = NativeWindowsImpl;
  ModuleDialogs d;
  d.message = [weak](const std::string& title, const std::string& body, MessageKind kind) {
    (void)Core::ask<bool>(
        weak, false, [title, body, kind](Core& core, std::function<void(bool)> reply) {
          const GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                      : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
          GtkWidget* dialog =
              gtk_message_dialog_new(core.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                     GTK_BUTTONS_OK, "%s", title.c_str());
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          Core::run_dialog(dialog, [reply](GtkWidget*, int) { reply(true); });
        });
  };
  d.question = [weak](const std::string& title, const std::string& body, const std::string& ok,
                      const std::string& cancel) {
    return Core::ask<bool>(
        weak, false, [title, body, ok, cancel](Core& core, std::function<void(bool)> reply) {
          GtkWidget* dialog =
              gtk_message_dialog_new(core.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                     GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
          gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
          Core::run_dialog(
              dialog, [reply](GtkWidget*, int response) { reply(response == GTK_RESPONSE_OK); });
        });
  };
  using Paths = std::optional<std::vector<std::string>>;
  d.open = [weak](const FileDialogOptions& o) {
    return Core::ask<Paths>(weak, std::nullopt, [o](Core& core, std::function<void(Paths)> reply) {
      const std::string title =
          !o.title.empty() ? o.title : (o.directory ? "Select Folder" : "Open File");
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), core.main_window(),
          o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          "_Cancel", GTK_RESPONSE_CANCEL, o.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT,
          nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, o.multiple);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      if (!o.default_path.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(o.default_path, ec)) {
          gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
        } else {
          gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
        }
      }
      if (!o.directory) {
        Core::add_filters(chooser, o.filters);
      }
      Core::run_dialog(dialog, [reply](GtkWidget* dlg, int response) {
        reply(Core::accepted_files(dlg, response));
      });
    });
  };
  using Path = std::optional<std::string>;
  d.save = [weak](const FileDialogOptions& o) {
    return Core::ask<Path>(weak, std::nullopt, [o](Core& core, std::function<void(Path)> reply) {
      const std::string title = !o.title.empty() ? o.title : "Save File";
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), core.main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      if (!o.default_path.empty()) {
        std::filesystem::path start(o.default_path);
        if (start.has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      }
      Core::add_filters(chooser, o.filters);
      Core::run_dialog(dialog, [reply](GtkWidget* dlg, int response) {
        auto files = Core::accepted_files(dlg, response);
        reply(files ? Path(files->front()) : Path());
      });
    });
  };
  return d;
}

}  // namespace tallowby::shell

namespace {

using tallowby::shell::NativeWindowsImpl;

// The one instance of the process: made by `open`, gone after `close`.
std::shared_ptr<NativeWindowsImpl> g_core;  // toolkit thread only

std::optional<std::string> open_display(const tallowby::shell::WindowHost& host,
                                        const std::string& program_name) {
  g_set_prgname(program_name.c_str());
  // X11 first (XWayland on a Wayland desktop): placing the quick panel at the tray icon, the
  // restored position, above-others and skip-taskbar need it; Wayland alone otherwise.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return fmt::format("cannot open the display (DISPLAY={}, WAYLAND_DISPLAY={})",
                       x11 != nullptr ? x11 : "", wayland != nullptr ? wayland : "");
  }
  auto core = std::make_shared<NativeWindowsImpl>(host);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  core->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The interface never downloads; a response the view cannot show is dropped.
  g_signal_connect(core->context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     tallowby::shell::wlog(tallowby::shell::ModuleLogLevel::Warn,
                                           "a download from the interface was refused");
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  core->refresh_monitors();
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer p) {
                       static_cast<NativeWindowsImpl*>(p)->refresh_monitors();
                     }),
                     core.get());
  }
  g_core = std::move(core);
  return std::nullopt;
}

void close_views() {
  if (!g_core) {
    return;
  }
  auto& core = *g_core;
  {
    std::lock_guard lk(core.mu);
    core.closed = true;
  }
  core.ended.store(true);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_handlers_disconnect_by_data(screen, &core);
  }
  for (auto& [label, view] : core.views) {
    core.destroy_view(*view);
  }
  core.views.clear();
  if (core.context != nullptr) {
    g_object_unref(core.context);
    core.context = nullptr;
  }
  g_core.reset();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool tallowby_window_module_v1(
    const tallowby::shell::WindowHost* host, tallowby::shell::WindowModule* out) {
  using namespace tallowby::shell;
  if (host == nullptr || out == nullptr) {
    return false;
  }
  // The program keeps the host and the record until after `close`.
  g_host = host;
  out->open = [host, out](const std::string& program_name) -> std::optional<std::string> {
    if (auto failed = open_display(*host, program_name)) {
      return failed;
    }
    // Called from other threads from here on: they hold a weak reference to the instance.
    std::weak_ptr<NativeWindowsImpl> weak = g_core;
    out->serve = [weak](ModulePages pages) {
      post_ui([weak, pages = std::move(pages)] {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->source = pages;
        for (const auto& label : self->host.labels()) {
          self->sync(label);
        }
      });
    };
    out->changed = [weak](const std::string& label) {
      if (auto self = weak.lock()) {
        self->schedule(label);
      }
    };
    out->dialogs = make_dialogs(weak);
    return std::nullopt;
  };
  out->run = [] {
    if (g_core) {
      gtk_main();
      g_core->ended.store(true);
    }
  };
  out->quit = [] { post_ui([] { gtk_main_quit(); }); };
  out->close = close_views;
  return true;
}
