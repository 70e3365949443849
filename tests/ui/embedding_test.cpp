// The embedded file set: streams come back byte-identical, and both hash lists are computed from
// the final bytes (each script's SHA-256, the theme script's exact text in the built page).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "ui/asset_pack.hpp"
#include "ui/embedded_assets.hpp"

namespace tallowby::ui {
namespace {

namespace fs = std::filesystem;

// The hash is taken over exactly these bytes, so any change to the text, even a space, gives
// another policy source.
constexpr std::string_view kTheme =
    "(function(){try{document.documentElement.classList.toggle(\"dark\",true)}catch(e){}})();";

// Builds a page with the inline theme script first and a module script loaded by src after it.
// Only the first has text in the page that needs a hash of its own.
std::string page(std::string_view title) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><head>\n<script>" + std::string(kTheme) +
         "</script>\n<title>" + std::string(title) +
         "</title>\n<script type=\"module\" crossorigin src=\"/assets/main-abcd1234.js\">"
         "</script></head><body><div id=\"root\"></div></body></html>\n";
}

// A set read straight out of a pack, as the generated index describes the linked one.
struct PackView {
  // Takes over the pack first, then builds views into the member's strings. A copied or moved
  // PackView would still point into the old object, so it has to stay where it was made.
  explicit PackView(pack::Pack p) : pack(std::move(p)) {
    for (const auto& e : pack.entries) {
      // The index stores 32-bit numbers, so offsets and sizes are narrowed; a test pack is far
      // below that limit.
      entries.push_back(EmbeddedEntry{e.key, static_cast<std::uint32_t>(e.offset),
                                      static_cast<std::uint32_t>(e.size),
                                      static_cast<std::uint32_t>(e.raw_size)});
    }
    globals.assign(pack.global_hashes.begin(), pack.global_hashes.end());
    for (const auto& p : pack.page_hashes) {
      page_sources.emplace_back(p.sources.begin(), p.sources.end());
    }
    // Pages are paired with their sources by index, which needs page_sources to be complete and in
    // the same order as page_hashes.
    for (std::size_t i = 0; i < pack.page_hashes.size(); ++i) {
      pages.push_back(EmbeddedPageHashes{pack.page_hashes[i].page, page_sources[i]});
    }
    set = EmbeddedAssetSet{entries, pack.blob, globals, pages};
  }
  pack::Pack pack;
  std::vector<EmbeddedEntry> entries;
  std::vector<std::string_view> globals;
  std::vector<std::vector<std::string_view>> page_sources;
  std::vector<EmbeddedPageHashes> pages;
  EmbeddedAssetSet set;
};

TEST(EmbeddedAssets, EveryFileRoundTripsAndHashesComeFromTheFinalBytes) {
  // The length is given because the bytes include zeros; without it the string would end after
  // eight bytes.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  // The mix covers pages, scripts, a stylesheet and binary data, plus one script of 70001 bytes
  // that compresses to far less than its size.
  const std::vector<pack::PackFile> files = {
      {"/tray-panel.html", page("Tallowby")},
      {"/index.html", page("Quillmark Tallowby")},
      {"/assets/main-abcd1234.js", "console.log('main')\n"},
      {"/assets/vendor-0000ffff.js", std::string(70000, 'x') + "\n"},
      {"/assets/style-12345678.css", "body{margin:0}"},
      {"/assets/logo-87654321.png", binary},
  };
  PackView view(pack::build_pack(files));

  for (const auto& f : files) {
    auto got = get_asset(view.set, f.key);
    ASSERT_TRUE(got.has_value()) << f.key;
    EXPECT_EQ(*got, f.bytes) << f.key;
  }
  EXPECT_FALSE(get_asset(view.set, "/assets/missing.js").has_value());
  EXPECT_FALSE(get_asset(view.set, "index.html").has_value()) << "keys carry their leading slash";

  // One global source per script, each the SHA-256 of that script's bytes.
  EXPECT_EQ(std::vector<std::string>(view.pack.global_hashes),
            (std::vector<std::string>{pack::sha256_source("console.log('main')\n"),
                                      pack::sha256_source(std::string(70000, 'x') + "\n")}));
  // Both pages: the global list plus the theme script's own hash.
  const std::string theme_hash = pack::sha256_source(kTheme);
  for (const char* key : {"/index.html", "/tray-panel.html"}) {
    auto sources = hash_sources(view.set, key);
    // Two script hashes plus the theme hash make three, and the page's own hash comes last.
    ASSERT_EQ(sources.size(), 3u) << key;
    EXPECT_EQ(sources.back(), theme_hash) << key;
  }
  // A key that is no page gets the two global hashes alone.
  EXPECT_EQ(hash_sources(view.set, "/assets/main-abcd1234.js").size(), 2u);
}

TEST(EmbeddedAssets, AStreamThatDoesNotDecompressCountsAsAbsent) {
  PackView view(pack::build_pack({{"/index.html", page("x")}}));
  // Same length, so the index still finds the stream; its bytes are not brotli.
  std::string broken(view.pack.blob.size(), '\xff');
  EmbeddedAssetSet set = view.set;
  // Only the blob is swapped, and broken has to outlive set, which refers to its bytes.
  set.blob = broken;
  EXPECT_FALSE(get_asset(set, "/index.html").has_value());
  // The stored bytes are still found, so the missing asset above comes from the failed
  // decompression and not from the lookup.
  EXPECT_TRUE(stored_stream(set, "/index.html").has_value());
}

TEST(EmbeddedAssets, TheThemeScriptIsTheFirstInlineClassicScript) {
  // A module script is passed over even when inline, the tag name matches in either case, and a
  // script with a src is not inline. With none left the result is empty.
  const struct {
    std::string html;
    std::optional<std::string> script;
  } cases[] = {
      {page("t"), std::string(kTheme)},
      {"<script type=\"module\">a()</script><SCRIPT>b()</SCRIPT>", "b()"},
      {"<script src=\"/x.js\"></script>", std::nullopt},
      {"<p>no script</p>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack::inline_theme_script(c.html), c.script) << c.html;
  }
}

#ifdef TALLOWBY_WEB_DIST
// Binary mode keeps the bytes as they are on disk, which the comparison and the hashes rely on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The set linked into the program against the web build it came from.
TEST(EmbeddedAssets, TheLinkedSetHoldsTheWebBuildExactly) {
  const fs::path dist = TALLOWBY_WEB_DIST;
  const EmbeddedAssetSet& set = embedded_assets();
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) {
      // Forward slashes and a leading slash give the same form of key as the embedded index uses.
      files["/" + fs::relative(e.path(), dist).generic_string()] = read_file(e.path());
    }
  }
  ASSERT_FALSE(files.empty());
  // Equal counts, together with every file being found below, mean the linked set has no extra
  // entry.
  ASSERT_EQ(set.entries.size(), files.size());
  std::vector<std::string> script_hashes;
  for (const auto& [key, bytes] : files) {
    auto got = get_asset(set, key);
    ASSERT_TRUE(got.has_value()) << key;
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not the whole file.
    EXPECT_TRUE(*got == bytes) << key;
    if (key.ends_with(".js")) {
      script_hashes.push_back(pack::sha256_source(bytes));
    }
  }
  // The map is walked in key order, so the linked list must hold the script hashes in that order
  // too.
  EXPECT_EQ(std::vector<std::string>(set.global_hashes.begin(), set.global_hashes.end()),
            script_hashes);
  // Both pages carry the same theme script, and the policy's source is its hash.
  auto main_theme = pack::inline_theme_script(files.at("/index.html"));
  auto panel_theme = pack::inline_theme_script(files.at("/tray-panel.html"));
  ASSERT_TRUE(main_theme.has_value());
  // Because both pages share one script, its single hash can be checked against either page below.
  EXPECT_EQ(main_theme, panel_theme);
  EXPECT_NE(main_theme->find("tallowby-theme"), std::string::npos);
  for (const char* page_key : {"/index.html", "/tray-panel.html"}) {
    auto sources = hash_sources(set, page_key);
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.back(), pack::sha256_source(*main_theme)) << page_key;
  }
  EXPECT_NE(files.at("/tray-panel.html").find("<body class=\"tray-panel\">"), std::string::npos);
  EXPECT_NE(files.at("/index.html").find("<html lang=\"zh-CN\">"), std::string::npos);
}
#endif

}  // namespace
}  // namespace tallowby::ui
