#pragma once
// The plain values a logical window holds and a native view applies: place and size, how the
// window is built, and the shape it is clipped to. Shared by the application handle and the
// window module, which sees nothing else of the application.

#include <cstdint>

namespace tallowby::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayPanelWindow = "tray-panel";

struct WindowGeometry {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool maximized = false;
};

// How a window is built: the attributes a native view applies when it attaches.
struct WindowStyle {
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool focused_at_creation = true;
  bool visible_on_all_workspaces = false;
  friend bool operator==(const WindowStyle&, const WindowStyle&) = default;
};

// A rounded rectangle the window is clipped to, in physical pixels of its own area (right and
// bottom exclusive), with the corner ellipse's width and height.
struct WindowRegion {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t corner_width = 0, corner_height = 0;
  friend bool operator==(const WindowRegion&, const WindowRegion&) = default;
};

}  // namespace tallowby::shell
