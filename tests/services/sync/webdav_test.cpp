// The sync's WebDAV client against a loopback WebDAV server: URLs of the remote layout, the
// requests and their limits, the texts and hints of failures, and what reaches another origin.

#include "services/sync/webdav.hpp"

#include <gtest/gtest.h>

#include "core/service_endpoints.hpp"
#include "fake_storage.hpp"
#include "loopback_ports.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/sync/crypto.hpp"

namespace tallowby::services::sync {
namespace {

using testing::answer;
using testing::FakeStore;
using testing::Seen;
using testing::tcp;

TEST(WebDavUrls, SegmentsAreEncodedAndNeverAddLevels) {
  const struct {
    const char* base;
    std::vector<std::string> segments;
    const char* want;
  } cases[] = {
      {"  https://dav.example.com/dav/ ", {"tallowby-sync", "v2"},
       "https://dav.example.com/dav/tallowby-sync/v2"},
      {"https://dav.example.com/dav", {"tallowby-sync", "v2"},
       "https://dav.example.com/dav/tallowby-sync/v2"},
      {"http://h:8080", {"my root", "a/b", "50%", "back\\slash"},
       "http://h:8080/my%20root/a%2Fb/50%25/back%5Cslash"},
      {"http://h/x/", {".", "..", "y"}, "http://h/x/y"},
  };
  for (const auto& c : cases) {
    auto url = build_webdav_url(c.base, c.segments);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(*url, c.want);
  }
  // A blank base, a scheme other than http or https and a text that is no URL have separate keys,
  // so the caller can tell the three mistakes apart.
  const struct {
    const char* base;
    const char* key;
  } bad[] = {
      {"   ", "webdav.base_url.required"},
      {"ftp://h/dav", "webdav.base_url.scheme_invalid"},
      {"not a url", "webdav.base_url.invalid"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(parse_webdav_base_url(c.base).error().key, c.key) << c.base;
  }
}

TEST(WebDavUrls, RemoteLayoutAndItsDisplay) {
  settings::WebDavSyncSettings s;
  s.base_url = "https://dav.example.com/dav/";
  // The flag selects the layout: false puts "db-v6" between "v2" and the profile, true leaves that
  // level out. The settings here set neither root nor profile, so their defaults show in the path.
  EXPECT_EQ(*webdav_file_url(s, false, "manifest.json"),
            "https://dav.example.com/dav/tallowby-sync/v2/db-v6/default/manifest.json");
  EXPECT_EQ(*webdav_file_url(s, true, "db.sql"),
            "https://dav.example.com/dav/tallowby-sync/v2/default/db.sql");
  // The display form starts at the remote root and leaves out the server and the path of the base
  // URL.
  EXPECT_EQ(webdav_remote_dir_display(s, false), "/tallowby-sync/v2/db-v6/default");
  // Empty pieces between slashes are dropped, so "/a//b/" gives the two levels "a" and "b". The
  // segments are still unencoded: the space in "my laptop" stays until the URL is built.
  s.remote_root = "/a//b/";
  s.profile = "my laptop";
  EXPECT_EQ(webdav_remote_segments(s, false),
            (std::vector<std::string>{"a", "b", "v2", "db-v6", "my laptop"}));
  s.remote_root = "";
  EXPECT_EQ(webdav_remote_segments(s, true), (std::vector<std::string>{"v2", "my laptop"}));
  // A blank user name means no credentials at all, even when a password is given.
  EXPECT_FALSE(webdav_auth("  ", "secret"));
  // The user name is trimmed, but the password keeps its spaces, since they may belong to it.
  EXPECT_EQ(webdav_auth(" me ", " pw ")->username, "me");
  EXPECT_EQ(webdav_auth(" me ", " pw ")->password, " pw ");
}

TEST(WebDavErrors, StatusTextsAndHints) {
  core::ServiceEndpoints endpoints;
  const struct {
    const char* method;
    std::uint16_t status;
    const char* url;
    const char* en;
  } cases[] = {
      {"GET", 500, "https://u:p@dav.example.com/x?q=1",
       "WebDAV GET failed: 500 Internal Server Error (https://dav.example.com/x)"},
      {"PUT", 401, "https://dav.example.com/x",
       "WebDAV PUT failed: 401 Unauthorized (https://dav.example.com/x). Please check WebDAV "
       "username/password and directory permissions."},
      {"PUT", 401, "https://dav.nutstore.net/x",
       "WebDAV PUT failed: 401 Unauthorized (https://dav.nutstore.net/x). For Jianguoyun, use an "
       "app-specific password and ensure the URL points under /dav/."},
      {"MKCOL", 409, "https://dav.jianguoyun.com/dav/a/",
       "WebDAV MKCOL failed: 409 Conflict (https://dav.jianguoyun.com/dav/a/). Jianguoyun does not "
       "allow creating top-level folders automatically; create it manually first."},
      {"MKCOL", 409, "https://h/a/",
       "WebDAV MKCOL failed: 409 Conflict (https://h/a/). Please ensure the parent directory "
       "exists."},
      {"GET", 404, "https://dav.jianguoyun.com/x",
       "WebDAV GET failed: 404 Not Found (https://dav.jianguoyun.com/x). Common Jianguoyun cause: "
       "URL is outside a writable /dav/ directory."},
      {"GET", 599, "https://h/x", "WebDAV GET failed: 599 <unknown status code> (https://h/x)"},
  };
  for (const auto& c : cases) {
    const AppError e = webdav_http_status_error(endpoints, c.method, c.status, c.url);
    EXPECT_EQ(e.key, "webdav.http.status");
    EXPECT_EQ(e.en, c.en);
  }
}

// Each test gets a store of its own that demands Basic credentials, so files and recorded requests
// don't carry over between tests. The store and the client run on the same runtime, and run()
// drives a call to its result.
class WebDavTest : public proxy::testing::RuntimeTest {
 protected:
  WebDavTest() { dav_.require_basic("me", "pw"); }

  settings::WebDavSyncSettings settings() const {
    settings::WebDavSyncSettings s;
    s.base_url = dav_.origin() + "/dav/";
    s.username = "me";
    s.password = "pw";
    return s;
  }
  std::optional<WebDavAuth> auth() const { return webdav_auth("me", "pw"); }

  // The order of declaration is the order of construction: client_ takes http_ and endpoints_ and
  // must come after both.
  FakeStore dav_{rt_};
  proxy::HttpClient http_{rt_, proxy::default_client_settings()};
  core::ServiceEndpoints endpoints_;
  // The waits are short so that the timeout test ends quickly. A server pause meant to trigger
  // them must be clearly longer than 500 milliseconds.
  WebDavClient client_{http_, endpoints_, std::chrono::milliseconds(500),
                       std::chrono::milliseconds(500)};
};

TEST_F(WebDavTest, ConnectionCheckNeedsTheCredentials) {
  dav_.add_dir("/dav/");
  auto without = run(check_webdav_connection(client_, dav_.origin() + "/dav/", std::nullopt));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().key, "webdav.http.status");
  EXPECT_NE(without.error().en.find("401 Unauthorized"), std::string::npos);
  EXPECT_NE(without.error().en.find("Please check WebDAV username/password"), std::string::npos);
  EXPECT_TRUE(run(check_webdav_connection(client_, dav_.origin() + "/dav/", auth())));
  // The requests are listed in order of arrival: index 0 is the check without credentials, index 1
  // the one with them. Without credentials the header must be absent, not empty.
  const auto seen = dav_.seen();
  EXPECT_FALSE(seen[0].has_header("authorization"));
  EXPECT_EQ(seen[1].method, "PROPFIND");
  // Depth 0 asks about the folder itself and not its children, so the check stays cheap on a full
  // folder.
  EXPECT_EQ(seen[1].header("depth"), "0");
}

TEST_F(WebDavTest, FoldersLevelByLevelThenFilesRoundTrip) {
  dav_.add_dir("/dav/");
  dav_.add_dir("/dav/tallowby-sync/");  // exists already: MKCOL 405, then PROPFIND 207
  auto s = settings();
  s.remote_root = "tallowby sync/with spaces";
  // The store knows paths in their encoded form, so the space is written as %20. This is the level
  // that exists before the client starts.
  dav_.add_dir("/dav/tallowby%20sync/");
  auto made = run(ensure_webdav_dirs(client_, s.base_url, auth(), webdav_remote_segments(s, false)));
  ASSERT_TRUE(made) << made.error().display();
  std::vector<std::string> mkcols;
  for (const Seen& r : dav_.seen()) {
    // Other requests, such as a PROPFIND after a 405, are left out, so the comparison below is
    // about the order of creation alone.
    if (r.method == "MKCOL") {
      mkcols.push_back(r.path);
    }
  }
  // Parents come before children, since MKCOL can't create a missing parent. The existing first
  // level is asked for as well, and each path ends in a slash. The "/dav/" of the base URL is not
  // among them.
  EXPECT_EQ(mkcols, (std::vector<std::string>{"/dav/tallowby%20sync/",
                                              "/dav/tallowby%20sync/with%20spaces/",
                                              "/dav/tallowby%20sync/with%20spaces/v2/",
                                              "/dav/tallowby%20sync/with%20spaces/v2/db-v6/",
                                              "/dav/tallowby%20sync/with%20spaces/v2/db-v6/default/"}));

  const std::string url = *webdav_file_url(s, false, "db.sql");
  ASSERT_TRUE(run(webdav_put_bytes(client_, url, auth(), "SELECT 1;", "application/sql")));
  // The PUT is the latest request at this point, so back() is its record; read it before the GET
  // below adds another.
  EXPECT_EQ(dav_.seen().back().header("content-type"), "application/sql");
  auto got = run(webdav_get_bytes(client_, url, auth(), 1024));
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().display());
  EXPECT_EQ((*got)->bytes, "SELECT 1;");
  // The etag is handed on as sent, with its weak prefix and quotes, and HEAD must give the same
  // text as GET.
  EXPECT_EQ((*got)->etag, "W/\"1\"");
  EXPECT_EQ(*run(webdav_head_etag(client_, url, auth())), "W/\"1\"");

  const std::string missing = *webdav_file_url(s, false, "skills.zip");
  // An absent file is a normal answer, an empty optional, and not a failure.
  EXPECT_EQ(*run(webdav_get_bytes(client_, missing, auth(), 1024)), std::nullopt);
  EXPECT_EQ(*run(webdav_head_etag(client_, missing, auth())), std::nullopt);
}

TEST_F(WebDavTest, AMissingParentFailsWithItsHint) {
  // "/nowhere/" was never added to the store, and the client doesn't create the path of the base
  // URL, so the first MKCOL already fails.
  auto made = run(ensure_webdav_dirs(client_, dav_.origin() + "/nowhere/", auth(), {"a"}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().en, "WebDAV MKCOL failed: 409 Conflict (" + dav_.origin() +
                                 "/nowhere/a/). Please ensure the parent directory exists.");
}

TEST_F(WebDavTest, ManifestLimitIsOneMebibyte) {
  // The files go straight into the store, so the test concerns the download alone: a body of
  // exactly the limit passes, one more byte fails.
  dav_.put_file("/m", std::string(kMaxManifestBytes, 'x'));
  dav_.put_file("/big", std::string(kMaxManifestBytes + 1, 'x'));
  auto exact = run(webdav_get_bytes(client_, dav_.origin() + "/m", auth(), kMaxManifestBytes));
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->bytes.size(), kMaxManifestBytes);
  auto over = run(webdav_get_bytes(client_, dav_.origin() + "/big", auth(), kMaxManifestBytes));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().en,
            "WebDAV response body exceeds limit (1 MB): " + dav_.origin() + "/big");
  // Without a length the running total stops it.
  dav_.set_override([](tcp::socket& s, const Seen&, int) -> awaitable<bool> {
    // The head gives neither a length nor chunked encoding, so the body ends when the connection
    // closes. The client can't know the size beforehand and has to count while it reads.
    co_await proxy::testing::write_all(
        s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxManifestBytes + 1, 'x'));
    s.close();
    co_return true;
  });
  auto unannounced =
      run(webdav_get_bytes(client_, dav_.origin() + "/x", auth(), kMaxManifestBytes));
  EXPECT_EQ(unannounced.error().key, "webdav.response_too_large");
}

TEST_F(WebDavTest, WaitsForTheHeadAndForEachPieceAreBounded) {
  // "/silent" sends nothing before its pause, while any other path sends the head and 5 of the 10
  // announced bytes. Both pauses last 3 seconds against a wait of 500 milliseconds, so the client
  // gives up first.
  dav_.set_override([](tcp::socket& s, const Seen& r, int) -> awaitable<bool> {
    if (r.path == "/silent") {
      co_await proxy::testing::sleep_for(std::chrono::seconds(3));
      co_return false;
    }
    co_await proxy::testing::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    co_await proxy::testing::sleep_for(std::chrono::seconds(3));
    co_return true;
  });
  auto head = run(webdav_get_bytes(client_, dav_.origin() + "/silent", auth(), 1024));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().key, "webdav.get_failed");
  EXPECT_EQ(head.error().en,
            "WebDAV GET request failed (no data received for 120s): " + dav_.origin() + "/silent");
  auto piece = run(webdav_get_bytes(client_, dav_.origin() + "/paused", auth(), 1024));
  ASSERT_FALSE(piece);
  // The head had arrived, so a stall inside the body has its own key, different from that of a
  // request that got no answer.
  EXPECT_EQ(piece.error().key, "webdav.response_read_failed");
}

TEST_F(WebDavTest, APutOnAClosedConnectionIsRetriedOnce) {
  dav_.add_dir("/dav/");
  dav_.set_override([](tcp::socket& s, const Seen&, int index) -> awaitable<bool> {
    // Returning true tells the store that the override dealt with the request; false leaves it to
    // the normal handling. So the first PUT is lost and the second is stored.
    if (index == 0) {
      s.close();  // the request arrived; no answer comes
      co_return true;
    }
    co_return false;
  });
  ASSERT_TRUE(run(webdav_put_bytes(client_, dav_.origin() + "/dav/f", auth(), "body", "text/plain")));
  // Two requests arrived for one call: the dropped one and its retry.
  EXPECT_EQ(dav_.seen().size(), 2u);
  EXPECT_EQ(*dav_.file("/dav/f"), "body");

  // Closed twice: no third attempt (a fresh client, so no kept connection is in play).
  dav_.set_override([](tcp::socket& s, const Seen&, int) -> awaitable<bool> {
    s.close();
    co_return true;
  });
  proxy::HttpClient fresh(rt_, proxy::default_client_settings());
  // No waits are passed here, so this client runs with its defaults.
  const WebDavClient fresh_client{fresh, endpoints_};
  // The record keeps growing over the test and already holds the two requests from above, so the
  // difference is what counts: one attempt and one retry make 2.
  const auto before = dav_.seen().size();
  auto failed =
      run(webdav_put_bytes(fresh_client, dav_.origin() + "/dav/g", auth(), "body", "text/plain"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "webdav.put_failed");
  EXPECT_EQ(dav_.seen().size() - before, 2u);
}

TEST_F(WebDavTest, AConnectFailureIsNotRetried) {
  // No server of this test listens on that port, so the connection is refused and no request is
  // sent.
  auto refused = run(webdav_put_bytes(
      client_, "http://127.0.0.1:" + std::to_string(tallowby::testing::free_loopback_port()) + "/f", auth(), "b",
      "text/plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "webdav.put_failed");
  // The reason after the prefix comes from the system and can vary, so just the fixed part is
  // compared.
  EXPECT_NE(refused.error().en.find("WebDAV PUT request failed (connection failed: "),
            std::string::npos)
      << refused.error().en;
}

TEST_F(WebDavTest, ARedirectElsewhereGetsNoCredentials) {
  // The second store has another port, and that alone makes it a different origin, even on the
  // same host. It must outlive the request, as the override holds a reference to it.
  FakeStore other(rt_);
  dav_.set_override([&other](tcp::socket& s, const Seen&, int) -> awaitable<bool> {
    co_await proxy::testing::write_all(
        s, answer(302, "Found", "", "Location: " + other.origin() + "/stolen\r\n"));
    co_return true;
  });
  auto got = run(webdav_get_bytes(client_, dav_.origin() + "/x", auth(), 1024));
  ASSERT_FALSE(got);
  // The redirect comes back to the caller as a failed status instead of the content of its target.
  EXPECT_NE(got.error().en.find("302 Found"), std::string::npos);
  // The rule is that the credentials stay at the first origin. The loop accepts a client that
  // never follows the redirect as well as one that follows without them.
  for (const Seen& r : other.seen()) {
    EXPECT_FALSE(r.has_header("authorization"));
  }
}

TEST_F(WebDavTest, ArtifactFetchChecksSizeDecryptsAndVerifies) {
  auto s = settings();
  const std::string dir = "/dav/tallowby-sync/v2/db-v6/default/";
  dav_.put_file(dir + "db.sql", "SELECT 1;");
  SyncManifest m;
  // The manifest entry is derived from the same bytes that were stored, so size and hash both
  // match in this first download.
  m.artifacts["db.sql"] = artifact_meta_of("SELECT 1;");
  auto plain = run(download_webdav_artifact(client_, s, auth(), false, m, "db.sql"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, "SELECT 1;");

  // The size claimed in the manifest is checked before any request, so an entry one byte over the
  // limit costs no transfer. The count of recorded requests around the call proves it.
  m.artifacts["skills.zip"] = {std::string(64, '0'), kMaxArtifactBytes + 1};
  const auto before = dav_.seen().size();
  EXPECT_EQ(run(download_webdav_artifact(client_, s, auth(), false, m, "skills.zip")).error().key,
            "sync.artifact_too_large");
  EXPECT_EQ(dav_.seen().size(), before);  // nothing was asked for
  // Now the size is within the limit, so the client does ask, and the store has no such file.
  m.artifacts["skills.zip"] = {std::string(64, '0'), 3};
  EXPECT_EQ(run(download_webdav_artifact(client_, s, auth(), false, m, "skills.zip")).error().key,
            "webdav.sync.remote_missing_artifact");
  // A name the manifest doesn't list has a different key from a listed file that is absent on the
  // server.
  EXPECT_EQ(run(download_webdav_artifact(client_, s, auth(), false, m, "other")).error().key,
            "webdav.sync.manifest_missing_artifact");
  // A key on this device refuses the plain artifact someone put there.
  s.encryption_key = "correct horse";
  EXPECT_EQ(run(download_webdav_artifact(client_, s, auth(), false, m, "db.sql")).error().key,
            "sync.encryption.artifact_not_encrypted");
  // The new text has the same 9 bytes in length as the old one, so a size check can't notice the
  // change and the hash has to.
  dav_.put_file(dir + "db.sql", "SELECT 2;");
  s.encryption_key = "";
  EXPECT_EQ(run(download_webdav_artifact(client_, s, auth(), false, m, "db.sql")).error().key,
            "sync.artifact_hash_mismatch");
}

TEST_F(WebDavTest, ManifestFetchParsesAndKeepsTheBytes) {
  auto s = settings();
  // Nothing is stored yet: a remote without a manifest gives an empty optional, not an error.
  EXPECT_EQ(*run(fetch_webdav_manifest(client_, s, auth(), false)), std::nullopt);
  SyncManifest m;
  m.format = std::string(kSyncFormat);
  m.version = 2;
  const std::string bytes = write_manifest(m);
  // This path has no "db-v6" level, so it is found by the call below that passes true.
  dav_.put_file("/dav/tallowby-sync/v2/default/manifest.json", bytes);
  auto legacy = run(fetch_webdav_manifest(client_, s, auth(), true));
  ASSERT_TRUE(legacy && *legacy) << (legacy ? "absent" : legacy.error().display());
  // The bytes are kept exactly as received beside the parsed form, and the result records which
  // layout it came from.
  EXPECT_EQ((*legacy)->bytes, bytes);
  EXPECT_TRUE((*legacy)->legacy_layout);
  EXPECT_EQ((*legacy)->manifest, m);
  // A manifest that doesn't parse is a failure, unlike an absent one. The good manifest in the
  // other layout is still there, and this call doesn't fall back to it.
  dav_.put_file("/dav/tallowby-sync/v2/db-v6/default/manifest.json", "{broken");
  EXPECT_EQ(run(fetch_webdav_manifest(client_, s, auth(), false)).error().kind, ErrorKind::Json);
}

}  // namespace
}  // namespace tallowby::services::sync
