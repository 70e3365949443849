// The sync's WebDAV client against a real WebDAV server: Debian's apache2 with mod_dav and
// mod_dav_fs, on a private configuration in a temp folder, started and stopped for this suite.
// Installed by scripts/bootstrap.sh (apache2-bin, without the system service, and apache2-utils
// for htpasswd); a missing binary fails the tests with that step, never skips them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../../core/scoped_temp_home.hpp"
#include "core/service_endpoints.hpp"
#include "eventually.hpp"
#include "loopback_ports.hpp"
#include "platform/spawn.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/sync/webdav.hpp"

namespace tallowby::services::sync {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::eventually;
using tallowby::testing::TempDir;

// Closes the message start() returns when a binary is not found, so the failed test itself names
// the remedy.
constexpr const char* kBootstrap = "run scripts/bootstrap.sh (Debian packages apache2-bin, apache2-utils)";

// apache2 lives in /usr/sbin, which a user's PATH may lack.
std::optional<fs::path> find_admin_program(std::string_view name) {
  // getenv() answers null when PATH is unset, and a std::string must not be built from null, so
  // the next line puts an empty text in its place.
  const char* path = std::getenv("PATH");
  return platform::find_on_path(name, std::string("/usr/sbin:/usr/bin:") + (path ? path : ""));
}

// One apache2 serving `htdocs` with WebDAV behind Basic authentication (user "me", password
// "pw") on a free loopback port. `start` answers the reason when the server did not come up.
class ApacheDav {
 public:
  // An empty string means the server accepts connections. The order of steps matters: the folders
  // and the password file exist before the ownership pass, so that pass covers them, and port_ is
  // chosen before config() writes it into the Listen line.
  std::string start() {
    const auto apache = find_admin_program("apache2");
    const auto htpasswd = find_admin_program("htpasswd");
    if (!apache || !htpasswd) {
      return std::string(apache ? "htpasswd" : "apache2") + " is missing: " + kBootstrap;
    }
    apache_ = *apache;
    const fs::path root = dir_.path();
    fs::create_directories(htdocs() / "dav");
    fs::create_directories(root / "logs");
    // -b takes the password from the arguments instead of prompting for it and -c creates the
    // file, so the call needs no terminal.
    auto pw = platform::run_captured(
        {.program = *htpasswd, .args = {"-bc", (root / "htpasswd").string(), "me", "pw"}});
    // There are two ways to fail: the run gave no result, and pw.error() says why, or htpasswd ran
    // and exited with a non-zero status, and its stderr says why.
    if (!pw || pw->status != 0) {
      return "htpasswd failed: " + (pw ? pw->stderr_text : pw.error().display());
    }
    port_ = tallowby::testing::free_loopback_port();
    // The effective user decides two things that must agree: whether the configuration names a
    // worker user, and whether the files below change owner.
    const bool as_root = ::geteuid() == 0;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // apache2 reads the file.
    std::ofstream(conf()) << config(as_root);
    if (as_root) {
      // The workers run as nobody: the DAV folder, the lock database and the password file must
      // be theirs to use.
      const passwd* nobody = ::getpwnam("nobody");
      // getpwnam() answers null for an unknown user, and pw_uid is read from the result in the
      // loop below.
      if (nobody == nullptr) {
        return "no user nobody";
      }
      // The iterator visits what lies under root but not root itself, hence the separate chown
      // after the loop. A group of -1 leaves the group as it is.
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        (void)::chown(e.path().c_str(), nobody->pw_uid, static_cast<gid_t>(-1));
      }
      (void)::chown(root.c_str(), nobody->pw_uid, static_cast<gid_t>(-1));
    }
    // The command returns once the server has detached, so its exit status is not taken as
    // readiness; the port is polled for that below.
    auto started = platform::run_captured({.program = apache_,
                                           .args = {"-f", conf().string(), "-k", "start"},
                                           .timeout = std::chrono::seconds(60)});
    if (!started || started->status != 0) {
      return "apache2 -k start failed: " +
             (started ? started->stdout_text + started->stderr_text : started.error().display());
    }
    // Set before the wait for the port, so that the destructor also stops a server that started
    // but never accepted a connection.
    running_ = true;
    // The detached server no longer writes to the captured output, so a timeout here is explained
    // with its error log.
    if (!eventually([&] { return tallowby::testing::loopback_accepts(port_); })) {
      return "apache2 never accepted on port " + std::to_string(port_) + ": " +
             read(root / "logs" / "error.log");
    }
    return {};
  }

  ~ApacheDav() {
    // Nothing needs stopping when start() gave up before the server ran. Otherwise the stop
    // command merely signals the main process, hence the wait for the pid file: dir_ is destroyed
    // right after this body, and the server should no longer be using the folder then.
    if (!running_) {
      return;
    }
    (void)platform::run_captured({.program = apache_,
                                  .args = {"-f", conf().string(), "-k", "stop"},
                                  .timeout = std::chrono::seconds(60)});
    // The main process removes its pid file as it goes.
    (void)eventually([&] { return !fs::exists(dir_.path() / "httpd.pid"); });
  }

  // Carries no trailing slash, so callers append a path such as "/dav/". It is useful after
  // start() has chosen the port.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path htdocs() const { return dir_.path() / "htdocs"; }

 private:
  fs::path conf() const { return dir_.path() / "httpd.conf"; }

  // A file that can't be opened gives an empty string, so a missing log doesn't hide the failure
  // being reported.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Every path written here is absolute, and the server's own files lie under the temp folder,
  // which keeps it apart from an apache2 installed on the system. It reads port_, so the port must
  // be chosen first.
  std::string config(bool as_root) const {
    const std::string root = dir_.path().string();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string c;
    c += "ServerRoot \"" + root + "\"\n";
    c += "PidFile \"" + root + "/httpd.pid\"\n";
    c += "DefaultRuntimeDir \"" + root + "\"\n";
    c += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
    c += "ServerName 127.0.0.1\n";
    // The name fills both places: "dav_fs" gives "LoadModule dav_fs_module
    // /usr/lib/apache2/modules/mod_dav_fs.so". Keep dav ahead of dav_fs, which depends on it.
    for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                          "auth_basic", "dav", "dav_fs"}) {
      c += "LoadModule " + std::string(m) + "_module " + modules + "mod_" + m + ".so\n";
    }
    // A server started as root hands its workers to this user. An ordinary user can't switch
    // accounts, so the lines are left out and the workers run as the user who started the tests.
    if (as_root) {
      c += "User nobody\nGroup nogroup\n";
    }
    c += "ErrorLog \"" + root + "/logs/error.log\"\n";
    // The workers create the lock files at this path, directly in root, so they need write access
    // to root and not just to htdocs.
    c += "DAVLockDB \"" + root + "/DAVLock\"\n";
    c += "DocumentRoot \"" + htdocs().string() + "\"\n";
    c += "<Directory \"" + htdocs().string() + "\">\n";
    // The requirement has no exception by method, so PROPFIND, MKCOL, PUT and GET alike get 401
    // without a valid user.
    c += "  Dav On\n  AuthType Basic\n  AuthName \"sync\"\n";
    c += "  AuthUserFile \"" + root + "/htpasswd\"\n  Require valid-user\n</Directory>\n";
    return c;
  }

  TempDir dir_;
  fs::path apache_;
  int port_ = 0;
  // Tells the destructor whether there is a server to stop.
  bool running_ = false;
};

// One server is shared by the whole suite, and what a test stores stays on disk for the next ones.
// Each test therefore uses names of its own: "f", "tallowby sync", "exact" and "over". The client
// objects are rebuilt for each test.
class WebDavApacheTest : public proxy::testing::RuntimeTest {
 protected:
  // The reason is kept instead of asserted here, so that SetUp() can report it for each test.
  static void SetUpTestSuite() {
    server_ = new ApacheDav();
    failure_ = new std::string(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete failure_;
  }
  // A fatal failure in SetUp() keeps the test body from running, so no test talks to a server that
  // isn't there.
  void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

  settings::WebDavSyncSettings settings() const {
    settings::WebDavSyncSettings s;
    s.base_url = server_->origin() + "/dav/";
    s.username = "me";
    s.password = "pw";
    return s;
  }
  static std::optional<WebDavAuth> auth() { return webdav_auth("me", "pw"); }

  static ApacheDav* server_;
  static std::string* failure_;
  // Members are built in the order of declaration: client_ takes http_ and endpoints_, so it must
  // stay below them.
  proxy::HttpClient http_{rt_, proxy::default_client_settings()};
  core::ServiceEndpoints endpoints_;
  WebDavClient client_{http_, endpoints_, std::chrono::seconds(30), std::chrono::seconds(30)};
};
ApacheDav* WebDavApacheTest::server_ = nullptr;
std::string* WebDavApacheTest::failure_ = nullptr;

TEST_F(WebDavApacheTest, ConnectionCheckIs401WithoutCredentialsAnd207With) {
  const std::string base = server_->origin() + "/dav/";
  auto without = run(check_webdav_connection(client_, base, std::nullopt));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().en,
            "WebDAV PROPFIND failed: 401 Unauthorized (" + base +
                "). Please check WebDAV username/password and directory permissions.");
  auto with = run(check_webdav_connection(client_, base, auth()));
  EXPECT_TRUE(with) << with.error().display();

  // A wrong password on a write must fail like a missing one, and the check on disk below shows
  // that the refused body left no file.
  auto wrong = run(webdav_put_bytes(client_, base + "f", webdav_auth("me", "nope"), "x",
                                    "text/plain"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().en, "WebDAV PUT failed: 401 Unauthorized (" + base +
                                  "f). Please check WebDAV username/password and directory "
                                  "permissions.");
  EXPECT_FALSE(fs::exists(server_->htdocs() / "dav" / "f"));
}

TEST_F(WebDavApacheTest, FoldersLevelByLevelUnderARootWithSpacesThenFilesRoundTrip) {
  // The root is split at its slash, so the levels are "tallowby sync", "with spaces", "v2",
  // "db-v6" and "round trip".
  auto s = settings();
  s.remote_root = "tallowby sync/with spaces";
  s.profile = "round trip";
  // The first level exists already: MKCOL answers 405 and the folder is taken as it is.
  fs::create_directories(server_->htdocs() / "dav" / "tallowby sync");
  // This folder is made after start() changed the owners, so under root it belongs to root, and
  // the workers could not create the next level in it.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((server_->htdocs() / "dav" / "tallowby sync").c_str(), nobody->pw_uid,
                      static_cast<gid_t>(-1)),
              0);
  }
  auto made = run(ensure_webdav_dirs(client_, s.base_url, auth(), webdav_remote_segments(s, false)));
  ASSERT_TRUE(made) << made.error().display();
  const fs::path folder =
      server_->htdocs() / "dav" / "tallowby sync" / "with spaces" / "v2" / "db-v6" / "round trip";
  EXPECT_TRUE(fs::is_directory(folder));
  // Again, with every level present.
  made = run(ensure_webdav_dirs(client_, s.base_url, auth(), webdav_remote_segments(s, false)));
  EXPECT_TRUE(made) << made.error().display();

  const std::string url = *webdav_file_url(s, false, "db.sql");
  auto put = run(webdav_put_bytes(client_, url, auth(), "SELECT 1;", "application/sql"));
  ASSERT_TRUE(put) << put.error().display();
  // Reading the file from disk checks the upload without relying on the client's own GET.
  std::ifstream stored(folder / "db.sql", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "SELECT 1;");

  // apache2 gives a weak etag to a file changed less than a second before the request; a time
  // ahead of the clock keeps it so however slow this run is.
  const auto ahead = fs::last_write_time(folder / "db.sql") + std::chrono::hours(1);
  fs::last_write_time(folder / "db.sql", ahead);
  auto got = run(webdav_get_bytes(client_, url, auth(), 1024));
  // The result has two layers: the outer one holds a failure, the inner one is empty when the file
  // is absent. Both are tested before the bytes are read.
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().display());
  EXPECT_EQ((*got)->bytes, "SELECT 1;");
  auto etag = run(webdav_head_etag(client_, url, auth()));
  ASSERT_TRUE(etag && *etag) << (etag ? "absent" : etag.error().display());
  EXPECT_TRUE((*etag)->starts_with("W/\"") && (*etag)->ends_with("\"")) << **etag;
  // GET and HEAD must give the same text for an unchanged file, weak prefix and quotes included.
  EXPECT_EQ((*got)->etag, *etag);

  const std::string missing = *webdav_file_url(s, false, "skills.zip");
  EXPECT_EQ(*run(webdav_get_bytes(client_, missing, auth(), 1024)), std::nullopt);
  EXPECT_EQ(*run(webdav_head_etag(client_, missing, auth())), std::nullopt);
}

TEST_F(WebDavApacheTest, AMissingParentIs409WithItsHint) {
  // The client creates the listed segments but not the path of the base URL. "/nowhere/" doesn't
  // exist, so MKCOL for "/nowhere/a/" lacks its parent.
  auto made = run(ensure_webdav_dirs(client_, server_->origin() + "/nowhere/", auth(), {"a"}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().en, "WebDAV MKCOL failed: 409 Conflict (" + server_->origin() +
                                 "/nowhere/a/). Please ensure the parent directory exists.");
}

TEST_F(WebDavApacheTest, ManifestLimitIsOneMebibyte) {
  const std::string exact_url = server_->origin() + "/dav/exact";
  const std::string over_url = server_->origin() + "/dav/over";
  ASSERT_TRUE(run(webdav_put_bytes(client_, exact_url, auth(), std::string(kMaxManifestBytes, 'x'),
                                   "application/json")));
  // The upload one byte over the limit succeeds, because the limit is an argument of the download.
  ASSERT_TRUE(run(webdav_put_bytes(client_, over_url, auth(),
                                   std::string(kMaxManifestBytes + 1, 'x'), "application/json")));
  auto exact = run(webdav_get_bytes(client_, exact_url, auth(), kMaxManifestBytes));
  ASSERT_TRUE(exact && *exact) << (exact ? "absent" : exact.error().display());
  EXPECT_EQ((*exact)->bytes.size(), kMaxManifestBytes);
  auto over = run(webdav_get_bytes(client_, over_url, auth(), kMaxManifestBytes));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().en, "WebDAV response body exceeds limit (1 MB): " + over_url);
}

}  // namespace
}  // namespace tallowby::services::sync
