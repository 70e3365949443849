// The window module on its own, in this process, on a private Xvfb: a window its user cannot
// resize (the quick panel, the setup program's window) takes the size and place it is given,
// whatever size its page lays out, also when it is resized after its page has loaded.

#include "shell/window_module.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "e2e/x_display.hpp"
#include "private_session_bus.hpp"

#ifndef TALLOWBY_WINDOW_MODULE
#define TALLOWBY_WINDOW_MODULE ""
#endif

namespace tallowby::e2e {
namespace {

using shell::WindowGeometry;
using shell::WindowSpec;

constexpr auto kWindowWait = std::chrono::seconds(90);
constexpr const char* kLabel = "fixed";
constexpr const char* kTitle = "Window of a fixed size";

// The logical windows as the program would hold them: the module reads them and reports back.
class TestHost {
 public:
  void put(const std::string& label, WindowSpec spec) {
    std::lock_guard lk(mu_);
    windows_[label] = std::move(spec);
  }
  void set_geometry(const std::string& label, WindowGeometry g) {
    std::lock_guard lk(mu_);
    auto& spec = windows_[label];
    spec.geometry = g;
    ++spec.geometry_request;
  }
  bool loaded(const std::string& label) const {
    std::lock_guard lk(mu_);
    return loaded_.contains(label);
  }

  shell::WindowHost record() {
    shell::WindowHost h;
    h.window = [this](const std::string& label) -> std::optional<WindowSpec> {
      std::lock_guard lk(mu_);
      auto it = windows_.find(label);
      return it == windows_.end() ? std::nullopt : std::optional(it->second);
    };
    h.labels = [this] {
      std::lock_guard lk(mu_);
      std::vector<std::string> out;
      for (const auto& [label, spec] : windows_) out.push_back(label);
      return out;
    };
    h.request_close = [](const std::string&) {};
    // As the program does: what the window system reports becomes the window's geometry,
    // unless the report predates the latest request.
    h.report_geometry = [this](const std::string& label, const WindowGeometry& g,
                               std::uint64_t request) {
      std::lock_guard lk(mu_);
      if (auto it = windows_.find(label);
          it != windows_.end() && it->second.geometry_request == request) {
        it->second.geometry = g;
      }
    };
    h.report_state = [](const std::string&, bool, bool) {};
    h.report_focus_gained = [](const std::string&) {};
    h.report_focus_lost = [](const std::string&) {};
    h.page_loaded = [this](const std::string& label, const std::string&) {
      std::lock_guard lk(mu_);
      loaded_.insert(label);
    };
    h.monitors = [](std::vector<shell::ModuleMonitor>) {};
    h.log = [](shell::ModuleLogLevel, const std::string& text) {
      std::fprintf(stderr, "window module: %s\n", text.c_str());
    };
    return h;
  }

 private:
  mutable std::mutex mu_;  // guards windows_ and loaded_
  std::map<std::string, WindowSpec> windows_;
  std::set<std::string> loaded_;
};

class WindowModule : public ::testing::Test {
 protected:
  void SetUp() override {
#if !TALLOWBY_NATIVE_WINDOWS
    GTEST_SKIP() << kNoNativeWindows;
#endif
    ASSERT_FALSE(display_.name().empty()) << "Xvfb could not be started";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon could not be started";
    // The toolkit of this process sees only the test's own display, bus and runtime folder.
    const fs::path runtime = root_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const auto& [name, value] : display_env(display_.name())) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    void* handle = ::dlopen(TALLOWBY_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto entry =
        reinterpret_cast<shell::WindowModuleEntry>(::dlsym(handle, shell::kWindowModuleEntry));
    ASSERT_NE(entry, nullptr);
    record_ = host_.record();
    ASSERT_TRUE(entry(&record_, &module_));

    // The toolkit runs on this thread, as in the program: WebKit cannot end the thread that
    // ran its loop while the process goes on.
    auto failed = module_.open("tallowby-window-module-test");
    ASSERT_FALSE(failed.has_value()) << *failed;
    opened_ = true;
  }

  void TearDown() override {
    if (opened_) {
      module_.close();
    }
  }

  // Runs the toolkit's loop here while `steps` run on a thread of their own, until they end.
  void with_toolkit(const std::function<void()>& steps) {
    std::thread driver([&] {
      steps();
      module_.quit();
    });
    module_.run();
    driver.join();
  }

  // A page far larger than the window, so that its natural size is never the window's.
  void serve_large_page() {
    const fs::path page = root_.path() / "large.html";
    write_file(page,
               "<!doctype html><html><body style=\"margin:0\">"
               "<div style=\"width:1500px;height:3000px;background:#2a6\"></div>"
               "</body></html>");
    module_.serve(shell::ModulePages{
        .origin = "file://",
        .page_url = [page](const std::string&) { return "file://" + page.string(); },
        .open_link = [](const std::string&) {}});
  }

  // Waits until the window is mapped with exactly this place and size.
  ::testing::AssertionResult shows_at(const WindowGeometry& g) {
    std::optional<TopWindow> last;
    const bool ok = eventually(
        [&] {
          last = find_window(display_.name(), kTitle);
          return last && last->mapped && last->x == g.x && last->y == g.y &&
                 last->width == g.width && last->height == g.height;
        },
        kWindowWait);
    if (ok) {
      return ::testing::AssertionSuccess();
    }
    if (!last) {
      return ::testing::AssertionFailure() << "no window";
    }
    return ::testing::AssertionFailure() << last->width << "x" << last->height << " at " << last->x
                                         << "," << last->y << (last->mapped ? "" : " (unmapped)");
  }

  PrivateDisplay display_;
  tallowby::testing::PrivateSessionBus bus_;
  TempDir root_;
  TestHost host_;
  shell::WindowHost record_;
  shell::WindowModule module_;
  bool opened_ = false;
};

TEST_F(WindowModule, WindowTheUserCannotResizeTakesItsGivenSizeWhateverItsPageLaysOut) {
  WindowSpec spec;
  spec.title = kTitle;
  spec.decorated = false;
  spec.style = {.resizable = false, .maximizable = false};
  spec.geometry = {100, 80, 300, 200, false};
  spec.visible = true;
  host_.put(kLabel, spec);
  with_toolkit([&] {
    serve_large_page();
    module_.changed(kLabel);

    ASSERT_TRUE(eventually([&] { return host_.loaded(kLabel); }, kWindowWait))
        << "the page never loaded";
    EXPECT_TRUE(shows_at(spec.geometry));

    // Moved and resized once the page has laid out, smaller and then larger.
    for (const WindowGeometry g :
         {WindowGeometry{400, 300, 260, 150, false}, WindowGeometry{500, 200, 620, 760, false}}) {
      SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height));
      host_.set_geometry(kLabel, g);
      module_.changed(kLabel);
      EXPECT_TRUE(shows_at(g));
    }
  });
}

}  // namespace
}  // namespace tallowby::e2e
