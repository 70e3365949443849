#pragma once
// Native windows: every logical window of the application gets a GTK window holding a WebKit
// view of its page, kept in line with the logical window (visibility, size, place, frame,
// focus, region) and reporting back what the user does to it (close, move, resize, focus).
// The toolkit's loop runs on the thread that opened the display; the application's event loop
// runs on a thread of its own, and the two only post work to each other. Used by the program's
// entry and the setup program when a display is there and `--headless` was not given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"

namespace tallowby::platform {
class Display;
}

namespace tallowby::shell {

class Application;

// Whether this build has the window layer (GTK 3 and WebKitGTK were found when it was
// configured).
bool native_windows_built();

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
};

class NativeWindows {
 public:
  // Opens the display on the calling thread, which becomes the toolkit's thread. Fails when
  // the layer was not built or the display cannot be opened.
  static Result<std::unique_ptr<NativeWindows>> open(Application& app,
                                                     NativeWindowOptions options = {});
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // The pages to show; until it is called no view is made. Thread-safe.
  void serve(PageSource source);
  // Runs `event_loop` (the application's) on a thread of its own while the calling thread
  // runs the toolkit's loop; returns what `event_loop` returned once both ended, and rethrows
  // what it threw.
  int run(std::function<int()> event_loop);
  // The monitors as the toolkit reports them, kept current. Thread-safe.
  std::shared_ptr<const platform::Display> display() const;
  // Native dialogs parented to the main window. Each blocks its (worker) caller until answered.
  Dialogs dialogs() const;

 private:
  struct Impl;
  explicit NativeWindows(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallowby::shell
