// Codex's session compression feature: read from a boolean or a table's `enabled`, switched
// through the journaled write so that only the feature key changes and a commented file keeps
// every other byte.

#include <gtest/gtest.h>

#include "tools/codex/features.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;

TEST(CodexFeature, StateTable) {
  struct Case {
    std::string_view text;
    bool enabled;
  };
  const Case cases[] = {
      {"[features]\nlocal_thread_store_compression = true\n", true},
      {"[features]\nlocal_thread_store_compression = false\n", false},
      {"[features.local_thread_store_compression]\nenabled = true\n", true},
      {"[features.local_thread_store_compression]\nenabled = \"yes\"\n", false},
      {"features = { local_thread_store_compression = true }\n", true},
      {"", false},
      {"[features\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_feature_enabled(c.text, kSessionCompressionFeature), c.enabled) << c.text;
  }
}

class CodexCompression : public testing::ToolHomeTest {
 protected:
  fs::path config() { return home() / ".codex" / "config.toml"; }
};

TEST_F(CodexCompression, OnlyTheFeatureKeyChanges) {
  const std::string before =
      "# my settings\nmodel = \"gpt-5\"   # keep\n\n[features]\nweb_search = true # mine\n";
  write(config(), before);
  auto on = set_codex_session_compression_state(deps().db, deps().app_dir, true);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_TRUE(*on);
  const std::string after = read(config());
  EXPECT_TRUE(after.starts_with(before)) << after;
  EXPECT_NE(after.find("local_thread_store_compression = true"), std::string::npos);

  EXPECT_TRUE(set_codex_session_compression_state(deps().db, deps().app_dir, true).value());
  EXPECT_FALSE(set_codex_session_compression_state(deps().db, deps().app_dir, false).value());
  EXPECT_EQ(read(config()), before);
}

TEST_F(CodexCompression, TableFormIsRemovedWhenSwitchedOff) {
  write(config(), "model = \"gpt-5\"\n\n[features.local_thread_store_compression]\nenabled = true\n");
  EXPECT_FALSE(set_codex_session_compression_state(deps().db, deps().app_dir, false).value());
  EXPECT_EQ(read(config()).find("local_thread_store_compression"), std::string::npos);
  EXPECT_NE(read(config()).find("model = \"gpt-5\""), std::string::npos);
}

}  // namespace
}  // namespace tallowby::tools::codex
