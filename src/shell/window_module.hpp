#pragma once
// The boundary between the program and its window module (GTK 3 with a WebKit view per
// window), which the program loads from beside itself only when it opens windows, so that a
// headless run maps none of the toolkit's libraries. Plain records of functions in both
// directions: the module sees the application only through `WindowHost`, the program the
// toolkit only through `WindowModule`. Both sides are built from the same tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/window_types.hpp"

namespace tallowby::shell {

// The module's file name, beside the program's executable.
inline constexpr std::string_view kWindowModuleFile = "quillmark-tallowby-windows.so";
// The module's one exported symbol, of type `WindowModuleEntry`.
inline constexpr const char* kWindowModuleEntry = "tallowby_window_module_v1";

// What a native view shows of a logical window, read when it brings its window in line.
struct WindowSpec {
  std::string title;
  bool decorated = true;
  bool skip_taskbar = false;
  WindowStyle style;
  std::pair<std::uint32_t, std::uint32_t> min_size{0, 0};
  std::optional<WindowRegion> region;
  double zoom = 1.0;
  std::string theme;
  WindowGeometry geometry;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::uint64_t drag_requests = 0;
};

// A monitor as the toolkit reports it, in physical pixels.
struct ModuleMonitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
};

enum class ModuleLogLevel { Info, Warn, Error };

// The application as the module sees it. Every member is set by the program and may be called
// on the toolkit's thread.
struct WindowHost {
  // The window's current state; none when the label is gone.
  std::function<std::optional<WindowSpec>(const std::string& label)> window;
  std::function<std::vector<std::string>()> labels;
  std::function<void(const std::string& label)> request_close;
  std::function<void(const std::string& label, const WindowGeometry&)> report_geometry;
  std::function<void(const std::string& label, bool maximized, bool minimized)> report_state;
  std::function<void(const std::string& label)> report_focus_gained;
  std::function<void(const std::string& label)> report_focus_lost;
  std::function<void(const std::string& label, const std::string& url)> page_loaded;
  std::function<void(std::vector<ModuleMonitor>)> monitors;
  std::function<void(ModuleLogLevel, const std::string&)> log;
};

// Where the views find their pages.
struct ModulePages {
  // "http://127.0.0.1:<port>"
  std::string origin;
  // A fresh one-time address of a window's page.
  std::function<std::string(const std::string& label)> page_url;
  // A link the user followed out of the interface: the program decides and opens it.
  std::function<void(const std::string& url)> open_link;
};

// The four dialogs, parented to the main window; each blocks its (non-toolkit) caller.
struct ModuleDialogs {
  std::function<void(const std::string&, const std::string&, MessageKind)> message;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      question;
  std::function<std::optional<std::vector<std::string>>(const FileDialogOptions&)> open;
  std::function<std::optional<std::string>(const FileDialogOptions&)> save;
};

// The module's side, filled by its entry. `open`, `run` and `close` are called on the thread
// that becomes the toolkit's; the others from any thread once `open` succeeded.
struct WindowModule {
  // Opens the display; the failure text, or none.
  std::function<std::optional<std::string>(const std::string& program_name)> open;
  // Runs the toolkit's loop until `quit`.
  std::function<void()> run;
  std::function<void()> quit;
  // Destroys the views (after `run` returned).
  std::function<void()> close;
  std::function<void(ModulePages)> serve;
  // A logical window was made, destroyed or changed.
  std::function<void(const std::string& label)> changed;
  ModuleDialogs dialogs;
};

// Fills `out` for `host`; false when the module cannot serve (it logs why through the host).
using WindowModuleEntry = bool (*)(const WindowHost* host, WindowModule* out);

}  // namespace tallowby::shell

// The entry itself, for an executable that links the module's objects in.
extern "C" bool tallowby_window_module_v1(const tallowby::shell::WindowHost* host,
                                          tallowby::shell::WindowModule* out);

namespace tallowby::shell {

}  // namespace tallowby::shell
