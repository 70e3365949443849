#pragma once
// The application context: the product's identity, the one configured window ("main"), the
// content security policy, the deep-link schemes, the package information, the default window
// icon, the embedded interface and the permissions of the windows. Built once by the entry
// (on its 8 MiB start-up thread) and handed to the shell; nothing in it is read from disk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace tallowby::shell::assets {
struct AssetProvider;
}

namespace tallowby::ui {

struct AccessControl;
struct EmbeddedAssetSet;

inline constexpr const char* kProductName = "Quillmark Tallowby";
inline constexpr const char* kExecutableName = "quillmark-tallowby";
inline constexpr const char* kVersion = core::kAppVersion;
inline constexpr const char* kIdentifier = "com.quillmark.tallowby";
inline constexpr const char* kDeepLinkScheme = "quillmark-tallowby";

struct Identity {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
};

// A window the configuration declares (logical pixels).
struct WindowRecord {
  std::string label;
  std::string url;  // page of the embedded interface
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool center = false;
  bool decorations = true;
  bool shadow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
};

struct SecurityConfig {
  std::string content_policy;
  std::string dev_url;        // development builds load the interface from here
  std::string frontend_dist;  // release builds embed this folder
};

struct SemVer {
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr std::uint32_t kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
  Identity identity;
  std::vector<WindowRecord> windows;  // "main" only
  SecurityConfig security;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> deep_link_schemes;
  std::shared_ptr<const shell::assets::AssetProvider> assets;
  const IconPixels* default_icon = nullptr;  // RGBA, row by row
  PackageInfo package;
  std::shared_ptr<const AccessControl> access_control;

  const WindowRecord* window(std::string_view label) const;
};

// The RGBA pixels of the product mark.
const IconPixels& default_icon_pixels();

// Parses "major.minor.patch"; none on anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// Assembles the context around `assets`, which must outlive it. Throws std::runtime_error on a
// build defect (a fixed text that does not parse).
AppContext generate_context(const EmbeddedAssetSet& assets);

}  // namespace tallowby::ui
