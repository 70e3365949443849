#include "ui/context.hpp"

#include <charconv>
#include <stdexcept>

#include "shell/assets.hpp"
#include "shell/window_fit.hpp"
#include "ui/embedded_assets.hpp"
#include "ui/permissions.hpp"

namespace tallowby::ui {

namespace {

// Every page call goes to the same-origin bridge, so connect-src needs nothing beyond 'self':
// a wider list would let injected script send data anywhere.
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' data: https: http:; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self'";

// The product mark: a rounded amber tile with a white quill stroke from the lower left to the
// upper right and a short ink line under it. Computed once at compile time and stored.
constexpr IconPixels draw_icon() {
  IconPixels px{};
  constexpr int n = static_cast<int>(kIconSize);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      // Rounded corners of radius 6 on a 1-pixel margin.
      const int lo = 1, hi = n - 2, rad = 6;
      int cx = x < lo + rad ? lo + rad : (x > hi - rad ? hi - rad : x);
      int cy = y < lo + rad ? lo + rad : (y > hi - rad ? hi - rad : y);
      int dx = x - cx, dy = y - cy;
      bool inside = x >= lo && x <= hi && y >= lo && y <= hi && dx * dx + dy * dy <= rad * rad;
      if (inside) {
        // Amber, a little darker towards the bottom.
        r = static_cast<std::uint8_t>(238 - y);
        g = static_cast<std::uint8_t>(160 - y);
        b = 40;
        a = 255;
        // The quill: a band around the line y = 29 - x, between x 8 and 25, tapering.
        int d = (x + y) - 29;
        int width = x < 12 ? 1 : (x < 20 ? 2 : 3);
        if (x >= 8 && x <= 25 && d >= -width && d <= width) {
          r = g = b = 255;
        }
        // The ink line under the nib.
        if (y == 25 && x >= 6 && x <= 16) {
          r = 70;
          g = 40;
          b = 20;
        }
      }
      const std::size_t i = static_cast<std::size_t>(y * n + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  return px;
}

constexpr IconPixels kIcon = draw_icon();

// The sizes come from the shell's window table, which also keeps windows on their monitor.
WindowRecord main_window() {
  WindowRecord w;
  for (const auto& c : shell::window_configs()) {
    if (c.label == "main") {
      w.width = c.width;
      w.height = c.height;
      w.min_width = c.min_width.value_or(0);
      w.min_height = c.min_height.value_or(0);
    }
  }
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.visible = false;  // shown by the page-load handler once the page has loaded
  w.center = true;
  w.decorations = false;  // the interface draws its own title bar
  w.shadow = true;
  return w;
}

}  // namespace

const WindowRecord* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) {
      return &w;
    }
  }
  return nullptr;
}

const IconPixels& default_icon_pixels() { return kIcon; }

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
    if (ec != std::errc() || p == text.data()) {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    if (i < 2) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return v;
}

AppContext generate_context(const EmbeddedAssetSet& assets) {
  AppContext ctx;
  ctx.identity = {kProductName, kExecutableName, kVersion, kIdentifier};
  ctx.windows.push_back(main_window());
  ctx.security.content_policy = kContentPolicy;
  ctx.security.dev_url = "http://localhost:3000/";
  ctx.security.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.deep_link_schemes = {kDeepLinkScheme};
  ctx.assets = asset_provider(assets);
  ctx.default_icon = &kIcon;
  auto version = parse_semver(kVersion);
  if (!version) {
    throw std::runtime_error("the package version does not parse");
  }
  ctx.package = PackageInfo{kProductName,
                            *version,
                            kVersion,
                            "Quillmark",
                            "All-in-One Assistant for Claude Code, Codex & Gemini CLI",
                            "tallowby"};
  ctx.access_control = std::make_shared<const AccessControl>(build_access_control());
  return ctx;
}

}  // namespace tallowby::ui
