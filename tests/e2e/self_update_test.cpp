// The self-update end to end: an installed copy of the built program in a temp folder, a
// loopback HTTPS site with a signed manifest offering 4.0.51-qm1, and over the bridge the
// check, the download and the install that ends the program; the installer replaces the
// program and starts the new version. The portable kind rolls back when the new executable
// cannot start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.hpp"
#include "platform/zip_archive.hpp"
#include "services/updates/https_site.hpp"
#include "services/updates/signing.hpp"
#include "setup/installer/installer.hpp"

namespace tallowby::e2e {
namespace {

namespace upd = services::updates;

// The "new version": a script that records how it was started.
const std::string kNewProgram =
    "#!/bin/sh\necho \"started $*\" > \"$TALLOWBY_TEST_HOME/new-version-started\"\n";

std::string digest(std::string_view b) { return core::crypto::hex_lower(core::crypto::sha256(b)); }

std::string installer_package() {
  setup::installer::Product p;
  p.product_code = "{6B1F2C3A-7D4E-4F58-9A60-1B2C3D4E5F60}";
  p.upgrade_code = "{0E3C5A71-2B64-4D89-8F1A-6C7D8E9F0A1B}";
  p.product_name = "Quillmark Tallowby";
  p.version = "4.0.5101";
  p.display_version = "4.0.51-qm1";
  p.registry_key = "Software\\quillmark\\Quillmark Tallowby";
  p.exe_name = "quillmark-tallowby";
  p.files = {{"quillmark-tallowby", digest(kNewProgram), 0755}};
  return *platform::build_zip(
      {{"product.json", setup::installer::product_json(p)}, {"quillmark-tallowby", kNewProgram}});
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all);
    install_dir_ = dir_.path() / "My Apps" / "Quillmark Tallowby";
    fs::create_directories(install_dir_);
    // The installed copy: the built programs, linked (an update replaces them by rename).
    fs::create_hard_link(binary_path(), install_dir_ / "quillmark-tallowby");
    fs::create_hard_link(TALLOWBY_INSTALLER, install_dir_ / "quillmark-tallowby-installer");
  }

  void publish(const std::string& msi, const std::string& portable) {
    // The published locations, as the maker's sites serve them.
    site_.set("/docs/assets/quillmark-tallowby-linux-stable.json",
              {.body = key_.envelope(upd::testing::release_payload("4.0.51-qm1", msi, portable))});
    site_.set("/downloads/tallowby/Quillmark-Tallowby-v4.0.51-qm1-Linux-x64.pkg.zip",
              {.body = msi});
    site_.set("/downloads/tallowby/Quillmark-Tallowby-v4.0.51-qm1-Linux-x64-Portable.zip",
              {.body = portable});
    json::Value endpoints = {
        {"update_main_site", site_.origin()},
        {"update_backup_site", site_.origin()},
        {"update_download_server", site_.origin()},
        {"update_public_key", key_.public_text()},
        {"update_ca_file", upd::testing::write_ca_file(dir_.path(), pki_.ca_pem)}};
    std::ofstream(env_.app_dir() / "service-endpoints.json") << json::dump_compact(endpoints);
  }

  BridgeInfo start() {
    auto bridge = start_headless(program_, env_, dir_.path(), "installed", 60s,
                                 install_dir_ / "quillmark-tallowby");
    EXPECT_TRUE(bridge) << program_->stderr_text();
    return bridge.value_or(BridgeInfo{});
  }

  TempDir dir_;
  ProgramEnv env_;
  fs::path install_dir_;
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  upd::testing::HttpsSite site_{pki_};
  upd::testing::SigningKey key_;
  std::unique_ptr<Program> program_;
};

TEST_F(SelfUpdateTest, TheInstallerReplacesTheProgramAndStartsTheNewVersion) {
  publish(installer_package(), "unused portable");
  const BridgeInfo b = start();
  auto check = invoke(b, "check_app_update_available", "{}");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.body, "\"4.0.51-qm1\"");
  auto download = invoke(b, "download_app_update", "{}");
  ASSERT_EQ(download.status, 200) << download.body;
  // With automatic updates off the download is kept but not announced.
  EXPECT_EQ(download.body, "null");

  // The program ends before it answers: the request is sent and the connection left open.
  const std::string body = R"({"version":"4.0.51-qm1"})";
  const std::string request =
      "POST /ipc/invoke/install_update_and_restart HTTP/1.1\r\nHost: " + b.host +
      "\r\nAuthorization: Bearer " + b.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(b.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(sock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(program_->wait(60s), std::optional<int>(0)) << program_->stderr_text();
  ::close(sock);

  const fs::path marker = env_.home / "new-version-started";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !read_file(marker).empty(); }))
      << "the new version was not started";
  EXPECT_EQ(read_file(install_dir_ / "quillmark-tallowby"), kNewProgram);
  // The new program took the installed name; the file's other name (the build's program, which
  // the install folder linked) keeps its own bytes.
  std::ifstream built(binary_path(), std::ios::binary);
  std::string magic(4, '\0');
  built.read(magic.data(), 4);
  EXPECT_EQ(magic, "\x7f" "ELF") << "the update wrote into another name of the old program";
  EXPECT_TRUE(fs::exists(env_.app_dir() / "updates" / "Quillmark-Tallowby-4.0.51-qm1.pkg.zip"));
  EXPECT_TRUE(fs::exists(env_.home / ".local/share/quillmark-tallowby/products/"
                                     "{6B1F2C3A-7D4E-4F58-9A60-1B2C3D4E5F60}.json"));
}

TEST_F(SelfUpdateTest, ThePortableKindRollsBackWhenTheNewProgramCannotStart) {
  std::ofstream(install_dir_ / "portable.ini") << "";
  // Not a program the system can execute.
  publish("unused installer", *platform::build_zip({{"quillmark-tallowby", "not a program"}}));
  const BridgeInfo b = start();
  struct stat before {};
  ASSERT_EQ(::stat((install_dir_ / "quillmark-tallowby").c_str(), &before), 0);
  auto install = invoke(b, "install_update_and_restart", "{}");
  EXPECT_EQ(install.status, 400);
  EXPECT_NE(install.body.find("无法启动更新，请重开 Tallowby 后再试："), std::string::npos)
      << install.body;
  struct stat after {};
  ASSERT_EQ(::stat((install_dir_ / "quillmark-tallowby").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the old program is back in place";
  program_->signal(SIGTERM);
  program_->wait(30s);
}

}  // namespace
}  // namespace tallowby::e2e
