/*
 * Exercises the journaled write path and the recovery that runs after an interrupted write. Tests
 * enter in one of two ways: they store a hand-built `Pending` record with `set_app_pending` and
 * run recovery on it, or they take a guard from `begin_live_write` and pass it to
 * `run_live_write`. Either way a `Publisher` supplies the publish callback and counts its calls,
 * so a test can tell whether the target state went out. Outcomes are then read back from disk:
 * target contents, staged or temporary files, and the stored journal.
 */
#include "mode/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "test_dir.hpp"

namespace tallowby::mode {
namespace {

namespace stdfs = std::filesystem;
using testing::read;
using testing::TempDir;
using testing::write;

// Wraps the real publish function with a counter, so a test sees both the effect on the live state
// and how often recovery or a write asked for it.
struct Publisher {
  int calls = 0;
  // The callback captures `this`, so the `Publisher` has to outlive every call made through it.
  // Several steps taken from one object share one count.
  PublishStep step() {
    return [this](const Path& home, std::string_view app, const PendingTarget& target) -> Status {
      ++calls;
      return publish_target_state(home, app, target);
    };
  }
};

// The state to publish once a write succeeds: proxy mode, attached, routed to "p1" and without a
// contract.
PendingTarget proxy_target() {
  return new_mode_write_context(ModeState{Mode::Proxy, true, "p1", std::nullopt});
}

// Builds the disk state that an interruption would leave at one point of a three-file write, runs
// recovery once and checks the files, the report, the publish count and the journal.
TEST(JournalRecovery, FromEachStage) {
  struct Case {
    const char* name;
    bool published;
    std::set<int> moved;        // target already holds the planned bytes, staged file gone
    std::set<int> user_edited;  // target changed by someone else
    std::set<int> staged_lost;  // staged file vanished
    Recovery::Kind kind;
    // Indexes of the files recovery could not bring to their planned bytes and must name in its
    // report.
    std::vector<int> exceptions;
    std::vector<std::string> final_contents;
  };
  // The flag alone does not decide the direction. In "first moved, flag not saved" it is false,
  // yet file 0 already holds "A1", so recovery goes forward; with the same flag and nothing moved
  // the write is discarded. One bad file does not stop the rest either: with the staged copy of
  // file 1 lost, "B0" stays while files 0 and 2 still become "A1" and "C1".
  const Case cases[] = {
      {"journaled, unpublished",
       false,
       {},
       {},
       {},
       Recovery::Kind::Discarded,
       {},
       {"A0", "B0", "C0"}},
      {"unpublished, user edit",
       false,
       {},
       {1},
       {},
       Recovery::Kind::Abandoned,
       {1},
       {"A0", "USER", "C0"}},
      {"published, nothing moved",
       true,
       {},
       {},
       {},
       Recovery::Kind::RolledForward,
       {},
       {"A1", "B1", "C1"}},
      {"published, two of three moved",
       true,
       {0, 1},
       {},
       {},
       Recovery::Kind::RolledForward,
       {},
       {"A1", "B1", "C1"}},
      {"first moved, flag not saved",
       false,
       {0},
       {},
       {},
       Recovery::Kind::RolledForward,
       {},
       {"A1", "B1", "C1"}},
      {"first moved, other edited",
       true,
       {0},
       {2},
       {},
       Recovery::Kind::RolledForwardExcept,
       {2},
       {"A1", "B1", "USER"}},
      {"staged copy lost",
       true,
       {},
       {},
       {1},
       Recovery::Kind::RolledForwardExcept,
       {1},
       {"A1", "B0", "C1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Path home = dir.path / "home";
    const std::string before[] = {"A0", "B0", "C0"};
    const std::string after[] = {"A1", "B1", "C1"};
    Pending journal{"apply", {}, proxy_target(), c.published};
    for (int i = 0; i < 3; ++i) {
      const Path target = dir.path / ("f" + std::to_string(i));
      const Path staged = dir.path / ("f" + std::to_string(i) + ".staged");
      // A moved file takes precedence over a user edit if an index is in both sets; no case lists
      // one in both.
      write(target, c.moved.contains(i)         ? after[i]
                    : c.user_edited.contains(i) ? "USER"
                                                : before[i]);
      // A moved file has no staged copy because the move used it up. A user-edited file keeps its
      // copy, so recovery has something to delete even where it leaves the target alone.
      if (!c.moved.contains(i) && !c.staged_lost.contains(i)) {
        write(staged, after[i]);
      }
      // Both hashes come from the fixed texts, not from what was just written. The current
      // contents can therefore be placed: "A0" matches the first hash (not moved yet), "A1" the
      // second (moved), and "USER" neither (changed by someone else).
      journal.files.push_back({target.string(), core::fs::sha256_hex(before[i]),
                               core::fs::sha256_hex(after[i]), staged.string()});
    }
    ASSERT_TRUE(set_app_pending(home, "claude", journal));
    Publisher publisher;
    auto recovery = recover_pending_write(home, "claude", publisher.step());
    ASSERT_TRUE(recovery) << recovery.error().display();
    // The result wraps an optional, so success alone would not show that a journal was found and
    // handled.
    ASSERT_TRUE(recovery->has_value());
    EXPECT_EQ((*recovery)->kind, c.kind);
    // Compared as a vector, so the reported paths must also come in journal order.
    std::vector<std::string> expected_paths;
    for (int i : c.exceptions) {
      expected_paths.push_back((dir.path / ("f" + std::to_string(i))).string());
    }
    EXPECT_EQ((*recovery)->paths, expected_paths);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read(dir.path / ("f" + std::to_string(i))), c.final_contents[i]) << i;
      // Staged copies must be gone after each outcome, including the discarded and abandoned ones.
      EXPECT_FALSE(stdfs::exists(dir.path / ("f" + std::to_string(i) + ".staged"))) << i;
    }
    const bool rolled =
        c.kind == Recovery::Kind::RolledForward || c.kind == Recovery::Kind::RolledForwardExcept;
    // Rolling forward publishes once even when the journal was already marked as published, so the
    // publish step has to tolerate being repeated for the same target.
    EXPECT_EQ(publisher.calls, rolled ? 1 : 0);
    // A write that is dropped must leave the tool without a recorded mode, since nothing had been
    // stored for it before.
    EXPECT_EQ(read_mode_states(home, {"claude"})->at(0).mode,
              rolled ? std::optional<Mode>(Mode::Proxy) : std::nullopt);
    // What is read here is the pending write, not the mode fields: it is empty even in the cases
    // where proxy mode was just found stored.
    EXPECT_FALSE(read_app_live_entry(home, "claude")->has_value());
  }
}

// A file entry whose planned hash is empty stands for a deletion, so there is no staged copy to
// move. The startup pass is given no tool name and has to find "gemini" through its stored
// journal.
TEST(JournalRecovery, RemovalPlanAndStartupPass) {
  TempDir dir;
  const Path home = dir.path / "home";
  const Path target = dir.path / "old.env";
  write(target, "K=v\n");
  Pending journal{"remove",
                  {{target.string(), core::fs::sha256_hex("K=v\n"), std::nullopt, std::nullopt}},
                  proxy_target(),
                  true};
  ASSERT_TRUE(set_app_pending(home, "gemini", journal));
  Publisher publisher;
  recover_live_writes_at_startup(home, publisher.step());
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_EQ(publisher.calls, 1);
  EXPECT_TRUE(list_pending_apps(home)->empty());
  // The first write of the path kept a copy of what it held.
  EXPECT_TRUE(stdfs::exists(live::live_first_write_dir(home)));
}

// Plans fixed contents for a path, whatever the file holds now. The bytes are captured by value,
// so the writer can run again on a replan and does not depend on the caller's string.
PlannedFile set_to(const Path& path, std::string bytes) {
  return PlannedFile{
      path, false, [bytes](const Path&, const live::OptBytes&) -> live::LiveResult<live::OptBytes> {
        return bytes;
      }};
}

TEST(JournaledWrite, WritesBacksUpPublishesAndClears) {
  TempDir dir;
  const Path home = dir.path / "home";
  write(dir.path / "a.json", "old");
  Publisher publisher;
  auto guard = begin_live_write(home, "claude", publisher.step());
  ASSERT_TRUE(guard);
  // The three files cover replacing existing contents, creating a file, and creating an empty one.
  auto out = run_live_write(*guard, "apply",
                            {set_to(dir.path / "a.json", "new"), set_to(dir.path / "b.json", "b"),
                             set_to(dir.path / "same.json", "")},
                            proxy_target(), publisher.step());
  ASSERT_TRUE(out) << out.error().display();
  // "same.json" does not exist and the writer asks for empty content: a real change.
  EXPECT_EQ(out->moved.size(), 3u);
  EXPECT_EQ(read(dir.path / "a.json"), "new");
  EXPECT_EQ(publisher.calls, 1);
  EXPECT_FALSE(read_app_live_entry(home, "claude")->has_value());
  // Entries ending in `.source` add 0, so the count covers just the saved copies. Three files were
  // moved but one existed beforehand, which gives 1.
  std::size_t backups = 0;
  for (const auto& e : stdfs::directory_iterator(live::live_first_write_dir(home))) {
    backups += e.path().extension() == ".source" ? 0 : 1;
  }
  EXPECT_EQ(backups, 1u);  // only the file that existed has a copy
  // Looks at the top level of the directory, where the targets are; a leftover temporary file
  // would carry ".tmp." in its name.
  for (const auto& e : stdfs::directory_iterator(dir.path)) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

// The planned bytes equal the current ones, so no file moves and no first-write copy is made. The
// publish step must still run, because the mode can change while the files stay the same.
TEST(JournaledWrite, NothingToWriteStillPublishes) {
  TempDir dir;
  const Path home = dir.path / "home";
  write(dir.path / "a.json", "same");
  Publisher publisher;
  auto guard = begin_live_write(home, "codex", publisher.step());
  auto out = run_live_write(*guard, "apply", {set_to(dir.path / "a.json", "same")}, proxy_target(),
                            publisher.step());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->moved.empty());
  EXPECT_EQ(publisher.calls, 1);
  EXPECT_FALSE(stdfs::exists(live::live_first_write_dir(home)));
}

TEST(JournaledWrite, ReplansWhenTheFileChangesUnderIt) {
  TempDir dir;
  const Path home = dir.path / "home";
  const Path path = dir.path / "s.json";
  write(path, "v0");
  // The writer appends "+"; on its first run another program edits the file right after.
  int runs = 0;
  // The first run is given "v0" and returns "v0+", but by then the file holds "v1", so that plan
  // is out of date. The second run is given "v1" and returns "v1+". Writing the first result would
  // have lost the other program's edit.
  PlannedFile appender{
      path, false,
      [&](const Path& p, const live::OptBytes& cur) -> live::LiveResult<live::OptBytes> {
        if (runs++ == 0) {
          write(p, "v1");
        }
        return cur.value_or("") + "+";
      }};
  Publisher publisher;
  auto guard = begin_live_write(home, "gemini", publisher.step());
  auto out = run_live_write(*guard, "apply", {appender}, proxy_target(), publisher.step());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(read(path), "v1+");
  EXPECT_EQ(runs, 2);

  // A file that changes after every plan: the write gives up, leaves it and clears the journal.
  PlannedFile restless{
      path, false,
      [&](const Path& p, const live::OptBytes& cur) -> live::LiveResult<live::OptBytes> {
        // `runs` keeps counting from 2, so the file gets "other 2", "other 3" and so on. The text
        // differs after each plan, and no plan can match the file it was made from.
        write(p, "other " + std::to_string(runs++));
        return cur.value_or("") + "+";
      }};
  // The guard from the first write is used again, so one guard may cover several writes in a row.
  auto gave_up = run_live_write(*guard, "apply", {restless}, proxy_target(), publisher.step());
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind, ErrorKind::Conflict);
  // The message begins with the file's path and says that other programs kept modifying it during
  // the write.
  EXPECT_NE(gave_up.error().display().find(path.string() + " 在写入过程中一直被其他程序修改"),
            std::string::npos);
  EXPECT_TRUE(read(path).starts_with("other "));
  EXPECT_FALSE(read_app_live_entry(home, "gemini")->has_value());

  // The other program already wrote what was wanted: nothing is moved.
  write(path, "x");
  // The first run sees "x" and changes the file to "wanted" behind the plan's back. The replan
  // then finds the planned bytes already there, which counts as no change, so `moved` stays empty.
  // The check for "x" keeps the outside edit from happening again.
  PlannedFile converge{
      path, false,
      [&](const Path& p, const live::OptBytes& cur) -> live::LiveResult<live::OptBytes> {
        if (cur == std::optional<std::string>("x")) {
          write(p, "wanted");
        }
        return std::string("wanted");
      }};
  auto converged = run_live_write(*guard, "apply", {converge}, proxy_target(), publisher.step());
  ASSERT_TRUE(converged);
  EXPECT_TRUE(converged->moved.empty());
  EXPECT_EQ(read(path), "wanted");
}

// `begin_live_write` completes a leftover journal itself but still returns an error, so a caller
// has to call again before it may write.
TEST(JournaledWrite, LeftoverJournalRefusesBeginOnce) {
  TempDir dir;
  const Path home = dir.path / "home";
  const Path path = dir.path / "f";
  write(path, "A0");
  write(dir.path / "f.staged", "A1");
  ASSERT_TRUE(
      set_app_pending(home, "agy",
                      Pending{"apply",
                              {{path.string(), core::fs::sha256_hex("A0"),
                                core::fs::sha256_hex("A1"), (dir.path / "f.staged").string()}},
                              proxy_target(),
                              true}));
  Publisher publisher;
  auto refused = begin_live_write(home, "agy", publisher.step());
  ASSERT_FALSE(refused);
  // The text tells the user that the previous unfinished write has just been completed.
  EXPECT_NE(refused.error().display().find("上一次没做完的写入刚刚补完"), std::string::npos);
  EXPECT_EQ(read(path), "A1");
  // The second call finds no journal and succeeds.
  EXPECT_TRUE(begin_live_write(home, "agy", publisher.step()));
}

// The failing writer comes after one that plans a new file "b". Since "b" must not appear, a
// failure in a later writer has to stop the write before any earlier file is moved or anything is
// published.
TEST(JournaledWrite, WriterErrorWritesNothing) {
  TempDir dir;
  const Path home = dir.path / "home";
  write(dir.path / "a", "keep");
  PlannedFile broken{dir.path / "a", false,
                     [](const Path& p, const live::OptBytes&) -> live::LiveResult<live::OptBytes> {
                       return std::unexpected(live::LiveError::parse(p.string(), 1, 2, "bad"));
                     }};
  Publisher publisher;
  auto guard = begin_live_write(home, "claude", publisher.step());
  auto out = run_live_write(*guard, "apply", {set_to(dir.path / "b", "b"), broken}, proxy_target(),
                            publisher.step());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Localized);
  EXPECT_FALSE(stdfs::exists(dir.path / "b"));
  EXPECT_EQ(publisher.calls, 0);
  EXPECT_FALSE(read_app_live_entry(home, "claude")->has_value());
}

// Our temporary files anywhere under `dir`.
std::vector<Path> temp_files_under(const Path& dir) {
  std::vector<Path> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // Judged by file name alone, so a file is listed whether or not its writer is still running.
    if (core::fs::parse_temp_name(e.path().filename().native())) {
      out.push_back(e.path());
    }
  }
  return out;
}

TEST(JournalRecovery, SweepsUnrecordedTemporaryFilesOfDeadWritersBesideTargets) {
  TempDir dir;
  const Path home = dir.path / "home";
  const Path target = dir.path / "tool" / "settings.json";
  stdfs::create_directories(target.parent_path());
  write(target, "A0");
  // The number after ".tmp." is the writer's process id. An exited process marks a file as
  // abandoned, while the test's own id below marks one as still in use.
  const std::string dead = std::to_string(tallowby::testing::exited_pid());
  const Path stale = target.parent_path() / ("settings.json.tmp." + dead + ".1.2");
  const Path in_use =
      target.parent_path() / ("settings.json.tmp." + std::to_string(::getpid()) + ".1.2");
  const Path foreign = target.parent_path() / ("notes.txt.tmp." + dead + ".1.2");
  const Path app_stale = home / "backups" / ("x.json.tmp." + dead + ".3.4");
  for (const Path& p : {stale, in_use, foreign}) {
    write(p, "x");
  }
  stdfs::create_directories(app_stale.parent_path());
  write(app_stale, "x");
  // No staged path is recorded, so the journal itself does not mention the stale file; it has to
  // be found by its name beside the target. With the target still at "A0" and nothing published,
  // the write is dropped and the contents stay.
  ASSERT_TRUE(set_app_pending(home, "claude",
                              Pending{"apply",
                                      {{target.string(), core::fs::sha256_hex("A0"),
                                        core::fs::sha256_hex("A1"), std::nullopt}},
                                      proxy_target(),
                                      false}));
  Publisher publisher;
  recover_live_writes_at_startup(home, publisher.step());
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_FALSE(stdfs::exists(app_stale));
  EXPECT_TRUE(stdfs::exists(in_use));
  EXPECT_TRUE(stdfs::exists(foreign));  // not a journaled target's, not in the app folder
  EXPECT_EQ(read(target), "A0");
}

TEST(JournaledWrite, AWriteKilledAtAnyMomentLeavesNothingAfterStartupRecovery) {
  TempDir dir;
  const Path home = dir.path / "home";
  const Path tool = dir.path / "tool";
  const Path targets[] = {tool / "one.json", tool / "two.json"};
  // Each body repeats one letter for 256 KiB, so a mixed or cut-off file equals neither body, and
  // writing takes long enough for a kill to land inside it.
  const std::string bodies[] = {std::string(256 * 1024, 'a'), std::string(256 * 1024, 'b')};
  stdfs::create_directories(tool);
  for (const Path& t : targets) {
    write(t, bodies[0]);
  }
  int rounds_with_leftovers = 0;
  // Thirty rounds, and more until one kill has landed inside a write (or the wait limit passes).
  const auto until = std::chrono::steady_clock::now() + tallowby::testing::kWaitLimit;
  for (int round = 0;
       round < 30 || (rounds_with_leftovers == 0 && std::chrono::steady_clock::now() < until);
       ++round) {
    // The child writes without end until it is killed. `i % 2` switches between the two bodies so
    // that successive writes have something to change, and a refused guard is simply tried again
    // with the next `i`.
    const pid_t child = tallowby::testing::fork_running([&] {
      Publisher publisher;
      for (int i = 1;; ++i) {
        auto guard = begin_live_write(home, "claude", publisher.step());
        if (guard) {
          (void)run_live_write(
              *guard, "apply",
              {set_to(targets[0], bodies[i % 2]), set_to(targets[1], bodies[i % 2])},
              proxy_target(), publisher.step());
        }
      }
    });
    // Without this stop a failed fork would pass -1 to `kill`, which signals every process the
    // user may signal. The delay then runs from 5 ms (round 0) to 41 ms (round 9) and repeats, to
    // spread the kills over the write. The child is reaped before recovery, so its process id no
    // longer exists by then.
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(5000 + (round % 10) * 4000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Has to be counted before recovery, which removes these files.
    rounds_with_leftovers += temp_files_under(dir.path).empty() ? 0 : 1;

    Publisher publisher;
    recover_live_writes_at_startup(home, publisher.step());
    EXPECT_THAT(temp_files_under(dir.path), ::testing::IsEmpty()) << "round " << round;
    EXPECT_TRUE(list_pending_apps(home)->empty());
    // Each target is checked by itself: whichever way recovery went, it must hold one complete
    // body.
    for (const Path& t : targets) {
      const std::string now = read(t);
      EXPECT_TRUE(now == bodies[0] || now == bodies[1]) << t << " round " << round;
    }
  }
  // If no kill had left temporary files behind, the rounds above would have shown nothing about
  // recovery.
  EXPECT_GT(rounds_with_leftovers, 0);
}

}  // namespace
}  // namespace tallowby::mode
