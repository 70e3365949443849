#include "shell/native_windows.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/display.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kWindowLog = "tallowby_lib::shell::window";

// The monitors, written on the toolkit's thread and read anywhere.
class LiveDisplay : public platform::Display {
 public:
  std::vector<platform::Monitor> monitors() const override {
    std::lock_guard lk(mu_);
    return list_;
  }
  void set(std::vector<platform::Monitor> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
  }

 private:
  mutable std::mutex mu_;  // guards list_
  std::vector<platform::Monitor> list_;
};

WindowSpec spec_of(const Window& w) {
  WindowSpec s;
  s.title = w.title();
  s.decorated = w.decorations();
  s.skip_taskbar = w.skip_taskbar();
  s.style = w.style();
  s.min_size = w.min_size();
  s.region = w.region();
  s.zoom = w.zoom();
  s.theme = w.theme();
  s.geometry = w.geometry();
  s.visible = w.is_visible();
  s.minimized = w.is_minimized();
  s.focused = w.is_focused();
  s.drag_requests = w.drag_requests();
  return s;
}

WindowHost host_for(Application& app, std::shared_ptr<LiveDisplay> display) {
  WindowHost h;
  h.window = [&app](const std::string& label) -> std::optional<WindowSpec> {
    auto w = app.window(label);
    return w ? std::optional(spec_of(*w)) : std::nullopt;
  };
  h.labels = [&app] { return app.window_labels(); };
  h.request_close = [&app](const std::string& label) { app.request_close(label); };
  h.report_geometry = [&app](const std::string& label, const WindowGeometry& g) {
    if (auto w = app.window(label)) {
      w->report_geometry(g);
    }
  };
  h.report_state = [&app](const std::string& label, bool maximized, bool minimized) {
    if (auto w = app.window(label)) {
      w->report_state(maximized, minimized);
    }
  };
  h.report_focus_gained = [&app](const std::string& label) {
    if (auto w = app.window(label)) {
      w->report_focus_gained();
    }
  };
  h.report_focus_lost = [&app](const std::string& label) { app.report_focus_lost(label); };
  h.page_loaded = [&app](const std::string& label, const std::string& url) {
    app.notify_page_load(label, url);
  };
  h.monitors = [display = std::move(display)](std::vector<ModuleMonitor> list) {
    std::vector<platform::Monitor> out;
    out.reserve(list.size());
    for (const ModuleMonitor& m : list) {
      platform::Monitor mon;
      mon.work_area = {m.x, m.y, m.width, m.height};
      mon.scale_factor = m.scale;
      mon.primary = m.primary;
      out.push_back(mon);
    }
    display->set(std::move(out));
  };
  h.log = [](ModuleLogLevel level, const std::string& text) {
    switch (level) {
      case ModuleLogLevel::Info: TLOG_INFO(kWindowLog, "{}", text); break;
      case ModuleLogLevel::Warn: TLOG_WARN(kWindowLog, "{}", text); break;
      case ModuleLogLevel::Error: TLOG_ERROR(kWindowLog, "{}", text); break;
    }
  };
  return h;
}

// The module's entry: the linked one, or the one of the module file (kept loaded for the
// rest of the process: the toolkit cannot be unloaded).
Result<WindowModuleEntry> module_entry(const NativeWindowOptions& options) {
  if (options.linked_entry != nullptr) {
    return options.linked_entry;
  }
  const std::filesystem::path path =
      options.module_path.empty() ? default_window_module_path() : options.module_path;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(AppError::message(fmt::format("cannot load the window module {}: {}",
                                              path.string(), why != nullptr ? why : "")));
  }
  void* entry = ::dlsym(handle, kWindowModuleEntry);
  if (entry == nullptr) {
    return fail(AppError::message(
        fmt::format("the window module {} has no entry {}", path.string(), kWindowModuleEntry)));
  }
  return reinterpret_cast<WindowModuleEntry>(entry);
}

}  // namespace

bool native_windows_built() {
#if TALLOWBY_NATIVE_WINDOWS
  return true;
#else
  return false;
#endif
}

std::filesystem::path default_window_module_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / kWindowModuleFile;
}

struct NativeWindows::Impl {
  Impl(Application& a, NativeWindowOptions o)
      : app(a), options(std::move(o)), host(host_for(a, display)) {}

  Application& app;
  NativeWindowOptions options;
  std::shared_ptr<LiveDisplay> display = std::make_shared<LiveDisplay>();
  // The module keeps pointers to both: they never move and outlive its use.
  WindowHost host;
  WindowModule module;

  std::mutex mu;  // guards the four fields below
  std::condition_variable cv;
  bool open_asked = false;
  bool loop_ended = false;
  std::optional<Status> outcome;  // set once the open was tried
  bool closed = false;

  bool is_open() {
    std::lock_guard lk(mu);
    return outcome && *outcome;
  }

  // On the thread that becomes the toolkit's.
  Status open_here() {
    if (!native_windows_built()) {
      return fail(
          AppError::message("this build has no native windows (GTK 3 and WebKitGTK 4.1 "
                            "were not found when it was configured)"));
    }
    auto entry = module_entry(options);
    if (!entry) {
      return fail(std::move(entry.error()));
    }
    if (!(*entry)(&host, &module) || !module.open) {
      return fail(AppError::message("the window module refused to start"));
    }
    if (auto failed = module.open(options.program_name)) {
      return fail(AppError::message(*failed));
    }
    app.set_window_observer([changed = module.changed](const std::string& label) {
      changed(label);
    });
    return {};
  }

  void settle(Status s) {
    {
      std::lock_guard lk(mu);
      outcome = std::move(s);
    }
    cv.notify_all();
  }

  void close() {
    if (closed || !is_open()) {
      return;
    }
    closed = true;
    app.set_window_observer(nullptr);
    module.close();
  }
};

Result<std::unique_ptr<NativeWindows>> NativeWindows::open(Application& app,
                                                           NativeWindowOptions options) {
  auto impl = std::make_unique<Impl>(app, std::move(options));
  Status opened = impl->open_here();
  if (!opened) {
    return fail(std::move(opened.error()));
  }
  impl->settle({});
  return std::unique_ptr<NativeWindows>(new NativeWindows(std::move(impl)));
}

std::unique_ptr<NativeWindows> NativeWindows::deferred(Application& app,
                                                       NativeWindowOptions options) {
  return std::unique_ptr<NativeWindows>(
      new NativeWindows(std::make_unique<Impl>(app, std::move(options))));
}

NativeWindows::NativeWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeWindows::~NativeWindows() { impl_->close(); }

Status NativeWindows::wait_open() {
  std::unique_lock lk(impl_->mu);
  if (!impl_->outcome) {
    impl_->open_asked = true;
    impl_->cv.notify_all();
    impl_->cv.wait(lk, [&] { return impl_->outcome.has_value(); });
  }
  return *impl_->outcome;
}

void NativeWindows::serve(PageSource source) {
  if (!impl_->is_open()) {
    return;
  }
  impl_->module.serve(ModulePages{
      .origin = source.origin,
      .page_url = [page_url = source.page_url](const std::string& label) {
        return page_url(label);
      },
      .open_link =
          [scope = source.url_scope, launch = source.launch](const std::string& url) {
            if (scope) {
              if (auto refused = scope(url)) {
                TLOG_WARN(kWindowLog, "link not opened: {}", *refused);
                return;
              }
            }
            if (Status opened = open_with_default_handler(url, launch); !opened) {
              TLOG_WARN(kWindowLog, "opening a link failed: {}", opened.error().display());
            }
          }});
}

int NativeWindows::run(std::function<int()> event_loop) {
  Impl& impl = *impl_;
  int code = 0;
  std::exception_ptr fault;
  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "event-loop");
    try {
      code = event_loop();
    } catch (...) {
      fault = std::current_exception();
    }
    {
      std::lock_guard lk(impl.mu);
      impl.loop_ended = true;
    }
    impl.cv.notify_all();
    if (impl.is_open()) {
      impl.module.quit();
    }
  });
  bool open = impl.is_open();
  if (!open) {
    std::unique_lock lk(impl.mu);
    impl.cv.wait(lk, [&] { return impl.open_asked || impl.loop_ended || impl.outcome; });
    const bool asked = impl.open_asked && !impl.outcome;
    lk.unlock();
    if (asked) {
      Status opened = impl.open_here();
      open = opened.has_value();
      impl.settle(std::move(opened));
    }
  }
  if (open) {
    // Ends when the event loop's thread has posted the quit.
    impl.module.run();
    impl.close();
  }
  loop.join();
  if (fault) {
    std::rethrow_exception(fault);
  }
  return code;
}

std::shared_ptr<const platform::Display> NativeWindows::display() const { return impl_->display; }

Dialogs NativeWindows::dialogs() const {
  Dialogs d;
  if (!impl_->is_open()) {
    return d;
  }
  const ModuleDialogs& m = impl_->module.dialogs;
  d.message = m.message;
  d.question = m.question;
  d.open = m.open;
  d.save = m.save;
  return d;
}

}  // namespace tallowby::shell
