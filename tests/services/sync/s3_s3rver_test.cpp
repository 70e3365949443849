// The sync's S3 client against a real S3-compatible server: s3rver from npm, pinned by the lock
// file in tests/s3rver and installed there by scripts/bootstrap.sh (`npm ci`). A missing server
// fails the tests with that step, never skips them. s3rver knows one access key ("S3RVER") but
// does not check signatures: the signer has its own tests beside the loopback fake. A snapshot
// also goes from one device to another through it, encrypted, as the user's S3 sync sends it.

#include <gtest/gtest.h>


#include "../../core/scoped_temp_home.hpp"
#include "core/service_endpoints.hpp"
#include "eventually.hpp"
#include "loopback_ports.hpp"
#include "platform/spawn.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/sync/crypto.hpp"
#include "services/sync/s3.hpp"
#include "services/sync/s3_sync.hpp"
#include "sync_device.hpp"
#include "test_source_dir.hpp"

namespace tallowby::services::sync {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::eventually;
using tallowby::testing::TempDir;

constexpr const char* kBucket = "snap";

// One s3rver keeping its buckets in a temp folder, with the bucket `kBucket`, on a loopback
// port of its own choosing; ended by its pid. `start` answers the reason when it did not come up.
class S3rver {
 public:
  std::string start() {
    const fs::path program =
        fs::path(tallowby::testing::source_dir()) / "tests" / "s3rver" / "node_modules" / ".bin" /
        "s3rver";
    if (!fs::exists(program)) {
      return program.string() +
             " is missing: run scripts/bootstrap.sh (npm ci in tests/s3rver, needs npm)";
    }
    // Port 0: the server takes a port of its own, which the preload writes to `port_file`.
    const fs::path port_file = port_dir_.path() / "listen.port";
    const fs::path preload = fs::path(tallowby::testing::source_dir()) / "tests" /
                             "mcp_everything" / "loopback_only.cjs";
    auto started = platform::start_interactive(
        {.program = program,
         .args = {"-d", data_.path().string(), "-a", "127.0.0.1", "-p", "0", "-s",
                  "--configure-bucket", kBucket},
         .env = {{"TALLOWBY_LISTEN_PORT_FILE", port_file.string()},
                 {"NODE_OPTIONS", "--require " + preload.string()}}});
    if (!started) {
      return "s3rver did not start: " + started.error().display();
    }
    child_ = *started;
    if (!eventually([&] { return fs::exists(port_file); })) {
      return "s3rver never listened";
    }
    port_ = std::stoi(tallowby::testing::read_file(port_file));
    if (!eventually([&] { return tallowby::testing::loopback_accepts(port_); })) {
      return "s3rver never accepted on port " + std::to_string(port_);
    }
    return {};
  }
  ~S3rver() {
    if (child_.pid > 0) {
      platform::kill_and_reap(child_);
    }
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir data_;
  TempDir port_dir_;
  platform::InteractiveChild child_;
  int port_ = 0;
};

class S3rverTest : public proxy::testing::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new S3rver();
    failure_ = new std::string(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete failure_;
  }
  void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

  static S3Connection conn(std::string bucket = kBucket) {
    return {"S3RVER", "S3RVER", "us-east-1", std::move(bucket), server_->origin()};
  }

  static S3rver* server_;
  static std::string* failure_;
  proxy::HttpClient http_{rt_, proxy::default_client_settings()};
  core::ServiceEndpoints endpoints_;
  S3Client client_{http_, endpoints_, std::chrono::seconds(30), std::chrono::seconds(30)};
};
S3rver* S3rverTest::server_ = nullptr;
std::string* S3rverTest::failure_ = nullptr;

bool is_quoted(const std::string& etag) {
  return etag.size() > 2 && etag.front() == '"' && etag.back() == '"';
}

TEST_F(S3rverTest, PathStyleWithAPortPutGetHeadWithQuotedEtags) {
  EXPECT_EQ(s3_object_url(conn(), endpoints_, "tallowby sync/v2/db.sql"),
            server_->origin() + "/snap/tallowby sync/v2/db.sql");
  EXPECT_TRUE(run(s3_head_bucket(client_, conn())));
  const std::string key = "tallowby sync/v2/a+b/db.sql";
  auto put = run(s3_put_object(client_, conn(), key, "SELECT 1;", "application/sql"));
  ASSERT_TRUE(put) << put.error().display();
  auto got = run(s3_get_object(client_, conn(), key, 1024));
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().display());
  EXPECT_EQ((*got)->bytes, "SELECT 1;");
  ASSERT_TRUE((*got)->etag);
  EXPECT_TRUE(is_quoted(*(*got)->etag)) << *(*got)->etag;
  auto head = run(s3_head_object(client_, conn(), key));
  ASSERT_TRUE(head && *head) << (head ? "absent" : head.error().display());
  EXPECT_EQ(*head, (*got)->etag);

  // A second PUT replaces the object and its etag.
  ASSERT_TRUE(run(s3_put_object(client_, conn(), key, "SELECT 2;", "application/sql")));
  auto again = run(s3_get_object(client_, conn(), key, 1024));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->bytes, "SELECT 2;");
  EXPECT_NE((*again)->etag, (*got)->etag);

  std::string large(1024, 'y');
  ASSERT_TRUE(run(s3_put_object(client_, conn(), "over", large + "z", "text/plain")));
  auto over = run(s3_get_object(client_, conn(), "over", 1024));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().en,
            "S3 response body exceeds limit (0 MB): " + server_->origin() + "/snap/over");
}

TEST_F(S3rverTest, MissingKeysAndBucketsAndAnUnknownAccessKey) {
  EXPECT_EQ(*run(s3_get_object(client_, conn(), "tallowby-sync/none", 1024)), std::nullopt);
  EXPECT_EQ(*run(s3_head_object(client_, conn(), "tallowby-sync/none")), std::nullopt);

  auto bucket = run(s3_head_bucket(client_, conn("other")));
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error().key, "s3.http.status");
  EXPECT_EQ(bucket.error().en, "S3 HEAD bucket failed: 404 Not Found (" + server_->origin() +
                                   "/other/). Please check the bucket name and region.");
  S3Connection wrong = conn();
  wrong.access_key_id = "AKIDUNKNOWN";
  auto refused = run(s3_put_object(client_, wrong, "k", "b", "text/plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().en, "S3 PUT failed: 403 Forbidden (" + server_->origin() +
                                    "/snap/k). Please verify your Access Key ID and Secret Access "
                                    "Key.");
  EXPECT_EQ(*run(s3_head_object(client_, conn(), "k")), std::nullopt);

  auto put = run(s3_put_object(client_, conn("other"), "k", "b", "text/plain"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().en, "S3 PUT failed: 404 Not Found (" + server_->origin() + "/other/k)");
}

TEST_F(S3rverTest, AnEncryptedSnapshotGoesFromOneDeviceToAnother) {
  TempDir home;
  tallowby::testing::ScopedEnv env_home("TALLOWBY_TEST_HOME", home.path().string());
  tallowby::testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().string());
  testing::Device a(home.path() / "a");
  testing::Device b(home.path() / "b");
  a.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', 'from-a')");
  testing::write_text(a.skills / "alpha" / "SKILL.md", "# alpha from a");
  b.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', 'stale')");
  settings::S3SyncSettings s;
  s.enabled = true;
  s.region = "us-east-1";
  s.bucket = kBucket;
  s.access_key_id = "S3RVER";
  s.secret_access_key = "S3RVER";
  s.endpoint = server_->origin();
  s.remote_root = "e2e-sync";
  s.profile = "desk";
  s.encryption_key = "s3 passphrase";

  auto up = run(s3_sync_upload(client_, a.env(), s, false, "manual"));
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(json::dump_compact(*up), R"({"status":"uploaded"})");
  ASSERT_TRUE(a.status.last_remote_etag);
  EXPECT_TRUE(is_quoted(*a.status.last_remote_etag)) << *a.status.last_remote_etag;
  for (const char* name : {"db.sql", "skills.zip", "manifest.json"}) {
    auto object = run(s3_get_object(client_, conn(), std::string("e2e-sync/v2/db-v6/desk/") + name,
                                    64 << 20));
    ASSERT_TRUE(object && *object) << name;
    if (std::string_view(name) == "db.sql") {
      EXPECT_TRUE((*object)->bytes.starts_with(kEncryptionMagic));
      EXPECT_EQ((*object)->bytes.find("from-a"), std::string::npos);
    }
  }

  auto info = run(s3_sync_remote_info(client_, s));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ((*info)["encryptionStatus"], "matched");
  EXPECT_EQ((*info)["remotePath"], "e2e-sync/v2/db-v6/desk");

  auto down = run(s3_sync_download(client_, b.env(), s));
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(json::dump_compact(*down), R"({"status":"downloaded"})");
  EXPECT_EQ(b.setting("k"), "from-a");
  EXPECT_EQ(tallowby::testing::read_file(b.skills / "alpha" / "SKILL.md"), "# alpha from a");
  EXPECT_TRUE(b.status.last_sync_at);
  EXPECT_FALSE(b.status.last_error);
  EXPECT_EQ(b.suppress.load(), 0u);
}

}  // namespace
}  // namespace tallowby::services::sync
