// Official provider seeding, the current marker within a category, and the single-statement
// provider updates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"

namespace tallowby::database {
namespace {

using models::AppType;
using testing::count;
using testing::exec;
using testing::insert_raw;
using testing::text_of;

// Fills the provider table with the built-in cards, moves the current marker within a category and
// updates order and settings, checking the columns by SQL after each step. Seeding has two ways
// in: the full run adds absent cards and is held back by a flag in the settings table, while the
// single-card call ignores that flag. The start-up functions sit on top and turn a failure into a
// log line or a plain answer. Tests insert raw rows first where a tool should already have
// providers.
class OfficialProviders : public ::testing::Test {
 protected:
  Database db = testing::open_db();
};

TEST_F(OfficialProviders, FreshDatabaseGetsFiveCardsOnce) {
  testing::LogCapture logs;
  auto n = dao::seed_official_providers(db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 5u);
  // Each card belongs to a different tool, and none has providers yet, so all five get sort_index
  // 0. None is made current or queued for failover.
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM providers WHERE category = 'official' AND "
                  "is_current = 0 AND sort_index = 0 AND in_failover_queue = 0"),
            5);
  EXPECT_EQ(text_of(db, "SELECT value FROM settings WHERE key = 'official_providers_seeded'"),
            "true");
  EXPECT_EQ(text_of(db, "SELECT settings_config FROM providers WHERE id = 'codex-official'"),
            R"({"auth":{},"config":""})");
  EXPECT_EQ(text_of(db,
                    "SELECT icon_color FROM providers WHERE id = 'grokbuild-official' AND "
                    "app_type = 'grokbuild'"),
            "currentColor");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  // Index 2 also pins the order of seeding: the Codex card is the third one written.
  EXPECT_EQ(lines[2],
            "INFO tallowby_lib::database::dao::providers | ✓ Seeded official provider: OpenAI "
            "Official (codex)");

  // Once the flag is set, a deleted card is not brought back by the full seeding.
  exec(db, "DELETE FROM providers WHERE id = 'gemini-official'");
  EXPECT_EQ(dao::seed_official_providers(db).value(), 0u);
  // Five cards less the deleted one: the second run returned 0 and added nothing.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM providers"), 4);
}

TEST_F(OfficialProviders, ExistingCardIsLeftAloneAndNewCardsGoAfterTheToolsProviders) {
  insert_raw(db, {.id = "codex-official", .app = AppType::Codex, .name = "Mine"});
  insert_raw(db, {.id = "mine", .app = AppType::Claude, .sort_index = 3});
  // Four, not five: codex-official already exists, and the count covers only cards that were
  // inserted.
  EXPECT_EQ(dao::seed_official_providers(db).value(), 4u);
  EXPECT_EQ(text_of(db, "SELECT name FROM providers WHERE id = 'codex-official'"), "Mine");
  // The highest index among Claude's providers is 3, so the new card takes 3 + 1 = 4.
  EXPECT_EQ(count(db, "SELECT sort_index FROM providers WHERE id = 'claude-official'"), 4);
}

TEST_F(OfficialProviders, SeedingOneCard) {
  // The id is a real seed, but for another tool; id and tool are looked up as a pair.
  auto wrong_tool = dao::seed_official_provider(db, "claude-official", AppType::Codex);
  ASSERT_FALSE(wrong_tool);
  EXPECT_EQ(wrong_tool.error().kind, ErrorKind::Database);
  EXPECT_EQ(wrong_tool.error().text, "unknown official seed: id=claude-official, app_type=codex");

  insert_raw(db, {.id = "mine", .app = AppType::ClaudeDesktop, .sort_index = 1});
  // True means that the card was inserted. The repeated call below succeeds too, but gives false
  // because the card is already there.
  EXPECT_TRUE(
      dao::seed_official_provider(db, "claude-desktop-official", AppType::ClaudeDesktop).value());
  // Placed after "mine" at index 1, by the same rule as in the full seeding.
  EXPECT_EQ(count(db, "SELECT sort_index FROM providers WHERE id = 'claude-desktop-official'"), 2);
  EXPECT_FALSE(
      dao::seed_official_provider(db, "claude-desktop-official", AppType::ClaudeDesktop).value());

  // It recreates a card the user deleted, even after the full seeding ran.
  ASSERT_TRUE(dao::seed_official_providers(db));
  exec(db, "DELETE FROM providers WHERE id = 'claude-official'");
  EXPECT_TRUE(dao::seed_official_provider(db, "claude-official", AppType::Claude).value());
}

TEST_F(OfficialProviders, NonSeedProviders) {
  // A table without rows has no provider of the user's own, so the answer is false and not an
  // error.
  EXPECT_FALSE(dao::has_non_seed_providers(db, AppType::Claude).value());
  // A seed id of another tool still counts as a seed id.
  insert_raw(db, {.id = "claude-official"});
  // These rows name no tool and rely on insert_raw filing them under Claude, the tool the checks
  // ask about.
  insert_raw(db, {.id = "codex-official"});
  EXPECT_FALSE(dao::has_non_seed_providers(db, AppType::Claude).value());
  insert_raw(db, {.id = "mine"});
  EXPECT_TRUE(dao::has_non_seed_providers(db, AppType::Claude).value());
}

TEST(OfficialSeedIds, ExactlyTheFiveIdsByteForByte) {
  for (const char* id : {"claude-official", "claude-desktop-official", "codex-official",
                         "gemini-official", "grokbuild-official"}) {
    EXPECT_TRUE(dao::is_official_seed_id(id)) << id;
  }
  // Near misses in case, padding and length show that the id is neither trimmed nor folded.
  // "opencode-official" has the usual ending but is no seed, so the ending alone is not enough.
  for (const char* id : {"Grokbuild-official", " codex-official", "codex-official ", "",
                         "codex", "opencode-official", "codex-official\n"}) {
    EXPECT_FALSE(dao::is_official_seed_id(id)) << id;
  }
}

TEST_F(OfficialProviders, CategoryMarkers) {
  const auto app = AppType::OpenCode;
  // No current provider is a successful empty result.
  EXPECT_EQ(dao::current_id_in_category(db, app, "omo").value(), std::nullopt);
  insert_raw(db, {.id = "a", .app = app, .category = "omo", .is_current = 1});
  // Both rows are current in the same tool, which is allowed because the marker is kept per
  // category.
  insert_raw(db, {.id = "b", .app = app, .category = "omo-slim", .is_current = 1});
  EXPECT_EQ(dao::current_id_in_category(db, app, "omo").value(), "a");

  // The id exists but sits in "omo", so nothing is cleared, and the call still succeeds. Id and
  // category must both match.
  ASSERT_TRUE(dao::clear_current_by_id_in_category(db, app, "a", "omo-slim"));
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'a'"), 1);
  ASSERT_TRUE(dao::clear_current_in_category(db, app, "omo"));
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'a'"), 0);
  // "omo-slim" begins with "omo", so b keeping its marker shows that the category is compared
  // whole, not as a prefix.
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'b'"), 1);
  ASSERT_TRUE(dao::clear_current_by_id_in_category(db, app, "b", "omo-slim"));
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'b'"), 0);
}

TEST_F(OfficialProviders, SortOrderAndSettingsUpdates) {
  insert_raw(db, {.id = "a", .sort_index = 0});
  insert_raw(db, {.id = "b", .sort_index = 1});
  ASSERT_TRUE(dao::update_sort_order(db, AppType::Claude, {}));
  // Swaps a and b, from 0 and 1 to 1 and 0. "ghost" matches no row and is passed over without
  // failing the batch.
  ASSERT_TRUE(dao::update_sort_order(
      db, AppType::Claude,
      {{"b", models::Usize{0}}, {"ghost", models::Usize{7}}, {"a", models::Usize{1}}}));
  EXPECT_EQ(count(db, "SELECT sort_index FROM providers WHERE id = 'a'"), 1);
  EXPECT_EQ(count(db, "SELECT sort_index FROM providers WHERE id = 'b'"), 0);

  ASSERT_TRUE(dao::update_provider_settings_config(
      db, AppType::Claude, "a", json::parse(R"({ "env" : { "K" : 1.0 } })").value()));
  // Spaces are dropped when the JSON is written, but 1.0 keeps its fraction and does not turn into
  // 1.
  EXPECT_EQ(text_of(db, "SELECT settings_config FROM providers WHERE id = 'a'"),
            R"({"env":{"K":1.0}})");
  // Provider a exists only under Claude, so this update matches no row and is still a success.
  ASSERT_TRUE(dao::update_provider_settings_config(db, AppType::Codex, "a", json::Value::object()));
}

TEST_F(OfficialProviders, StartUpSteps) {
  EXPECT_TRUE(dao::startup_providers_table_empty(db));
  testing::LogCapture logs;
  dao::startup_seed_official_providers(db, "tallowby_lib");
  EXPECT_FALSE(dao::startup_providers_table_empty(db));
  auto lines = logs.lines();
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  // The summary comes last, after the lines for the single cards.
  EXPECT_EQ(lines.back(), "INFO tallowby_lib | ✓ Seeded 5 official provider(s)");

  // A second start seeds nothing and says nothing.
  testing::LogCapture quiet;
  dao::startup_seed_official_providers(db, "tallowby_lib");
  EXPECT_TRUE(quiet.lines().empty());

  // A failure is a warning, never a stop.
  ASSERT_TRUE(dao::set_setting(db, "official_providers_seeded", "false"));
  exec(db, "DROP TABLE provider_endpoints");
  exec(db, "DROP TABLE provider_health");
  exec(db, "DROP TABLE providers");
  testing::LogCapture failing;
  dao::startup_seed_official_providers(db, "tallowby_lib");
  // Exactly one line: the failure is reported once, with no card announced as seeded.
  ASSERT_EQ(failing.lines().size(), 1u);
  EXPECT_EQ(
      failing.lines()[0].rfind("WARN tallowby_lib | ✗ Failed to seed official providers: ", 0), 0u);
  // A table that cannot be read counts as not empty, so a failed query is not mistaken for a fresh
  // database.
  EXPECT_FALSE(dao::startup_providers_table_empty(db));
}

}  // namespace
}  // namespace tallowby::database
