// Discovery against a loopback GitHub stand-in serving real git repositories: the ten-minute
// window, commit hits, the branch learnt from HEAD and written back, the commit archive's 404
// fallback, failures per repository, the cache file and invalidation by a token change.

#include "services/skills/discovery.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "database/dao/skills.hpp"
#include "repo_fixture.hpp"

namespace tallowby::services::skills {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Discovery : public RepoTest {
 protected:
  // The repository must be committed and published before the archive is registered, since the
  // archive's path contains the commit. Refs are answered by git at the time of each request, so
  // later commits show up there without a new route.
  void SetUp() override {
    git_ = make_git_repo(home_.path(), "o", "n");
    write_file(git_.work / "skills/pdf/SKILL.md", "---\nname: pdf\ndescription: P\n---\n");
    write_file(git_.work / "skills/beta/SKILL.md", "---\nname: beta\n---\n");
    git_.commit();
    git_.publish();
    host_.on("/o/n.git/info/refs", [this](const FakeRequest& r) {
      return git_backend(home_.path() / "git", r.path, r.query);
    });
    serve_commit_archives();
  }

  // Registers a finished answer for the present commit only. After a further commit it has to be
  // called again, or the new archive's path has no answer.
  void serve_commit_archives() {
    const std::string sha = git_.head();
    host_.on("/o/n/archive/" + sha + ".zip", answer(200, git_.archive("n", sha), "application/zip"));
  }

  // Returns nothing so that ASSERT can be used inside. The branch may also be "HEAD", to be
  // resolved during discovery.
  void add_repo(const std::string& owner, const std::string& name, const std::string& branch,
                bool enabled = true) {
    auto r = repo("github.com", owner, name, branch);
    r.enabled = enabled;
    ASSERT_TRUE(database::dao::save_skill_repo(*db_, r));
  }

  models::SkillDiscoveryResult discover(bool force = false) {
    auto r = run(discover_available_skills(env(), *db_, force));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : models::SkillDiscoveryResult{};
  }

  // Counts downloads of either kind, by commit or by branch, and leaves out requests for refs.
  std::size_t archive_requests() {
    std::size_t n = 0;
    for (const auto& r : host_.requests()) {
      n += r.path.ends_with(".zip") ? 1 : 0;
    }
    return n;
  }

  // Moves the fetch times back instead of waiting. The lock guards the shared entries, and each
  // entry must have a fetch time, as it is dereferenced unchecked.
  void age_entries(std::chrono::seconds by) {
    std::lock_guard lock(state_->discovery.entries_mu);
    for (auto& [k, e] : state_->discovery.entries) {
      e.fetched_at = *e.fetched_at - by;
    }
  }

  GitRepo git_;
};

TEST_F(Discovery, TheWindowThenCommitHitsThenAMovedCommit) {
  add_repo("o", "n", "main");
  auto first = discover();
  ASSERT_EQ(first.skills.size(), 2u);
  EXPECT_EQ(first.skills[0].name, "beta");
  EXPECT_EQ(first.skills[1].directory, "skills/pdf");
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(archive_requests(), 1u);

  host_.clear_requests();
  // One second short of the 600-second window: the answer comes from memory, without a single
  // request.
  age_entries(599s);
  EXPECT_EQ(discover().skills, first.skills);
  EXPECT_TRUE(host_.requests().empty());

  age_entries(1s);  // 600 s old: the refs are asked for, the unmoved commit is a hit
  EXPECT_EQ(discover().skills, first.skills);
  EXPECT_EQ(host_.count("/o/n.git/info/refs"), 1u);
  EXPECT_EQ(archive_requests(), 0u);

  // Force refresh with an unmoved commit: still no download.
  EXPECT_EQ(discover(true).skills, first.skills);
  EXPECT_EQ(archive_requests(), 0u);

  // A new commit moves the branch. Both publishing and registering the new archive are needed
  // before discovery can fetch it.
  write_file(git_.work / "skills/new/SKILL.md", "---\nname: Alpha\n---\n");
  git_.commit();
  git_.publish();
  serve_commit_archives();
  // Forced, so that the refs are asked for whatever the entry's age. The changed commit leads to
  // exactly one download, and "Alpha" sorts before "beta".
  auto moved = discover(true);
  ASSERT_EQ(moved.skills.size(), 3u);
  EXPECT_EQ(moved.skills[0].name, "Alpha");
  EXPECT_EQ(archive_requests(), 1u);

  // The file holds version-1 entries with the commit.
  auto text = core::fs::read_file_bytes(home_.path() / "cache.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("scan_version":1)"), std::string::npos);
  EXPECT_NE(text->find(git_.head()), std::string::npos);
}

TEST_F(Discovery, TheDefaultBranchIsLearntFromHeadAndWrittenBack) {
  // Renamed in the served repository, while the row below says only "HEAD". The name "trunk" can
  // therefore come from nowhere but the remote.
  git(git_.bare, "branch -m main trunk");
  add_repo("o", "n", "HEAD");
  auto r = discover();
  ASSERT_EQ(r.skills.size(), 2u);
  EXPECT_EQ(r.skills[0].repo_branch, "trunk");
  auto repos = database::dao::get_skill_repos(*db_);
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->front().branch, "trunk");
  std::lock_guard lock(state_->discovery.entries_mu);
  // The entry is stored under the learnt branch, in line with the row that was written back.
  EXPECT_TRUE(state_->discovery.entries.contains({"github.com", "o", "n", "trunk"}));
}

TEST_F(Discovery, ACommitArchiveNotFoundFallsBackToTheBranch) {
  // Replaces the answer set up by the fixture for this commit, which forces the fallback.
  host_.on("/o/n/archive/" + git_.head() + ".zip", answer(404, "{}"));
  host_.on("/o/n/archive/refs/heads/main.zip",
           answer(200, git_.archive("n", "main"), "application/zip"));
  add_repo("o", "n", "main");
  EXPECT_EQ(discover().skills.size(), 2u);
  std::lock_guard lock(state_->discovery.entries_mu);
  const auto& e = state_->discovery.entries.at({"github.com", "o", "n", "main"});
  // A branch archive is not tied to a commit, so none is recorded, although the refs had named
  // one.
  EXPECT_EQ(e.commit_sha, std::nullopt);
  EXPECT_EQ(e.resolved_branch, "main");
}

TEST_F(Discovery, OneFailingRepositoryDoesNotStopTheOthers) {
  add_repo("o", "n", "main");
  add_repo("o", "denied", "dev");
  add_repo("o", "off", "main", false);
  // Only the branch archive is answered for this repository; its refs have no route. The failure
  // must carry the 403 from the download.
  host_.on("/o/denied/archive/refs/heads/dev.zip", answer(403, "{}"));
  auto r = discover();
  EXPECT_EQ(r.skills.size(), 2u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].name, "denied");
  EXPECT_EQ(r.failures[0].branch, "dev");
  EXPECT_EQ(r.failures[0].error,
            skill_error_text("DOWNLOAD_FAILED",
                             {{"status", "403"}, {"owner", "o"}, {"name", "denied"}}, "http403"));
  // A disabled repository is not even asked for its refs.
  EXPECT_EQ(host_.count("/o/off.git/info/refs"), 0u);
  // The single-repository command: exact owner and name only.
  auto one = run(discover_repo_skills(env(), *db_, "O", "n"));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->skills.empty());
  EXPECT_TRUE(one->failures.empty());
}

TEST_F(Discovery, ATokenChangeDropsTheHostsResults) {
  add_repo("o", "n", "main");
  discover();
  // Taken before the invalidation, it plays the part of a fetch that was already running when the
  // token changed.
  const std::uint64_t seen = state_->discovery.generation.load();
  invalidate_host_discovery(*state_, "github.com");
  EXPECT_GT(state_->discovery.generation.load(), seen);
  {
    // Held for this block only, so the test does not hold the mutex during the calls below.
    std::lock_guard lock(state_->discovery.entries_mu);
    EXPECT_TRUE(state_->discovery.entries.empty());
  }
  // The file is emptied along with the memory, or the old results would return at the next load. A
  // missing file would read as "?" and fail.
  EXPECT_EQ(core::fs::read_file_bytes(home_.path() / "cache.json").value_or("?"), "[]");
  // A result computed under the old generation is not stored.
  store_discovery_result(*state_, repo("github.com", "o", "n", "main"),
                         std::chrono::steady_clock::now(), seen, std::nullopt, "main", {}, true,
                         false);
  std::lock_guard lock(state_->discovery.entries_mu);
  EXPECT_TRUE(state_->discovery.entries.empty());
}

TEST_F(Discovery, TheCacheFileWithoutVersionOrCorrupt) {
  add_repo("o", "n", "main");
  // Written by an older program: no scan_version, so its commit never counts.
  const std::string old = R"([{"host":"github.com","owner":"o","name":"n","branch":"main","commit_sha":")" +
                          git_.head() + R"(","resolved_branch":"main","skills":[]}])";
  write_file(home_.path() / "cache.json", old);
  EXPECT_EQ(discover().skills.size(), 2u);
  EXPECT_EQ(archive_requests(), 1u);
  EXPECT_NE(core::fs::read_file_bytes(home_.path() / "cache.json")->find(R"("scan_version":1)"),
            std::string::npos);

  // A separate state with its own file. Corrupt text leaves the entries empty but still marks the
  // cache as loaded.
  SkillServiceState fresh(home_.path() / "broken.json", tokens_);
  write_file(home_.path() / "broken.json", "{oops");
  load_discovery_cache(fresh);
  EXPECT_TRUE(fresh.discovery.loaded.load());
  EXPECT_TRUE(fresh.discovery.entries.empty());
}

TEST(DiscoveryOrder, DedupByKeyThenSortByLowerName) {
  auto skills = [](std::initializer_list<std::pair<const char*, const char*>> kn) {
    std::vector<models::DiscoverableSkill> out;
    for (auto [k, n] : kn) {
      models::DiscoverableSkill s;
      s.key = k;
      s.name = n;
      out.push_back(s);
    }
    return out;
  };
  auto names = [](const std::vector<models::DiscoverableSkill>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) {
      out.push_back(s.name);
    }
    return out;
  };
  // The two inputs hold "Alpha" and "alpha" in opposite order, and each order survives. Names
  // equal without case keep their places, so the sort has to be stable.
  auto a = skills({{"1", "beta"}, {"2", "Alpha"}, {"3", "alpha"}});
  sort_skills_by_name(a);
  EXPECT_EQ(names(a), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  auto b = skills({{"1", "alpha"}, {"2", "beta"}, {"3", "Alpha"}});
  sort_skills_by_name(b);
  EXPECT_EQ(names(b), (std::vector<std::string>{"alpha", "Alpha", "beta"}));
  // Keys that differ only in case are duplicates, and the first one stays.
  auto c = skills({{"o/n:Skills/PDF", "first"}, {"o/n:skills/pdf", "second"}});
  dedup_skills_by_key(c);
  EXPECT_EQ(names(c), (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace tallowby::services::skills
