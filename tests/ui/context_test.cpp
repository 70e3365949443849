// The application context: identity, the configured window, the policy, the single deep-link
// scheme and the stored icon.

#include "ui/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/assets.hpp"
#include "ui/embedded_assets.hpp"
#include "ui/permissions.hpp"

namespace tallowby::ui {
namespace {

// Pins the values of the generated context, so a new version, window size or number of granted
// operations has to be changed here too. An empty asset set is enough, since none of these values
// depends on an embedded file.
TEST(Context, HoldsTheIdentityTheMainWindowAndOneScheme) {
  const EmbeddedAssetSet empty;
  const AppContext ctx = generate_context(empty);
  EXPECT_EQ(ctx.identity.product_name, "Quillmark Tallowby");
  EXPECT_EQ(ctx.identity.executable_name, "quillmark-tallowby");
  EXPECT_EQ(ctx.identity.version, "4.0.50");
  EXPECT_EQ(ctx.identity.identifier, "com.quillmark.tallowby");
  EXPECT_EQ(ctx.package.version_text, "4.0.50");
  EXPECT_EQ(ctx.package.version.major, 4u);
  EXPECT_EQ(ctx.package.version.minor, 0u);
  EXPECT_EQ(ctx.package.version.patch, 50u);
  EXPECT_EQ(ctx.package.package_name, "tallowby");

  ASSERT_EQ(ctx.windows.size(), 1u) << "the tray panel is made at run time";
  const WindowRecord* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quillmark Tallowby");
  EXPECT_EQ(main->width, 1100);
  EXPECT_EQ(main->height, 650);
  EXPECT_EQ(main->min_width, 1000);
  EXPECT_EQ(main->min_height, 640);
  // The window starts hidden, so something has to show it later.
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->shadow);
  EXPECT_EQ(ctx.window("tray-panel"), nullptr);

  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"quillmark-tallowby"});
  ASSERT_NE(ctx.access_control, nullptr);
  // Counts what the main window may call; granting or withdrawing an operation changes this
  // number.
  EXPECT_EQ(granted_operations(*ctx.access_control, "main").size(), 105u);
}

TEST(Context, ThePolicyKeepsPageConnectionsToTheOwnOrigin) {
  const EmbeddedAssetSet empty;
  const std::string policy = generate_context(empty).security.content_policy;
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // Cuts out the directive up to its semicolon and compares it whole. The search above would still
  // succeed if another origin followed 'self'.
  const std::string connect = policy.substr(policy.find("connect-src"));
  EXPECT_EQ(connect.substr(0, connect.find(';')), "connect-src 'self'");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(Context, TheDefaultIconIsA32By32MarkWithTransparentCorners) {
  const IconPixels& px = default_icon_pixels();
  // 32 by 32 pixels with four bytes each make 4096.
  EXPECT_EQ(px.size(), 4096u);
  // Alpha is the fourth byte of a pixel, with rows stored one after another: (16, 16) is pixel
  // 528, so its alpha is at byte 2115.
  auto alpha = [&](int x, int y) { return px[static_cast<std::size_t>(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // More than one colour inside: a mark, not a plain tile.
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Only opaque pixels count, so half-transparent edge pixels can't add to the number of
    // colours.
    if (px[i + 3] == 255) {
      colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
    }
  }
  EXPECT_GE(colours.size(), 3u);
}

TEST(Context, VersionTextsParseOnlyAsThreeNumbers) {
  EXPECT_TRUE(parse_semver("4.0.50").has_value());
  // Too few parts, too many, a letter, nothing at all, a prefix and an empty middle part are each
  // refused.
  for (const char* bad : {"4.0", "4.0.50.1", "4.0.x", "", "v4.0.50", "4..50"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tallowby::ui
