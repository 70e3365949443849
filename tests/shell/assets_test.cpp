// Serving the embedded files: which stored file a request path resolves to, its content type,
// the content policy on pages only, and brotli passed through only to clients that accept it.

#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tallowby::shell::assets {
namespace {

// The page test expects the script hashes appended inside script-src, before its semicolon, with
// the other two directives left as they are.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; connect-src 'self'";

// Stored "streams" are the bytes behind a marker, so a test can tell which form went out.
struct FakeSet {
  // The transparent comparator std::less<> lets find() take a string_view without first building a
  // std::string key.
  std::map<std::string, std::string, std::less<>> files;
  // The first two callbacks capture `this`, so a provider works only while its FakeSet stays alive
  // at the same address. The tests therefore hold the set in a const local and ask for the
  // provider afterwards.
  AssetProvider provider() const {
    AssetProvider p;
    p.get = [this](std::string_view key) -> std::optional<std::string> {
      auto it = files.find(key);
      return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // This returns a view into `stored`, not a copy as `get` does, so the bytes last only as long
    // as the map entry.
    p.get_brotli = [this](std::string_view key) -> std::optional<std::string_view> {
      auto it = stored.find(key);
      return it == stored.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };
    // The theme hash is tied to two stored keys, not to request paths. It turns up for "/settings"
    // only if the caller passes the resolved key "/index.html", which is what the policy test
    // relies on.
    p.hash_sources = [](std::string_view page) {
      std::vector<std::string> s{"'sha256-script1'", "'sha256-script2'"};
      if (page == "/index.html" || page == "/tray-panel.html") {
        s.push_back("'sha256-theme'");
      }
      return s;
    };
    return p;
  }
  // Call this after `files` is filled, because entries added later would have no brotli form.
  // "export {}" is stored as "BR:export {}".
  void seal() {
    for (auto& [k, v] : files) {
      stored[k] = "BR:" + v;
    }
  }
  std::map<std::string, std::string, std::less<>> stored;
};

// No provider is made in here, since its callbacks would keep pointing at this local set.
FakeSet fixture() {
  FakeSet s;
  s.files = {{"/index.html", "<!doctype html><title>main</title>"},
             {"/tray-panel.html", "<!doctype html><title>panel</title>"},
             {"/assets/main-abcd1234.js", "export {}"},
             {"/assets/a b-00000000.css", "body{}"},
             {"/assets/logo-11111111.png", "\x89PNG...."},
             {"/docs/index.html", "<!doctype html><title>docs</title>"}};
  s.seal();
  return s;
}

TEST(Assets, RequestPathsResolveInOrderWithTheMainPageLast) {
  const FakeSet set = fixture();
  const AssetProvider p = set.provider();
  // "/docs" matches neither a file nor a ".html" name and so reaches "/docs/index.html", while
  // "/settings" matches nothing and ends at the main page. A trailing slash is ignored, and "%20"
  // is decoded before the lookup.
  const struct {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/tray-panel", "/tray-panel.html", "text/html"},
      {"/tray-panel/", "/tray-panel.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/main-abcd1234.js", "/assets/main-abcd1234.js", "text/javascript"},
      {"/assets/a%20b-00000000.css", "/assets/a b-00000000.css", "text/css"},
      {"/assets/logo-11111111.png", "/assets/logo-11111111.png", "image/png"},
      // A missing file falls back to the main page; its type still follows the asked name.
      {"/assets/gone-22222222.js", "/index.html", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto served = resolve(&p, kPolicy, c.path, false);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // Brotli is not accepted in this loop, so the body must equal the plain stored bytes of the
    // key that was chosen.
    EXPECT_EQ(served->body, set.files.at(c.key)) << c.path;
    EXPECT_FALSE(served->brotli);
  }
}

// An exact lookup still treats "/" and the empty path as the main page, but it drops the other
// fallbacks.
TEST(Assets, AnExactLookupServesStoredKeysOnly) {
  const FakeSet set = fixture();
  const AssetProvider p = set.provider();
  for (const char* path : {"/", "", "/index.html"}) {
    auto served = resolve(&p, kPolicy, path, false, Lookup::Exact);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_FALSE(served->content_security_policy.empty());
  }
  // Exact mode changes only how the key is found; the brotli form is still picked when the client
  // accepts it.
  EXPECT_EQ(resolve(&p, kPolicy, "/assets/main-abcd1234.js", true, Lookup::Exact)->body,
            "BR:export {}");
  // The default lookup answers each of these four paths with some page, so an empty result shows
  // that the fallback is off. Both values of the brotli flag are tried because the two forms come
  // from different callbacks.
  for (const char* path : {"/settings", "/tray-panel", "/docs", "/assets/gone-22222222.js"}) {
    EXPECT_FALSE(resolve(&p, kPolicy, path, false, Lookup::Exact).has_value()) << path;
    EXPECT_FALSE(resolve(&p, kPolicy, path, true, Lookup::Exact).has_value()) << path;
  }
  // With no provider, an exact lookup finds nothing, whereas the default lookup would serve the
  // placeholder page.
  EXPECT_FALSE(resolve(nullptr, kPolicy, "/", false, Lookup::Exact).has_value());
}

TEST(Assets, PagesCarryThePolicyWithTheirScriptHashesAndNothingElseDoes) {
  const FakeSet set = fixture();
  const AssetProvider p = set.provider();
  for (const char* path : {"/", "/tray-panel", "/settings"}) {
    auto served = resolve(&p, kPolicy, path, false);
    ASSERT_TRUE(served.has_value());
    // Comparing the whole string fixes the order of the hashes, which is the order the provider
    // returned them in, and their place within script-src. "/settings" must match too, since it is
    // answered with the main page.
    EXPECT_EQ(served->content_security_policy,
              "default-src 'self'; script-src 'self' 'sha256-script1' 'sha256-script2' "
              "'sha256-theme'; connect-src 'self'")
        << path;
  }
  for (const char* path : {"/assets/main-abcd1234.js", "/assets/logo-11111111.png"}) {
    EXPECT_EQ(resolve(&p, kPolicy, path, false)->content_security_policy, "") << path;
  }
}

TEST(Assets, StoredStreamsGoOutAsTheyAreOnlyWhenTheClientAcceptsBrotli) {
  const FakeSet set = fixture();
  const AssetProvider p = set.provider();
  auto plain = resolve(&p, kPolicy, "/assets/main-abcd1234.js", false);
  auto packed = resolve(&p, kPolicy, "/assets/main-abcd1234.js", true);
  EXPECT_EQ(plain->body, "export {}");
  EXPECT_FALSE(plain->brotli);
  EXPECT_EQ(packed->body, "BR:export {}");
  EXPECT_TRUE(packed->brotli);
  EXPECT_EQ(packed->content_type, "text/javascript");
  // A fallback page keeps its policy and type when passed through.
  auto page = resolve(&p, kPolicy, "/tray-panel", true);
  // The key names the page that was found, not the path asked for, so the type and the theme hash
  // can be worked out without reading the compressed bytes.
  EXPECT_EQ(page->key, "/tray-panel.html");
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->content_security_policy.find("'sha256-theme'"), std::string::npos);
}

TEST(Assets, AcceptEncodingAdmitsBrotliOnlyWhenListedWithWeight) {
  // The coding name is matched whole and without regard to case, so "BR" counts and "brotli" does
  // not. A weight of zero, written "0" or "0.0", is a refusal, while 0.5 is enough to accept.
  const struct {
    const char* header;
    bool br;
  } cases[] = {
      {"", false},
      {"gzip, deflate", false},
      {"gzip, deflate, br", true},
      {"br", true},
      {"BR;q=0.5", true},
      {"br;q=0", false},
      {"br;q=0.0, gzip", false},
      {"brotli", false},
      {"gzip, br, zstd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_brotli(c.header), c.br) << c.header;
  }
}

TEST(Assets, WithoutAnEmbeddedSetEveryPathOpensThePlaceholderPage) {
  for (const char* path : {"/", "/tray-panel.html", "/whatever"}) {
    // Brotli is accepted here, yet the placeholder must go out plain, because there is no stored
    // set to take a compressed form from.
    auto served = resolve(nullptr, kPolicy, path, true);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_FALSE(served->brotli);
    EXPECT_NE(served->body.find("The interface is not built yet"), std::string::npos);
  }
}

// When the name gives no type, the first bytes decide: a doctype in either case, the PNG signature
// or an svg tag. "/x.JPG" has empty content, so its type can only come from the extension, matched
// without regard to case.
TEST(Assets, ContentTypesWithoutAKnownExtensionComeFromTheContent) {
  EXPECT_EQ(content_type_for("/x", "<!DOCTYPE html><html>"), "text/html");
  EXPECT_EQ(content_type_for("/x", "\x89PNG\r\n"), "image/png");
  EXPECT_EQ(content_type_for("/x", "<svg xmlns=''>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.JPG", ""), "image/jpeg");
  EXPECT_EQ(content_type_for("/x.bin", "\x01\x02"), "application/octet-stream");
}

}  // namespace
}  // namespace tallowby::shell::assets
