// What the provider service asks of the Kimi accounts for its Kimi cards: the sign-in check
// before a switch, the clean-up after a delete, and the normalised card in the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "services/accounts/kimi/store.hpp"
#include "services/provider/kimi_accounts.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;
namespace kimi = accounts::kimi;

// The oauth text goes in unquoted, so a case can pass a whole JSON object; the doubled braces are
// fmt's escapes for literal ones.
json::Value card(std::string_view oauth, std::string_view base = "https://api.kimi.com/coding/v1") {
  return json::parse(fmt::format(R"({{"provider":{{"type":"kimi","base_url":"{}","oauth":{}}}}})",
                                 base, oauth))
      .value();
}

class KimiCardsTest : public ::testing::Test {
 protected:
  // Writes the text exactly as given, so a test can also leave a file that is not valid JSON.
  void credentials(std::string_view name, std::string_view text) {
    fs::create_directories(home_ / "credentials");
    std::ofstream(home_ / "credentials" / (std::string(name) + ".json")) << text;
  }
  // Members are initialised in this order, and both paths below are built from dir_, so it has to
  // stay first.
  tallowby::testing::TempDir dir_;
  fs::path home_ = dir_.path() / ".kimi-code";
  fs::path store_ = dir_.path() / "kimi_accounts.json";
};

TEST_F(KimiCardsTest, SwitchingToACardWhoseAccountIsNotSignedInIsRefused) {
  // Three files that exist but differ in use: blank tokens, text that does not parse, and a lone
  // refresh token, which is enough to count as signed in.
  credentials("empty", R"({"access_token":"","refresh_token":""})");
  credentials("broken", "{");
  credentials("good", R"({"refresh_token":"r"})");
  // The part of the key after "oauth/" names the credentials file, so "oauth/good" leads to
  // credentials/good.json. The keyring case points at that same good file and is still refused,
  // which shows that the storage member counts as well as the file.
  const std::pair<std::string, bool> cases[] = {
      {R"({"key":"oauth/missing"})", false},
      {R"({"key":"oauth/empty"})", false},
      {R"({"key":"oauth/broken"})", false},
      {R"({"key":"oauth/a.b"})", false},
      {R"({"key":"oauth/good","storage":"keyring"})", false},
      {R"({"key":"oauth/good"})", true},
  };
  for (const auto& [oauth, signed_in] : cases) {
    auto checked = ensure_kimi_account_signed_in(card(oauth), home_);
    EXPECT_EQ(checked.has_value(), signed_in) << oauth;
    if (!checked) {
      EXPECT_EQ(checked.error().key, "kimi.account.not_signed_in");
    }
  }
  // A card with an API key has no oauth member, so it passes without any credentials file.
  EXPECT_TRUE(ensure_kimi_account_signed_in(
      json::parse(R"({"provider":{"type":"kimi","api_key":"sk"}})").value(), home_));
}

TEST_F(KimiCardsTest, DeletingACardRemovesOnlyTheProgramsOwnCredentials) {
  // Only the first name carries the "kimi-code-tallowby-" prefix that marks a credential as the
  // program's own; the second is Kimi Code's login and must survive.
  credentials("kimi-code-tallowby-1a2b3c4d", R"({"refresh_token":"r"})");
  credentials("kimi-code", R"({"refresh_token":"r"})");
  // Recorded under the card's id, so that the clean-up has a store entry to drop along with the
  // file.
  ASSERT_TRUE(kimi::record_kimi_identity(
      store_, "mine", kimi::Identity{.user_id = "u", .nickname = {}, .avatar = {}, .token = {}}));
  EXPECT_EQ(cleanup_kimi_card_credentials(
                "mine", card(R"({"key":"oauth/kimi-code-tallowby-1a2b3c4d"})"), home_, store_),
            std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / "credentials" / "kimi-code-tallowby-1a2b3c4d.json"));
  EXPECT_TRUE(kimi::load_kimi_accounts_store(store_).store.accounts.empty());
  // Leaving a foreign credential in place is no failure: the result is empty here too, and only
  // the file shows the difference.
  EXPECT_EQ(
      cleanup_kimi_card_credentials("theirs", card(R"({"key":"oauth/kimi-code"})"), home_, store_),
      std::nullopt);
  EXPECT_TRUE(fs::exists(home_ / "credentials" / "kimi-code.json"));
  // A name that is not acceptable comes back as a message.
  EXPECT_EQ(cleanup_kimi_card_credentials("x", card(R"({"key":"oauth/a.b"})"), home_, store_),
            "Invalid Kimi OAuth credential name");
}

TEST_F(KimiCardsTest, ListedCardsAreNormalised) {
  models::Provider oauth;
  oauth.id = "kimi-code-tallowby-1a2b3c4d";
  oauth.name = "Kimi Official (old)";
  oauth.settings_config = card(R"({"key":"oauth/kimi-code-tallowby-1a2b3c4d"})");
  oauth.website_url = std::string(kKimiWebsite);
  // The old default name is rebuilt from the nickname, and the stock website is swapped for the
  // global one to go with the api.kimi.com host.
  normalise_kimi_provider_card(oauth, "Alice", "api.kimi.com");
  EXPECT_EQ(oauth.name, "Kimi Official · Alice");
  EXPECT_EQ(oauth.category, "official");
  EXPECT_EQ(oauth.icon, "kimi");
  EXPECT_EQ(oauth.website_url, kKimiGlobalWebsite);

  // Copied after the first call, so category and icon are already set; what is tested is that a
  // name and website of the user's choosing stay.
  models::Provider named = oauth;
  named.name = "Work";
  named.website_url = "https://example.test";
  normalise_kimi_provider_card(named, "Alice", "api.kimi.com");
  EXPECT_EQ(named.name, "Work");
  EXPECT_EQ(named.website_url, "https://example.test");

  models::Provider key;
  key.id = "k";
  key.name = "K";
  // Set on purpose: a card with an API key must lose the official category and gets no icon.
  key.category = "official";
  key.settings_config = json::parse(R"({"provider":{"type":"kimi","api_key":"sk"}})").value();
  normalise_kimi_provider_card(key, std::nullopt, "api.kimi.com");
  EXPECT_EQ(key.category, std::nullopt);
  EXPECT_EQ(key.icon, std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::provider
