#pragma once
// The native-window tests' own X server and their look at it: a private Xvfb on a free display
// number, its top-level windows (title, place, size, mapped), the close request a window
// manager's close button sends, a plain window of the test's own to take the focus, and the
// input focus. X's own headers stay in x_display.cpp (their macros clash with ours); a build
// without the window layer has no X either, and then nothing here finds a display.

#include <optional>
#include <string>
#include <vector>

namespace tallowby::e2e {

// Why a native-window test skips in a build without the window layer.
inline constexpr const char* kNoNativeWindows =
    "this build has no native windows: GTK 3 and WebKitGTK 4.1 were not found when it was "
    "configured";

// An Xvfb of 1920 x 1080 started by the test on the first free display number, ended (by its
// own pid) when the object goes.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // ":N"; empty when Xvfb could not be started.
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// A program of the display's own (a window manager), started on it and ended (by its pid) when
// the object goes; `started()` is false when the program is not installed.
class DisplayProgram {
 public:
  DisplayProgram(const std::string& display, const std::string& program);
  ~DisplayProgram();
  DisplayProgram(const DisplayProgram&) = delete;
  DisplayProgram& operator=(const DisplayProgram&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

struct TopWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool mapped = false;
};

// The root window's children that carry a title, or, under a window manager, the titled
// clients inside its frames (with their place on the screen).
std::vector<TopWindow> top_windows(const std::string& display);
// The first top-level window with exactly this title (mapped ones first).
std::optional<TopWindow> find_window(const std::string& display, const std::string& title);
// Sends WM_DELETE_WINDOW, as a window manager does for the frame's close button.
bool request_close(const std::string& display, unsigned long window);
// The window holding the input focus (0: none).
unsigned long focused_window(const std::string& display);
// Whether the window shows more than a blank surface (three colours or more among its pixels).
bool shows_content(const std::string& display, unsigned long window);
// The window a dialog belongs to (WM_TRANSIENT_FOR; 0: none).
unsigned long transient_for(const std::string& display, unsigned long window);
// What the screen shows in a rectangle, as 0xRRGGBB values row by row (empty: unreadable). Read
// from the root window, so it is what a user sees there, windows stacked as they are.
std::vector<unsigned long> screen_pixels(const std::string& display, int x, int y, unsigned width,
                                         unsigned height);

// A mapped window of the test's own, titled `title` (white, 300 x 200 at 100,100 unless given),
// destroyed with the object.
class OwnWindow {
 public:
  OwnWindow(const std::string& display, const std::string& title);
  // A window of its own place, size and background colour (0xRRGGBB on the 24-bit screen).
  OwnWindow(const std::string& display, const std::string& title, int x, int y, unsigned width,
            unsigned height, unsigned long colour);
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  unsigned long id() const { return id_; }

 private:
  void* dpy_ = nullptr;
  unsigned long id_ = 0;
};

}  // namespace tallowby::e2e
