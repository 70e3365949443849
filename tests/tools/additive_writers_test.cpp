// The writer records of the additive tools, driven the way the provider service drives them:
// through the record, against a temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/scoped_temp_home.hpp"
#include "live/engine.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/all_writers.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// Fixture for the additive tools' writer records. SetUp builds one writer table over an in-memory
// database with every path under a temporary home, and a test picks a tool's record with writers()
// and calls the functions it holds. The tests then look at the files that land in that home, or
// ask the record itself what is live.
class AdditiveWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset takes no argument and so works on state shared by the whole process. It runs
    // before the table is built and again in TearDown, which keeps one test's settings out of the
    // next.
    settings::testing::reset_settings_cell();
    table_ = make_tool_writer_table({.db = database::Database::open_in_memory().value(),
                                     .home = home_.path(),
                                     .app_dir = home_.path() / core::kAppDirName,
                                     .settings = {}});
  }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  // The lookup result is dereferenced unchecked, so ask only for an app that has a record in the
  // table.
  const ToolWriters& writers(models::AppType app) { return *find_writers(table_, app); }

  TempDir home_;
  // Must stay below home_: members are initialised in declaration order, and this one reads
  // home_.path().
  ScopedEnv test_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ScopedEnv kimi_home_{"KIMI_CODE_HOME", std::nullopt};
  ToolWriterTable table_;
};

// Write, look up, read back and remove, once per tool. The read compares the whole settings
// object, so a writer that added or dropped a field would fail here.
TEST_F(AdditiveWritersTest, EntriesRoundTripThroughEachToolsFile) {
  struct Case {
    models::AppType app;
    fs::path file;
    const char* settings;
  };
  const Case cases[] = {
      {models::AppType::OpenCode, ".config/opencode/opencode.json",
       R"({"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "https://x"}})"},
      {models::AppType::OpenClaw, ".openclaw/openclaw.json",
       R"({"baseUrl": "https://x", "api": "openai-completions"})"},
  };
  for (const auto& c : cases) {
    const ToolWriters& w = writers(c.app);
    // An ASSERT leaves the whole test and not just this round of the loop, so a failed OpenCode
    // write means OpenClaw is not tried.
    ASSERT_TRUE(w.write_entry("card", j(c.settings), std::nullopt)) << c.file;
    EXPECT_TRUE(fs::exists(home_.path() / c.file)) << c.file;
    EXPECT_TRUE(w.has_live_provider("card").value()) << c.file;
    EXPECT_EQ(w.read_live_providers().value()["card"], j(c.settings)) << c.file;
    ASSERT_TRUE(w.remove_entry("card")) << c.file;
    EXPECT_FALSE(w.has_live_provider("card").value()) << c.file;
  }
}

// The card already sits under "providers", and the write must replace it there. Comparing the
// exact text also shows that no second entry appears under another key and that the compact layout
// is kept.
TEST_F(AdditiveWritersTest, OpenCodeNativeEntryGoesBackToTheNativeMap) {
  fs::path file = home_.path() / ".config/opencode/opencode.json";
  const std::string users = R"({"providers": {"card": {"name": "Old"}}})";
  write_text(file, users);
  ASSERT_TRUE(writers(models::AppType::OpenCode).write_entry("card", j(R"({"name": "New"})"), std::nullopt));
  EXPECT_EQ(read_file(file), R"({"providers": {"card": {"name": "New"}}})");
  // The user's file as it was before the first write is kept, owner-only, once.
  ASSERT_TRUE(writers(models::AppType::OpenCode).write_entry("card", j(R"({"name": "Newer"})"), std::nullopt));
  std::vector<fs::path> copies;
  for (const auto& e :
       fs::directory_iterator(live::live_first_write_dir(home_.path() / core::kAppDirName))) {
    // Files ending in .source share the folder with the copies and are not counted.
    if (e.path().extension() != ".source") {
      copies.push_back(e.path());
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  // Two writes have run. Finding the "Old" text here, and not "New", shows that the second write
  // did not replace the copy.
  EXPECT_EQ(read_file(copies[0]), users);
  EXPECT_EQ(mode_of(copies[0]), 0600u);
}

TEST_F(AdditiveWritersTest, KimiKeyedWritesRunTheDatabaseStepInsideTheGuardedWrite) {
  const ToolWriters& w = writers(models::AppType::Kimi);
  const json::Value settings = j(R"({"provider": {"type": "openai", "api_key": "k"},
                                     "models": {"m": {"model": "m", "max_context_size": 10}}})");
  // A database step that fails. The upsert must then leave no live entry behind, or the tool's
  // file would hold a card the database has no row for.
  auto refused = [] { return Status(fail(AppError::database("no row"))); };
  EXPECT_FALSE(w.keyed_upsert("relay", settings, false, refused));
  EXPECT_FALSE(w.has_live_provider("relay").value());

  ASSERT_TRUE(w.keyed_upsert("relay", settings, false, [] { return Status{}; }));
  EXPECT_TRUE(w.has_live_provider("relay").value());
  // With the third argument true the key has to be new. "relay" was written just above, so it is
  // refused even though this database step would succeed.
  EXPECT_EQ(w.keyed_upsert("relay", settings, true, [] { return Status{}; }).error().text,
            "Kimi Code provider key 'relay' already exists");
  // Model m was passed without a provider field; the writer filled in the card's key.
  EXPECT_EQ(w.read_live_providers().value()["relay"]["models"]["m"]["provider"], "relay");

  // No switch has run yet: the upsert into an empty home already made "relay" current.
  EXPECT_EQ(w.live_current_provider().value(), "relay");
  ASSERT_TRUE(w.keyed_upsert("other", j(R"({"provider": {"type": "kimi", "api_key": "k"},
                                              "models": {"o": {"model": "o", "max_context_size": 1}}})"),
                             false, [] { return Status{}; }));
  json::Value saved;
  // The step receives a snapshot, copied out here for the check below. The settings passed are an
  // empty object, so model "o" in the snapshot comes from the earlier upsert.
  ASSERT_TRUE(w.keyed_switch("other", j("{}"), [&](const json::Value& snapshot) -> Status {
    saved = snapshot;
    return {};
  }));
  EXPECT_EQ(w.live_current_provider().value(), "other");
  EXPECT_EQ(saved["models"]["o"]["provider"], "other");

  models::Provider card;
  card.id = "relay";
  card.settings_config = j(R"({"provider": {"type": "nope"}})");
  EXPECT_EQ(w.check_shape(card).error().text, "Select a supported Kimi Code provider type");
}

}  // namespace
}  // namespace tallowby::tools
