// Resolving the source of a ZCode or MCode session, which names only the session: the tool's
// own database with the session id, or the source's error with its label.

#include <gtest/gtest.h>

#include <fstream>

#include "session_fixture.hpp"
#include "session_manager/content.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::session_manager {
namespace {

namespace fs = std::filesystem;

TEST(ContentSources, ZcodeAndMcodeSourcesNameTheirSessionInTheToolsOwnDatabase) {
  tallowby::testing::TempDir dir;
  tallowby::testing::ScopedEnv home("TALLOWBY_TEST_HOME", dir.path().string());
  SessionRegistry registry{default_provider_table([h = dir.path()] { return SessionDirs{h, {}, {}}; })};
  const fs::path zcode_db = tools::zcode::get_zcode_db_path();
  const fs::path mcode_db = tools::mcode::mcode_runtime_db_path(tools::mcode::mcode_data_dir());
  struct Case {
    // The last text is the expected error in the first table and the expected session id in the
    // second.
    std::string provider, source, error;
  };
  // The first five fail on their form: no prefix, an empty id, or a prefix that is not the tool's
  // own. The last two are well formed and fail because neither database exists yet, so this table
  // has to run before the files are created.
  const Case refused[] = {
      {"zcode", "s1", "Invalid ZCode session source"},
      {"zcode", "zcode:", "Invalid ZCode session source"},
      {"zcode", "mcode:s1", "Invalid ZCode session source"},
      {"mcode", "mcode:", "Invalid MCode session source"},
      {"mcode", "sqlite:/x.db#s", "Invalid MCode session source"},
      {"zcode", "zcode:s1", "ZCode session database not found: " + zcode_db.string()},
      {"mcode", "mcode:m1", "MCode database not found: " + mcode_db.string()},
  };
  for (const auto& c : refused) {
    auto r = resolve_content_source(registry, c.provider, c.source);
    ASSERT_FALSE(r) << c.provider << " " << c.source;
    EXPECT_EQ(r.error().display(), c.error) << c.provider << " " << c.source;
  }
  // Empty files are enough for both sources to resolve; no session has to be in them.
  for (const auto& db : {zcode_db, mcode_db}) {
    fs::create_directories(db.parent_path());
    std::ofstream(db) << "";
  }
  // The id is everything after the first colon, so "mcode:m:1" names session "m:1" and not "1".
  const Case found[] = {{"zcode", "zcode:s1", "s1"}, {"mcode", "mcode:m:1", "m:1"}};
  for (const auto& c : found) {
    auto r = resolve_content_source(registry, c.provider, c.source);
    ASSERT_TRUE(r) << r.error().display();
    const auto* db = std::get_if<DatabaseSource>(&r->kind);
    ASSERT_NE(db, nullptr) << c.provider;
    EXPECT_EQ(db->session_id, c.error) << c.provider;
    // The database path comes back canonical, while source_path keeps the text as it was given.
    EXPECT_EQ(db->database, fs::canonical(c.provider == "zcode" ? zcode_db : mcode_db));
    EXPECT_EQ(r->source_path, c.source);
  }
}

}  // namespace
}  // namespace tallowby::session_manager
