// Building a snapshot from the database and the skills folder, and applying one back: a
// deterministic archive, what the archive leaves out, hostile archives leaving the folder as it
// was, and the skills put back when the database import fails.

#include "services/sync/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "../../core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "platform/zip_archive.hpp"
#include "services/skills/store.hpp"
#include "services/sync/crypto.hpp"

namespace tallowby::services::sync {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// Parent folders are created first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the content can be read back as soon as the call returns.
void write_file_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `root` with its content ("dir/" for folders), sorted.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty folder, so an empty result does not prove
  // that the folder exists. A test that needs the difference has to ask `fs::exists` itself.
  if (!fs::exists(root)) {
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // The "/" suffix keeps an empty folder apart from an empty file, since both have "" as their
    // content. A file that cannot be opened also reads as "".
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : read_text(e.path());
  }
  return out;
}

// Names stay in archive order and are not sorted here, so comparing the result with a vector
// checks the order of the entries too.
std::vector<std::string> entry_names(const std::string& zip) {
  std::vector<std::string> out;
  for (const auto& e : platform::ZipArchive::open(zip)->entries()) {
    out.push_back(e.name);
  }
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // The database is opened here and not in a constructor because ASSERT needs a function it can
  // return from. A fatal failure in SetUp also keeps the test body from running, so tests may use
  // `*db_` unchecked.
  void SetUp() override {
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    fs::create_directories(skills_);
  }
  // The folder callback captures the fixture, so the returned environment must not outlive the
  // test. The variable lookup answers "desk" for whatever name it is asked, which keeps the device
  // name in a manifest independent of the machine running the tests.
  SnapshotEnv env() {
    return {.db = *db_,
            .skills_lock = lock_,
            .skills_dir = [this]() -> Result<fs::path> { return skills_; },
            .device = {.env = [](std::string_view) { return std::optional<std::string>("desk"); },
                       .hostname = {}}};
  }
  // A failed ASSERT returns from this helper only; the test goes on with the failure recorded. The
  // connection guard is released on return, before the test calls code that takes the connection
  // itself.
  void exec(std::string_view sql) {
    auto g = db_->lock_conn();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->execute_batch(sql));
  }
  // A failed query and a missing row both give nullopt, so comparing with an expected value fails
  // in either case.
  std::optional<std::string> setting(std::string_view key) {
    auto g = db_->lock_conn();
    auto v = (*g)->query_opt_text("SELECT value FROM settings WHERE key = ?1", {key});
    return v ? *v : std::nullopt;
  }
  // The files are written out of order and with mixed case on purpose. In byte order "B.txt" and
  // "SKILL.md" come before "a.txt", while a sort that ignored case would put "a.txt" first.
  void seed_skills() {
    write_file_text(skills_ / "beta" / "SKILL.md", "beta");
    write_file_text(skills_ / "alpha" / "SKILL.md", "alpha");
    write_file_text(skills_ / "alpha" / "B.txt", "b");
    write_file_text(skills_ / "alpha" / "a.txt", "a");
  }

  // `home_` has to stay the first member: the two environment variables and `skills_` are
  // initialised from its path, and they are destroyed before it.
  TempDir home_;
  ScopedEnv env_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", home_.path().string()};
  fs::path skills_ = home_.path() / "store" / "skills";
  std::optional<database::Database> db_;
  skills::SkillsLock lock_;
};

TEST_F(SnapshotTest, SameSkillsGiveTheSameArchiveWhateverTheTimes) {
  seed_skills();
  auto first = zip_skills_dir(skills_);
  ASSERT_TRUE(first) << first.error().display();
  for (const auto& e : fs::recursive_directory_iterator(skills_)) {
    // Moves the access and modification times of each file and folder to one fixed past moment. If
    // file times got into the archive, its bytes would now differ from the first one.
    struct utimbuf times {
      1000000000, 1000000000
    };
    ::utime(e.path().c_str(), &times);
  }
  auto second = zip_skills_dir(skills_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Depth first, byte order per folder, a folder's entry before its contents.
  EXPECT_EQ(entry_names(*first), (std::vector<std::string>{"alpha/", "alpha/B.txt",
                                                           "alpha/SKILL.md", "alpha/a.txt",
                                                           "beta/", "beta/SKILL.md"}));
}

TEST_F(SnapshotTest, HiddenNamesAndOutsideLinksStayOut) {
  seed_skills();
  // Covers a hidden folder and, on the next line, a hidden file in an ordinary folder. "config" is
  // not a hidden name itself, so it stays out only if the whole ".git" folder is passed over.
  write_file_text(skills_ / ".git" / "config", "secret");
  write_file_text(skills_ / "alpha" / ".DS_Store", "x");
  write_file_text(home_.path() / "outside" / "keys.txt", "keys");
  // One link to a folder and one to a file lead out of the store. Neither the link's name nor the
  // content behind it may reach the archive.
  fs::create_directory_symlink(home_.path() / "outside", skills_ / "leak");
  fs::create_symlink(home_.path() / "outside" / "keys.txt", skills_ / "alpha" / "keys-link");
  fs::create_directory_symlink(skills_ / "beta", skills_ / "gamma");
  // The target would lie inside the store but does not exist, so zipping has to pass over the link
  // and not fail on it.
  fs::create_symlink(skills_ / "missing", skills_ / "dangling");
  auto zip = zip_skills_dir(skills_);
  ASSERT_TRUE(zip) << zip.error().display();
  // The link to a folder inside is archived once, under its target's path.
  EXPECT_EQ(entry_names(*zip), (std::vector<std::string>{"alpha/", "alpha/B.txt",
                                                         "alpha/SKILL.md", "alpha/a.txt",
                                                         "beta/", "beta/SKILL.md"}));
  // A missing folder gives an archive without entries.
  auto empty = zip_skills_dir(home_.path() / "nothing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(entry_names(*empty).empty());
  // It is a real archive (other zip readers refuse 0 bytes), and it restores to an empty store,
  // as does the 0-byte file that earlier versions uploaded for an empty store.
  EXPECT_EQ(*empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  for (const std::string& archive : {*empty, std::string()}) {
    // Seeding again in each pass matters: the first restore empties the store, and without new
    // files the second pass would succeed without proving anything.
    seed_skills();
    auto restored = restore_skills_from_zip(archive, skills_);
    ASSERT_TRUE(restored) << restored.error().display();
    // The hidden files and links made above have to go as well, since `tree_of` lists hidden
    // names. The size in the message tells the cases apart: 22 bytes (4 + 18) for the real
    // archive, 0 for the other.
    EXPECT_TRUE(tree_of(skills_).empty()) << archive.size();
  }
}

TEST_F(SnapshotTest, HostileOrOversizeArchivesLeaveTheStoreAsItWas) {
  seed_skills();
  const auto before = tree_of(skills_);
  // Six files without folder entries, so a limit of 5 is exceeded by one and a limit of 6, used
  // further down, is met exactly.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 6; ++i) {
    many.emplace_back("s" + std::to_string(i) + "/x", "x");
  }
  // Empty `limits` mean the defaults of RestoreLimits. The last case holds 40000 bytes against a
  // limit of 32768, and what counts is the extracted size, not the size of the archive.
  const struct {
    const char* what;
    std::string archive;
    RestoreLimits limits;
    const char* key;
  } cases[] = {
      {"not a zip", "garbage", {}, "webdav.sync.skills_zip_parse_failed"},
      {"one entry too many", *platform::build_zip(many), {.max_entries = 5},
       "webdav.sync.skills_zip_too_many_entries"},
      {"too large once extracted", *platform::build_zip({{"a/x", std::string(40000, 'x')}}),
       {.max_extracted_bytes = 32768}, "webdav.sync.skills_zip_too_large"},
  };
  // The cases share one store and run in turn, so a refusal that changed anything would also show
  // in the comparisons after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = restore_skills_from_zip(c.archive, skills_, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, c.key);
    EXPECT_EQ(tree_of(skills_), before);
  }
  // At the limits exactly it passes.
  EXPECT_TRUE(restore_skills_from_zip(*platform::build_zip(many), skills_, {.max_entries = 6}));
  // 32768 bytes against a limit of 32768: the size limit is inclusive, like the entry limit above.
  EXPECT_TRUE(restore_skills_from_zip(*platform::build_zip({{"a/x", std::string(32768, 'x')}}),
                                      skills_, {.max_extracted_bytes = 32768}));
  // No replacement folder is left beside the store.
  for (const auto& e : fs::directory_iterator(skills_.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".skills-restore-")) << e.path();
  }
}

TEST_F(SnapshotTest, EntriesThatClimbOutAreSkippedAndTheRestRestored) {
  // Three ways out of the store: a direct climb, an absolute path, and one that shows only when
  // the path is resolved. In "ok/../../evil2" the first ".." cancels "ok" and the second leaves
  // the root.
  auto zip = platform::build_zip({{"../evil", "x"},
                                  {"/abs", "x"},
                                  {"ok/../../evil2", "x"},
                                  {"keep/", ""},
                                  {"keep/SKILL.md", "k"}});
  ASSERT_TRUE(zip);
  ASSERT_TRUE(restore_skills_from_zip(*zip, skills_));
  // Comparing the whole tree also shows that no bad entry was kept under a shortened name such as
  // "abs" or "evil", and that no "ok" folder was made.
  EXPECT_EQ(tree_of(skills_), (std::map<std::string, std::string>{{"keep/", ""},
                                                                  {"keep/SKILL.md", "k"}}));
  EXPECT_FALSE(fs::exists(skills_.parent_path() / "evil"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(SnapshotTest, BuildThenApplyRestoresDataAndSkills) {
  seed_skills();
  exec("INSERT INTO settings (key, value) VALUES ('k', 'before')");
  auto built = build_snapshot(env(), "");
  ASSERT_TRUE(built) << built.error().display();
  auto manifest = parse_manifest(built->manifest_bytes);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(validate_manifest(*manifest, false));
  EXPECT_FALSE(manifest->encryption);
  EXPECT_EQ(manifest->device_name, "desk");
  // The checks use the manifest parsed back from its bytes, so they cover what a downloading
  // device would read. `at()` throws if an artifact is not listed, which fails the test.
  EXPECT_TRUE(verify_artifact("db.sql", built->db_sql, manifest->artifacts.at("db.sql")));
  EXPECT_TRUE(verify_artifact("skills.zip", built->skills_zip, manifest->artifacts.at("skills.zip")));
  EXPECT_EQ(built->manifest_hash, artifact_meta_of(built->manifest_bytes).sha256);
  const auto skills_before = tree_of(skills_);

  // One setting edited, one skill removed and one added. Applying has to undo all three, so it
  // must replace local data and not merge into it.
  exec("UPDATE settings SET value = 'after' WHERE key = 'k'");
  fs::remove_all(skills_ / "alpha");
  write_file_text(skills_ / "new" / "SKILL.md", "n");
  auto applied = apply_snapshot(env(), built->db_sql, built->skills_zip);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(setting("k"), "before");
  EXPECT_EQ(tree_of(skills_), skills_before);
}

TEST_F(SnapshotTest, AFailedImportPutsTheSkillsBack) {
  seed_skills();
  // Archives leave hidden names out, so this file comes back only if the old folder itself is kept
  // and put back, not rebuilt from a zip.
  write_file_text(skills_ / ".hidden", "kept");
  auto incoming = platform::build_zip({{"other/", ""}, {"other/SKILL.md", "o"}});
  const auto before = tree_of(skills_);
  // The skills archive is valid, so the failure comes from the SQL, at a point where the skills
  // may already have been swapped.
  auto r = apply_snapshot(env(), "THIS IS NOT SQL;", *incoming);
  ASSERT_FALSE(r);
  EXPECT_EQ(tree_of(skills_), before);

  // Without a skills folder before, the restored one is taken away again.
  fs::remove_all(skills_);
  ASSERT_FALSE(apply_snapshot(env(), "THIS IS NOT SQL;", *incoming));
  // `tree_of` could not tell an empty folder from a missing one, so existence is checked directly.
  EXPECT_FALSE(fs::exists(skills_));

  // The byte 0xFF never occurs in UTF-8, so the text is refused for its encoding before it could
  // count as bad SQL.
  auto not_utf8 = apply_snapshot(env(), "\xff", *incoming);
  EXPECT_EQ(not_utf8.error().key, "sync.sql_not_utf8");
}

TEST_F(SnapshotTest, ALinkThatResolvesNowhereNeitherStopsTheApplyNorIsLostByARollBack) {
  seed_skills();
  auto built = build_snapshot(env(), "");
  ASSERT_TRUE(built) << built.error().display();
  const auto without_link = tree_of(skills_);
  fs::create_symlink(home_.path() / "nowhere", skills_ / "broken");

  // A failed import puts the old folder back as it was, the link included.
  auto failed = apply_snapshot(env(), "THIS IS NOT SQL;", built->skills_zip);
  ASSERT_FALSE(failed);
  // The reported error has to be the import's own; naming the link would mean that the apply had
  // already stopped at it.
  EXPECT_EQ(failed.error().display().find("broken"), std::string::npos) << failed.error().display();
  // `symlink_status` looks at the link itself. `fs::exists` follows it and would report false for
  // a link whose target is missing.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(skills_ / "broken")));

  auto applied = apply_snapshot(env(), built->db_sql, built->skills_zip);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(tree_of(skills_), without_link);
  for (const auto& e : fs::directory_iterator(skills_.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".skills-restore-")) << e.path();
  }

  // A copied tree leaves such a link out.
  const fs::path source = home_.path() / "source";
  write_file_text(source / "kept" / "SKILL.md", "k");
  fs::create_symlink(home_.path() / "nowhere", source / "broken");
  auto replaced = replace_skills_dir(source, skills_);
  ASSERT_TRUE(replaced) << replaced.error().display();
  // The exact match also shows that the seeded "alpha" and "beta" are gone: the copy replaces the
  // store's content.
  EXPECT_EQ(tree_of(skills_), (std::map<std::string, std::string>{{"kept/", ""},
                                                                  {"kept/SKILL.md", "k"}}));
}

TEST_F(SnapshotTest, APassphraseAddsAMatchingEncryptionBlock) {
  // The surrounding spaces are deliberate. The check below uses the passphrase without them and
  // still matches, so they must not affect the derived key.
  auto built = build_snapshot(env(), "  correct horse ");
  ASSERT_TRUE(built) << built.error().display();
  auto manifest = parse_manifest(built->manifest_bytes);
  ASSERT_TRUE(manifest && manifest->encryption);
  EXPECT_EQ(remote_encryption_state(&*manifest, "correct horse").kind,
            RemoteEncryption::KeyMatches);
}

TEST(SqlBackupSize, LimitIsInclusiveAndNamedInWholeMegabytes) {
  // 536870912 is 512 * 1048576. A backup of exactly that size passes and one byte more is refused.
  EXPECT_TRUE(check_sql_backup_size(536870912, 536870912));
  auto r = check_sql_backup_size(536870913, 536870912);
  EXPECT_EQ(r.error().en, "SQL import exceeds the 512 MB size limit");
  // The limit here is 1.5 * 1048576 bytes, and the message rounds it down to 1 MB.
  EXPECT_EQ(check_sql_backup_size(3 * 1048576, 1572864).error().en,
            "SQL import exceeds the 1 MB size limit");
}

}  // namespace
}  // namespace tallowby::services::sync
