// Grok Build's direct switch with the Grok CLI's sign-in: the first login stashed and kept
// across bound accounts, restored by the card that uses the CLI's own sign-in, a login made in
// the CLI meanwhile never overwritten; the stash format, the routed entry and the owned tables.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "mode/live_state.hpp"
#include "models/provider_meta.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tool_test_files.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/direct.hpp"

namespace tallowby::tools::grok {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// Passes validation as it stands: the default names the one model table, and that table has a
// name, a model, a base URL, a key, a backend and a window above zero.
const std::string kConfig =
    "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\n"
    "base_url = \"https://api.example/v1\"\napi_key = \"k\"\napi_backend = \"openai\"\n"
    "context_window = 1000\n";

class GrokLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_.emplace(std::make_shared<platform::FakeCredentialStore>());
    db_ = *database::Database::open_in_memory();
    // Built last because it dereferences db_ and asks preparer() for the account callback. That
    // callback reads during_ and prepared_ through this, so a test may set during_ after SetUp and
    // still have it run.
    deps_.emplace(WriterDeps{.db = *db_,
                             .home = home_.path(),
                             .app_dir = app_dir(),
                             .settings = nullptr,
                             .xai_accounts = std::make_shared<GrokAccountOps>(
                                 GrokAccountOps{kDefaultGrokCliClient, preparer()})});
  }
  void TearDown() override {
    store_.reset();
    settings::testing::reset_settings_cell();
  }

  stdfs::path app_dir() const { return home_.path() / ".quillmark-tallowby"; }
  stdfs::path auth() const { return home_.path() / ".grok" / "auth.json"; }
  stdfs::path stash() const { return app_dir() / "grok-login-stash.json"; }
  std::string key() const { return kDefaultGrokCliClient.entry_key(); }

  // Without an account the card stands for the CLI's own sign-in, and switching to it restores the
  // stash. With one, the binding names a managed xai_oauth account, and switching to it puts that
  // account's login into auth.json.
  models::Provider official(std::string id, std::optional<std::string> account = std::nullopt) {
    models::Provider p;
    p.id = std::move(id);
    p.category = "official";
    if (account) {
      models::ProviderMeta meta;
      meta.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount};
      meta.auth_binding->auth_provider = "xai_oauth";
      meta.auth_binding->account_id = *account;
      p.meta = meta;
    }
    return p;
  }
  models::Provider custom(std::string id) {
    models::Provider p;
    p.id = std::move(id);
    p.settings_config = json::Value{{"config", kConfig}};
    return p;
  }
  // The account manager: every account has a login; `during` runs inside the preparation.
  GrokLoginPreparer preparer() {
    return [this](const std::optional<GrokLoginIdentity>& current,
                  const std::string& id) -> Result<PreparedGrokLogin> {
      // Recorded before during_ runs and before the "gone" case, so prepared_ shows the requests
      // in order, also those that end without a login.
      prepared_.push_back(id);
      if (during_) {
        during_();
      }
      if (id == "gone") {
        // No login, but the current identity is handed back: the preparation itself succeeds, and
        // the writer has to cope with an account that has nothing to offer.
        return PreparedGrokLogin{std::nullopt, current};
      }
      GrokLoginAccount a;
      a.user_id = id;
      a.access_token = "at-" + id;
      a.refresh_token = "rt-" + id;
      return PreparedGrokLogin{a, current};
    };
  }
  Status switch_to(const models::Provider& card) {
    return grok_switch_live(*deps_, {.purpose = LivePurpose::Switch,
                                     .previous = nullptr,
                                     .provider = &card,
                                     .context = mode::new_live_write_context(card.id)});
  }
  json::Value auth_json() { return *json::parse(read_file(auth())); }
  std::optional<std::string> user_in_file() {
    const json::Value v = auth_json();
    return v.contains(key()) ? std::optional(v[key()]["user_id"].get<std::string>()) : std::nullopt;
  }

  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  std::optional<WriterDeps> deps_;
  std::vector<std::string> prepared_;
  std::function<void()> during_;
};

// Five switches over one auth.json. c1 leaves u0 in place, a stashes u0 and writes ua, b writes ub
// but keeps u0 in the stash, c2 touches neither, and own brings u0 back and deletes the stash. If
// b stashed ua instead, the user's first login would be lost.
TEST_F(GrokLogin, FirstLoginStashedAcrossAccountsAndRestored) {
  const std::string own = "{\n  \"other::c\": {\"key\": \"x\"},\n  \"" + key() +
                          "\": {\"user_id\": \"u0\", \"key\": \"k0\", \"refresh_token\": "
                          "\"r0\", \"cli_extra\": 1}\n}\n";
  write_text(auth(), own);
  struct Step {
    models::Provider card;
    std::optional<std::string> user;        // in auth.json afterwards
    std::optional<std::string> stash_user;  // none: no stash file
  };
  const Step steps[] = {
      {custom("c1"), "u0", std::nullopt},    {official("a", "ua"), "ua", "u0"},
      {official("b", "ub"), "ub", "u0"},     {custom("c2"), "ub", "u0"},
      {official("own"), "u0", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.card.id);
    ASSERT_TRUE(switch_to(step.card));
    EXPECT_EQ(user_in_file(), step.user);
    EXPECT_EQ(auth_json()["other::c"]["key"], "x");
    auto stashed = read_grok_login_stash(stash());
    ASSERT_TRUE(stashed);
    EXPECT_EQ(stashed->has_value(), step.stash_user.has_value());
    if (*stashed) {
      EXPECT_EQ((*stashed)->user_id, step.stash_user);
      // The tokens stay out of the stash, while members the CLI added itself, such as cli_extra,
      // are kept. Restoring therefore needs the preparer for fresh tokens.
      EXPECT_FALSE((*stashed)->entry->contains("key"));
      EXPECT_FALSE((*stashed)->entry->contains("refresh_token"));
      EXPECT_EQ((*(*stashed)->entry)["cli_extra"], 1);
      struct stat st {};
      ASSERT_EQ(::stat(stash().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The restored login is the stashed entry with the prepared tokens.
  EXPECT_EQ(auth_json()[key()]["cli_extra"], 1);
  EXPECT_EQ(auth_json()[key()]["key"], "at-u0");
  EXPECT_EQ(prepared_, (std::vector<std::string>{"ua", "ub", "u0"}));
}

// The binding holds " ua " with spaces and the file "ua"; they count as the same user, so no
// tokens are prepared, key "k" survives and nothing is stashed.
TEST_F(GrokLogin, SignInStaysWhenNothingToChange) {
  write_text(auth(), "{\"" + key() + "\": {\"user_id\": \"ua\", \"key\": \"k\"}}");
  // The bound account is already the CLI's login; the own card without a stash only clears it.
  ASSERT_TRUE(switch_to(official("a", " ua ")));
  ASSERT_TRUE(switch_to(official("own")));
  EXPECT_TRUE(prepared_.empty());
  EXPECT_EQ(auth_json()[key()]["key"], "k");
  EXPECT_FALSE(stdfs::exists(stash()));
}

TEST_F(GrokLogin, LoginMadeInTheCliMeanwhileIsNeverOverwritten) {
  write_text(auth(), "{\"" + key() + "\": {\"user_id\": \"u0\"}}");
  const std::string cli_login = "{\"" + key() + "\": {\"user_id\": \"u9\", \"key\": \"fresh\"}}";
  // Runs after the writer has read u0 as the current login and before it publishes ua, the gap in
  // which the CLI can sign in by itself. The writer has to notice that the file now holds u9.
  during_ = [&] { write_text(auth(), cli_login); };
  auto switched = switch_to(official("a", "ua"));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().kind, ErrorKind::Conflict) << switched.error().display();
  EXPECT_EQ(read_file(auth()), cli_login);
  EXPECT_FALSE(stdfs::exists(stash()));
  EXPECT_FALSE(stdfs::exists(grok_config_toml_path(home_.path() / ".grok")));
}

TEST_F(GrokLogin, RestoreWithoutLoginRemovesTheFileItCreated) {
  // There is no auth.json yet, so the stash records file_existed false and no user. That flag is
  // what later separates deleting the file from merely taking the entry out of it.
  ASSERT_TRUE(switch_to(official("gone-card", "ua")));
  ASSERT_EQ(user_in_file(), "ua");
  auto stashed = read_grok_login_stash(stash());
  ASSERT_TRUE(stashed && *stashed);
  EXPECT_FALSE((*stashed)->file_existed);
  EXPECT_EQ((*stashed)->user_id, std::nullopt);
  // No user was stashed: nothing to prepare, the program's entry and then the file go.
  ASSERT_TRUE(switch_to(official("own")));
  EXPECT_FALSE(stdfs::exists(auth()));
  EXPECT_FALSE(stdfs::exists(stash()));
}

TEST_F(GrokLogin, FailedPreparationOfTheFirstLoginKeepsTheSignIn) {
  // A hand-written stash whose user the preparer cannot supply, with file_existed true. The own
  // card still succeeds: it removes the program's entry and leaves the file, now without a login
  // under key().
  write_text(stash(), R"({"version": 1, "user_id": "gone", "file_existed": true})");
  write_text(auth(), "{\"" + key() + "\": {\"user_id\": \"ua\"}}");
  ASSERT_TRUE(switch_to(official("own")));
  // "gone" has no login to hand over: the entry is removed, the file other keys would keep.
  EXPECT_EQ(user_in_file(), std::nullopt);
  EXPECT_TRUE(stdfs::exists(auth()));

  // A repeated member makes the stash unreadable. The own card then succeeds without changing the
  // login or the stash, but a bound card has to fail, as it cannot tell whether a first login is
  // already kept there.
  write_text(stash(), R"({"version": 1, "version": 1})");
  write_text(auth(), "{\"" + key() + "\": {\"user_id\": \"ua\"}}");
  ASSERT_TRUE(switch_to(official("own")));
  EXPECT_EQ(user_in_file(), "ua");
  EXPECT_TRUE(stdfs::exists(stash()));
  // A bound card cannot go ahead over an unreadable stash.
  EXPECT_FALSE(switch_to(official("b", "ub")));
}

TEST_F(GrokLogin, EditorSaveWritesEditsAloneOrWithTheCard) {
  const stdfs::path toml = grok_config_toml_path(home_.path() / ".grok");
  GrokEditorChanges none;
  ASSERT_TRUE(grok_editor_save_live(*deps_, none, nullptr, nullptr, false));
  EXPECT_FALSE(stdfs::exists(toml));

  GrokEditorChanges theme;
  // The empty second member is the base value: the key was absent when the edit was made, which
  // matches the missing file, so there is no conflict.
  theme.changes.push_back({{"theme"}, std::nullopt, toml::Item(toml::Value::string("dark"))});
  ASSERT_TRUE(grok_editor_save_live(*deps_, theme, nullptr, nullptr, false));
  EXPECT_EQ(read_file(toml), "theme = \"dark\"\n");

  const models::Provider card = custom("c");
  // With a card and true, the save also acts as a switch: the model table is written, the card
  // becomes the current provider and its table name goes into the record of what the program
  // wrote.
  ASSERT_TRUE(grok_editor_save_live(*deps_, GrokEditorChanges{}, nullptr, &card, true));
  EXPECT_NE(read_file(toml).find("[model.x]"), std::string::npos);
  EXPECT_EQ(settings::current_provider_setting(models::AppType::GrokBuild), "c");
  auto written = mode::read_app_written(app_dir(), kAppId);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->tables, std::vector<std::string>{"x"});
}

TEST(GrokLoginStashFile, AbsentMembersDefaultRepeatedOnesFail) {
  TempDir dir;
  const auto path = dir.path() / "s.json";
  write_text(path, R"({"version": 1, "extra": true})");
  auto only_version = read_grok_login_stash(path);
  ASSERT_TRUE(only_version && *only_version);
  EXPECT_EQ((*only_version)->user_id, std::nullopt);
  EXPECT_EQ((*only_version)->entry, std::nullopt);
  write_text(path, R"({"version": 1, "version": 1})");
  auto twice = read_grok_login_stash(path);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("无法解析"), std::string::npos);
  EXPECT_EQ(grok_login_stash_text({1, std::nullopt, std::nullopt, false}),
            "{\n  \"version\": 1,\n  \"user_id\": null,\n  \"entry\": null,\n  "
            "\"file_existed\": false\n}\n");
}

TEST(GrokRouted, EntryPointsAtTheProxyAndOfficialIsRefused) {
  auto settings = *grok_live_settings(json::Value{{"config", kConfig}}, false);
  // kConfig says "openai", but the routed copy must say "responses": base URL, key and backend are
  // all replaced for the proxy. The official card has no settings to rewrite, so std::nullopt is
  // an error here.
  auto routed = grok_routed_config(settings, "http://127.0.0.1:1/grokbuild/v1", "PROXY_MANAGED");
  ASSERT_TRUE(routed);
  const std::string text = grok_single_model_text(routed->name, routed->table);
  EXPECT_NE(text.find("base_url = \"http://127.0.0.1:1/grokbuild/v1\""), std::string::npos);
  EXPECT_NE(text.find("api_key = \"PROXY_MANAGED\""), std::string::npos);
  EXPECT_NE(text.find("api_backend = \"responses\""), std::string::npos);
  EXPECT_EQ(grok_routed_config(std::nullopt, "b", "k").error().key,
            "provider.grokbuild.proxy.official");
}

// The directory is fresh and holds no record, so the answer comes from the card: its default " y "
// is trimmed to "y" even though no such table exists. With no card, or once the card is official,
// the list is empty.
TEST(GrokWrittenTables, RecordFirstThenTheCardsModel) {
  TempDir home;
  models::Provider card;
  card.settings_config = json::Value{{"config", "[models]\ndefault = \" y \"\n"}};
  EXPECT_EQ(*grok_written_tables(home.path(), nullptr), std::vector<std::string>{});
  EXPECT_EQ(*grok_written_tables(home.path(), &card), std::vector<std::string>{"y"});
  card.category = "official";
  EXPECT_EQ(*grok_written_tables(home.path(), &card), std::vector<std::string>{});
}

}  // namespace
}  // namespace tallowby::tools::grok
