/*
 * Checks which deletion requests are refused and what an accepted one removes. Each test builds a
 * temporary SessionHome and hands a provider, a session id and a source text to
 * delete_session_by_provider together with the home's registry. Refusals are held to their exact
 * error text and to files that must still be there afterwards. The last test first fills a
 * SessionIndex from the same home, because a deletion that is given an index must also take the
 * session out of search.
 */
#include "session_manager/deletion.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "session_manager/search.hpp"

namespace tallowby::session_manager {
namespace {

using testing::SessionHome;
using testing::write_text;

TEST(SessionDeletion, RefusalsAndForeignDatabasesTouchNothing) {
  SessionHome h;
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", h.home.string());
  write_text(h.home / ".hermes/state.db", "own");
  write_text(h.dir.path() / "other.db", "foreign");
  struct Case {
    std::string provider, source, want;
  };
  // The foreign database is a real file outside the Hermes folder, so it is refused for where it
  // lies and not for being absent. "Grokbuild" with a valid source shows that provider names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"copilot", h.copilot_events().string(),
       "Delete this session in GitHub Copilot CLI to keep its session store and history "
       "consistent"},
      {"hermes", "sqlite:" + (h.dir.path() / "other.db").string() + "#s1",
       "Session database is not the provider's own database"},
      {"hermes", "sqlite:nohash", "Invalid SQLite session source: sqlite:nohash"},
      {"grokbuild", h.copilot_events().string(),
       "Session source path is outside provider roots: " + h.copilot_events().string()},
      {"Grokbuild", h.grok_summary().string(), "Unsupported provider: Grokbuild"},
  };
  for (const auto& c : cases) {
    auto r = delete_session_by_provider(h.registry, nullptr, c.provider, "s1", c.source);
    ASSERT_FALSE(r.has_value()) << c.provider;
    EXPECT_EQ(r.error().display(), c.want);
  }
  EXPECT_EQ(testing::read_text(h.dir.path() / "other.db"), "foreign");
  EXPECT_TRUE(std::filesystem::exists(h.copilot_events()));
}

// A source with a ".." component is refused as written, even when it resolves inside the root,
// and for every tool; the session stays.
TEST(SessionDeletion, SourceWithDotDotIsRefusedBeforeItIsResolved) {
  SessionHome h;
  // The path operator "/" does not fold "..", so the component is still in the text that is
  // passed, although the path leads to the existing summary.
  const auto inside = (h.grok_sessions / "proj" / ".." / "proj" / "abc" / "summary.json").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"grokbuild", inside},
      {"grokbuild", h.grok_sessions.string() + "/proj/abc/../abc/summary.json"},
      {"claude", h.grok_sessions.string() + "/../sessions/proj/abc/summary.json"},
      {"hermes", "sqlite:" + (h.home / ".hermes" / ".." / ".hermes" / "state.db").string() + "#s1"},
  };
  for (const auto& [provider, source] : cases) {
    auto r = delete_session_by_provider(h.registry, nullptr, provider, "abc", source);
    ASSERT_FALSE(r.has_value()) << source;
    EXPECT_EQ(r.error().display(), "Session source path must not contain '..': " + source);
  }
  EXPECT_TRUE(std::filesystem::exists(h.grok_summary()));
  // The same session named plainly goes.
  auto plain = delete_session_by_provider(h.registry, nullptr, "grokbuild", "abc",
                                          h.grok_summary().string());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(*plain);
}

TEST(SessionDeletion, GrokBuildSessionFolderGoesAndLeavesTheIndex) {
  SessionHome h;
  SessionIndex index({h.dir.path() / "app", [] { return true; }, {}}, h.registry);
  // The index has to be filled before the deletion; otherwise the search at the end would be empty
  // whatever the deletion did.
  index.run_once();
  const auto src = h.grok_summary().string();
  EXPECT_EQ(
      delete_session_by_provider(h.registry, &index, "grokbuild", "other", src).error().display(),
      "Grok Build session ID mismatch: expected other, found abc");
  auto r = delete_session_by_provider(h.registry, &index, "grokbuild", "abc", src);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(std::filesystem::exists(h.grok_summary().parent_path()));
  // The session's own folder goes, but the project folder above it stays.
  EXPECT_TRUE(std::filesystem::exists(h.grok_sessions / "proj"));
  auto req = index.register_search_request("r");
  EXPECT_TRUE(index.run_session_content_search("wombat", {}, 10, req)->hits.empty());
}

}  // namespace
}  // namespace tallowby::session_manager
