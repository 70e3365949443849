#pragma once
// The attention dot of the tray icon: an orange dot of radius 0.15 of the icon's smaller side in
// its bottom-right corner, with a soft one-pixel edge, cut free from the icon beneath by a
// transparent ring out to 0.21.

#include <cstdint>
#include <vector>

namespace tallowby::services::tray {

// Draws on `rgba` (4 bytes a pixel, row after row); an empty size or a buffer that is not exactly
// width × height × 4 bytes is left as it is.
void draw_tray_badge(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

}  // namespace tallowby::services::tray
