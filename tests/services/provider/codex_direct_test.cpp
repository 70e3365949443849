#include "services/provider/codex_direct.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "live/engine.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/codex/login_stash.hpp"
#include "tools/codex/writers.hpp"

namespace tallowby::services::provider {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The provider service with Codex's real writer: a sign-in made with the Codex CLI leaves
// auth.json for a key card and comes back with the official card.
class CodexServiceSwitch : public ServiceTest {
 protected:
  void SetUp() override {
    ctx().tool_writers[AppType::Codex] =
        tools::codex::make_writers({.db = ctx().db,
                                    .home = home(),
                                    .app_dir = live::home_app_dir(),
                                    .settings = ctx().settings});
  }
  fs::path auth() const { return home() / ".codex" / "auth.json"; }
  // "codex-official" (the official card) and "third" (an API-key card).
  void store_official_and_key_cards() {
    Provider official = card("codex-official");
    official.category = "official";
    official.settings_config = *json::parse(R"({"auth":{},"config":""})");
    Provider third = card("third");
    third.settings_config = *json::parse(
        R"({"auth":{"OPENAI_API_KEY":"sk-third"},"config":"openai_base_url = \"https://t.example/v1\"\n"})");
    store(AppType::Codex, official);
    store(AppType::Codex, third);
  }
};

// The catalogues the service's Codex switches build know the forwarder's text-only models.
TEST_F(CodexServiceSwitch, SwitchEnvironmentKnowsTheForwardersTextOnlyModels) {
  const auto& text_only = codex_switch_env_for(ctx()).settings.catalog.is_text_only_model;
  ASSERT_TRUE(text_only);
  EXPECT_TRUE(text_only("deepseek-chat"));
  EXPECT_FALSE(text_only("gpt-5"));
}

TEST_F(CodexServiceSwitch, SignInIsStashedAndRestored) {
  store_official_and_key_cards();
  make_current(AppType::Codex, "codex-official");
  const std::string login =
      R"({"auth_mode":"chatgpt","tokens":{"access_token":"at","refresh_token":"rt","account_id":"ws-1"}})";
  fs::create_directories(auth().parent_path());
  std::ofstream(auth(), std::ios::binary) << login;

  auto to_third = switch_provider(ctx(), AppType::Codex, "third");
  ASSERT_TRUE(to_third) << to_third.error().display();
  EXPECT_FALSE(fs::exists(auth()));
  EXPECT_EQ(current_row(AppType::Codex), "third");
  auto stash = live::read_live_text(tools::codex::codex_login_stash_path(live::home_app_dir()));
  ASSERT_TRUE(stash && *stash);
  EXPECT_NE((*stash)->find("\"account:ws-1\""), std::string::npos);

  auto back = switch_provider(ctx(), AppType::Codex, "codex-official");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(json::equal(*json::parse(tallowby::testing::read_file(auth())), *json::parse(login)));
  EXPECT_EQ(pointer(AppType::Codex), "codex-official");
  EXPECT_EQ(journal(AppType::Codex), std::nullopt);
}

// Whatever sign-in the user's own auth.json held, a key card takes it out only into the stash,
// and the official card brings back the same bytes' value, owner-only.
TEST_F(CodexServiceSwitch, EveryKindOfUserLoginComesBackWithTheOfficialCard) {
  store_official_and_key_cards();
  const char* logins[] = {
      R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"","access_token":"at","refresh_token":"rt","account_id":"ws-2"},"last_refresh":"2026-01-01T00:00:00Z"})",
      R"({"OPENAI_API_KEY":"sk-users-own"})",
      R"({"personal_access_token":"pat-1","auth_mode":"pat"})",
  };
  for (const char* login : logins) {
    SCOPED_TRACE(login);
    make_current(AppType::Codex, "codex-official");
    fs::create_directories(auth().parent_path());
    std::ofstream(auth(), std::ios::binary | std::ios::trunc) << login;
    fs::permissions(auth(), fs::perms(0600));
    auto to_third = switch_provider(ctx(), AppType::Codex, "third");
    ASSERT_TRUE(to_third) << to_third.error().display();
    if (fs::exists(auth())) {
      // Kept: then it still holds the user's login untouched.
      EXPECT_TRUE(
          json::equal(*json::parse(tallowby::testing::read_file(auth())), *json::parse(login)));
    }
    auto back = switch_provider(ctx(), AppType::Codex, "codex-official");
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_TRUE(fs::exists(auth()));
    EXPECT_TRUE(
        json::equal(*json::parse(tallowby::testing::read_file(auth())), *json::parse(login)));
    EXPECT_EQ(fs::status(auth()).permissions() & fs::perms::all, fs::perms(0600));
  }
}

// The login prediction asks the accounts the switch uses: a card bound to a signed-in account
// shows that account's managed login, and without the account it fails as the switch does.
TEST_F(CodexServiceSwitch, PredictionForABoundOfficialCardShowsTheManagedLogin) {
  Provider bound = card("bound");
  bound.category = "official";
  bound.settings_config = *json::parse(R"({"auth":{},"config":""})");
  bound.meta.emplace().auth_binding =
      models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                          .auth_provider = "codex_oauth",
                          .account_id = "acct-1"};
  store(AppType::Codex, bound);
  const json::Value managed = *json::parse(
      R"({"auth_mode":"chatgpt","tokens":{"access_token":"at","refresh_token":"rt","account_id":"ws-1"}})");
  std::vector<std::string> asked;
  tools::codex::CodexAccountOps accounts;
  accounts.account_auth_json = [&](const std::string& id) -> Result<json::Value> {
    asked.push_back(id);
    return managed;
  };
  const auto env = codex_switch_env_for(ctx());

  auto after = preview_codex_auth_after_switch(env, accounts, nullptr, {.card = &bound});
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_TRUE(after->has_value());
  EXPECT_TRUE(json::equal(**after, managed));
  EXPECT_EQ(asked, (std::vector<std::string>{"acct-1"}));
  EXPECT_FALSE(fs::exists(auth()));  // a prediction writes nothing

  auto missing = preview_codex_auth_after_switch(env, {}, nullptr, {.card = &bound});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("acct-1"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::provider
