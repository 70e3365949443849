#include "services/provider/qoder_service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/paths.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/qoder/qoder_accounts.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/qoder/writers.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;

class QoderServiceTest : public ServiceTest {
 protected:
  QoderServiceTest() { bind(); }
  void bind() {
    ctx().tool_writers[AppType::Qoder] =
        tools::qoder::make_writers({.db = ctx().db,
                                    .home = home(),
                                    .app_dir = home() / core::kAppDirName,
                                    .settings = ctx().settings});
    ctx().tool_writers[AppType::Qoder].own_service = make_qoder_service(ctx());
    cn_ = tools::qoder::is_qoder_cn();
  }
  fs::path dir() const { return tools::qoder::qoder_config_dir(cn_); }
  fs::path settings_path() const { return dir() / "settings.json"; }
  void put(const fs::path& p, std::string_view text) const {
    tallowby::testing::write_text(p, text);
  }
  std::string settings_text() const { return tallowby::testing::read_file(settings_path()); }
  // Saved accounts acc-1 and acc-2 for this installation, with acc-`signed_in` live.
  void save_accounts(int signed_in, std::string_view email = "ann@example.com") {
    put(dir() / ".auth" / "machine_id", "machine-1");
    put(tools::qoder::qoder_user_file_path(dir(), cn_), "blob-" + std::to_string(signed_in));
    const std::string scope = tools::qoder::qoder_scope_key(cn_, dir());
    put(home() / core::kAppDirName / "qoder_accounts.json", fmt::format(R"({{"scopes": {{"{0}": [
          {{"id": "acc-1", "profile": {{"email": "{1}", "plan": " Pro "}},
            "credential": {{"machineId": "machine-1", "encryptedUser": "blob-1"}}}},
          {{"id": "acc-2", "profile": {{}},
            "credential": {{"machineId": "machine-1", "encryptedUser": "blob-2"}}}}]}}}})",
                                                                        scope, email));
  }
  // Counts the provider rows written from now on.
  void count_writes() {
    auto conn = ctx().db.lock_conn();
    ASSERT_TRUE(conn->conn().execute_batch(
        "CREATE TABLE writes(n); "
        "CREATE TRIGGER w_ins AFTER INSERT ON providers BEGIN INSERT INTO writes VALUES(1); END; "
        "CREATE TRIGGER w_upd AFTER UPDATE ON providers BEGIN INSERT INTO writes VALUES(1); END;"));
  }
  std::int64_t take_writes() {
    auto conn = ctx().db.lock_conn();
    return *conn->conn().execute("DELETE FROM writes");
  }
  Provider custom(const std::string& id) {
    Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = j(R"({"protocol": "openai", "baseUrl": "https://n", "apiKey": "k",
                              "models": [{"model": "m"}]})");
    return p;
  }

  bool cn_ = false;

 private:
  tallowby::testing::ScopedEnv dir_env_{"QODER_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv cn_dir_env_{"QODERCN_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv env_{"QODER_ENV", std::nullopt};
};

TEST_F(QoderServiceTest, ListingMergesEntriesAndAccountsAndWritesNothingTheSecondTime) {
  put(settings_path(), R"({
    // mine
    "providers": {
      "p": {"displayName": "Mine", "baseUrl": "https://a", "apiKey": "k", "model": "m"},
      "qoder-official-x": {"baseUrl": "https://a", "apiKey": "k", "model": "m"}
    },
    "model": {"name": "auto"}
  })");
  save_accounts(2);
  count_writes();
  auto listed = list_providers(ctx(), AppType::Qoder);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at("p").name, "Mine");
  EXPECT_EQ(listed->count("qoder-official-x"), 0u);
  const std::string edition = cn_ ? "Qoder CN" : "Qoder";
  EXPECT_EQ(listed->at("qoder-official-acc-1").name, edition + " · ann@example.com");
  EXPECT_EQ(listed->at("qoder-official-acc-1").notes, "Pro");
  EXPECT_EQ(listed->at("qoder-official-acc-2").name, edition);
  EXPECT_TRUE(*listed->at("qoder-official-acc-2").meta->live_config_managed);
  EXPECT_FALSE(*listed->at("qoder-official-acc-1").meta->live_config_managed);
  EXPECT_EQ(*current_provider(ctx(), AppType::Qoder), "qoder-official-acc-2");
  EXPECT_GT(take_writes(), 0);

  ASSERT_TRUE(list_providers(ctx(), AppType::Qoder));
  EXPECT_EQ(take_writes(), 0);

  // The account's new email renames its card; a name the user typed stays.
  Provider renamed = *row(AppType::Qoder, "qoder-official-acc-2");
  renamed.name = "Work";
  store(AppType::Qoder, renamed);
  save_accounts(1, "new@example.com");
  listed = list_providers(ctx(), AppType::Qoder);
  EXPECT_EQ(listed->at("qoder-official-acc-1").name, edition + " · new@example.com");
  EXPECT_EQ(listed->at("qoder-official-acc-2").name, "Work");
  EXPECT_EQ(*current_provider(ctx(), AppType::Qoder), "qoder-official-acc-1");

  // Without the catalogue the official cards are not listed.
  fs::remove(home() / core::kAppDirName / "qoder_accounts.json");
  listed = list_providers(ctx(), AppType::Qoder);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(QoderServiceTest, FailedRowWritePutsTheSettingsBack) {
  put(settings_path(), "{\n  // kept\n  \"model\": {\"name\": \"auto\"}\n}\n");
  const std::string before = settings_text();
  {
    auto conn = ctx().db.lock_conn();
    ASSERT_TRUE(conn->conn().execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON providers WHEN NEW.app_type = 'qoder' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  auto added = add_provider(ctx(), AppType::Qoder, custom("n"), true);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().display().find("disk is full"), std::string::npos);
  EXPECT_EQ(settings_text(), before);
}

TEST_F(QoderServiceTest, CardRules) {
  auto reserved = add_provider(ctx(), AppType::Qoder, custom("qoder-official-"), true);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text, "Provider IDs starting with 'qoder-official-' are reserved");

  Provider spaced = custom("n");
  spaced.name = "  n  ";
  ASSERT_TRUE(add_provider(ctx(), AppType::Qoder, spaced, true));
  EXPECT_FALSE(row(AppType::Qoder, "n")->settings_config.contains("displayName"));
  ASSERT_TRUE(switch_provider(ctx(), AppType::Qoder, "n"));
  EXPECT_EQ(*tools::qoder::read_qoder_current_model(cn_), "n/m");
  EXPECT_EQ(*current_provider(ctx(), AppType::Qoder), "n");

  Provider named = custom("n");
  named.name = "Named";
  ASSERT_TRUE(update_provider(ctx(), AppType::Qoder, std::nullopt, named));
  EXPECT_EQ((*tools::qoder::qoder_settings_providers(cn_))["n"]["displayName"], "Named");

  auto held = delete_provider(ctx(), AppType::Qoder, "n");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().key, "qoder.provider.defaultCannotRemove");

  Provider local = custom("local");
  ASSERT_TRUE(add_provider(ctx(), AppType::Qoder, local, false));
  const std::string before = settings_text();
  Provider edited = local;
  edited.settings_config["apiKey"] = "other";
  ASSERT_TRUE(update_provider(ctx(), AppType::Qoder, std::nullopt, edited));
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(update_provider(ctx(), AppType::Qoder, std::string("n"), edited).error().text,
            "Qoder provider keys cannot be changed");
}

TEST_F(QoderServiceTest, OfficialCardsSelectQodersOwnModelOnlyForTheSignedInAccount) {
  put(settings_path(), R"({"model": {"name": "auto"}})");
  save_accounts(1);
  ASSERT_TRUE(list_providers(ctx(), AppType::Qoder));
  ASSERT_TRUE(add_provider(ctx(), AppType::Qoder, custom("n"), true));
  ASSERT_TRUE(switch_provider(ctx(), AppType::Qoder, "n"));
  const std::string before = settings_text();

  auto other = qoder_switch(ctx(), "qoder-official-acc-2", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().key, "qoder.official.notSignedIn");
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(switch_provider(ctx(), AppType::Qoder, "qoder-official-acc-1").error().key,
            "qoder.official.notAModel");
  EXPECT_EQ(delete_provider(ctx(), AppType::Qoder, "qoder-official-acc-1").error().key,
            "qoder.official.managedInAuthCenter");

  ASSERT_TRUE(qoder_switch(ctx(), "qoder-official-acc-1", std::nullopt));
  EXPECT_EQ(*tools::qoder::read_qoder_current_model(cn_), "auto");
  EXPECT_EQ(*current_provider(ctx(), AppType::Qoder), "qoder-official-acc-1");

  // Editing an official card keeps its account binding whatever the edit carries.
  Provider edited = *row(AppType::Qoder, "qoder-official-acc-1");
  edited.name = "Mine";
  edited.settings_config = j(R"({"baseUrl": "https://x"})");
  ensure_provider_meta(edited).auth_binding->account_id = "acc-2";
  ASSERT_TRUE(update_provider(ctx(), AppType::Qoder, std::nullopt, edited));
  auto stored = row(AppType::Qoder, "qoder-official-acc-1");
  EXPECT_EQ(stored->name, "Mine");
  EXPECT_EQ(stored->settings_config, json::Value::object());
  EXPECT_EQ(stored->meta->auth_binding->account_id, "acc-1");
}

}  // namespace
}  // namespace tallowby::services::provider::testing
