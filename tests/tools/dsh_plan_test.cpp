// The DeepSeek harness's lock files and write plans: failures at each step, and locks judged
// with real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/scoped_temp_home.hpp"
#include "tools/dsh/files.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::dsh {
namespace {

using tallowby::testing::read_file;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// The lock sits beside its target, so "a.yml" is guarded by "a.yml.lock". Tests plant and inspect
// lock files under this name themselves, so it has to match the name acquire_dsh_lock uses.
fs::path lock_of(const fs::path& p) { return p.string() + ".lock"; }

// Old texts with every text replaced by "new <i>".
ContentFn change_all() {
  // Returns one text per target, as run_dsh_write_plan demands. Two targets give "new 0" and "new
  // 1", which differ from the old texts in these tests, so each file counts as changed.
  return [](const std::vector<std::string>& old) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < old.size(); ++i) {
      out.push_back("new " + std::to_string(i));
    }
    return out;
  };
}

// Sets the lock file's time `seconds` from now (negative: in the past).
void set_mtime(const fs::path& p, double seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The cast cuts a fraction off towards zero, so offsets work in whole seconds.
  const auto whole = static_cast<time_t>(seconds);
  timespec when{now.tv_sec + whole, now.tv_nsec};
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec times[2] = {when, when};
  // ASSERT_EQ needs a void function and leaves this helper alone on failure; the calling test goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Every test gets its own temporary directory, so lock files left behind by a refusal cannot make
// another test's targets busy.
class DshPlanTest : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return dir_.path() / std::string(name); }
  TempDir dir_;
};

TEST_F(DshPlanTest, FailedWriteRestoresEarlierFilesLastFirst) {
  write_text(file("a.yml"), "old a");
  // A name so long that its temporary file cannot be created: the third write fails.
  const fs::path too_long = file(std::string(240, 'c'));
  // The long name has 240 bytes and its lock 245, within the usual limit of 255, so all locks can
  // be taken and the failure comes while writing. By then a.yml has been replaced and b.yml
  // created, which covers both ways of undoing.
  const std::vector<fs::path> targets{file("a.yml"), file("b.yml"), too_long, file("d.yml")};
  auto failed = run_dsh_write_plan(targets, change_all());
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(file("a.yml")), "old a");
  EXPECT_FALSE(fs::exists(file("b.yml")));  // created by the plan, removed again
  EXPECT_FALSE(fs::exists(file("d.yml")));  // never written
  for (const auto& t : targets) {
    EXPECT_FALSE(fs::exists(lock_of(t))) << t;
  }
}

TEST_F(DshPlanTest, FollowUpFailureAndFaultRestoreEveryWrittenFile) {
  // The mark at the start is stripped when a file is read as text, so a restore built from the
  // decoded text would lose it. The original bytes have to come back.
  write_text(file("a.yml"), "\xEF\xBB\xBFold a");
  const std::vector<fs::path> targets{file("a.yml"), file("b.yml")};
  // The follow-up runs once the files are written. Its error undoes them and reaches the caller
  // with its text unchanged.
  auto failed = run_dsh_write_plan(targets, change_all(),
                                   [] { return Status(fail(AppError::database("row failed"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "row failed");
  EXPECT_EQ(read_file(file("a.yml")), "\xEF\xBB\xBFold a");
  EXPECT_FALSE(fs::exists(file("b.yml")));

  // An exception takes the same way back as an error and keeps its type. The first call restored
  // everything, so this one starts from the same files.
  EXPECT_THROW(run_dsh_write_plan(targets, change_all(),
                                  []() -> Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(file("a.yml")), "\xEF\xBB\xBFold a");
  EXPECT_FALSE(fs::exists(file("b.yml")));
  EXPECT_FALSE(fs::exists(lock_of(file("a.yml"))));
}

TEST_F(DshPlanTest, RefusalsBeforeWritingLeaveEverythingAsItWas) {
  write_text(file("a.yml"), "old a");
  const std::vector<fs::path> targets{file("a.yml"), file("b.yml"), file("c.yml"), file("d.yml")};
  // Four old texts go in and three come out. The counts are compared before the first write, since
  // a missing text could not be matched to its file.
  auto short_by_one = run_dsh_write_plan(targets, [](const auto& old) {
    return Result<std::vector<std::string>>(std::vector<std::string>(old.begin(), old.end() - 1));
  });
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().text,
            "DeepSeek Harness write plan returned 3 file(s) for 4 file(s); nothing was written");

  // The second lock in path order is busy: the first lock file is gone again.
  write_text(lock_of(file("b.yml")), std::to_string(::getpid()) + "\n");
  // The lock names this test's own process, which is alive, so b.yml is busy. The lock on a.yml
  // was already taken and has to be given back.
  auto busy = run_dsh_write_plan(targets, change_all());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(busy.error().text, kBusy);
  EXPECT_FALSE(fs::exists(lock_of(file("a.yml"))));
  // The plan leaves a lock it did not take, so the test removes it; otherwise the next plan would
  // stop at Conflict before reading c.yml.
  fs::remove(lock_of(file("b.yml")));

  // These bytes never occur in UTF-8. All targets are read before any is written, so a bad third
  // file leaves a.yml alone and b.yml uncreated.
  write_text(file("c.yml"), "\xff\xfe");
  auto not_utf8 = run_dsh_write_plan(targets, change_all());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(file("a.yml")), "old a");
  EXPECT_FALSE(fs::exists(file("b.yml")));
}

TEST_F(DshPlanTest, UnchangedTextsWriteNothingAndStillRunTheFollowUp) {
  const std::vector<fs::path> targets{file("missing.yml")};
  bool ran = false;
  // A missing file reads as empty text. Getting the same empty text back means no change, so no
  // empty file appears.
  ASSERT_TRUE(run_dsh_write_plan(
      targets, [](const auto& old) { return Result<std::vector<std::string>>(old); },
      [&]() -> Status {
        ran = true;
        return {};
      }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(file("missing.yml")));
}

TEST_F(DshPlanTest, ProfileYamlErrorsNameTheirFile) {
  const fs::path web = file("web/cordis.patch.yml");
  write_text(web, "- id: [\n");
  // The error carries no path. The plan adds that of the profile holding the broken YAML, although
  // creds.yaml comes first in the list.
  auto failed = run_dsh_write_plan({file("creds.yaml"), web}, [](const auto&) {
    return Result<std::vector<std::string>>(
        fail(AppError::config("Invalid DeepSeek Harness profile YAML: bad")));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.ends_with("(" + web.string() + ")")) << failed.error().text;
}

// ---- locks ------------------------------------------------------------------------------------

TEST_F(DshPlanTest, LocksNamingLiveProcessesAreRefusedAndExitedOnesTakenOver) {
  const fs::path target = file("sub/dir/cordis.patch.yml");
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    // The child must not run on into the rest of the test, and _Exit skips the cleanup that
    // belongs to the parent.
    std::_Exit(0);
  }
  fs::create_directories(target.parent_path());
  // A leading space and plus sign still give a readable pid, so the running child counts as the
  // holder.
  write_text(lock_of(target), " +" + std::to_string(child) + "\n");
  EXPECT_FALSE(acquire_dsh_lock(target));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  {
    // The child was reaped first, because a killed process that nobody has waited for still
    // answers to its pid. The guard lives until the end of this block and then removes the file.
    auto taken = acquire_dsh_lock(target);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(read_file(lock_of(target)), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lock_of(target)));

  // Pid 0 counts alive and is never signalled.
  write_text(lock_of(target), "0\n");
  EXPECT_FALSE(acquire_dsh_lock(target));
}

TEST_F(DshPlanTest, LockAgeDecidesForLiveOrUnreadableHolders) {
  const fs::path target = file("cordis.patch.yml");
  struct Case {
    const char* content;
    double seconds;  // modification time relative to now
    bool taken;
  };
  // The cases keep pointers into this string, so it has to outlive them.
  const std::string self = std::to_string(::getpid()) + "\n";
  // The limit lies between 599 and 601 seconds. Past it even a live holder loses the lock; below
  // it an unreadable one such as "-5" still keeps it. A time in the future counts as fresh.
  const Case cases[] = {
      {self.c_str(), -599, false}, {self.c_str(), -601, true},  {"12a", -601, true},
      {"-5", -10, false},          {self.c_str(), 3600, false},
  };
  for (const auto& c : cases) {
    write_text(lock_of(target), c.content);
    // Has to follow the write, which sets the time to now.
    set_mtime(lock_of(target), c.seconds);
    auto lock = acquire_dsh_lock(target);
    EXPECT_EQ(lock.has_value(), c.taken) << c.content << " at " << c.seconds;
    fs::remove(lock_of(target));
  }
}

TEST_F(DshPlanTest, TwoThreadsTakingOverOneStaleLockEndWithOneHolder) {
  const fs::path target = file("cordis.patch.yml");
  const pid_t gone = tallowby::testing::exited_pid();
  for (int round = 0; round < 40; ++round) {
    write_text(lock_of(target), std::to_string(gone) + "\n");
    std::atomic<int> ready{0};
    // Each thread fills its own slot, so the results need no lock; join makes them visible here.
    std::optional<Result<DshLockGuard>> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        ++ready;
        // Both threads spin until the other has started, so the two takeovers overlap as closely
        // as possible.
        while (ready.load() < 2) {
        }
        results[t].emplace(acquire_dsh_lock(target));
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    const int holders = (results[0]->has_value() ? 1 : 0) + (results[1]->has_value() ? 1 : 0);
    ASSERT_EQ(holders, 1) << "round " << round;
    // The loser must not have deleted the winner's new lock while clearing the stale one.
    EXPECT_TRUE(fs::exists(lock_of(target)));
    // Destroying the winning guard releases the lock, so the next round starts without a file.
    results[0].reset();
    results[1].reset();
    ASSERT_FALSE(fs::exists(lock_of(target)));
  }
}

TEST_F(DshPlanTest, ReadingKeepsASecondByteOrderMark) {
  write_text(file("two.yml"), "\xEF\xBB\xBF\xEF\xBB\xBFx");
  // One mark is stripped and no more: the second belongs to the content.
  EXPECT_EQ(*read_text_file_or_empty(file("two.yml")), "\xEF\xBB\xBFx");
  EXPECT_EQ(*read_text_file_or_empty(file("none.yml")), "");
  // No saved bytes means the file did not exist before, so restoring one that is already absent
  // succeeds.
  EXPECT_TRUE(restore_dsh_file(file("none.yml"), std::nullopt));
}

TEST(DshHome, OverrideThenEnvironmentThenHome) {
  TempDir home;
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", home.path().string());
  // Settings are held once loaded. Clearing them after the home or the settings file changes makes
  // the next lookup read them again.
  settings::testing::reset_settings_cell();
  {
    // An empty variable counts as unset.
    tallowby::testing::ScopedEnv empty("DSH_HOME", std::string(""));
    EXPECT_EQ(get_dsh_home(), home.path() / ".dsh");
  }
  tallowby::testing::ScopedEnv env("DSH_HOME", std::string(" /env/dsh"));
  // The value is used as it stands, leading space included.
  EXPECT_EQ(get_dsh_home(), fs::path(" /env/dsh"));
  write_text(home.path() / ".quillmark-tallowby" / "settings.json", R"({"dshConfigDir": "/over"})");
  settings::testing::reset_settings_cell();
  // The variable is still set here, so this shows the settings entry winning over it.
  EXPECT_EQ(get_dsh_home(), fs::path("/over"));
  settings::testing::reset_settings_cell();
}

TEST(DshHome, PrimaryProfileAndListFollowWhatExists) {
  TempDir dir;
  const fs::path home = dir.path();
  auto p = [&](const char* s) { return dsh_profile_patch_path(home, s); };
  // With no profile on disk the list still names web. Once another profile exists, web is no
  // longer added.
  EXPECT_EQ(list_dsh_profile_paths(home), std::vector<fs::path>{p("web")});
  write_text(p("headless"), "");
  EXPECT_EQ(list_dsh_profile_paths(home), std::vector<fs::path>{p("headless")});
  write_text(p("desktop"), "");
  write_text(p("acp"), "");
  // The order is fixed: it follows neither creation (headless first) nor the alphabet (acp first).
  EXPECT_EQ(list_dsh_profile_paths(home),
            (std::vector<fs::path>{p("desktop"), p("headless"), p("acp")}));
  // The result is a position in the given list. Desktop ranks before acp, so the answer is 1.
  EXPECT_EQ(dsh_primary_profile_index(home, {p("acp"), p("desktop")}), 1u);
  EXPECT_EQ(dsh_profile_name(p("acp")), "acp");
  // A bare file name has no directory to take the surface from.
  EXPECT_EQ(dsh_profile_name("cordis.patch.yml"), "profile");
}

}  // namespace
}  // namespace tallowby::tools::dsh
