/*
 * Checks how files are written, read and cleaned up, using real files in temporary folders. A
 * write is staged in a temporary file beside its target and then renamed over it, so readers see
 * the old text or the new one; the tests follow this through links, modes, refusals, failures and
 * killed writers. The name of a temporary file carries the writer's process ID, and the sweep uses
 * it to remove what dead writers left. The remaining tests cover bounded reads, home paths, JSON
 * files and path checks.
 */
#include "core/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "eventually.hpp"

namespace tallowby::core::fs {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes directly and not through the module under test, creating the parent folder first. The
// temporary stream closes at the end of the statement, so the text is complete on return.
void put(const Path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Follows links, so a link reports the mode of its target. The structure starts zeroed, so a path
// that cannot be examined gives 0.
mode_t mode_of(const Path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Names in `dir` that look like our temporary files.
std::vector<std::string> temp_files(const Path& dir) {
  std::vector<std::string> out;
  // The iterator goes into subfolders but does not follow links to folders, so leftovers behind
  // such a link are not listed.
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

using tallowby::testing::Warnings;

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const Path target = tmp.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"x\":1}"));
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  // Empty text is a valid write: it must replace the old content and neither be skipped nor remove
  // the file.
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(AtomicWrite, WritesThroughSymlinkChainsIntoTheRealFile) {
  TempDir tmp;
  const Path real = tmp.path() / "real" / "config.toml";
  put(real, "old");
  stdfs::create_directories(tmp.path() / "links");
  // links/second -> ../real/config.toml (relative with ".."), links/first -> second.
  stdfs::create_symlink("../real/config.toml", tmp.path() / "links" / "second");
  stdfs::create_symlink("second", tmp.path() / "links" / "first");

  // A relative link is read from the folder that holds it: "../real/config.toml" inside links
  // leads to the real folder beside it. The result must be the final file, with no link or ".."
  // left in the path.
  EXPECT_EQ(resolve_symlink_target(tmp.path() / "links" / "first"), stdfs::canonical(real));
  ASSERT_TRUE(write_file_atomic(tmp.path() / "links" / "first", "new"));
  EXPECT_EQ(read_file(real), "new");
  // Renaming over the path as given would have put a plain file in place of the link and left the
  // real file with its old text.
  EXPECT_TRUE(stdfs::is_symlink(tmp.path() / "links" / "first"));
  EXPECT_TRUE(stdfs::is_symlink(tmp.path() / "links" / "second"));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(AtomicWrite, LongLinkChainsAndLoopsFallBackToTheGivenPath) {
  struct Case {
    int links;
    bool resolves;
  };
  // The limit lies between these two: 39 links are followed to the end, while with 40 the search
  // gives up, warns and returns the path it was given.
  for (const Case c : {Case{39, true}, Case{40, false}}) {
    SCOPED_TRACE(c.links);
    TempDir tmp;
    const Path real = tmp.path() / "real";
    put(real, "old");
    // link0 -> link1 -> ... -> link{n-1} -> real
    for (int i = 0; i < c.links; ++i) {
      const std::string next = i + 1 == c.links ? "real" : "link" + std::to_string(i + 1);
      stdfs::create_symlink(next, tmp.path() / ("link" + std::to_string(i)));
    }
    const Path head = tmp.path() / "link0";
    Warnings warnings;
    EXPECT_EQ(resolve_symlink_target(head), c.resolves ? real : head);
    if (c.resolves) {
      EXPECT_TRUE(warnings.lines().empty());
    } else {
      ASSERT_EQ(warnings.lines().size(), 1u);
      EXPECT_EQ(warnings.lines()[0], "软链接层数过多，按原路径写入: " + head.string());
    }
  }

  TempDir tmp;
  // a and b point at each other, so there is no real file to find and the write falls back to a
  // itself.
  stdfs::create_symlink("b", tmp.path() / "a");
  stdfs::create_symlink("a", tmp.path() / "b");
  Warnings warnings;
  ASSERT_TRUE(write_file_atomic(tmp.path() / "a", "data"));
  EXPECT_EQ(warnings.lines().size(), 2u);  // once for staging, once for the replace
  // The rename replaces the link a with a plain file, which also breaks the loop.
  EXPECT_FALSE(stdfs::is_symlink(tmp.path() / "a"));
  EXPECT_EQ(read_file(tmp.path() / "a"), "data");
}

TEST(AtomicWrite, PermissionBits) {
  TempDir tmp;
  // An existing file keeps its mode.
  const Path kept = tmp.path() / "kept";
  put(kept, "x");
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(kept, "y"));
  // The rename puts a new file in place, so the old mode survives only because it is carried over
  // to the temporary file.
  EXPECT_EQ(mode_of(kept), 0640u);

  // A secret is 0600 even over a wider old file, and the folders it creates are 0700.
  const Path secret = tmp.path() / "accounts" / "nested" / "tokens.json";
  ASSERT_TRUE(write_file_atomic(secret, "s", {.secret = true}));
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "accounts"), 0700u);
  // Each folder level that the write had to create is private, not just the innermost one.
  EXPECT_EQ(mode_of(tmp.path() / "accounts" / "nested"), 0700u);
  ::chmod(secret.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(secret, "t", {.secret = true}));
  EXPECT_EQ(mode_of(secret), 0600u);

  // An explicit mode wins; a mode for new files applies only to new files.
  ASSERT_TRUE(write_file_atomic(kept, "z", {.file_mode = 0600}));
  EXPECT_EQ(mode_of(kept), 0600u);
  const Path fresh = tmp.path() / "fresh";
  ASSERT_TRUE(write_file_atomic(fresh, "a", {.new_file_mode = 0604}));
  // The odd mode 0604 is unlike what common umask settings give, so it can only have come from the
  // option.
  EXPECT_EQ(mode_of(fresh), 0604u);
  ASSERT_TRUE(write_file_atomic(kept, "b", {.new_file_mode = 0604}));
  // The file already exists, so the mode for new files is ignored and the 0600 of the earlier
  // write stays.
  EXPECT_EQ(mode_of(kept), 0600u);
}

// A file that may hold a secret keeps its owner's mode until a write puts a key or token into
// it while others can read it: then it is narrowed to 0600, with one warning.
TEST(AtomicWrite, ASharedFileIsNarrowedWhenAKeyGoesIn) {
  TempDir tmp;
  // Content decides: a key with an empty value, or a name such as maxTokens, does not narrow the
  // file, while a filled-in key does so in JSON, TOML, YAML and .env text alike.
  const struct {
    const char* bytes;
    bool narrowed;
  } cases[] = {
      {R"({"model": "m", "maxTokens": 8})", false},
      {R"({"apiKey": ""})", false},
      {"env = { }\n", false},
      {R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-1"}})", true},
      {R"({"provider": {"apiKey": "sk-1"}})", true},
      {"[model_providers.p]\nexperimental_bearer_token = \"t\"\n", true},
      {"providers:\n  x:\n    apiKey: DELTA\n", true},
      {"GEMINI_API_KEY=sk-1\n", true},
      {"http_headers = { \"x-api-key\" = \"v\" }\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Path file = tmp.path() / "config";
    // The cases share one file, so its mode has to be widened again after a case that narrowed it.
    put(file, "old");
    ::chmod(file.c_str(), 0644);
    tallowby::testing::Warnings warnings;
    ASSERT_TRUE(write_file_atomic(file, c.bytes, {.new_file_mode = 0600}));
    EXPECT_EQ(mode_of(file), c.narrowed ? 0600u : 0644u);
    EXPECT_EQ(warnings.lines().size(), c.narrowed ? 1u : 0u);
    // Once narrowed, nothing more is said.
    ASSERT_TRUE(write_file_atomic(file, c.bytes, {.new_file_mode = 0600}));
    EXPECT_EQ(warnings.lines().size(), c.narrowed ? 1u : 0u);
  }
  // A file that is not marked as possibly secret keeps its mode whatever it holds.
  const Path plain = tmp.path() / "plain";
  put(plain, "x");
  ::chmod(plain.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(plain, R"({"apiKey": "sk-1"})"));
  EXPECT_EQ(mode_of(plain), 0644u);
}

TEST(AtomicWrite, RefusesPathsWithoutParentOrName) {
  TempDir tmp;
  struct Case {
    Path path;
    std::string text;
  };
  // In the last case the parent folder is "made" and the final part is "..", which cannot name a
  // file.
  const Case cases[] = {
      {"/", "无效的路径"},
      {"", "无效的路径"},
      {tmp.path() / "made" / "..", "无效的文件名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = write_file_atomic(c.path, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
    EXPECT_EQ(r.error().text, c.text);
  }
  // The folder is made before the name is looked at.
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "made"));
}

// Fixes the clock part of temporary names at 777, so that a name can be foretold as target,
// ".tmp.", process ID, clock and counter. The counter runs on through the whole process, so the
// tests read its next value instead of assuming where it starts.
class TempNames : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_temp_clock_override(777); }
  // The override is shared by the whole process; left in place, it would give later tests the
  // fixed clock too.
  void TearDown() override { testing::set_temp_clock_override(std::nullopt); }
  Path name_for(const Path& dir, std::uint64_t counter) {
    return dir / ("cfg.json.tmp." + std::to_string(::getpid()) + ".777." + std::to_string(counter));
  }
};

TEST_F(TempNames, StagedFileIsNamedAfterTargetPidClockAndCounter) {
  TempDir tmp;
  const std::uint64_t next = testing::peek_temp_counter();
  auto staged = atomic_write_file(tmp.path() / "cfg.json", "abc");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->temp_path(), name_for(tmp.path(), next));
  EXPECT_EQ(read_file(staged->temp_path()), "abc");
  // Staging leaves the target alone: it appears only on commit, and a discard removes the
  // temporary file instead.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "cfg.json"));
  const Path temp = staged->temp_path();
  discard_temp_file(std::move(*staged));
  EXPECT_FALSE(stdfs::exists(temp));
}

TEST_F(TempNames, TakesTheNextNameWhenOneExistsAndGivesUpAfterSixteen) {
  TempDir tmp;
  const Path target = tmp.path() / "cfg.json";
  std::uint64_t next = testing::peek_temp_counter();
  put(name_for(tmp.path(), next), "someone else's");
  auto staged = atomic_write_file(target, "mine");
  ASSERT_TRUE(staged);
  // The occupied name is passed over, not overwritten: the file goes to counter next + 1.
  EXPECT_EQ(staged->temp_path(), name_for(tmp.path(), next + 1));
  ASSERT_TRUE(commit_temp_file(std::move(*staged)));
  EXPECT_EQ(read_file(target), "mine");

  next = testing::peek_temp_counter();
  for (std::uint64_t i = 0; i < 16; ++i) {
    put(name_for(tmp.path(), next + i), "taken");
  }
  put(name_for(tmp.path(), next + 16), "taken");  // a 17th name is never tried
  auto r = write_file_atomic(target, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The error names the last path tried, next + 15, as the sixteen tries begin at next + 0.
  EXPECT_EQ(r.error().text, name_for(tmp.path(), next + 15).string());
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(target), "mine");
  // The counter moved by exactly sixteen, which shows that the seventeenth name was not even
  // taken.
  EXPECT_EQ(testing::peek_temp_counter(), next + 16);
}

// The rename would replace a file whatever its mode: a file without write permission (also
// for root, who could write it anyway) is refused by name, through a link too, before any
// temporary file exists; a writable one beside it is replaced as usual.
TEST(AtomicWrite, ReadOnlyTargetIsRefusedAndKeptAsItIs) {
  TempDir tmp;
  const Path ro = tmp.path() / "ro.json";
  put(ro, "old");
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  stdfs::create_symlink(ro, tmp.path() / "link.json");
  // Even when the link is given, the message has to name the real file, because that is the one
  // whose permissions the user must change. Asking for a secret write does not get past the
  // refusal.
  for (const Path& given : {ro, tmp.path() / "link.json"}) {
    SCOPED_TRACE(given.string());
    auto written = write_file_atomic(given, "new", {.secret = true});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::Localized);
    EXPECT_THAT(written.error().display(), HasSubstr(ro.string() + " is read-only"));
    EXPECT_THAT(written.error().display(), HasSubstr("只读"));
  }
  EXPECT_EQ(read_file(ro), "old");
  EXPECT_EQ(stdfs::status(ro).permissions() & stdfs::perms::all, stdfs::perms(0444));
  put(tmp.path() / "rw.json", "old");
  ASSERT_EQ(::chmod((tmp.path() / "rw.json").c_str(), 0644), 0);
  EXPECT_TRUE(write_file_atomic(tmp.path() / "rw.json", "new"));
  EXPECT_EQ(read_file(tmp.path() / "rw.json"), "new");
  std::vector<std::string> temps;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) {
    // Only names of the module's exact pattern count here, so the test's own files cannot be
    // mistaken for leftovers.
    if (parse_temp_name(e.path().filename().string())) {
      temps.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(temps.empty());
}

TEST(AtomicWrite, AHardLinkedFileKeepsEveryName) {
  TempDir tmp;
  const Path dotfile = tmp.path() / "dotfiles" / "tool.json";
  const Path live = tmp.path() / "tool" / "settings.json";
  put(dotfile, "old");
  stdfs::create_directories(live.parent_path());
  stdfs::create_hard_link(dotfile, live);
  ScopedWriteNotices notices;
  ASSERT_TRUE(write_file_atomic(live, "new text"));
  // Both names refer to one file on disk. A rename would give live a new file and leave dotfile
  // with the old text, so seeing the new text here means that the shared file itself was
  // rewritten.
  EXPECT_EQ(read_file(dotfile), "new text");
  EXPECT_EQ(stdfs::hard_link_count(live), 2u);
  EXPECT_TRUE(notices.take().empty());
  EXPECT_TRUE(temp_files(tmp.path()).empty());
  // The copy of the old text is needed only while the shared file is being rewritten; after a
  // success it must be gone.
  EXPECT_FALSE(stdfs::exists(live.string() + ".hardlink-backup"));

  // Without room for the old text's copy, the file is replaced as any other, and the notice says
  // that the other name kept the old text.
  testing::ScopedWriteRefusalForTest refused(live.string() + ".hardlink-backup");
  ASSERT_TRUE(write_file_atomic(live, "newer"));
  EXPECT_EQ(read_file(live), "newer");
  // "new text" comes from the first write: the two names are now separate files, and the second
  // write reached only one of them.
  EXPECT_EQ(read_file(dotfile), "new text");
  const auto said = notices.take();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], StartsWith("hard_link_split:" + live.string() + " has 2 names"));
}

TEST(GuardedRead, RefusesWhatIsNotARegularFileOfBoundedSize) {
  TempDir tmp;
  const Path fifo = tmp.path() / "fifo";
  // Opening a FIFO for reading normally waits for a writer, so a reader that did not check the
  // file type could hang on this case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Path device_link = tmp.path() / "zero";
  stdfs::create_symlink("/dev/zero", device_link);
  const Path big = tmp.path() / "big";
  put(big, "x");
  // 3 MiB and 512 KiB make the "3.5 MiB" of the message. The file is over the 1 MiB limit given in
  // its case but well under the default one, with which it is read further down.
  stdfs::resize_file(big, 3 * 1024 * 1024 + 512 * 1024);
  const Path huge = tmp.path() / "huge";
  put(huge, "x");
  // 6 MiB above the 64 MiB limit gives the 70.0 MiB of the message.
  stdfs::resize_file(huge, kPlainReadLimit + 6 * 1024 * 1024);  // sparse: refused unread
  const Path folder = tmp.path() / "settings.json";
  stdfs::create_directories(folder / "inside");
  struct Case {
    Path path;
    std::size_t limit;
    std::string display;
  };
  const Case cases[] = {
      {fifo, kPlainReadLimit, fifo.string() + " is not a regular file (FIFO); nothing was changed"},
      {device_link, kPlainReadLimit,
       device_link.string() + " is not a regular file (device); nothing was changed"},
      {folder, kPlainReadLimit,
       folder.string() + " is not a regular file (directory); nothing was changed"},
      {big, 1024 * 1024, big.string() + " is 3.5 MiB, too large to read here; nothing was changed"},
      {huge, kPlainReadLimit,
       huge.string() +
           " is 70.0 MiB, above the 64 MiB limit for a file the program reads; nothing was changed"},
  };
  for (const auto& c : cases) {
    auto bytes = read_file_bytes(c.path, c.limit);
    ASSERT_FALSE(bytes) << c.path;
    // The reader returns only an error code; the sentence for the user appears once AppError::io
    // joins that code with the path.
    EXPECT_EQ(AppError::io(c.path.string(), bytes.error()).display(), c.display);
  }
  // The codes also compare equal to the standard error conditions, so callers can test for a cause
  // without looking at the text.
  EXPECT_TRUE(read_file_bytes(big, 1024 * 1024).error() == std::errc::file_too_large);
  EXPECT_TRUE(read_file_bytes(folder).error() == std::errc::is_a_directory);
  EXPECT_EQ(read_file_bytes(big)->size(), 3u * 1024 * 1024 + 512 * 1024);
  EXPECT_TRUE(read_file_bytes(tmp.path() / "missing").error() ==
              std::errc::no_such_file_or_directory);
}

TEST(AtomicWrite, FailedReplaceRemovesTheTemporaryFile) {
  TempDir tmp;
  const Path target = tmp.path() / "occupied";
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the
  // temporary file is already written and has to be removed.
  stdfs::create_directories(target / "child");
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IoContext);
  EXPECT_THAT(r.error().text, StartsWith("原子替换失败: " + target.string() + ".tmp."));
  EXPECT_THAT(r.error().text, HasSubstr(" -> " + target.string()));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(AtomicWriteDeathTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir tmp;
  const Path target = tmp.path() / "big.json";
  put(target, "old");
  // In a child: a file-size limit makes the write of the temporary file fail.
  auto attempt = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 16 bytes and the text has 4096, so the write breaks off partway. With SIGXFSZ
    // ignored, the program gets an error back instead of being killed by the signal.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_file_atomic(target, std::string(4096, 'x'));
    return !r && r.error().kind == ErrorKind::Io &&
           r.error().text.find(".tmp.") != std::string::npos && temp_files(tmp.path()).empty() &&
           read_file(target) == "old";
  };
  // The limit and the ignored signal apply to a whole process, so they are set in a child. The
  // result travels back as its exit status, and _Exit ends the child without running destructors
  // or exit handlers.
  EXPECT_EXIT(std::_Exit(attempt() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir tmp;
  const Path target = tmp.path() / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes a single letter of its own, 1000 times over, so a mix of two writers
      // would show as two different letters.
      const std::string body(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) {
        // Forcing each of the 160 writes to disk would only slow the test down; what other threads
        // see does not depend on it.
        EXPECT_TRUE(write_file_atomic(target, body, {.flush_to_disk = false}));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const std::string got = read_file(target);
  ASSERT_EQ(got.size(), 1000u);
  // Which thread comes last is open. The test only asks that the file is one thread's text from
  // start to end.
  EXPECT_EQ(got, std::string(1000, got[0]));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(TempSweep, OnlyOurExactPatternIsRecognised) {
  struct Case {
    const char* name;
    const char* target;  // nullptr: not one of ours
    pid_t pid;
  };
  // After the target name come ".tmp." and three plain numbers, with nothing behind them. The last
  // ".tmp." is the dividing one, so "a.tmp.b.tmp.1.2.3" belongs to "a.tmp.b". A sign, a process ID
  // of 0, one too large for pid_t, or an empty target name makes the name foreign, and the sweep
  // must then leave the file alone.
  const Case cases[] = {
      {"cfg.json.tmp.42.1734000000000000000.7", "cfg.json", 42},
      {"a.tmp.b.tmp.1.2.3", "a.tmp.b", 1},
      {".env.tmp.9.0.0", ".env", 9},
      {"cfg.json.tmp.42.1.2.bak", nullptr, 0},
      {"cfg.json.tmp.42.1", nullptr, 0},
      {"cfg.json.tmp.42.1.x", nullptr, 0},
      {"cfg.json.tmp.-42.1.2", nullptr, 0},
      {"cfg.json.tmp.+42.1.2", nullptr, 0},
      {"cfg.json.tmp.0.1.2", nullptr, 0},
      {"cfg.json.tmp.99999999999.1.2", nullptr, 0},
      {"cfg.json.TMP.42.1.2", nullptr, 0},
      {"cfg.json.tmp..1.2", nullptr, 0},
      {".tmp.42.1.2", nullptr, 0},
      {"cfg.jsontmp.42.1.2", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_temp_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.target != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->target_name, c.target);
      EXPECT_EQ(parsed->pid, c.pid);
    }
  }
}

TEST(TempSweep, RemovesOnlyTheFilesOfDeadWriters) {
  TempDir tmp;
  const Path dir = tmp.path() / "cfg";
  // The ID of a process that has already ended marks a file as abandoned, while this process and
  // its parent stand for writers still at work.
  const std::string dead = std::to_string(tallowby::testing::exited_pid());
  const std::string alive[] = {std::to_string(::getpid()), std::to_string(::getppid())};
  const std::vector<std::string> kept = {
      "cfg.json.tmp." + alive[0] + ".1.1",
      "cfg.json.tmp." + alive[1] + ".1.1",
      "cfg.json.tmp." + dead + ".1.1.bak",
      "cfg.json.tmp." + dead + ".1",
      "cfg.json",
      "other.json.tmp." + dead + ".1.1",    // another target's, when sweeping for cfg.json
      "sub/cfg.json.tmp." + dead + ".1.1",  // below the depth asked for
  };
  for (const auto& name : kept) {
    put(dir / name, "x");
  }
  put(dir / ("cfg.json.tmp." + dead + ".5.6"), "stale");
  stdfs::create_directory(dir / ("cfg.json.tmp." + dead + ".7.8"));  // a folder: not ours
  put(tmp.path() / "elsewhere" / ("cfg.json.tmp." + dead + ".9.9"), "x");
  // The link leads to a folder with a file that would otherwise qualify, so following it would
  // show as a loss outside dir.
  stdfs::create_symlink(tmp.path() / "elsewhere", dir / "link");

  const auto removed = sweep_dead_temp_files(dir, {.target_name = "cfg.json"});
  // Only the stale file goes: without a depth, the sweep stays in the folder itself, and the
  // target name shuts out other.json.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], dir / ("cfg.json.tmp." + dead + ".5.6"));
  for (const auto& name : kept) {
    EXPECT_TRUE(stdfs::exists(dir / name)) << name;
  }

  // Every name and one level down; links are not followed; a kept name survives.
  put(dir / ("a.env.tmp." + dead + ".1.2"), "x");
  const auto wide =
      sweep_dead_temp_files(dir, {.depth = 1, .keep_names = {"a.env.tmp." + dead + ".1.2"}});
  // The two are the file for other.json, now that no target name is given, and the one in sub, now
  // within reach.
  EXPECT_EQ(wide.size(), 2u);
  EXPECT_FALSE(stdfs::exists(dir / ("other.json.tmp." + dead + ".1.1")));
  EXPECT_FALSE(stdfs::exists(dir / ("sub/cfg.json.tmp." + dead + ".1.1")));
  EXPECT_TRUE(stdfs::exists(dir / ("a.env.tmp." + dead + ".1.2")));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "elsewhere" / ("cfg.json.tmp." + dead + ".9.9")));
  EXPECT_TRUE(stdfs::is_directory(dir / ("cfg.json.tmp." + dead + ".7.8")));
  EXPECT_TRUE(sweep_dead_temp_files(dir / "missing", {}).empty());
}

TEST(TempSweep, AWriteKilledAtAnyMomentLeavesNothingAfterTheSweep) {
  TempDir tmp;
  const Path target = tmp.path() / "cfg.json";
  // Each body is 512 KiB of one letter, large enough for a kill to land inside a write and easy to
  // recognise as whole.
  const std::string bodies[] = {std::string(512 * 1024, 'a'), std::string(512 * 1024, 'b')};
  put(target, bodies[0]);
  int rounds_with_leftovers = 0;
  // Thirty rounds, and more until one kill has landed inside a write (or the wait limit passes).
  const auto until = std::chrono::steady_clock::now() + tallowby::testing::kWaitLimit;
  for (int round = 0;
       round < 30 || (rounds_with_leftovers == 0 && std::chrono::steady_clock::now() < until);
       ++round) {
    // The child writes the two bodies in turn without end. It is killed after a delay that grows
    // from 1.0 to 7.3 milliseconds over ten rounds, so that the kills fall at different points of
    // a write.
    const pid_t child = tallowby::testing::fork_running([&] {
      for (int i = 0;; ++i) {
        (void)write_file_atomic(target, bodies[i % 2]);
      }
    });
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(1000 + (round % 10) * 700));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Leftovers are counted before the sweep, to prove that there was something to remove. The
    // wait above comes first because a killed child keeps its process ID until it is collected.
    rounds_with_leftovers += temp_files(tmp.path()).empty() ? 0 : 1;
    (void)sweep_dead_temp_files(tmp.path());
    EXPECT_THAT(temp_files(tmp.path()), ::testing::IsEmpty());
    const std::string now = read_file(target);
    // The rename is a single step, so even a kill in the middle of a write leaves one whole body
    // in the target.
    EXPECT_TRUE(now == bodies[0] || now == bodies[1]) << "round " << round;
  }
  // The kills did land inside writes.
  EXPECT_GT(rounds_with_leftovers, 0);
}

TEST(TempSweep, ANameTakenBeforehandIsTheOneWritten) {
  TempDir tmp;
  const Path target = tmp.path() / "cfg.json";
  // A caller can learn the name before the file exists and pass it in later, so this must follow
  // the same pattern as a name chosen during the write, or the sweep would not recognise it.
  const Path name = next_temp_path(target);
  EXPECT_EQ(name.parent_path(), tmp.path());
  ASSERT_TRUE(parse_temp_name(name.filename().native()));
  EXPECT_EQ(parse_temp_name(name.filename().native())->target_name, "cfg.json");
  auto staged = atomic_write_file(target, "abc", {.temp_path = name});
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->temp_path(), name);
  // An existing file of that name is never overwritten and no other name is tried.
  auto taken = atomic_write_file(target, "def", {.temp_path = name});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, std::errc::file_exists);
  // The refused second write left the staged text alone, and the first one can still be committed.
  EXPECT_EQ(read_file(name), "abc");
  ASSERT_TRUE(commit_temp_file(std::move(*staged)));
  EXPECT_EQ(read_file(target), "abc");
}

TEST(HomePaths, TildeExpansionAndTestHome) {
  TempDir home;
  // The spaces and the tab around the path must be trimmed, or the override would name a folder
  // that does not exist.
  ScopedEnv env("TALLOWBY_TEST_HOME", "  " + home.path().string() + "\t");
  EXPECT_EQ(test_home_override(), home.path());
  EXPECT_EQ(get_home_dir(), home.path());
  struct Case {
    std::string text;
    Path expected;
  };
  // Only a "~" at the start that stands alone or is followed by a slash or backslash means the
  // home folder; "~a" is an ordinary name. A trailing slash is dropped, but ".." is kept as
  // written and not resolved.
  const Case cases[] = {
      {"~", home.path()},
      {"~/", home.path()},
      {"~/a//b/", home.path() / "a" / "b"},
      {"~\\a", home.path() / "a"},
      {"~/x/../y", home.path() / "x" / ".." / "y"},
      {"~a", "~a"},
      {"a/~", "a/~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_tilde_path(c.text), c.expected) << c.text;
  }
  ScopedEnv blank("TALLOWBY_TEST_HOME", "   ");
  // An override of nothing but spaces counts as not set, instead of becoming an empty path.
  EXPECT_EQ(test_home_override(), std::nullopt);
}

TEST(JsonFiles, WriteSortsKeysAndReadReportsEachFailure) {
  TempDir tmp;
  const Path path = tmp.path() / "dir" / "out.json";
  json::Value v = {
      {"b", 1}, {"a", {{"z", 1}, {"B", 2}}}, {"B", json::Value::array({{{"y", 1}, {"x", 2}}})}};
  ASSERT_TRUE(write_json_file(path, v));
  // Keys are sorted by byte value at each level, also inside arrays, so the capital "B" comes
  // before "a". There is no line break at the end.
  EXPECT_EQ(read_file(path),
            "{\n  \"B\": [\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ],\n"
            "  \"a\": {\n    \"B\": 2,\n    \"z\": 1\n  },\n  \"b\": 1\n}");
  auto back = read_json_file(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(json::equal(*back, v));

  const Path missing = tmp.path() / "missing.json";
  auto r = read_json_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "配置错误: 文件不存在: " + missing.string());

  // The byte E9 on its own is not valid UTF-8, and this is reported as a reading error, unlike the
  // broken JSON below.
  put(tmp.path() / "latin1.json", "\"caf\xe9\"");
  r = read_json_file(tmp.path() / "latin1.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);

  put(tmp.path() / "broken.json", "{\"a\":");
  r = read_json_file(tmp.path() / "broken.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Json);
  // A parse error carries the path as its text, so the user can tell which file is damaged.
  EXPECT_EQ(r.error().text, (tmp.path() / "broken.json").string());
}

TEST(PathHelpers, ContainmentIsLexicalAndCaseSensitive) {
  struct Case {
    const char* candidate;
    bool within;
  };
  // Whole path components are compared, so "/A/bc" is not inside "/A/b". Dots are resolved in the
  // text alone: "/A/b/../c" becomes "/A/c" and falls outside. The folder itself counts as within.
  const Case cases[] = {
      {"/A/b/x.json", true}, {"/A/b", true},       {"/A/b/", true},        {"/A/./b/c", true},
      {"/A/bc", false},      {"/A/b/../c", false}, {"/a/B/x.json", false}, {"/A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_path_within("/A/b", c.candidate), c.within) << c.candidate;
  }
}

TEST(PathHelpers, Sha256AndManagedClaudeDirs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Path app = "/home/u/.quillmark-tallowby";
  EXPECT_EQ(legacy_config_path(app), app / "config.json");
  const std::string id(32, 'a');
  struct Case {
    json::Value value;
    bool managed;
  };
  // The path must be exactly the app folder, "claude-accounts", an ID of 32 characters and
  // "config". Surrounding spaces and a trailing slash are forgiven; capitals in the ID, a length
  // of 31, a deeper path, another root or a value that is not text are not.
  const Case cases[] = {
      {(app / "claude-accounts" / id / "config").string(), true},
      {"  " + (app / "claude-accounts" / id / "config/").string() + " ", true},
      {(app / "claude-accounts" / std::string(32, 'A') / "config").string(), false},
      {(app / "claude-accounts" / std::string(31, 'a') / "config").string(), false},
      {(app / "claude-accounts" / id / "config" / "x").string(), false},
      {(Path("/elsewhere") / "claude-accounts" / id / "config").string(), false},
      {42, false},
      {nullptr, false},
      {json::Value::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_claude_config_dir_value(app, c.value), c.managed) << c.value.dump();
  }
}

TEST(CheckedOps, CopyAndCreateReportThePaths) {
  TempDir tmp;
  put(tmp.path() / "src", "data");
  ASSERT_TRUE(copy_file_checked(tmp.path() / "src", tmp.path() / "dst"));
  put(tmp.path() / "src", "newer");
  // Copying onto an existing file replaces it.
  ASSERT_TRUE(copy_file_checked(tmp.path() / "src", tmp.path() / "dst"));
  EXPECT_EQ(read_file(tmp.path() / "dst"), "newer");

  auto r = copy_file_checked(tmp.path() / "nope", tmp.path() / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IoContext);
  EXPECT_EQ(r.error().text, "复制文件失败 (" + (tmp.path() / "nope").string() + " -> " +
                                (tmp.path() / "dst").string() + ")");

  ASSERT_TRUE(create_dir_all_checked(tmp.path() / "x" / "y"));
  // A folder that is already there counts as success, so callers need not check first.
  ASSERT_TRUE(create_dir_all_checked(tmp.path() / "x" / "y"));
  // "src" is a file here, so no folder can be made below it.
  auto blocked = create_dir_all_checked(tmp.path() / "src" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
}

// The stand-in for a read-only folder where permissions do not hold (root): every write of this
// module inside the folder fails as it would there, and nothing changes on disk.
TEST(WriteRefusal, WritesInsideTheFolderFailLikeInAReadOnlyOneAndOthersGoThrough) {
  TempDir tmp;
  const Path dir = tmp.path() / "ro";
  put(dir / "cfg.json", "old");
  put(tmp.path() / "beside.json", "old");
  // Staged while writes are still allowed, so that the commit further down is tested alone: its
  // rename has to be refused as well.
  auto staged = atomic_write_file(dir / "cfg.json", "staged");
  ASSERT_TRUE(staged);
  {
    testing::ScopedWriteRefusalForTest read_only(dir);
    const auto denied = std::make_error_code(std::errc::permission_denied);
    auto written = write_file_atomic(dir / "cfg.json", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, denied);
    EXPECT_EQ(written.error().kind, ErrorKind::Io);
    auto committed = commit_temp_file(std::move(*staged));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, denied);
    EXPECT_FALSE(write_file_atomic(dir / "sub" / "new.json", "x"));
    EXPECT_FALSE(create_dir_all_checked(dir / "made"));
    // Moving a file out changes the folder as much as moving one in, so both directions are
    // refused.
    EXPECT_EQ(rename_path(dir / "cfg.json", tmp.path() / "moved"), denied);
    EXPECT_EQ(rename_path(tmp.path() / "beside.json", dir / "moved"), denied);
    EXPECT_FALSE(remove_file_if_exists(dir / "cfg.json"));
    EXPECT_FALSE(copy_file_checked(tmp.path() / "beside.json", dir / "copy"));
    // Beside the folder everything goes through.
    EXPECT_TRUE(write_file_atomic(tmp.path() / "beside.json", "new"));
  }
  EXPECT_EQ(read_file(dir / "cfg.json"), "old");
  EXPECT_EQ(read_file(tmp.path() / "beside.json"), "new");
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp.path())) {
    left.push_back(e.path().lexically_relative(tmp.path()).string());
  }
  // The exact list proves that the refused calls left nothing behind: no "made", "sub" or "copy",
  // and no temporary file from the commit that failed.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("beside.json", "ro", "ro/cfg.json"));
  // Once the refusal is gone, the folder takes writes again.
  EXPECT_TRUE(write_file_atomic(dir / "cfg.json", "new"));
  EXPECT_EQ(rename_path(dir / "cfg.json", dir / "moved"), std::error_code());
  EXPECT_EQ(read_file(dir / "moved"), "new");
}

}  // namespace
}  // namespace tallowby::core::fs

namespace tallowby::core::fs {
namespace {

TEST(TouchPath, MovesTheModificationTimeToNowAndIgnoresAMissingPath) {
  tallowby::testing::TempDir tmp;
  const Path lock = tmp.path() / "signin.lock";
  std::ofstream(lock) << "pid";
  // Two hours back, with the check asking for more than one hour of movement, leaves a wide margin
  // for coarse file times and small clock differences.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(lock, old_time);
  touch_path(lock);
  EXPECT_GT(std::filesystem::last_write_time(lock), old_time + std::chrono::hours(1));
  // Only the time may change; the text in the lock file has to stay.
  EXPECT_EQ(tallowby::testing::read_file(lock), "pid");
  touch_path(tmp.path() / "missing");
  // Touching a missing path must not create it, or a lock that was just released would come back.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));
  // A lock made as a directory is touched too.
  const auto dir = tmp.path() / "lock.d";
  std::filesystem::create_directory(dir);
  std::filesystem::last_write_time(dir, old_time);
  touch_path(dir);
  EXPECT_GT(std::filesystem::last_write_time(dir), old_time + std::chrono::hours(1));
}

}  // namespace
}  // namespace tallowby::core::fs
