// The update check and download against loopback HTTPS sites whose authority is made at test
// time: site order, the package checks, one download for two calls, the setting's effect on
// what is announced, and the background check's timing.
#include "services/updates/update_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "https_site.hpp"
#include "signing.hpp"

namespace tallowby::services::updates {
namespace {

using testing::Answer;
using testing::HttpsSite;
using testing::release_payload;
using testing::SigningKey;

// The package bodies. publish() puts their size and SHA-256 in the manifest, so the 23 bytes of
// kMsi are what a download must match.
const std::string kMsi = "installer package bytes";
const std::string kPortable = "portable zip bytes";

class UpdateServiceTest : public ::testing::Test {
 protected:
  // The body runs after all the members are built, so the folder and the authority it needs are
  // already there.
  UpdateServiceTest() { ca_file_ = testing::write_ca_file(dir_.path(), pki_.ca_pem); }

  // Each call builds a fresh service on the same three sites, key and switches. The default
  // version makes 4.0.51-qm1 newer and 4.0.50-qm1 not newer. The callbacks hold this fixture's
  // address, so a service must not outlive the test that made it.
  std::unique_ptr<UpdateService> make(std::string current = "4.0.50-qm1") {
    UpdateDeps deps;
    deps.sites = {main_.origin(), backup_.origin(), download_.origin()};
    deps.public_key = key_.public_text();
    deps.current_version = std::move(current);
    deps.client.ca_file = ca_file_;
    // Read at the time of the call, so a test can flip enabled_ after make() and the same service
    // sees it.
    deps.auto_update_enabled = [this] { return enabled_.load(); };
    deps.install_kind = [] { return InstallKind::Msi; };
    deps.announce = [this](const std::optional<ReadyUpdateInfo>& info) {
      // The lock pairs with announced(). An empty info is recorded too, since announcing null is
      // an event the tests count.
      std::lock_guard lock(mu_);
      announced_.push_back(info);
    };
    return std::make_unique<UpdateService>(std::move(deps));
  }

  // Signs with key_, whose public half make() hands to the service. Only the manifest is put on
  // the site: the package body is set separately, so a test can let the two disagree.
  void publish(HttpsSite& site, std::string_view version, const std::string& msi = kMsi) {
    site.set(std::string(kManifestPath),
             {.body = key_.envelope(release_payload(version, msi, kPortable))});
  }
  std::string msi_path(HttpsSite& site, std::string_view version) {
    const std::string file = package_file_name(version, asset_name(InstallKind::Msi));
    // Sites are told apart by address. The download server keeps files in one flat folder, while
    // the other two have a folder per version, such as "v4.0.51-qm1".
    if (&site == &download_) {
      return "/downloads/tallowby/" + file;
    }
    return "/docs/downloads/tallowby/v" + std::string(version) + "/" + file;
  }
  std::vector<std::optional<ReadyUpdateInfo>> announced() {
    // Returns a copy made under the lock, so the caller can index it without holding mu_.
    std::lock_guard lock(mu_);
    return announced_;
  }

  tallowby::testing::TempDir dir_;
  // Must stay above the sites: members are built in the order of declaration, and each HttpsSite
  // takes pki_ in its initialiser.
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  std::string ca_file_;
  SigningKey key_;
  HttpsSite main_{pki_}, backup_{pki_}, download_{pki_};
  std::atomic<bool> enabled_{true};
  std::mutex mu_;
  std::vector<std::optional<ReadyUpdateInfo>> announced_;  // guarded by mu_
};

TEST_F(UpdateServiceTest, ARedirectingMainSiteFailsWithItsStatusAndTheBackupDecides) {
  // The Location leads to a path on the backup site that nothing else asks for, so a followed
  // redirect would show up in the count for "/x".
  main_.set(std::string(kManifestPath),
            {.status = 302, .extra_headers = "Location: " + backup_.origin() + "/x\r\n"});
  publish(backup_, "4.0.51-qm1");
  auto release = make()->fetch_verified_release();
  ASSERT_TRUE(release) << release.error().display();
  // There are two levels: the outer result says whether the check worked, the inner optional
  // whether it found a newer release.
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version, "4.0.51-qm1");
  EXPECT_EQ(backup_.requests("/x"), 0) << "the redirect is not followed";
}

TEST_F(UpdateServiceTest, AVerifiedButNotNewerMainManifestEndsTheCheck) {
  publish(main_, "4.0.50-qm1");
  // The backup offers a newer version on purpose. Were it asked, the check would return a release,
  // so the empty answer and the zero count both show that the main site's word was final.
  publish(backup_, "4.0.52-qm1");
  auto release = make()->fetch_verified_release();
  ASSERT_TRUE(release);
  EXPECT_FALSE(*release);
  EXPECT_EQ(backup_.requests(std::string(kManifestPath)), 0);
}

TEST_F(UpdateServiceTest, BothSitesFailingJoinTheirTexts) {
  main_.set(std::string(kManifestPath), {.status = 500});
  // The temporary SigningKey makes a key of its own, so the envelope is well formed but its
  // signature does not match the public key given to the service.
  backup_.set(std::string(kManifestPath),
              {.body = SigningKey().envelope(release_payload("4.0.51-qm1", kMsi, kPortable))});
  auto release = make()->fetch_verified_release();
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(),
            "两站均未能提供有效更新清单（更新服务器返回 HTTP 500 / 更新清单签名验证失败）");
  // The sites still fail as before, yet the text names only the version: "4.0.50" without its
  // "-qm1" ending is refused.
  EXPECT_EQ(make("4.0.50")->fetch_verified_release().error().display(), "当前定制版版本号无效");
}

// The caller sees the fixed texts; why each manifest did not read is logged with its site.
TEST_F(UpdateServiceTest, AnUnreadableManifestIsLoggedWithTheRecordThatFailed) {
  std::mutex log_mu;
  std::vector<std::string> warnings;  // guarded by log_mu
  // The capture holds references to log_mu and warnings, both locals of this test. Other levels
  // and targets are dropped so that the exact comparison below is not upset by them.
  log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Warn && target == kLogTarget) {
      std::lock_guard lock(log_mu);
      warnings.emplace_back(message);
    }
  });
  main_.set(std::string(kManifestPath), {.body = R"({"payload":"AA=="})"});
  // Signed with the right key, so it passes the signature check and fails only on its contents.
  // The payload is 47 characters long, which is the column in the logged text; the 18 above is
  // likewise the length of the main site's body.
  backup_.set(std::string(kManifestPath),
              {.body = key_.envelope(R"({"schema":1,"product":"com.quillmark.tallowby"})")});
  auto release = make()->fetch_verified_release();
  // Taken off before the first ASSERT, which would leave the test early with the capture still
  // pointing at dead locals.
  log::set_capture({});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(),
            "两站均未能提供有效更新清单（更新清单格式错误 / 更新清单内容错误）");
  std::lock_guard lock(log_mu);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "更新清单格式错误 (" + main_.origin() +
                              "): missing field `signature` at line 1 column 18",
                          "更新清单内容错误 (" + backup_.origin() +
                              "): missing field `version` at line 1 column 47",
                      }));
}

TEST_F(UpdateServiceTest, EachMirrorFailureIsNotedAndTheFirstVerifiedPackageWins) {
  publish(main_, "4.0.51-qm1");
  const std::string version = "4.0.51-qm1";
  // The download server sends one byte short, the main site declares too much, the backup
  // site sends more than declared without a length.
  download_.set(msi_path(download_, version), {.body = kMsi.substr(1)});
  main_.set(msi_path(main_, version), {.body = kMsi, .declared = kMsi.size() + 1});
  backup_.set(msi_path(backup_, version), {.body = kMsi + "x", .declare_length = false});
  auto service = make();
  auto r = service->start_update_download();
  // The manifest says 23 bytes. The download server's 22 fail the package check, the main site's
  // declared 24 is an odd size, and the backup's 24 undeclared bytes pass the limit. The texts are
  // joined in the order the sources were tried.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "所有下载源均未能提供已验证的更新包（更新包校验失败 / 更新文件大小异常 / "
            "更新文件超过大小限制）");
  EXPECT_FALSE(service->downloading());
  EXPECT_TRUE(announced().empty());

  // Only the backup is mended. The two sources before it still fail, so a success shows that the
  // service goes on past them, and that a failed attempt does not block the next.
  backup_.set(msi_path(backup_, version), {.body = kMsi, .declare_length = false});
  r = service->start_update_download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (ReadyUpdateInfo{version}));
}

TEST_F(UpdateServiceTest, TwoDownloadsFetchTheManifestTwiceAndThePackageOnce) {
  publish(main_, "4.0.51-qm1");
  download_.set(msi_path(download_, "4.0.51-qm1"), {.body = kMsi});
  auto service = make();
  auto first = service->start_update_download();
  auto second = service->start_update_download();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The manifest is asked for on each call, because a newer release may have appeared; the package
  // already held is not fetched again.
  EXPECT_EQ(main_.requests(std::string(kManifestPath)), 2);
  EXPECT_EQ(download_.requests(msi_path(download_, "4.0.51-qm1")), 1);
  EXPECT_EQ(announced().size(), 1u) << "the second call sends no event";

  // A newer release replaces the ready one; a later check without a newer one discards it.
  publish(main_, "4.0.52-qm1", "newer installer");
  download_.set(msi_path(download_, "4.0.52-qm1"), {.body = "newer installer"});
  EXPECT_EQ(*service->start_update_download(), (ReadyUpdateInfo{"4.0.52-qm1"}));
  publish(main_, "4.0.50-qm1");
  EXPECT_EQ(*service->start_update_download(), std::nullopt);
  const auto events = announced();
  // One event each for 4.0.51, 4.0.52 and the discard; the repeated call for 4.0.51 added none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (ReadyUpdateInfo{"4.0.52-qm1"}));
  EXPECT_EQ(events[2], std::nullopt);
}

TEST_F(UpdateServiceTest, WithUpdatesOffTheDownloadIsKeptButAnsweredAndAnnouncedAsNull) {
  enabled_ = false;
  publish(main_, "4.0.51-qm1");
  download_.set(msi_path(download_, "4.0.51-qm1"), {.body = kMsi});
  auto service = make();
  auto r = service->start_update_download();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  // An event is still sent with updates off, but it carries no version.
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0], std::nullopt);
  enabled_ = true;
  // The switch alone brings the version back, with no new download call, so the package was kept
  // all along.
  EXPECT_EQ(service->ready_update_version(), (ReadyUpdateInfo{"4.0.51-qm1"}));
  service->discard_ready_update();
  EXPECT_EQ(service->ready_update_version(), std::nullopt);
  EXPECT_EQ(announced().size(), 2u);
}

TEST_F(UpdateServiceTest, TheBackgroundCheckRunsFirstAfterSixtySecondsThenEverySixHours) {
  publish(main_, "4.0.50-qm1");
  enabled_ = false;
  auto service = make();
  std::vector<std::pair<std::chrono::seconds, int>> sleeps;  // (duration, checks before it)
  // The callback stands in for sleeping: it notes the wait and the checks made so far, and
  // returning false on the fourth call ends the loop. The switch is off for the first tick and
  // turned on in the second call, which gives the counts 0, 0, 1, 2. The manifest is not newer, so
  // no package is needed.
  service->run_check_loop([&](std::chrono::seconds d) {
    sleeps.emplace_back(d, main_.requests(std::string(kManifestPath)));
    if (sleeps.size() == 2) {
      enabled_ = true;  // turned on during the first interval
    }
    return sleeps.size() < 4;
  });
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], std::pair(kFirstCheckDelay, 0));
  EXPECT_EQ(sleeps[1], std::pair(kCheckInterval, 0)) << "off at the first tick: no check";
  EXPECT_EQ(sleeps[2], std::pair(kCheckInterval, 1));
  EXPECT_EQ(sleeps[3], std::pair(kCheckInterval, 2));
}

// A folder named like the marker used to make the copy portable, so an update would have
// swapped the executable of an installed copy.
TEST(PortableInstall, OnlyAFileNamedPortableIniMarksTheCopy) {
  tallowby::testing::TempDir dir;
  EXPECT_FALSE(is_portable_folder(dir.path()));
  std::filesystem::create_directory(dir.path() / "portable.ini");
  EXPECT_FALSE(is_portable_folder(dir.path()));
  // The folder has to go first, since a file of the same name cannot be created beside it.
  std::filesystem::remove(dir.path() / "portable.ini");
  // The temporary stream is closed at the end of the statement. The file stays empty: its presence
  // is enough.
  std::ofstream(dir.path() / "portable.ini") << "";
  EXPECT_TRUE(is_portable_folder(dir.path()));
}

}  // namespace
}  // namespace tallowby::services::updates
