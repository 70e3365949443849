/*
 * Checks the full-text index over session messages, from splitting text into search tokens to
 * ranked hits with highlighted snippets. In the index tests, run_once scans the sample sessions
 * and brings the database up to date in the calling thread, and a search then needs a registered
 * request whose token can cancel it. Several tests look into the database directly or alter it
 * between two runs, to show that the next run repairs or keeps what it should. The fixture records
 * the published status events, so progress can be checked after a run.
 */
#include "session_manager/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"

namespace tallowby::session_manager {
namespace {

using testing::SessionHome;
using testing::write_text;

TEST(SessionSearchText, GramsOfTheLowerCaseForm) {
  // The tokens are sorted before comparing, so the tests do not depend on the order in which
  // text_grams emits them.
  auto tokens = [](std::string grams) {
    std::vector<std::string> out;
    std::istringstream in(grams);
    for (std::string t; in >> t;) {
      out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A character gives u and its code in hex, and a neighbouring pair gives b with both codes split
  // by z: "ab" yields u61, u62 and b61z62. In "a a" the letter occurs twice but u61 appears once.
  // These tokens make searches of one or two characters possible.
  EXPECT_EQ(tokens(text_grams("ab")), (std::vector<std::string>{"b61z62", "u61", "u62"}));
  EXPECT_EQ(tokens(text_grams("a a")),
            (std::vector<std::string>{"b20z61", "b61z20", "u20", "u61"}));
  // The trailing space lets two results be appended without their tokens running together.
  EXPECT_TRUE(text_grams("ab").ends_with(' '));
  EXPECT_EQ(lower_text("ÄbC Ωmega"), "äbc ωmega");
}

TEST(SessionSearchText, SnippetWindowsAndUtf16Highlights) {
  struct Case {
    std::string text, query, want;
    std::vector<SnippetHighlight> highlights;
  };
  const std::string letters = std::string(100, 'a') + "needle" + std::string(200, 'b');
  // Highlights are ranges of UTF-16 units in the finished snippet, end exclusive. The long text
  // keeps 30 characters before the match and 90 after, and the leading ellipsis is one unit, so
  // "needle" is at 31 to 37. The emoji takes two units, so "find" starts at 3. In "a  b" the query
  // with one space gets no highlight, although the shown text has its spaces collapsed. Without a
  // match the first 120 characters are shown.
  const std::vector<Case> cases = {
      {"  Hello\n\n  World  ", "world", "Hello World", {{6, 11}}},
      {letters,
       "needle",
       "…" + std::string(30, 'a') + "needle" + std::string(90, 'b') + "…",
       {{31, 37}}},
      {"😀 find me", "FIND", "😀 find me", {{3, 7}}},
      {"ab ab", "ab", "ab ab", {{0, 2}, {3, 5}}},
      {"a  b", "a b", "a b", {}},
      {std::string(130, 'z'), "q", std::string(120, 'z') + "…", {}},
  };
  for (const auto& c : cases) {
    auto s = make_snippet(c.text, c.query);
    EXPECT_EQ(s.text, c.want) << c.query;
    EXPECT_EQ(s.highlights, c.highlights) << c.query;
  }
}

// The index is declared after the members its callbacks use. Members are destroyed in reverse
// order, so the index goes first and cannot call back into a destroyed list, mutex or flag. Keep
// it after them when adding members.
struct IndexFixture : ::testing::Test {
  SessionHome h;
  std::atomic<bool> enabled{true};
  std::vector<SessionIndexStatus> events;
  std::mutex events_mutex;
  SessionIndex index{SearchEnv{h.dir.path() / "app", [this] { return enabled.load(); },
                               [this](std::string_view name, const json::Value& payload) {
                                 // Status events may arrive on another thread, as when a test runs
                                 // the build in a thread of its own, so the list is filled under
                                 // the lock.
                                 std::lock_guard lock(events_mutex);
                                 EXPECT_EQ(name, "session-index-status");
                                 events.push_back({payload["running"].get<bool>(),
                                                   payload["processed"].get<std::uint64_t>(),
                                                   payload["total"].get<std::uint64_t>()});
                               }},
                     h.registry};

  // Registering "r" again cancels a request still held under that id, so searches through this
  // helper must follow one another and not overlap.
  Result<SessionContentSearchResult> search(std::string_view q,
                                            std::optional<std::vector<std::string>> ids = {},
                                            std::uint32_t limit = 200) {
    auto req = index.register_search_request("r");
    return index.run_session_content_search(q, ids, limit, req);
  }
  // Returns one provider id per hit, repeats included, so its size is the number of sessions
  // found. A failed search is recorded as a failure here, so the empty list it returns cannot pass
  // for "nothing found".
  std::vector<std::string> hit_sources(std::string_view q) {
    std::vector<std::string> out;
    auto r = search(q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    for (const auto& hit : r ? r->hits : std::vector<SessionContentHit>{}) {
      out.push_back(hit.provider_id);
    }
    return out;
  }
  // The value starts at -1 so that a query that fails is not mistaken for a count of zero.
  std::int64_t count(std::string_view sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(index.acquire_and_run([&](database::Connection& c) -> Status {
      n = TRY(c.query_i64(sql));
      return {};
    }));
    return n;
  }
};

TEST_F(IndexFixture, SyncIndexesBothToolsAndSearchesByOneTwoAndMoreCharacters) {
  index.run_once();
  EXPECT_EQ(index.status(), (SessionIndexStatus{false, 2, 2}));
  EXPECT_EQ(events.front(), (SessionIndexStatus{true, 0, 2}));
  // The index holds text of the user's conversations, so its file must allow reading and writing
  // by the owner alone.
  EXPECT_EQ(std::filesystem::status(index.db_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto r = search("QUOKKA bug");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].provider_id, "copilot");
  EXPECT_EQ(r->hits[0].source_path, h.copilot_events().string());
  EXPECT_EQ(r->hits[0].snippets[0].message_index, 0u);
  // "Quokka bug" is ten characters long and starts at 9, which gives the range 9 to 19. The
  // query's different case does not matter.
  EXPECT_EQ(r->hits[0].snippets[0].highlights, (std::vector<SnippetHighlight>{{9, 19}}));

  EXPECT_EQ(hit_sources("wombat"), std::vector<std::string>{"grokbuild"});
  EXPECT_EQ(hit_sources("語"), std::vector<std::string>{"copilot"});    // one character
  EXPECT_EQ(hit_sources("Wo"), std::vector<std::string>{"grokbuild"});  // two characters
  EXPECT_TRUE(hit_sources("You are helpful").empty());  // system text is not indexed
  EXPECT_TRUE(hit_sources("fn wombat").empty());        // nor tool output
  // A missing provider list means no filter, but an empty list matches no provider. In the same
  // way a limit of 0 means no hits, not an unlimited search.
  EXPECT_EQ(search("quokka", std::vector<std::string>{"grokbuild"})->hits.size(), 0u);
  EXPECT_EQ(search("quokka", std::vector<std::string>{})->hits.size(), 0u);
  EXPECT_EQ(search("e", std::nullopt, 0)->hits.size(), 0u);
  EXPECT_EQ(search("e", std::nullopt, 500)->hits.size(), 2u);

  // A quote is searched as the literal text.
  write_text(h.copilot_state / "q" / "events.jsonl",
             R"({"type":"user.message","data":{"content":"she said \"hi\" twice"}})"
             "\n");
  index.run_once();
  EXPECT_EQ(hit_sources("said \"hi\""), std::vector<std::string>{"copilot"});
}

TEST_F(IndexFixture, LongQueriesKeepTheRankOrderWithTiesInRowOrder) {
  // Sessions whose messages hold the word once or more, in texts of a few lengths, so that many
  // messages share a rank; some sessions are exact copies of others.
  for (int s = 0; s < 12; ++s) {
    std::string lines;
    for (int m = 0; m < 6; ++m) {
      // The two remainders are taken from left to right and give 1 to 3 repeats: s = 1, m = 2 has
      // 13 % 4 % 3 = 1, so the word occurs twice. Repeats and padding depend on s only through s %
      // 4, so sessions 0, 4 and 8 have the same text. The 12 sessions are thus four texts, three
      // copies of each.
      const int times = 1 + (s * 7 + m * 3) % 4 % 3;
      const int pad = 10 * (1 + (s % 4 + m) % 3);
      std::string text(static_cast<std::size_t>(pad), 'x');
      for (int t = 0; t < times; ++t) {
        text += " wombat";
      }
      lines += R"({"type":"user.message","data":{"content":")" + text + "\"}}\n";
    }
    write_text(h.copilot_state / ("rank-" + std::to_string(s)) / "events.jsonl", lines);
  }
  index.run_once();
  // The answer the rank query itself gives: candidates best first, grouped by source.
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> want;
  ASSERT_TRUE(index.acquire_and_run([&](database::Connection& c) -> Status {
    // The upper bits of a row id are the source id and the lower 24 bits the message index:
    // 50331653 is source 3, message 5.
    auto stmt = TRY(c.prepare(
        "SELECT m.rowid, s.source_path FROM message_text m JOIN indexed_sources s "
        "ON s.id = (m.rowid >> 24) WHERE message_text MATCH '\"wombat\"' ORDER BY m.rank"));
    return stmt.for_each([&](const database::Row& r) -> Status {
      const auto path = TRY(r.get_text(1));
      // Rows arrive best first and a source is appended when first met, so sources end up ordered
      // by their best message.
      auto it =
          std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first == path; });
      if (it == want.end()) {
        want.push_back({path, {}});
        // Adding an element may move the vector's storage, so the iterator has to be taken afresh.
        it = want.end() - 1;
      }
      // A hit carries at most three snippets, so only the three best messages of a source are kept
      // for the comparison.
      if (it->second.size() < 3) {
        it->second.push_back(static_cast<std::uint32_t>(r.int64(0) & 0xFFFFFF));
      }
      return {};
    });
  }));
  // With few matching sources the limit of 5 below would cut nothing and the test would prove
  // little.
  ASSERT_GT(want.size(), 10u);
  for (const std::uint32_t limit : {200u, 5u}) {
    auto r = search("WOMBAT", std::nullopt, limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> got;
    for (const auto& hit : r->hits) {
      got.push_back({hit.source_path, {}});
      for (const auto& snippet : hit.snippets) {
        got.back().second.push_back(snippet.message_index);
      }
    }
    // The limit of 200 is larger than the list, so the cut is held to its size to keep the
    // iterator in range.
    const auto cut = want.begin() + std::min<std::size_t>(limit, want.size());
    EXPECT_EQ(got, decltype(want)(want.begin(), cut)) << limit;
  }
  // A provider list keeps only its sources, in the same order.
  auto copilot_only = search("wombat", std::vector<std::string>{"copilot", "copilot"});
  ASSERT_TRUE(copilot_only.has_value());
  std::vector<std::string> got_paths;
  for (const auto& hit : copilot_only->hits) {
    got_paths.push_back(hit.source_path);
  }
  std::vector<std::string> want_paths;
  for (const auto& [path, rows] : want) {
    if (path.find(".copilot") != std::string::npos) {
      want_paths.push_back(path);
    }
  }
  EXPECT_EQ(got_paths, want_paths);
}

// A search while the index is built from nothing (the sessions' transactions of one page to a
// few hundred) answers what is indexed so far with the running status, never an error.
TEST_F(IndexFixture, SearchesDuringABuildFromNothingAnswerAndNeverFindDamage) {
  std::string filler;
  // The multiplication scatters the numbers, for example lorem0, lorem7919, lorem15838, so the
  // index receives many different words and not one repeated term.
  for (int i = 0; filler.size() < 6000; ++i) {
    filler += "lorem" + std::to_string(i * 7919 % 100000) + " ";
  }
  for (int s = 0; s < 40; ++s) {
    std::string events;
    // Since 37 and 40 share no factor, the 40 sessions get 40 different sizes from 1 to 40
    // messages: session 0 has 1, session 1 has 38 and session 2 has 35.
    for (int m = 0; m < 1 + (s * 37) % 40; ++m) {
      // The start within the filler stays below 500 and the filler has at least 6000 characters,
      // so substr stays in range and a message carries more than 5500 characters.
      events += R"({"type":"user.message","data":{"content":"walrus )" + std::to_string(s) + " " +
                filler.substr(static_cast<std::size_t>(m * 97 % 500)) + R"("}})" + "\n";
    }
    write_text(h.copilot_state / ("bulk-" + std::to_string(s)) / "events.jsonl", events);
  }
  std::atomic<bool> building{true};
  std::thread builder([&] {
    index.run_once();
    building.store(false);
  });
  int searches = 0;
  std::vector<std::string> failures;
  // At least three searches are made even if the build finishes first. Errors are collected and
  // checked after the join, because an ASSERT in this loop would leave the function with the
  // thread still joinable, and that ends the whole program.
  while (building.load() || searches < 3) {
    auto r = search("walrus");
    if (!r) {
      failures.push_back(r.error().display());
    }
    ++searches;
  }
  builder.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << searches << ": "
                                << (failures.empty() ? "" : failures.front());
  auto after = search("walrus");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->hits.size(), 40u);
  EXPECT_FALSE(after->status.running);
}

TEST_F(IndexFixture, ProgressIsPublishedEveryTwentyFiveSources) {
  // These 58 sources and the two samples of the fixture make 60, so progress is seen at 0, 25, 50
  // and, for the last partial step, 60.
  for (int i = 0; i < 58; ++i) {
    write_text(h.copilot_state / ("gen" + std::to_string(i)) / "events.jsonl",
               R"({"type":"user.message","data":{"content":"generated )" + std::to_string(i) +
                   R"("}})"
                   "\n");
  }
  index.run_once();
  std::vector<std::uint64_t> processed;
  for (const auto& e : events) {
    processed.push_back(e.processed);
  }
  EXPECT_EQ(processed, (std::vector<std::uint64_t>{0, 25, 50, 60}));
  EXPECT_EQ(events.back(), (SessionIndexStatus{false, 60, 60}));
  EXPECT_EQ(hit_sources("generated 57"), std::vector<std::string>{"copilot"});
}

TEST_F(IndexFixture, ASourceWhoseWriteFailsKeepsItsOldRowsAndTheRestOfItsBatchLands) {
  auto write_all = [&](std::string_view word) {
    for (int i = 0; i < 6; ++i) {
      const auto name = (i == 3 ? "refused" : "kept") + std::to_string(i);
      write_text(h.copilot_state / name / "events.jsonl",
                 R"({"type":"user.message","data":{"content":")" + std::string(word) + " " +
                     name + R"("}})"
                     "\n");
    }
  };
  write_all("platypus");
  index.run_once();
  // The trigger is added after the first run, when the sources already have rows, so the second
  // run reaches it through an UPDATE. ABORT undoes the failing statement only, so clearing away
  // the source's other changes is left to the index.
  ASSERT_TRUE(index.acquire_and_run([](database::Connection& c) -> Status {
    return c.execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON indexed_sources "
        "WHEN NEW.source_path LIKE '%refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }));
  write_all("echidna");
  // The times are moved five seconds ahead so that the change is seen even where file times are
  // coarse.
  for (int i = 0; i < 6; ++i) {
    const auto name = (i == 3 ? "refused" : "kept") + std::to_string(i);
    const auto path = h.copilot_state / name / "events.jsonl";
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) +
                                               std::chrono::seconds(5));
  }
  index.run_once();
  EXPECT_EQ(hit_sources("echidna").size(), 5u);
  // The old word must still find refused3, which shows that its earlier message rows were not lost
  // when the new write failed.
  const auto old = search("platypus refused3");
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(old->hits.size(), 1u);
  EXPECT_NE(old->hits[0].source_path.find("refused3"), std::string::npos);
  EXPECT_TRUE(hit_sources("platypus kept").empty());
  // A source that fails still counts as processed, or the progress would stop short of the total.
  EXPECT_EQ(events.back().processed, events.back().total);
}

TEST_F(IndexFixture, MergingDeferredForABuildFromNothingIsRestoredAfterItAndAfterOneCutShort) {
  // FTS5 keeps its settings in a side table named after the main one with _config added. Automerge
  // is 4 by default, and 0 turns automatic merging off.
  const auto automerge = [&](std::string_view table) {
    return count("SELECT v FROM " + std::string(table) + "_config WHERE k = 'automerge'");
  };
  index.run_once();
  EXPECT_EQ(automerge("message_text"), 4);
  EXPECT_EQ(automerge("message_short"), 4);
  // A build that ended before its last step left merging deferred: the next run restores it.
  ASSERT_TRUE(index.acquire_and_run([](database::Connection& c) -> Status {
    // Inserting into the column named like the table is how FTS5 takes commands: these lines
    // change a setting and add no row.
    return c.execute_batch(
        "INSERT INTO message_text (message_text, rank) VALUES ('automerge', 0);"
        "INSERT INTO message_short (message_short, rank) VALUES ('automerge', 0);");
  }));
  // No session file has changed since the first run, so the setting must be restored even when
  // there is nothing to index.
  index.run_once();
  EXPECT_EQ(automerge("message_text"), 4);
  EXPECT_EQ(automerge("message_short"), 4);
  EXPECT_EQ(hit_sources("quokka"), std::vector<std::string>{"copilot"});
}

TEST_F(IndexFixture, UnchangedSourcesStayTouchedOnesAreReindexed) {
  index.run_once();
  const auto before = count("SELECT max(rowid) FROM message_text");
  index.run_once();
  EXPECT_EQ(count("SELECT max(rowid) FROM message_text"), before);
  // New time, same size: indexed again under the same source id.
  const auto t = std::filesystem::last_write_time(h.copilot_events());
  std::filesystem::last_write_time(h.copilot_events(), t + std::chrono::seconds(5));
  auto lines = testing::read_text(h.copilot_events());
  // Both words have six letters, so the size of the file cannot reveal the change.
  lines.replace(lines.find("Quokka"), 6, "Numbat");
  write_text(h.copilot_events(), lines);
  index.run_once();
  EXPECT_TRUE(hit_sources("quokka").empty());
  EXPECT_EQ(hit_sources("numbat"), std::vector<std::string>{"copilot"});
  // A count of 2 shows that the changed source kept its one entry and did not gain a second.
  EXPECT_EQ(count("SELECT count(*) FROM indexed_sources"), 2);
}

TEST_F(IndexFixture, VanishedSourcesGoOnlyForCompleteProviders) {
  index.run_once();
  // The sessions folder itself can still be read, so a session missing from it counts as deleted
  // and its rows go.
  std::filesystem::remove_all(h.grok_sessions / "proj");
  // An unreadable Copilot folder makes that provider's scan incomplete.
  std::filesystem::rename(h.copilot_state, h.dir.path() / "moved");
  write_text(h.copilot_state, "not a directory");
  index.run_once();
  EXPECT_EQ(hit_sources("wombat"), std::vector<std::string>{});
  // The Copilot session is gone from its place too, but a scan that failed proves no deletion, so
  // its rows must stay.
  EXPECT_EQ(hit_sources("quokka"), std::vector<std::string>{"copilot"});
}

TEST_F(IndexFixture, RemovalDeletesExactlyTheSourceRowRange) {
  index.run_once();
  ASSERT_TRUE(index.acquire_and_run([](database::Connection& c) -> Status {
    // Rows of a neighbouring source id on both sides of the range.
    TRY(c.execute("INSERT INTO message_text (rowid, text, normalized) VALUES (?1, 'n', 'n')",
                  {(std::int64_t{3} << 24)}));
    return {};
  }));
  index.remove_session_from_index("copilot", h.copilot_events().string());
  EXPECT_TRUE(hit_sources("quokka").empty());
  EXPECT_EQ(count("SELECT count(*) FROM message_text WHERE rowid = 50331648"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM indexed_sources"), 1);
  // Removing a source that was never indexed must do nothing and must not fail the caller.
  index.remove_session_from_index("copilot", "never indexed");
}

TEST_F(IndexFixture, IndexOfAnotherVersionOrNoDatabaseIsRebuilt) {
  std::filesystem::create_directories(index.db_path().parent_path());
  {
    auto c = database::Connection::open(index.db_path());
    ASSERT_TRUE(c.has_value());
    // The old table shares its name with a current one but has other columns, so it cannot be
    // reused: the version number has to trigger the rebuild.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE indexed_sources (x); PRAGMA user_version = 3;"));
  }
  index.run_once();
  EXPECT_EQ(count("PRAGMA user_version"), 4);
  EXPECT_EQ(hit_sources("wombat"), std::vector<std::string>{"grokbuild"});

  ASSERT_TRUE(index.reset_session_index());
  // A block of one repeated byte has no SQLite header, so the file is not a database at all and
  // there is no version to read from it.
  write_text(index.db_path(), std::string(4096, '\x5a'));
  index.run_once();
  EXPECT_EQ(hit_sources("wombat"), std::vector<std::string>{"grokbuild"});
}

TEST_F(IndexFixture, DisabledSearchAnswersEmptyAndSyncDoesNothing) {
  // The index asks for this flag through its callback, so a change takes effect on an index that
  // already exists.
  enabled = false;
  EXPECT_EQ(index.start_session_index_sync(), SessionIndexStatus{});
  auto r = search("quokka");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->hits.empty());
  // The answer says the search is off, not that nothing was found.
  EXPECT_EQ(r->index, kIndexOff);
  EXPECT_EQ(to_json(*r)["index"], "off");
  // With search off not even an empty database file may be left behind, and the reset below must
  // succeed with nothing to delete.
  EXPECT_FALSE(std::filesystem::exists(index.db_path()));
  EXPECT_TRUE(index.reset_session_index());
}

// Before the index holds a single session, an empty answer says the index is not built; once
// it is built, an empty answer is a search that found nothing.
TEST_F(IndexFixture, SearchBeforeTheIndexIsBuiltSaysSo) {
  // No run has come before, so the search must give a normal answer while there is nothing to
  // search in.
  auto before = search("quokka");
  ASSERT_TRUE(before.has_value()) << before.error().display();
  EXPECT_TRUE(before->hits.empty());
  EXPECT_EQ(before->index, kIndexNotBuilt);
  EXPECT_EQ(to_json(*before)["index"], "notBuilt");
  index.run_once();
  auto found = search("quokka");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->index, kIndexReady);
  auto nothing = search("no such words anywhere");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->hits.empty());
  EXPECT_EQ(nothing->index, kIndexReady);
}

TEST_F(IndexFixture, BackgroundSyncRunsOnceMoreWhenAskedDuringARun) {
  index.start_session_index_sync();
  index.start_session_index_sync();
  // The second request may come while the first run is still going. Waiting must then cover the
  // follow-up run as well, or the status check below could still see it running.
  index.wait_idle();
  EXPECT_FALSE(index.status().running);
  EXPECT_EQ(hit_sources("wombat"), std::vector<std::string>{"grokbuild"});
}

TEST_F(IndexFixture, CancellationBeforeAndDuringRegistration) {
  index.run_once();
  // The cancellation comes before its request exists, so the id has to be remembered and the token
  // set as soon as the request is registered.
  index.cancel_search_request("early");
  auto req = index.register_search_request("early");
  EXPECT_EQ(index.run_session_content_search("quokka", {}, 10, req).error().display(),
            "Session content search cancelled");
  // Registering an id twice cancels the first; releasing the first keeps the second.
  auto first = index.register_search_request("dup");
  auto second = index.register_search_request("dup");
  EXPECT_TRUE(first.token->load());
  // Both requests share the id, so a release must compare more than the id, or it would drop the
  // second request and the cancel below would miss it.
  index.release_search_request(first);
  index.cancel_search_request("dup");
  EXPECT_TRUE(second.token->load());
  // The oldest of 129 early cancellations is forgotten.
  for (int i = 0; i < 129; ++i) {
    index.cancel_search_request("e" + std::to_string(i));
  }
  EXPECT_FALSE(index.register_search_request("e0").token->load());
  EXPECT_TRUE(index.register_search_request("e1").token->load());
}

}  // namespace
}  // namespace tallowby::session_manager
