#pragma once
// Native windows: every logical window of the application gets a toolkit window holding a web
// view of its page. The toolkit lives in a module of its own (shell/window_module.hpp), loaded
// only when windows are opened, so a headless run never maps its libraries. The toolkit's loop
// runs on the thread that opened the display; the application's event loop runs on a thread of
// its own, and the two only post work to each other. Used by the program's entry and the setup
// program when a display is there and `--headless` was not given.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"
#include "shell/window_module.hpp"

namespace tallowby::platform {
class Display;
}

namespace tallowby::shell {

class Application;

// Whether this build has the window layer (GTK 3 and WebKitGTK were found when it was
// configured).
bool native_windows_built();

// Where the program looks for its window module: beside its own executable.
std::filesystem::path default_window_module_path();

// Where the views find their pages: the bridge's origin and a fresh one-time address of a
// window's page. Links anywhere else go to the desktop through the opener, when `url_scope`
// lets them.
struct PageSource {
  std::string origin;
  std::function<std::string(std::string_view label)> page_url;
  // The refusal text for an outside link, or none.
  std::function<std::optional<std::string>(std::string_view url)> url_scope;
  DetachedLauncher launch = launch_detached;
};

struct NativeWindowOptions {
  // The program's name for the window system (WM_CLASS, the application id).
  std::string program_name = "quillmark-tallowby";
  // The module's entry when it is linked into the executable (the setup program); none: the
  // module is loaded from `module_path`.
  WindowModuleEntry linked_entry = nullptr;
  // Empty: default_window_module_path().
  std::filesystem::path module_path;
};

class NativeWindows {
 public:
  // Loads the module and opens the display now, on the calling thread, which becomes the
  // toolkit's thread. Fails when the layer was not built, the module cannot be loaded or the
  // display cannot be opened.
  static Result<std::unique_ptr<NativeWindows>> open(Application& app,
                                                     NativeWindowOptions options = {});
  // Loads nothing yet: `run` opens the windows on its own thread when the event loop asks for
  // them through `wait_open`, so that what the program publishes before (its bridge) never
  // waits on the toolkit's set-up and its desktop services.
  static std::unique_ptr<NativeWindows> deferred(Application& app,
                                                 NativeWindowOptions options = {});
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // From the event loop (any thread but `run`'s): has the windows opened, once, and waits for
  // the outcome. A failure leaves the program without windows.
  Status wait_open();
  // The pages to show; until it is called no view is made. Thread-safe; after a successful open.
  void serve(PageSource source);
  // Runs `event_loop` (the application's) on a thread of its own while the calling thread
  // runs the toolkit's loop; returns what `event_loop` returned once both ended, and rethrows
  // what it threw.
  int run(std::function<int()> event_loop);
  // The monitors as the toolkit reports them, kept current. Thread-safe.
  std::shared_ptr<const platform::Display> display() const;
  // Native dialogs parented to the main window. Each blocks its (worker) caller until answered.
  // The default dialogs until the windows are open.
  Dialogs dialogs() const;

  struct Impl;

 private:
  explicit NativeWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowby::shell
