// The setup engine: version verdicts, the private work folder and the package kept there, the
// ending of the running program, and one install attempt from start to its final event.
#include "setup/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "eventually.hpp"
#include "setup_fixture.hpp"

namespace tallowby::setup {
namespace {

using testing::digest;
using testing::read_file;
using testing::SetupHome;

Payload payload_for(const std::string& package, bool test = false) {
  Payload p;
  p.sha256 = digest(package);
  p.product_name = "Quillmark Tallowby";
  p.product_code = "{11111111-2222-3333-4444-555555555555}";
  p.upgrade_code = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  p.msi_version = "4.0.5001";
  p.display_version = "4.0.50-qm1";
  p.install_folder = "Quillmark Tallowby";
  p.registry_key = "Software\\quillmark\\Quillmark Tallowby";
  p.exe_name = "quillmark-tallowby";
  p.test = test;
  return p;
}

TEST(CompareMsiVersions, JudgesPieceByPiece) {
  Payload p = payload_for("x");
  p.msi_version = "4.0.5001";
  struct Case {
    const char* code;
    const char* installed;
    Verdict verdict;
  } cases[] = {
      {"{other}", "4.0.50", Verdict::Older},
      {"{11111111-2222-3333-4444-555555555555}", "4.0.5001", Verdict::Same},
      {"{11111111-2222-3333-4444-555555555555}", "4.0.5001", Verdict::Same},
      {"{other}", "4.0.5001", Verdict::Older},
      {"{other}", "4.1", Verdict::Newer},
      {"{other}", "4.0.5001.0", Verdict::Newer},
      {"{other}", "+4. 0 .5001", Verdict::Older},
      {"{other}", "5a.9", Verdict::Older},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_msi_versions(c.code, c.installed, p), c.verdict) << c.installed;
  }
  p.msi_version = "4.0.0";
  EXPECT_EQ(compare_msi_versions("{x}", "4.0", p), Verdict::Older);
  EXPECT_EQ(
      compare_msi_versions("{11111111-2222-3333-4444-555555555555}", "4.0.5001", payload_for("x")),
      Verdict::Same);
  Payload lower = payload_for("x");
  lower.product_code = "{aaaaaaaa-2222-3333-4444-555555555555}";
  EXPECT_EQ(compare_msi_versions("{AAAAAAAA-2222-3333-4444-555555555555}", "4.0.5001", lower),
            Verdict::Same);
}

class EngineTest : public ::testing::Test, public SetupHome {
 protected:
  std::string package_ = testing::test_package(testing::test_product());
  Payload payload_ = payload_for(package_);
};

TEST_F(EngineTest, TheWorkFolderIsPrivate) {
  auto dir = setup_work_dir(env);
  ASSERT_TRUE(dir) << dir.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0777);
  EXPECT_FALSE(setup_work_dir(env)) << "a folder others may write is refused";
}

// Another local user could leave a file of the package's size where the package is kept; it
// must never be installed in place of the carried package.
TEST_F(EngineTest, APlantedFileOfTheSameSizeIsReplacedByTheCarriedPackage) {
  auto first = prepare_package(env, payload_, package_);
  ASSERT_TRUE(first) << first.error().display();
  std::string planted(package_.size(), 'P');
  std::ofstream(*first, std::ios::binary | std::ios::trunc) << planted;
  auto second = prepare_package(env, payload_, package_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), package_);
  EXPECT_EQ(second->parent_path().filename(), payload_.sha256.substr(0, 12));
}

// Ending the running program must not reach processes of other users, nor other programs that
// merely share the executable's name.
TEST_F(EngineTest, CloseRunningAppSignalsOnlyOurUsersCopiesOfTheInstalledProgram) {
  const std::string installed = default_install_dir(env, payload_) + payload_.exe_name;
  auto fake_process = [&](int pid, const std::string& exe) {
    const auto dir = env.proc_root / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(exe, dir / "exe");
  };
  fake_process(101, installed);
  fake_process(102, "/opt/elsewhere/quillmark-tallowby");
  fake_process(103, installed + " (deleted)");
  std::filesystem::create_directories(env.proc_root / "self");
  // Another user's copy (only the superuser can make such an entry here).
  fake_process(104, installed);
  if (::lchown((env.proc_root / "104").c_str(), 12345, 12345) != 0) {
    std::filesystem::remove_all(env.proc_root / "104");
  }
  EXPECT_TRUE(is_app_running(env, payload_));
  // The first pass ends 101; 103 ignores SIGTERM and gets SIGKILL.
  env.signal = [&](int pid, int sig) {
    std::lock_guard lock(mu);
    signals.emplace_back(pid, sig);
    if (pid == 101 || sig == SIGKILL) {
      std::filesystem::remove_all(env.proc_root / std::to_string(pid));
    }
    return 0;
  };
  EXPECT_TRUE(close_running_app(env, payload_));
  std::sort(signals.begin(), signals.end());
  std::vector<std::pair<int, int>> expected{{101, SIGTERM}, {103, SIGTERM}, {103, SIGKILL}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(signals, expected);
  EXPECT_FALSE(is_app_running(env, payload_for(package_, /*test=*/true)));
}

TEST_F(EngineTest, AnInstallRunsToItsFinalEventAndRecordsTheFolder) {
  State state;
  ASSERT_TRUE(begin_install(env, state, payload_, package_, std::nullopt, false));
  ASSERT_TRUE(tallowby::testing::eventually([&] {
    auto e = seen();
    return !e.empty() && e.back().done;
  }));
  const auto events = seen();
  EXPECT_EQ(events.back(),
            (InstallEvent{.pct = 100, .stage = "程序已装好", .done = true, .ok = true}));
  EXPECT_FALSE(state.installing.load());
  EXPECT_EQ(state.install_dir, default_install_dir(env, payload_));
  EXPECT_TRUE(state.log_path && std::filesystem::exists(*state.log_path));
  EXPECT_FALSE(std::filesystem::exists(env.installer.desktop_dir / "quillmark-tallowby.desktop"));
  EXPECT_EQ(detect_existing_install(env, payload_).verdict, Verdict::Same);
}

TEST_F(EngineTest, RefusalsLeaveTheFlagClear) {
  State state;
  state.installing = true;
  auto busy = begin_install(env, state, payload_, package_, std::nullopt, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "已经在安装了");
  state.installing = false;
  auto quoted = begin_install(env, state, payload_, package_, "/tmp/a\"b", true);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().display(), "安装位置里不能有引号");
  EXPECT_FALSE(state.installing.load());
  EXPECT_TRUE(state.log_path.has_value()) << "the log path is recorded before the refusal";
  EXPECT_TRUE(seen().empty());
}

TEST_F(EngineTest, AFailedInstallReportsTheMessageOfItsCode) {
  State state;
  const Path lock = env.installer.data_home / "quillmark-tallowby" / "installer.lock";
  std::filesystem::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(begin_install(env, state, payload_, package_, std::nullopt, true));
  ASSERT_TRUE(tallowby::testing::eventually([&] {
    auto e = seen();
    return !e.empty() && e.back().done;
  }));
  ::close(fd);
  EXPECT_EQ(seen().back(),
            (InstallEvent{.pct = 0,
                          .stage = "安装没成功",
                          .done = true,
                          .ok = false,
                          .message = "另一个安装程序正在运行。等它结束后点「重试」。"}));
  EXPECT_EQ(state.install_dir, std::nullopt);
}

}  // namespace
}  // namespace tallowby::setup
