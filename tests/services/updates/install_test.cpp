// Installing an update: the saved package and the installer's argv, the portable swap with its
// roll-back, and the whole sequence with the exit steps and the detached start replaced.
#include "services/updates/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "https_site.hpp"
#include "platform/zip_archive.hpp"
#include "signing.hpp"

namespace tallowby::services::updates {
namespace {

namespace asio = boost::asio;
using testing::HttpsSite;
using testing::SigningKey;

// A file that cannot be opened reads as an empty string, so compare against non-empty contents to
// prove that a file exists.
std::string read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces earlier contents. The temporary stream closes at the end of the statement, so the next
// line already sees the bytes; the parent folder must exist.
void write_file(const Path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// Each pair is an entry name and its contents, and a name ending in "/" makes a folder entry. The
// entries must be ones build_zip accepts, because its result is dereferenced directly.
std::string zip_of(std::vector<std::pair<std::string, std::string>> files) {
  return *platform::build_zip(files);
}

TEST(SaveInstallerPackage, ReplacesAPackageOfTheSameVersion) {
  tallowby::testing::TempDir dir;
  auto first = save_installer_package(dir.path(), "one", "4.0.51-qm1");
  ASSERT_TRUE(first) << first.error().display();
  auto second = save_installer_package(dir.path(), "two", "4.0.51-qm1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir.path() / "updates" / "Quillmark-Tallowby-4.0.51-qm1.pkg.zip");
  EXPECT_EQ(read_file(*second), "two");
  // One entry in the folder shows that the second save reused the name and left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "updates"), {}), 1);
}

// The arguments are separate strings with no shell in between, so the space in "My Apps" needs no
// quotes; adding some would make them part of the path.
TEST(InstallerArguments, KeepAFolderWithSpacesAsOneArgument) {
  EXPECT_EQ(installer_arguments("/p/a.pkg.zip", "/home/u/My Apps/Tallowby"),
            (std::vector<std::string>{"/i", "/p/a.pkg.zip", "/passive", "/norestart",
                                      "REBOOT=ReallySuppress", "AUTOLAUNCHAPP=True",
                                      "INSTALLDIR=/home/u/My Apps/Tallowby"}));
}

TEST(StagePortableSwap, PutsTheNewProgramInPlaceAndKeepsTheOldOne) {
  tallowby::testing::TempDir dir;
  const Path exe = dir.path() / "quillmark-tallowby";
  write_file(exe, "old program");
  auto backup = stage_portable_swap(exe, zip_of({{"quillmark-tallowby", "new program"}}));
  ASSERT_TRUE(backup) << backup.error().display();
  EXPECT_EQ(*backup, dir.path() / ".quillmark-update" / "previous");
  EXPECT_EQ(read_file(exe), "new program");
  EXPECT_EQ(read_file(*backup), "old program");
  // The owner's execute bit has to be set on the swapped file, or the new program could not be
  // started.
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Only the executable and the backup folder are left: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// The program must sit at the archive's root, be a file and have contents. Each refusal has to
// leave the old executable as it was, which is checked after every case in a folder of its own.
TEST(StagePortableSwap, RefusesArchivesWithoutAUsableProgram) {
  struct Case {
    const char* name;
    std::string data;
    const char* failure;  // null: the archive reader's own text
  } cases[] = {
      {"not an archive", "plain bytes", nullptr},
      {"program in a sub-folder", zip_of({{"bin/quillmark-tallowby", "x"}}), nullptr},
      {"empty program", zip_of({{"quillmark-tallowby", ""}}), "便携包内的程序大小异常"},
      {"a folder of that name", zip_of({{"quillmark-tallowby/", ""}}), nullptr},
  };
  for (const auto& c : cases) {
    tallowby::testing::TempDir dir;
    const Path exe = dir.path() / "quillmark-tallowby";
    write_file(exe, "old program");
    auto r = stage_portable_swap(exe, c.data);
    ASSERT_FALSE(r) << c.name;
    if (c.failure != nullptr) {
      EXPECT_EQ(r.error().display(), c.failure) << c.name;
    }
    EXPECT_EQ(read_file(exe), "old program") << c.name;
  }
}

// The whole install with a loopback site offering 4.0.51-qm1.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : rt_(2, 2) {
    runtime::Runtime::set_global(&rt_);
    exe_ = dir_.path() / "app" / "quillmark-tallowby";
    std::filesystem::create_directories(exe_.parent_path());
    write_file(exe_, "old program");
  }
  // Runs before the members are destroyed, so the global pointer is cleared while rt_ still
  // exists.
  ~InstallTest() override { runtime::Runtime::set_global(nullptr); }

  // The manifest describes both packages, from the same bytes the site serves, but only the chosen
  // kind gets a download answer. kind_ is what the service's install_kind callback reads when it
  // is called.
  void offer(InstallKind kind) {
    kind_ = kind;
    const std::string payload = testing::release_payload("4.0.51-qm1", installer_, portable_);
    site_.set(std::string(kManifestPath), {.body = key_.envelope(payload)});
    const std::string file = package_file_name("4.0.51-qm1", asset_name(kind));
    site_.set("/downloads/tallowby/" + file,
              {.body = kind == InstallKind::Portable ? portable_ : installer_});
  }

  // All three site slots point at the one loopback site, and the key and trust root are the
  // fixture's own. The callback captures this, so the service must not outlive the fixture.
  std::unique_ptr<UpdateService> service() {
    UpdateDeps deps;
    deps.sites = {site_.origin(), site_.origin(), site_.origin()};
    deps.public_key = key_.public_text();
    deps.client.ca_file = testing::write_ca_file(dir_.path(), pki_.ca_pem);
    deps.auto_update_enabled = [] { return true; };
    deps.install_kind = [this] { return kind_; };
    return std::make_unique<UpdateService>(std::move(deps));
  }

  InstallEnv env() {
    InstallEnv e;
    e.exe_path = [this]() -> Result<Path> { return exe_; };
    e.app_dir = dir_.path() / "config";
    e.exit_sequence = [this]() -> awaitable<void> {
      steps_.push_back("exit sequence");
      co_return;
    };
    // The step is recorded even when the start is made to fail. The program is read at this moment
    // because a roll-back may replace the file before the test can look at it.
    e.start_detached = [this](const Path& program, const std::vector<std::string>& argv) -> Status {
      steps_.push_back("start " + program.string());
      argv_ = argv;
      started_program_ = read_file(program);
      if (!start_ok_) {
        return fail(AppError::message("exec failed"));
      }
      return {};
    };
    // Only records the code, so the test process lives on and can check what followed.
    e.end_process = [this](int code) { steps_.push_back("end " + std::to_string(code)); };
    return e;
  }

  // Blocks the test thread until the coroutine, running on rt_'s executor, has finished; e
  // therefore stays alive for as long as the install uses it.
  Status install(UpdateService& s, std::optional<std::string> version) {
    InstallEnv e = env();
    return asio::co_spawn(rt_.io_executor(), install_app_update(s, e, std::move(version)),
                          asio::use_future)
        .get();
  }

  // Declared first and so destroyed last, after the site and the other members. pki_ must also
  // stay ahead of site_, which is built from it.
  runtime::Runtime rt_;
  tallowby::testing::TempDir dir_;
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  HttpsSite site_{pki_};
  SigningKey key_;
  Path exe_;
  InstallKind kind_ = InstallKind::Msi;
  std::string installer_ = "installer package";
  std::string portable_ = zip_of({{"quillmark-tallowby", "new program"}});
  bool start_ok_ = true;
  std::vector<std::string> steps_;
  std::vector<std::string> argv_;
  std::string started_program_;
};

// The exit sequence has to finish before the installer starts, and the process ends only after
// that start succeeded. The package goes under the configuration folder, while the installer
// program is looked up beside the executable.
TEST_F(InstallTest, TheInstallerKindSavesThePackageAndStartsTheInstallerAfterTheExitSequence) {
  offer(InstallKind::Msi);
  const Path installer = exe_.parent_path() / "quillmark-tallowby-installer";
  write_file(installer, "installer program");
  auto s = service();
  ASSERT_TRUE(install(*s, "4.0.51-qm1"));
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"exit sequence", "start " + installer.string(), "end 0"}));
  const Path saved = dir_.path() / "config" / "updates" / "Quillmark-Tallowby-4.0.51-qm1.pkg.zip";
  EXPECT_EQ(read_file(saved), installer_);
  // Seven installer arguments follow the entry at 0, which puts the package path at 2 and the
  // folder at 7.
  ASSERT_EQ(argv_.size(), 8u);
  EXPECT_EQ(argv_[2], saved.string());
  EXPECT_EQ(argv_[7], "INSTALLDIR=" + exe_.parent_path().string());
  EXPECT_FALSE(s->install_flag.load());
}

TEST_F(InstallTest, AChangedVersionOrASecondInstallIsRefusedBeforeAnythingStarts) {
  offer(InstallKind::Msi);
  auto s = service();
  auto changed = install(*s, "4.0.50-qm9");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "可用版本已变化，请重新检查并确认更新");
  EXPECT_EQ(site_.requests("/downloads/tallowby/" +
                           package_file_name("4.0.51-qm1", asset_name(InstallKind::Msi))),
            0);
  // Set by hand to stand for an install in progress. With no version requested, the version check
  // cannot be the cause of the refusal, so it comes from the flag. Clearing the flag on this path
  // would let another install in beside the running one.
  s->install_flag = true;
  auto second = install(*s, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "正在安装更新，请稍候");
  EXPECT_TRUE(s->install_flag.load()) << "the flag stays with the running install";
  EXPECT_TRUE(steps_.empty());
}

// Works only while the version the service compares with is at least 4.0.50-qm1, and the other
// install tests need it below 4.0.51-qm1; a version bump has to move these numbers.
TEST_F(InstallTest, NoNewerReleaseAnswersSuccessAndStartsNothing) {
  site_.set(std::string(kManifestPath),
            {.body = key_.envelope(testing::release_payload("4.0.50-qm1", "a", "b"))});
  auto s = service();
  ASSERT_TRUE(install(*s, std::nullopt));
  EXPECT_TRUE(steps_.empty());
}

TEST_F(InstallTest, ThePortableKindSwapsTheProgramAndRollsBackWhenItCannotStart) {
  offer(InstallKind::Portable);
  auto s = service();
  ASSERT_TRUE(install(*s, std::nullopt));
  EXPECT_EQ(started_program_, "new program");
  EXPECT_EQ(argv_, (std::vector<std::string>{exe_.string()}));

  // Back to the old program, and this time the new one does not start.
  write_file(exe_, "old program");
  start_ok_ = false;
  steps_.clear();
  // The same service accepts a second install, so the first one released its flag. This time the
  // start fails after the swap, the backup goes back in place, and the start error is appended to
  // the message.
  auto r = install(*s, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "无法启动更新，请重开 Tallowby 后再试：exec failed");
  EXPECT_EQ(read_file(exe_), "old program");
  EXPECT_EQ(steps_.back(), "start " + exe_.string()) << "the process was not ended";
  EXPECT_FALSE(s->install_flag.load());
}

}  // namespace
}  // namespace tallowby::services::updates
