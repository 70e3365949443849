// Skill and skill-repository rows: strict reads, the optimistic update, flags without Pi and Oh My
// Pi columns, the installed-skills listing that fills those two from disk, repository keys and
// branch updates, and the one-time seeding of the default repositories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/skills.hpp"

namespace tallowby::database::dao {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::InstalledSkill;
using models::SkillRepo;
using testing::count;
using testing::exec;
using testing::LogCapture;
using testing::open_db;
using testing::text_of;

// The directory repeats the id, so the listing test can use one string for both the row and the
// folder on disk. The installation time of 100 is the value that the optimistic update is later
// compared with.
InstalledSkill make_skill(std::string id, std::string name) {
  InstalledSkill s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.directory = s.id;
  s.installed_at = 100;
  s.updated_at = 100;
  return s;
}

// A fatal assertion can stand only in a function returning void, hence this helper. It leaves just
// the helper on failure; the calling test goes on with the failure recorded.
void save_ok(const Database& db, const InstalledSkill& s) {
  auto st = save_skill(db, s);
  ASSERT_TRUE(st) << st.error().display();
}

// The defaults describe an enabled repository on the usual host, so a test spells these out only
// where they matter to it.
SkillRepo repo(std::string owner, std::string name, std::string branch, bool enabled = true,
               std::string host = "github.com") {
  SkillRepo r;
  r.host = std::move(host);
  r.owner = std::move(owner);
  r.name = std::move(name);
  r.branch = std::move(branch);
  r.enabled = enabled;
  return r;
}

// A directory that lives as long as the object. The process id keeps test processes running side
// by side apart, and the counter does the same for several objects in one process, such as the two
// folders of the listing test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tallowby-skills-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code reports failures through it instead of throwing a
    // filesystem error. An exception leaving a destructor would end the whole test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(SkillRows, SaveAndReadBackEveryField) {
  auto db = open_db();
  InstalledSkill s = make_skill("id1", "Skill");
  s.description = "d";
  s.repo_host = "git.example.test";
  s.repo_owner = "o";
  s.repo_name = "r";
  s.repo_branch = "main";
  s.readme_url = "https://example.test/readme";
  s.content_hash = "abc";
  // A negative time has to come back unchanged, neither clamped nor taken as missing.
  s.installed_at = -5;
  s.updated_at = 1700000000;
  // One flag is on in each pass. With all of them on at once, two flags bound to each other's
  // columns would still compare equal; one at a time, a swap shows.
  for (const char* app :
       {"claude", "codex", "gemini", "grokbuild", "opencode", "hermes", "mcode", "agy", "kimi",
        "dsh", "copilot", "workbuddy", "codebuddy", "zcode", "qoder"}) {
    // Starts from the record without flags, so the flag of the pass before is off again and saving
    // over the same row has to clear it.
    InstalledSkill one = s;
    *one.apps.flag(app) = true;
    save_ok(db, one);
    auto read = get_skill(db, "id1");
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, one) << app;
  }
  // Pi and Oh My Pi have no column: saved as on, read back off.
  s.apps.pi = true;
  s.apps.omp = true;
  save_ok(db, s);
  auto read = get_skill(db, "id1");
  ASSERT_TRUE(read);
  EXPECT_FALSE((*read)->apps.pi);
  EXPECT_FALSE((*read)->apps.omp);
  // All the saves used the same id, so they replaced one row.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skills"), 1);
  EXPECT_EQ(get_skill(db, "absent").value(), std::nullopt);
}

TEST(SkillRows, AllSkillsComeInNameOrder) {
  auto db = open_db();
  // The names run against both the ids and the order of insertion, so the result 2, 1 can come
  // only from sorting by name.
  save_ok(db, make_skill("1", "b"));
  save_ok(db, make_skill("2", "a"));
  auto all = get_all_skills(db);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const auto& [id, s] : *all) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1"}));
}

// Skill reads never skip: one bad row fails every read that meets it.
TEST(SkillRows, UnreadableRowFailsEveryRead) {
  // The set text is spliced into an UPDATE and damages one column of the row "bad".
  struct Case {
    const char* name;
    const char* set;
  } cases[] = {{"NULL installation time", "installed_at = NULL"},
               {"NULL update time", "updated_at = NULL"},
               {"text in a flag", "enabled_qoder = 'yes'"},
               {"blob in the host", "repo_host = X'00'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the damage of one cannot make the next one pass.
    auto db = open_db();
    // Older databases may hold rows the current layout would refuse; relax the constraints.
    exec(db, "ALTER TABLE skills RENAME TO skills_strict");
    // Creating a table from a SELECT copies the column names but not the NOT NULL rules, checks,
    // keys or defaults, and WHERE 0 copies no rows. The original was renamed first so that it can
    // supply the columns while its name is free for the loose copy.
    exec(db, "CREATE TABLE skills AS SELECT * FROM skills_strict WHERE 0");
    save_ok(db, make_skill("ok", "a"));
    save_ok(db, make_skill("bad", "b"));
    exec(db, std::string("UPDATE skills SET ") + c.set + " WHERE id = 'bad'");

    auto one = get_skill(db, "bad");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, ErrorKind::Database);
    // Reading by id meets only the row asked for, so the good one stays readable next to the
    // damaged one.
    EXPECT_TRUE(get_skill(db, "ok"));
    auto all = get_all_skills(db);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, ErrorKind::Database);
    // The rows have to be read before any folder matters, so an empty callback is enough here.
    auto listed = list_installed_skills(db, {});
    ASSERT_FALSE(listed);
    // The listing changes only the kind of the error, from Database to Message. The displayed text
    // stays that of the failed row read.
    EXPECT_EQ(listed.error().kind, ErrorKind::Message);
    EXPECT_EQ(listed.error().display(), all.error().display());
  }
}

TEST(SkillRows, UpdateAppliesOnlyWhileTheInstallationTimeMatches) {
  auto db = open_db();
  InstalledSkill s = make_skill("s", "old");
  s.apps.claude = true;
  s.repo_host = "h";
  save_ok(db, s);

  InstalledSkill changed = s;
  changed.name = "new";
  changed.description = "desc";
  changed.content_hash = "hash";
  changed.updated_at = 200;
  changed.apps.claude = false;      // flags are not written by the update
  changed.repo_host = "elsewhere";  // nor is the host

  InstalledSkill reinstalled = changed;
  // The installation time serves as a version. The row holds 100 and this record says 101, as if
  // the skill had been reinstalled between reading and writing, so the update matches no row and
  // the stored record stays as it was.
  reinstalled.installed_at = 101;
  auto stale = update_skill(db, reinstalled);
  ASSERT_TRUE(stale) << stale.error().display();
  // A lost race is a successful call that returns false, not an error, so callers must look at the
  // value as well.
  EXPECT_FALSE(*stale);
  EXPECT_EQ(get_skill(db, "s").value(), s);

  auto applied = update_skill(db, changed);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  // The row now combines both records: name, description, hash and update time from the new one,
  // the Claude flag and the host from the first save.
  InstalledSkill expected = changed;
  expected.apps.claude = true;
  expected.repo_host = "h";
  EXPECT_EQ(get_skill(db, "s").value(), expected);

  // Writing the values the row already has still counts as a change.
  EXPECT_TRUE(update_skill(db, changed).value());
  // An unknown id gives the same false as a changed installation time, so the result alone does
  // not tell these two apart.
  EXPECT_FALSE(update_skill(db, make_skill("absent", "x")).value());
}

TEST(SkillRows, FlagsHashAndDeletes) {
  auto db = open_db();
  save_ok(db, make_skill("s", "n"));
  save_ok(db, make_skill("t", "m"));

  models::SkillApps apps;
  apps.codex = true;
  apps.qoder = true;
  apps.mcode = true;
  apps.pi = true;
  EXPECT_TRUE(set_skill_apps(db, "s", apps).value());
  EXPECT_FALSE(set_skill_apps(db, "absent", apps).value());
  // The first value() unwraps the result, the second the optional row.
  auto read = get_skill(db, "s").value().value();
  models::SkillApps stored = apps;
  stored.pi = false;
  EXPECT_EQ(read.apps, stored);
  // Adds up the columns by name in SQL: three flags stored as 1 give 3. This checks the writer
  // without relying on the row reader, which could hide a mix-up made on both sides.
  EXPECT_EQ(count(db,
                  "SELECT enabled_codex + enabled_qoder + enabled_mcode FROM skills "
                  "WHERE id = 's'"),
            3);

  // The last argument becomes the update time. Zero is stored as given and does not mean "now" or
  // "leave unchanged".
  EXPECT_TRUE(set_skill_content_hash(db, "s", "h1", 0).value());
  EXPECT_FALSE(set_skill_content_hash(db, "absent", "h1", 0).value());
  read = get_skill(db, "s").value().value();
  EXPECT_EQ(read.content_hash, "h1");
  EXPECT_EQ(read.updated_at, 0);

  EXPECT_TRUE(delete_skill_row(db, "s").value());
  // A second delete succeeds but reports false, since no row was left to remove.
  EXPECT_FALSE(delete_skill_row(db, "s").value());
  ASSERT_TRUE(delete_all_skills(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skills"), 0);
}

TEST(SkillRows, ListingFillsPiFlagsFromTheToolFolders) {
  auto db = open_db();
  TempDir pi;
  TempDir omp;
  fs::create_directories(pi.path() / "both");
  fs::create_directories(omp.path() / "both");
  fs::create_directories(pi.path() / "pi-only");
  // A plain file with the name of a skill directory must not count as an installed skill.
  std::ofstream(omp.path() / "file-not-dir") << "x";
  for (const char* dir : {"both", "pi-only", "file-not-dir", "none", "..", ".hidden"}) {
    InstalledSkill s = make_skill(dir, dir);
    save_ok(db, s);
  }
  // This folder really exists, and ".." exists in any directory. Both are still expected to be
  // off, so a bare existence check is not enough: names that are not plain directory names must be
  // turned down.
  fs::create_directories(pi.path() / ".hidden");
  // Stored Pi flags are never trusted: none exist in the table.
  const ToolSkillsDir dirs = [&](AppType app) -> std::optional<fs::path> {
    if (app == AppType::Pi) {
      return pi.path();
    }
    if (app == AppType::Omp) {
      return omp.path();
    }
    return std::nullopt;
  };
  auto listed = list_installed_skills(db, dirs);
  ASSERT_TRUE(listed) << listed.error().display();
  struct Expect {
    const char* dir;
    bool pi;
    bool omp;
  } expect[] = {{"..", false, false},   {".hidden", false, false},
                {"both", true, true},   {"file-not-dir", false, false},
                {"none", false, false}, {"pi-only", true, false}};
  // The rows below are compared by index, so the sizes must agree first. The table follows the
  // name order of the listing, in which a dot sorts before letters, hence ".." and ".hidden" at
  // the top.
  ASSERT_EQ(listed->size(), std::size(expect));
  for (std::size_t i = 0; i < listed->size(); ++i) {
    SCOPED_TRACE(expect[i].dir);
    EXPECT_EQ((*listed)[i].directory, expect[i].dir);
    EXPECT_EQ((*listed)[i].apps.pi, expect[i].pi);
    EXPECT_EQ((*listed)[i].apps.omp, expect[i].omp);
  }

  // A tool whose folder cannot be determined gives false.
  auto no_dirs = list_installed_skills(db, [](AppType) { return std::optional<fs::path>(); });
  ASSERT_TRUE(no_dirs);
  for (const InstalledSkill& s : *no_dirs) {
    EXPECT_FALSE(s.apps.pi || s.apps.omp) << s.directory;
  }
}

TEST(SkillRows, DirectoryNameCheck) {
  // An accepted name is a single path component without a leading dot or blanks at its ends.
  // Blanks inside and letters beyond ASCII are fine. The backslash is refused as well, although
  // POSIX treats it as an ordinary character, because it separates paths on Windows.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"skill", true},   {"my skill", true}, {"", false},     {".", false},
               {"..", false},     {".git", false},    {"a/b", false},  {"a\\b", false},
               {" skill", false}, {"skill\n", false}, {"../x", false}, {"技能", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_skill_directory_name(c.name), c.ok) << "'" << c.name << "'";
  }
}

TEST(SkillRepoRows, KeyIsOwnerAndName) {
  auto db = open_db();
  ASSERT_TRUE(save_skill_repo(db, repo("zed", "a", "main")));
  ASSERT_TRUE(save_skill_repo(db, repo("abc", "z", "main")));
  ASSERT_TRUE(save_skill_repo(db, repo("abc", "b", "main")));
  // Same owner and name under another host replaces the stored one.
  ASSERT_TRUE(save_skill_repo(db, repo("zed", "a", "dev", false, "git.example.test")));
  auto repos = get_skill_repos(db);
  ASSERT_TRUE(repos) << repos.error().display();
  // Sorted by owner, then name, although zed was saved first. The entry zed/a carries the branch,
  // enabled flag and host of the later save.
  EXPECT_EQ(*repos, (std::vector<SkillRepo>{repo("abc", "b", "main"), repo("abc", "z", "main"),
                                            repo("zed", "a", "dev", false, "git.example.test")}));
  ASSERT_TRUE(delete_skill_repo_row(db, "zed", "a"));
  // Deleting an absent repository is a success, and unlike the skill delete it does not report
  // whether a row was there.
  ASSERT_TRUE(delete_skill_repo_row(db, "zed", "a"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skill_repos"), 2);

  // SQLite lets this text into the flag column. One such row fails the whole read; it is not
  // skipped, nor read as off.
  exec(db, "UPDATE skill_repos SET enabled = 'yes' WHERE name = 'z'");
  auto broken = get_skill_repos(db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Database);
}

TEST(SkillRepoRows, BranchUpdateNeedsAnEnabledRepoOnTheExpectedBranch) {
  struct Case {
    const char* name;
    SkillRepo stored;
    const char* host;
    const char* expected_branch;
    bool changed;
  } cases[] = {
      {"matches", repo("o", "n", "main"), "github.com", "main", true},
      {"now on another branch", repo("o", "n", "master"), "github.com", "main", false},
      {"disabled", repo("o", "n", "main", false), "github.com", "main", false},
      {"other host", repo("o", "n", "main"), "git.example.test", "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_db();
    ASSERT_TRUE(save_skill_repo(db, c.stored));
    // The expected branch is what the caller believes to be stored. With master in the row and
    // main expected, nothing is written and the result is false, so a branch changed in the
    // meantime is not overwritten. A disabled repository or another host blocks the update in the
    // same way.
    auto changed = update_skill_repo_branch(db, c.host, "o", "n", c.expected_branch, "trunk");
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_EQ(*changed, c.changed);
    // Each case has its own database with a single repository, so the query needs no condition.
    EXPECT_EQ(text_of(db, "SELECT branch FROM skill_repos"), c.changed ? "trunk" : c.stored.branch);
  }
}

// Keeps only the lines that announce a seeded repository, so any other log output during the call
// does not disturb the count.
std::vector<std::string> seed_lines(LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& l : logs.lines()) {
    if (l.find("初始化默认 Skill 仓库") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

TEST(DefaultSkillRepos, SeedsTheDefaultsOnceOnAnEmptyTable) {
  auto db = open_db();
  LogCapture logs;
  auto n = init_default_skill_repos(db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2);
  const auto lines = seed_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "INFO tallowby_lib::database::dao::skills | 初始化默认 Skill 仓库: anthropics/skills");
  auto repos = get_skill_repos(db).value();
  ASSERT_EQ(repos.size(), 2u);
  // Exactly one of the two defaults lives on master, so seeding both with the same branch would be
  // caught.
  int on_master = 0;
  for (const SkillRepo& r : repos) {
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.host, models::kDefaultSkillRepoHost);
    on_master += r.branch == "master" ? 1 : 0;
  }
  EXPECT_EQ(on_master, 1);
  EXPECT_EQ(text_of(db, "SELECT value FROM settings WHERE key = 'default_skill_repos_initialized'"),
            "true");
  // The stored host equals the column's own default.
  exec(db, "INSERT INTO skill_repos (owner, name) VALUES ('x', 'y')");
  // The insert names only owner and name, so the host comes from the table definition. It has to
  // agree with the constant, or rows made in these two ways would carry different hosts.
  EXPECT_EQ(text_of(db, "SELECT host FROM skill_repos WHERE owner = 'x'"),
            std::string(models::kDefaultSkillRepoHost));

  // Once done, the repositories are not even read.
  exec(db, "DROP TABLE skill_repos");
  // With the table gone any read of it would fail, so a successful 0 shows that the flag is looked
  // at first.
  EXPECT_EQ(init_default_skill_repos(db).value(), 0);
}

TEST(DefaultSkillRepos, ExistingListIsNeverExtended) {
  auto db = open_db();
  ASSERT_TRUE(save_skill_repo(db, repo("me", "mine", "main")));
  EXPECT_EQ(init_default_skill_repos(db).value(), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skill_repos"), 1);
  // The flag is set even though nothing was inserted. As a set flag ends the call early, the
  // defaults will not appear later either, even if the user empties the list.
  EXPECT_TRUE(get_flag_setting(db, kDefaultSkillReposInitializedKey).value());
}

TEST(DefaultSkillRepos, FailureLeavesTheFlagUnwritten) {
  auto db = open_db();
  // The trigger refuses an insert while the table holds exactly one row, so the first default goes
  // in and the second fails.
  exec(db,
       "CREATE TRIGGER refuse_second BEFORE INSERT ON skill_repos "
       "WHEN (SELECT COUNT(*) FROM skill_repos) = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n = init_default_skill_repos(db);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Database);
  // The first repository stays, so the inserts are not undone together when one of them fails.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skill_repos"), 1);
  // The flag may be written only after all the inserts have succeeded. Setting it earlier would
  // mark a half-finished seeding as done.
  EXPECT_FALSE(get_flag_setting(db, kDefaultSkillReposInitializedKey).value());
  // The next start finds the repository inserted before the failure and only writes the flag.
  exec(db, "DROP TRIGGER refuse_second");
  // The list is no longer empty, so it is treated like one the user made: the second default stays
  // out for good.
  EXPECT_EQ(init_default_skill_repos(db).value(), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skill_repos"), 1);
  EXPECT_TRUE(get_flag_setting(db, kDefaultSkillReposInitializedKey).value());
}

}  // namespace
}  // namespace tallowby::database::dao
