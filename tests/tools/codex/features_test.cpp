// Codex's session compression feature: read from a boolean or a table's `enabled`, switched
// through the journaled write so that only the feature key changes and a commented file keeps
// every other byte.

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "mode/live_state.hpp"
#include "tools/codex/features.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;

// Each row pairs a config text with the state it reads as. Only a real boolean true switches the
// feature on: the string "yes" under `enabled` reads as off. An empty text and the broken header
// "[features" read as off too, without an error.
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

class CodexCompression : public tallowby::tools::testing::ToolHomeTest {
 protected:
  fs::path config() { return home() / ".codex" / "config.toml"; }
};

// The round trip on, on again, off has to end at the bytes it began with.
TEST_F(CodexCompression, OnlyTheFeatureKeyChanges) {
  const std::string before =
      "# my settings\nmodel = \"gpt-5\"   # keep\n\n[features]\nweb_search = true # mine\n";
  write(config(), before);
  auto on = set_codex_session_compression_state(deps().db, deps().app_dir, true);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_TRUE(*on);
  const std::string after = read(config());
  // [features] is the last table, so the new key lands after its last line and the whole old text,
  // comments and uneven spacing included, must remain as a prefix.
  EXPECT_TRUE(after.starts_with(before)) << after;
  EXPECT_NE(after.find("local_thread_store_compression = true"), std::string::npos);

  // The returned bool is the state after the call, not a sign of success: switching off succeeds
  // with false, and a failure has no value at all.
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

TEST_F(CodexCompression, TheValueItHasAlreadyWritesNothing) {
  write(config(), "[features]\nlocal_thread_store_compression = true\n");
  // An hour-old time makes a needless write visible. Rewriting the same bytes would leave the
  // content equal but move the modification time to now.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(config(), old_time);
  EXPECT_TRUE(set_codex_session_compression_state(deps().db, deps().app_dir, true).value());
  EXPECT_EQ(fs::last_write_time(config()), old_time);
  EXPECT_FALSE(mode::pending_write_state(deps().app_dir, "codex").value());
  // Unparsable text reads as off, so switching off has nothing to do either.
  write(config(), "[features\n");
  EXPECT_FALSE(set_codex_session_compression_state(deps().db, deps().app_dir, false).value());
  EXPECT_EQ(read(config()), "[features\n");
  // Switching on needs an edit inside text that does not parse, so here the broken file becomes an
  // error instead of reading as off.
  EXPECT_FALSE(set_codex_session_compression_state(deps().db, deps().app_dir, true));
}

TEST_F(CodexCompression, AWriteLeftMidWayIsFinishedAndTheRequestRefused) {
  write(config(), "model = \"a\"\n");
  // An earlier write staged and published config.toml, then the program died.
  live::LiveEdit left;
  left.path = config();
  // The transform ignores the bytes it is given, so the planned result is model "b" whatever the
  // file holds.
  left.transform = [](const live::Path&, const live::OptBytes&) -> live::LiveResult<live::OptBytes> {
    return live::OptBytes(std::string("model = \"b\"\n"));
  };
  // The plan carries the digests of the old and the new bytes, which go into the pending record
  // below.
  auto plan = live::plan_live_edit(left);
  ASSERT_TRUE(plan);
  const fs::path temp = core::fs::next_temp_path(plan->path);
  auto staged = live::stage_planned_write(*plan, temp);
  ASSERT_TRUE(staged && *staged);
  (void)core::fs::keep_temp_file(std::move(**staged));
  // The record stands in for the journal of the dead program. With `published` set, the next write
  // has to carry the staged file through rather than drop it.
  mode::Pending pending;
  pending.op = "apply";
  pending.published = true;
  pending.files.push_back(
      {plan->path.string(), plan->before_digest, plan->after_digest, temp.string()});
  ASSERT_TRUE(mode::set_app_pending(deps().app_dir, "codex", pending));

  // This call finds the pending record, finishes the old write and then returns an error, so the
  // requested switch is not applied on top of a file that has just changed.
  auto refused = set_codex_session_compression_state(deps().db, deps().app_dir, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "live.recovered_before_write");
  EXPECT_EQ(read(config()), "model = \"b\"\n");  // the old write finished, nothing more
  // The same request goes through now, because the refused call also settled the pending record.
  auto again = set_codex_session_compression_state(deps().db, deps().app_dir, true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace tallowby::tools::codex
