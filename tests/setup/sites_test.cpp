// The key check and the site probe against a loopback HTTPS site, and the hand-over links.
#include "setup/sites.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "services/updates/https_site.hpp"
#include "setup/handover.hpp"

namespace tallowby::setup {
namespace {

namespace upd = services::updates;

// Points the first site of the table, the one found as "main", at a loopback HTTPS server. pki_ is
// declared before site_ because the server is built from it, and the constructor body runs once
// both exist. The address keeps its public host name, which appears in the success text; requests
// go to api_base.
class SitesTest : public ::testing::Test {
 protected:
  SitesTest() {
    // The client is given the test authority's certificate; without it the loopback server's
    // certificate would not verify.
    table_.ca_file = upd::testing::write_ca_file(dir_.path(), pki_.ca_pem);
    table_.sites[0].api_base = site_.origin();
    table_.sites[0].address = "https://tallowby.quillmark.com";
  }
  tallowby::testing::TempDir dir_;
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  upd::testing::HttpsSite site_{pki_};
  SiteTable table_;
};

TEST_F(SitesTest, TheKeyCheckJudgesTheStatus) {
  const Site& main = *find_site(table_, "main");
  struct Case {
    int status;
    KeyCheck expected;
  } cases[] = {
      {200, {"ok", "密钥可用，能连上 tallowby.quillmark.com"}},
      {401, {"bad", "这个密钥用不了。请确认复制完整，或在网站「API 密钥」页重新创建。"}},
      {403, {"bad", "这个密钥用不了。请确认复制完整，或在网站「API 密钥」页重新创建。"}},
      {429, {"unknown", "网站暂时没给出结果（429），可以先继续，装好后再试。"}},
      {404, {"unknown", "网站暂时没给出结果（404），可以先继续，装好后再试。"}},
  };
  for (const auto& c : cases) {
    // The reply is set again for each row, so one server plays every status. Only 401 and 403
    // condemn the key; 404 and 429 leave it undecided and put the code into the text.
    site_.set("/v1/models", {.status = c.status, .body = "{}"});
    EXPECT_EQ(check_key(table_, main, "  sk-good\n"), c.expected) << c.status;
  }
  // White space of any script at the ends is trimmed before the key is sent.
  site_.set("/v1/models", {.status = 200, .body = "{}"});
  // The bytes are UTF-8 for the ideographic space (U+3000) in front and the no-break space
  // (U+00A0) behind, which a trim of ASCII white space alone would leave in place.
  EXPECT_EQ(check_key(table_, main, "\xE3\x80\x80sk-good\xC2\xA0\t").state, "ok");
}

TEST_F(SitesTest, AClientThatCannotBeBuiltLetsTheUserGoOnWithoutARequest) {
  // Nothing writes this file, so the client cannot load its certificates. The request count of 0
  // shows that the check gives up instead of connecting without them.
  table_.ca_file = (dir_.path() / "missing-ca.pem").string();
  const KeyCheck unknown{"unknown", "暂时检查不了，可以先继续。"};
  EXPECT_EQ(check_key(table_, *find_site(table_, "main"), "sk-good"), unknown);
  EXPECT_FALSE(probe_site(table_, *find_site(table_, "main")).ok);
  EXPECT_EQ(site_.requests("/v1/models"), 0);
}

TEST_F(SitesTest, KeysWithInnerSpaceAreRefusedWithoutARequest) {
  const Site& main = *find_site(table_, "main");
  const KeyCheck bad{"bad", "密钥里不能有空格，请重新复制。"};
  // An empty key and one that is blank after trimming get the same answer as one with a space
  // inside, and an ideographic space inside counts too.
  for (const char* key : {"sk bad", "", "   ", "sk\xE3\x80\x80x"}) {
    EXPECT_EQ(check_key(table_, main, key), bad) << key;
  }
  EXPECT_EQ(site_.requests("/v1/models"), 0);
  // Site ids are matched with case, and an unknown id gives a null pointer.
  EXPECT_EQ(find_site(table_, "Main"), nullptr);
}

TEST_F(SitesTest, AnUnreachableSiteLetsTheUserGoOn) {
  // A copy, so the changed address does not touch table_, which is used again below.
  Site gone = *find_site(table_, "main");
  gone.api_base = "https://127.0.0.1:1";
  EXPECT_EQ(check_key(table_, gone, "sk").state, "unknown");
  EXPECT_FALSE(probe_site(table_, gone).ok);
  // A 401 still proves that the site answers, so the probe succeeds. The server counts two
  // requests although only this one probe went to it, so a single probe call asks twice.
  site_.set("/v1/models", {.status = 401});
  EXPECT_TRUE(probe_site(table_, *find_site(table_, "main")).ok);
  EXPECT_EQ(site_.requests("/v1/models"), 2);
}

TEST(HandoverLink, CarriesTheProviderForEachTool) {
  const SiteTable table;
  const Site& main = *find_site(table, "main");
  // An empty key still leaves "apiKey=" in the link. Values are form-encoded: a space becomes "+",
  // and the UTF-8 bytes of the Chinese name become %XX.
  auto claude = build_handover_link("claude", main, "");
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude,
            "quillmark-tallowby://v1/"
            "import?resource=provider&app=claude&name=Quillmark+%E4%B8%BB%E7%AB%99"
            "&homepage=https%3A%2F%2Ftallowby.quillmark.com&apiKey=&enabled=true"
            "&endpoint=https%3A%2F%2Fapi.quillmark.com&apiFormat=anthropic&icon=anthropic"
            "&model=claude-sonnet-4-6&opusModel=claude-opus-4-6&sonnetModel=claude-sonnet-4-6"
            "&haikuModel=claude-haiku-4-5-20251001");

  const Site& backup = *find_site(table, "backup");
  // The key is trimmed as the key check trims it: white space of any script at its ends.
  auto codex = build_handover_link("codex", backup, "\xE3\x80\x80 sk a+b \xC2\xA0");
  ASSERT_TRUE(codex);
  EXPECT_NE(codex->find("&name=Quillmark+%E5%A4%87%E7%94%A8%E7%AB%99&"), std::string::npos);
  // After trimming, "sk a+b" becomes "sk+a%2Bb": the inner space turns into "+", so a real plus
  // has to be escaped to stay distinct. The codex endpoint ends in /v1, which the claude one above
  // does not.
  EXPECT_NE(codex->find(
                "&apiKey=sk+a%2Bb&enabled=true&endpoint=https%3A%2F%2Ftallowby.quillmark.ai%2Fv1&"),
            std::string::npos);
  EXPECT_TRUE(codex->ends_with("&configFormat=toml"));
  EXPECT_EQ(codex_config_text(backup),
            "model_provider = \"custom\"\nmodel = \"gpt-6.2-astra\"\nmodel_reasoning_effort = "
            "\"high\"\ndisable_response_storage = true\n\n[model_providers.custom]\nname = "
            "\"Quillmark 备用站\"\nbase_url = \"https://tallowby.quillmark.ai/v1\"\nwire_api = "
            "\"responses\"\nrequires_openai_auth = true\nsupports_websockets = false");

  // Tool names are matched exactly, so another case or an empty name is an error and not a
  // fallback to some default tool.
  for (const char* tool : {"Claude", "CODEX", ""}) {
    auto r = build_handover_link(tool, main, "k");
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().display(), "unknown tool");
  }
}

}  // namespace
}  // namespace tallowby::setup
