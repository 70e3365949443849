/*
 * Paints the attention dot straight into the icon's pixels, visiting only the bottom-right corner.
 * Each pixel's distance from the dot's centre gives two coverages, one for the cleared disc and
 * one for the dot within it.
 */
#include "services/tray/badge.hpp"

#include <algorithm>
#include <cmath>

namespace tallowby::services::tray {

namespace {

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

void draw_tray_badge(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  // The product is widened to size_t first, so large sizes do not wrap in 32 bits.
  if (width == 0 || height == 0 ||
      rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return;
  }
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float m = std::min(w, h);
  const float outer = 0.21f * m;
  const float inner = 0.15f * m;
  const float cx = w - outer;
  const float cy = h - outer;
  // For a 32-pixel side outer is 6.72, so the scan starts at 17; the extra pixel leaves room for
  // the soft edge.
  const auto first = [&](float size) {
    return static_cast<std::uint32_t>(std::max(0.0f, size - 2.0f * outer - 1.0f));
  };
  for (std::uint32_t y = first(h); y < height; ++y) {
    for (std::uint32_t x = first(w); x < width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float u = std::clamp(outer + 0.5f - d, 0.0f, 1.0f);
      if (u == 0.0f) continue;
      // Coverage falls from 1 to 0 across one pixel: with inner at 4.8, a distance of 4.8 gives
      // 0.5 and an alpha of 128.
      const float t = std::clamp(inner + 0.5f - d, 0.0f, 1.0f);
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      if (t > 0.0f) {
        px[0] = 247;
        px[1] = 99;
        px[2] = 12;
        px[3] = to_byte(t * 255.0f);
      } else {
        // Only alpha is scaled, so the icon's own colours survive under the ring's soft outer
        // edge.
        px[3] = to_byte((1.0f - u) * static_cast<float>(px[3]));
      }
    }
  }
}

}  // namespace tallowby::services::tray
