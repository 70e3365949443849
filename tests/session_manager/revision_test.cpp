/*
 * Checks the revisions that tell whether a session's stored content has changed. One database
 * holds two sessions, and a write to one of them must leave the other's revision as it was.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "session_manager/search_revision.hpp"

namespace tallowby::session_manager {
namespace {

ContentSource db_source(const std::filesystem::path& db, std::string provider, std::string id) {
  return ContentSource{provider, "sqlite:" + db.string(), DatabaseSource{db, std::move(id)}};
}

TEST(SessionRevisions, DatabaseRevisionFollowsOnlyTheSessionsRows) {
  tallowby::testing::TempDir dir;
  const auto db = dir.path() / "opencode.db";
  {
    auto c = database::Connection::open(db);
    ASSERT_TRUE(c.has_value());
    // SQLite keeps x'00ff' as a blob even in a TEXT column, so a revision must also cope with
    // bytes that are not text.
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT);"
        "INSERT INTO message VALUES ('m1', 'ses_a', 'hello'), ('m2', 'ses_b', x'00ff');"));
  }
  // Both sessions share a context, but a new one is made per call, so nothing held in an earlier
  // context can make two results equal.
  auto revisions = [&] {
    SearchRevisionContext ctx;
    return std::pair{*session_search_revision(ctx, db_source(db, "opencode", "ses_a")),
                     *session_search_revision(ctx, db_source(db, "opencode", "ses_b"))};
  };
  const auto before = revisions();
  // Database stamps are negative and the file stamp at the end is not, which keeps the two kinds
  // apart.
  EXPECT_LT(*before.first.stamp, 0);
  EXPECT_NE(before.first, before.second);
  EXPECT_EQ(revisions(), before);  // unchanged database: same revisions (from the cache)
  {
    auto c = database::Connection::open(db);
    ASSERT_TRUE(c->execute_batch("INSERT INTO message VALUES ('m3', 'ses_b', 1.5);"));
  }
  const auto after = revisions();
  EXPECT_EQ(after.first, before.first);
  EXPECT_NE(after.second, before.second);

  // A session with no rows still has a revision; a store without the tool's tables has none.
  SearchRevisionContext ctx;
  EXPECT_TRUE(session_search_revision(ctx, db_source(db, "opencode", "ses_none")).has_value());
  const std::vector<std::string> failing = {"hermes", "codex"};
  for (const auto& p : failing) {
    EXPECT_EQ(session_search_revision(ctx, db_source(db, p, "x")).error().display(),
              "Cannot read session revision: Query is not read-only");
  }
  ContentSource file{"grokbuild", "x", FileSource{db, dir.path()}};
  EXPECT_EQ(session_search_revision(ctx, file).error().display(),
            "Expected a SQLite session source");
  EXPECT_GE(*source_revision(file)->stamp, 0);
}

}  // namespace
}  // namespace tallowby::session_manager
