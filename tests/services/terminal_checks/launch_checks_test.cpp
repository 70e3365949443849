// What opening a terminal decides about a card: the Copilot CLI's launch settings, the bound
// GitHub and Claude accounts, the Claude settings a card touches and the keys a terminal hides.

#include "services/terminal_checks/launch_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::terminal_checks {
namespace {

namespace fs = std::filesystem;
using terminal::EnvEntry;

models::Provider card(std::string id, std::string name, json::Value settings,
                      std::string category = "custom") {
  models::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = std::move(settings);
  p.category = std::move(category);
  return p;
}

models::Provider bound(models::Provider p, std::string auth_provider, std::string account) {
  models::ProviderMeta meta;
  meta.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                                          .auth_provider = std::move(auth_provider),
                                          .account_id = std::move(account)};
  p.meta = std::move(meta);
  return p;
}

std::vector<EnvEntry> cleared_vars() {
  std::vector<EnvEntry> out;
  for (auto name : kCopilotClearedVars) {
    out.push_back({std::string(name), std::nullopt});
  }
  return out;
}

const json::Value kByom = json::Value::parse(R"({
  "provider": {"type": "openai", "baseUrl": "https://llm.example.test/v1", "apiKey": "sk-1"},
  "models": [{"id": "m-large"}, {"id": "m-small"}],
  "reasoningEffort": " high "
})");

TEST(CopilotLaunchSpec, OwnModelCardMustBeInTheProvidersFileFirst) {
  const auto byom = card("acme", "Acme", kByom);
  bool listed = false;
  auto in_file = [&](const std::string& id) -> Result<bool> { return listed && id == "acme"; };

  auto refused = copilot_launch_spec_for_provider(byom, in_file, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "copilot.launch.not_added");
  EXPECT_NE(refused.error().display().find("Acme"), std::string::npos);

  listed = true;
  auto spec = copilot_launch_spec_for_provider(byom, in_file, fs::path("/cfg/copilot"));
  ASSERT_TRUE(spec) << spec.error().display();
  auto expected = cleared_vars();
  expected.push_back({"COPILOT_HOME", "/cfg/copilot"});
  expected.push_back({"COPILOT_MODEL", std::nullopt});
  EXPECT_EQ(spec->env, expected);
  EXPECT_EQ(spec->model, "acme/m-large");
  EXPECT_EQ(spec->reasoning_effort, "high");
  EXPECT_TRUE(spec->own_model);

  auto failing = [](const std::string&) -> Result<bool> {
    return fail(AppError::message("providers.json unreadable"));
  };
  auto read_error = copilot_launch_spec_for_provider(byom, failing, std::nullopt);
  ASSERT_FALSE(read_error);
  EXPECT_EQ(read_error.error().display(), "providers.json unreadable");
}

TEST(CopilotLaunchSpec, SignInCardKeepsOnlyItsModelAndEffort) {
  const auto plain = card("gh", "GitHub",
                          json::Value::parse(R"({"env": {"COPILOT_MODEL": "  gpt-x  ",
                                                          "OTHER": "dropped"},
                                                  "reasoningEffort": "medium"})"),
                          "official");
  auto never = [](const std::string&) -> Result<bool> {
    ADD_FAILURE() << "a card without its own model never reads providers.json";
    return false;
  };
  auto spec = copilot_launch_spec_for_provider(plain, never, std::nullopt);
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->env, cleared_vars());
  EXPECT_EQ(spec->model, "gpt-x");
  EXPECT_EQ(spec->reasoning_effort, "medium");
  EXPECT_FALSE(spec->own_model);

  auto bare = copilot_launch_spec_for_provider(card("gh2", "Bare", json::Value::object(), "official"),
                                               never, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->model);
  EXPECT_FALSE(bare->reasoning_effort);
}

TEST(CopilotLaunchSpec, OwnModelWithoutModelsIsRefused) {
  json::Value settings = kByom;
  settings["models"] = json::Value::array();
  auto spec = build_copilot_launch_spec("acme", settings, std::nullopt);
  ASSERT_FALSE(spec);
  // Either the settings check or the model rule refuses it; never a spec without a model.
  EXPECT_FALSE(spec.error().display().empty());
}

TEST(CopilotLaunchSpec, BoundAccountOnlyForCardsUsingTheSignIn) {
  const auto official = bound(card("gh", "GitHub", json::Value::object(), "official"),
                              "github_copilot", " acct-1 ");
  EXPECT_EQ(copilot_bound_account_id(official), " acct-1 ");
  EXPECT_TRUE(is_copilot_byom(card("acme", "Acme", kByom)));
  EXPECT_FALSE(is_copilot_byom(card("acme", "Acme", kByom, "official")));
  EXPECT_FALSE(copilot_bound_account_id(bound(card("acme", "Acme", kByom), "github_copilot", "a")));
  EXPECT_FALSE(copilot_bound_account_id(
      bound(card("gh", "GitHub", json::Value::object(), "official"), "github_copilot", "  ")));
  EXPECT_FALSE(copilot_bound_account_id(card("gh", "GitHub", json::Value::object(), "official")));
}

// A probe over a table of accounts: id -> (folder exists, usable sign-in), and the current one.
struct FakeAccounts {
  std::map<std::string, std::pair<bool, bool>> accounts;
  std::optional<std::string> current;
  ClaudeAccountProbe probe() const {
    return {.account_dir = [this](const std::string& id) -> std::optional<Path> {
              auto it = accounts.find(id);
              if (it == accounts.end() || !it->second.first) {
                return std::nullopt;
              }
              return Path("/accounts") / id;
            },
            .has_usable_sign_in =
                [this](const Path& dir) {
                  return accounts.at(dir.filename().string()).second;
                },
            .is_current_account = [this](const std::string& id) { return current == id; }};
  }
};

TEST(ClaudeBoundAccount, TargetFollowsFolderSignInAndDefaultAccount) {
  FakeAccounts accounts{.accounts = {{"usable", {true, true}},
                                     {"stale", {true, false}},
                                     {"deleted", {false, false}}},
                        .current = "deleted"};
  struct Case {
    std::string account;
    std::string category;
    int expected;  // 0 not bound, 1 already signed in, 2 folder, 3 not on device
  };
  for (const Case& c : {Case{"", "official", 0}, Case{"usable", "custom", 0},
                        Case{"usable", "official", 2}, Case{"stale", "official", 2},
                        Case{"deleted", "official", 1}, Case{"unknown", "official", 3}}) {
    SCOPED_TRACE(c.account + "/" + c.category);
    auto p = card("c1", "Work", json::Value::object(), c.category);
    if (!c.account.empty()) {
      p = bound(std::move(p), "claude_official", c.account);
    }
    auto target = claude_bound_account_target(accounts.probe(), p);
    if (c.expected == 3) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().key, "claude.account.not_on_device");
      EXPECT_NE(target.error().display().find("Work"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(static_cast<int>(target->index()), c.expected);
  }
}

TEST(ClaudeBoundAccount, TerminalSyncsTheFolderOrChecksTheDefaultSignIn) {
  FakeAccounts accounts{.accounts = {{"usable", {true, true}}}, .current = "me"};
  std::vector<Path> synced;
  auto sync = [&](const Path& dir) { synced.push_back(dir); };
  int checked = 0;
  Status check_result;
  auto check = [&] {
    ++checked;
    return check_result;
  };
  auto official = [](std::string account) {
    return bound(card("c1", "Work", json::Value::object(), "official"), "claude_official",
                 std::move(account));
  };

  auto folder = claude_terminal_account(accounts.probe(), sync, check, official("usable"));
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->config_dir, Path("/accounts/usable"));
  EXPECT_EQ(synced, std::vector<Path>{"/accounts/usable"});
  EXPECT_EQ(checked, 0);

  auto own = claude_terminal_account(accounts.probe(), sync, check, official("me"));
  ASSERT_TRUE(own && *own);
  EXPECT_FALSE((*own)->config_dir);
  EXPECT_EQ(checked, 1);

  check_result = fail(AppError::localized("claude.account.default_taken", "zh", "en"));
  auto taken = claude_terminal_account(accounts.probe(), sync, check, official("me"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key, "claude.account.default_taken");

  auto unbound = claude_terminal_account(accounts.probe(), sync, check,
                                         card("c2", "Plain", json::Value::object()));
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(*unbound);
  EXPECT_EQ(synced.size(), 1u);
}

// A temp home with the settings store and an in-memory database, Claude Code's settings file
// written by the test.
class ClaudeSettingsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_.emplace(std::make_shared<platform::FakeCredentialStore>());
    db_ = *database::Database::open_in_memory();
  }
  void TearDown() override {
    store_.reset();
    settings::testing::reset_settings_cell();
  }
  void write_settings(std::string_view text) {
    fs::create_directories(home_.path() / ".claude");
    std::ofstream(home_.path() / ".claude" / "settings.json") << text;
  }
  void save_current(const models::Provider& p) {
    ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::Claude, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(*db_, models::AppType::Claude, p.id));
  }

  fs::path app_home() const { return home_.path() / ".quillmark-tallowby"; }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
};

TEST_F(ClaudeSettingsHome, KeysToMaskAreTheLiveProviderKeysTheCardLeavesOut) {
  write_settings(R"({
    "env": {"ANTHROPIC_AUTH_TOKEN": "sk-live", "ANTHROPIC_BASE_URL": "https://live.test",
            "MY_OWN_VAR": "kept"},
    "model": "live-model",
    "permissions": {"allow": []}
  })");
  const json::Value card_settings =
      json::Value::parse(R"({"env": {"ANTHROPIC_BASE_URL": "https://card.test"}})");
  auto masks = claude_live_keys_to_mask(*db_, home_.path(), app_home(), card_settings);
  ASSERT_TRUE(masks) << masks.error().display();
  EXPECT_EQ(masks->env_keys, std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN"});
  ASSERT_EQ(masks->top_level.size(), 1u);
  EXPECT_EQ(masks->top_level[0].first, "model");
  EXPECT_EQ(masks->top_level[0].second, terminal::MaskedKind::String);

  write_settings("{ not json");
  EXPECT_FALSE(claude_live_keys_to_mask(*db_, home_.path(), app_home(), card_settings));
}

TEST_F(ClaudeSettingsHome, KeyNamesJoinTheFileAndTheDocumentTheCardWouldLeave) {
  write_settings(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-old"}, "hooks": {}})");
  auto current = card("old", "Old", json::Value::parse(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-old"}})"));
  save_current(current);
  auto docs = claude_settings_documents(
      *db_, home_.path(), app_home(),
      json::Value::parse(R"({"env": {"ANTHROPIC_API_KEY": "sk-new"}, "model": "m"})"));
  ASSERT_TRUE(docs) << docs.error().display();
  EXPECT_EQ(docs->file["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-old");
  EXPECT_EQ(docs->resulting["env"]["ANTHROPIC_API_KEY"], "sk-new");
  EXPECT_FALSE(docs->resulting["env"].contains("ANTHROPIC_AUTH_TOKEN"));
  auto names = claude_settings_key_names(*docs);
  EXPECT_EQ(names.top_level, (std::vector<std::string>{"hooks", "model"}));
  EXPECT_EQ(names.env, (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}));
}

TEST_F(ClaudeSettingsHome, DefaultSignInServesOnlyAnOfficialCurrentCardWithoutTheRouter) {
  auto taken = check_claude_default_login_usable(*db_, app_home());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key, "claude.account.default_taken");

  save_current(card("relay", "Relay", json::Value::object()));
  EXPECT_FALSE(check_claude_default_login_usable(*db_, app_home()));

  save_current(card("anthropic", "Official", json::Value::object(), "official"));
  EXPECT_TRUE(check_claude_default_login_usable(*db_, app_home()));
}

TEST(StripVerbatimPrefix, OnlyTheExactPrefixesGo) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case c : {Case{R"(\\?\C:\work\repo)", R"(C:\work\repo)"},
                       Case{R"(\\?\UNC\host\share\x)", R"(\\host\share\x)"},
                       Case{R"(\\?\unc\host\share)", R"(unc\host\share)"},
                       Case{"/home/me/work", "/home/me/work"}, Case{"", ""}}) {
    EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
  }
}

TEST(NonChatModelEntry, OnlyTheFirstEndpointTypeCounts) {
  struct Case {
    const char* entry;
    bool non_chat;
  };
  for (const Case c : {
           Case{R"({"supported_endpoint_types": ["embeddings"]})", true},
           Case{R"({"supported_endpoint_types": ["image-generation", "openai"]})", true},
           Case{R"({"supported_endpoint_types": ["openai-video"]})", true},
           Case{R"({"supported_endpoint_types": ["jina-rerank"]})", true},
           Case{R"({"supported_endpoint_types": ["openai", "embeddings"]})", false},
           Case{R"({"supported_endpoint_types": "embeddings"})", false},
           Case{R"({"supported_endpoint_types": []})", false},
           Case{R"({"supported_endpoint_types": [1, "embeddings"]})", false},
           Case{R"({"supported_endpoint_types": ["Embeddings"]})", false},
           Case{R"({"id": "m"})", false},
       }) {
    EXPECT_EQ(is_non_chat_model_entry(json::Value::parse(c.entry)), c.non_chat) << c.entry;
  }
}

}  // namespace
}  // namespace tallowby::services::terminal_checks
