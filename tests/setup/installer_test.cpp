// The per-user installer over the test package in a temp home: what lands where, the reported
// stages and percentage, and the result codes of a read-only folder and a held lock.
#include "setup/installer/installer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "setup/progress.hpp"
#include "setup_fixture.hpp"

namespace tallowby::setup::installer {
namespace {

using setup::testing::read_file;
using setup::testing::SetupHome;
using setup::testing::test_package;
using setup::testing::test_product;

// Each test gets a fresh temp home from SetupHome, whose constructor runs before this class's
// body, so home and env are ready when the package is written. The package starts as version
// 4.0.5001; a test that needs another one overwrites package_ before it calls install.
class InstallerTest : public ::testing::Test, public SetupHome {
 protected:
  InstallerTest() {
    package_ = home.path() / "test.pkg.zip";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open could leave install reading a cut-off archive.
    std::ofstream(package_, std::ios::binary) << test_package(test_product());
  }
  // Runs the installer in-process against the fixture's environment and returns its result code.
  // Installer messages go to progress when a test passes one and are dropped otherwise. The log
  // lands inside the temp home, so a failed assertion can print it.
  int install(std::map<std::string, std::string> props, InstallProgress* progress = nullptr) {
    InstallRequest req{.package = package_,
                       .properties = std::move(props),
                       .log_path = home.path() / "install.log"};
    return install_product(req, env.installer, [&](std::uint32_t type, const std::string& text) {
      if (progress) {
        progress->handle(type, text);
      }
    });
  }
  Path package_;
};

TEST_F(InstallerTest, InstallsFilesRecordsAndEntriesWithRisingStages) {
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  InstallProgress progress([&](const std::string& s, std::uint32_t p) { seen.emplace_back(s, p); });
  const Path dir = home.path() / "Apps" / "Quillmark Tallowby";
  // INSTALLDIR is passed with a trailing slash, and the folder read back from the records below is
  // expected in that same form.
  ASSERT_EQ(
      install({{"INSTALLDIR", dir.string() + "/"}, {"CREATEDESKTOPSHORTCUT", "1"}}, &progress),
      kSuccess)
      << read_file(home.path() / "install.log");

  EXPECT_EQ(read_file(dir / "quillmark-tallowby"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dir / "lib" / "engine"), "engine");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "quillmark-tallowby").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the 0755 that the package
  // manifest gives this file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_install_dir(env.installer, test_product().registry_key), dir.string() + "/");
  auto related = related_products(env.installer, test_product().upgrade_code);
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].version, "4.0.5001");
  const std::string menu =
      read_file(env.installer.data_home / "applications" / "quillmark-tallowby.desktop");
  EXPECT_NE(menu.find("Exec=\"" + (dir / "quillmark-tallowby").string() + "\" %u"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(env.installer.desktop_dir / "quillmark-tallowby.desktop"));
  // The scheme handler entry and the default for the scheme, before the program ever ran.
  EXPECT_TRUE(std::filesystem::exists(env.installer.data_home / "applications" /
                                      "quillmark-tallowby-handler.desktop"));
  // The fixture's run callback only records its arguments and reports exit code 0, so xdg-mime is
  // not really started and the system defaults stay as they were.
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"xdg-mime", "default", "quillmark-tallowby-handler.desktop",
                                      "x-scheme-handler/quillmark-tallowby"}));

  ASSERT_FALSE(seen.empty());
  std::uint32_t last = 0;
  std::vector<std::string> stages;
  // Checks that the percentage never drops and folds runs of the same stage into one entry. A
  // stage that came back after another would be listed twice and fail the comparison below.
  for (const auto& [stage, pct] : seen) {
    EXPECT_GE(pct, last);
    last = pct;
    if (stages.empty() || stages.back() != stage) {
      stages.push_back(stage);
    }
  }
  // Installer messages alone take the bar no further than 98, the cap InstallProgress keeps.
  EXPECT_EQ(last, 98u);
  EXPECT_EQ(stages, (std::vector<std::string>{"准备安装", "检查安装条件", "复制程序文件",
                                              "写入设置", "创建快捷方式", "登记卸载入口", "收尾"}));
}

TEST_F(InstallerTest, AnUpgradeReplacesTheRecordAndANewerInstallRefusesADowngrade) {
  ASSERT_EQ(install({}), kSuccess);
  // Opening the same path for writing truncates it, so the new archive replaces the old. The
  // different program text shows that the second install really rewrote the file, not just the
  // version record.
  std::ofstream(package_, std::ios::binary) << test_package(test_product("4.0.5002"), "new\n");
  ASSERT_EQ(install({}), kSuccess);
  const auto dir = read_install_dir(env.installer, test_product().registry_key);
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_file(Path(*dir) / "quillmark-tallowby"), "new\n");
  // 4.0.5001 is now below the recorded 4.0.5002, so the install is refused with the code for a
  // newer installed version.
  std::ofstream(package_, std::ios::binary) << test_package(test_product("4.0.5001"));
  EXPECT_EQ(install({}), kProductVersionNewer);
}

TEST_F(InstallerTest, AReadOnlyFolderAndAHeldLockGiveTheirCodes) {
  Path ro = home.path() / "ro";
  std::filesystem::create_directories(ro);
  ::chmod(ro.c_str(), 0555);
  // Asks whether the 0555 mode really stops this user from writing; without the check the test
  // would fail when run as root.
  if (::access(ro.c_str(), W_OK) == 0) {
    // Folder modes do not bind the superuser; sysfs refuses new entries to everyone.
    ro = "/sys";
  }
  EXPECT_EQ(install({{"INSTALLDIR", (ro / "Quillmark Tallowby").string()}}), kAccessDenied);

  const Path lock = env.installer.data_home / "quillmark-tallowby" / "installer.lock";
  std::filesystem::create_directories(lock.parent_path());
  // flock locks belong to the open file description, so this one also blocks an installer that
  // opens the file itself in the same process. Closing fd at the end releases it.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(install({}), kAlreadyRunning);
  ::close(fd);
}

TEST_F(InstallerTest, ACorruptFileInThePackageInstallsNothing) {
  auto product = test_product();
  // The archive is built by hand because test_package computes matching digests. Here the manifest
  // names a digest that is not the one of the stored "x", so the content check has to fail.
  product.files = {{"quillmark-tallowby", std::string(64, '0'), 0755}};
  std::ofstream(package_, std::ios::binary) << *platform::build_zip(
      {{"product.json", product_json(product)}, {"quillmark-tallowby", "x"}});
  EXPECT_EQ(install({}), kBadPackage);
  EXPECT_FALSE(std::filesystem::exists(env.installer.data_home / "Quillmark Tallowby"));
}

TEST(InstallerCommandLine, ReadsTheUpdatersArguments) {
  // The package is the argument after /i, and NAME=value arguments become properties. The
  // arguments arrive already split, so the space in INSTALLDIR needs no quoting.
  auto req =
      parse_command_line({"/i", "/u/p.pkg.zip", "/passive", "/norestart", "REBOOT=ReallySuppress",
                          "AUTOLAUNCHAPP=True", "INSTALLDIR=/home/u/My Apps/T"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->package, "/u/p.pkg.zip");
  EXPECT_EQ(req->properties.at("INSTALLDIR"), "/home/u/My Apps/T");
  EXPECT_EQ(req->properties.at("AUTOLAUNCHAPP"), "True");
  // Neither form yields a package path: the first has no /i, and the second has nothing after it.
  EXPECT_FALSE(parse_command_line({"/passive"}));
  EXPECT_FALSE(parse_command_line({"/i"}));
}

}  // namespace
}  // namespace tallowby::setup::installer
