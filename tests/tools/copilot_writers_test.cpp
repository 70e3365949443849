// The Copilot CLI's writer record driven the way the provider service drives it: keyed edits of
// providers.json with the database step inside the guarded transaction, against a temporary home
// holding the CLI's own files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/scoped_temp_home.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/all_writers.hpp"
#include "tools/copilot/providers_transaction.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// The CLI's own file: a provider the user wrote by hand (with keys the program does not know)
// beside the program's card "acme".
constexpr const char* kProviders = R"({
  "providers": [
    {"name": "mine", "type": "openai", "baseUrl": "http://localhost:11434/v1", "note": "hand"},
    {"name": "acme", "type": "openai", "wireApi": "responses",
     "baseUrl": "https://api.acme.test/v1", "apiKey": "sk-1", "headers": {"X-Team": "core"}}
  ],
  "models": [
    {"id": "llama", "provider": "mine", "extra": true},
    {"id": "m1", "provider": "acme", "maxContextWindowTokens": 128000, "maxOutputTokens": 8000,
     "maxPromptTokens": 120000},
    {"id": "m2", "provider": "acme"}
  ]
}
)";

// The CLI's settings: JSON5 as the CLI accepts it, its current model on the card "acme".
constexpr const char* kSettings = R"({
  // picked with /model
  "model": "acme/m1",
  "theme": "dark",
})";

constexpr const char* kNewCard = R"({
  "provider": {"type": "openai", "baseUrl": "https://api.new.test/v1", "apiKey": "sk-2"},
  "models": [{"id": "n1", "maxContextWindowTokens": 1000, "maxOutputTokens": 100}]
})";

class CopilotWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    table_ = make_tool_writer_table({.db = database::Database::open_in_memory().value(),
                                     .home = home_.path(),
                                     .app_dir = home_.path() / core::kAppDirName,
                                     .settings = {}});
    w_ = find_writers(table_, models::AppType::Copilot);
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  fs::path cli() const { return home_.path() / ".copilot"; }
  fs::path providers() const { return cli() / "providers.json"; }
  void write_fixtures() {
    write_text(providers(), kProviders);
    write_text(cli() / "settings.json", kSettings);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cli())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  TempDir home_;
  ScopedEnv test_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ScopedEnv copilot_home_{"COPILOT_HOME", std::nullopt};
  ScopedEnv providers_config_{"COPILOT_PROVIDERS_CONFIG", std::nullopt};
  ToolWriterTable table_;
  const ToolWriters* w_ = nullptr;
};

const DatabaseStep kSaved = []() -> Status { return {}; };
const DatabaseStep kDatabaseFails = []() -> Status {
  return fail(AppError::database("disk full"));
};

TEST_F(CopilotWritersTest, UpsertKeepsTheClisOwnEntriesAndRunsTheStepInside) {
  write_fixtures();
  fs::permissions(providers(), fs::perms(0644));
  int steps = 0;
  ASSERT_TRUE(w_->keyed_upsert("new", j(kNewCard), true, [&]() -> Status {
    ++steps;
    // The step sees the file already written.
    EXPECT_TRUE(w_->has_live_provider("new").value());
    return {};
  }));
  EXPECT_EQ(steps, 1);
  const json::Value file = j(read_file(providers()));
  EXPECT_EQ(file["providers"][0], j(kProviders)["providers"][0]);
  EXPECT_EQ(file["models"][0]["extra"], true);
  EXPECT_EQ(file["providers"][2]["name"], "new");
  EXPECT_EQ(file["models"][3], j(R"({"id": "n1", "provider": "new", "maxContextWindowTokens": 1000,
                                     "maxOutputTokens": 100, "maxPromptTokens": 900})"));
  EXPECT_EQ(read_file(providers()).back(), '\n');
  EXPECT_EQ(mode_of(providers()), 0600u);  // a shared file that gets a key is narrowed
  EXPECT_TRUE(leftovers().empty());

  const json::Value live = w_->read_live_providers().value();
  EXPECT_EQ(live["new"]["models"][0].contains("maxPromptTokens"), false);
  EXPECT_EQ(live["acme"]["provider"]["apiKey"], "sk-1");

  // Adding a key the file already has is refused before anything is written.
  const auto again = w_->keyed_upsert("new", j(kNewCard), true, kSaved);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().key, "copilot.provider.exists");
}

TEST_F(CopilotWritersTest, FailedDatabaseStepPutsTheFileBack) {
  // No file yet: the write creates it owner-only, and the failed step removes it again.
  auto created = w_->keyed_upsert("new", j(kNewCard), true, kDatabaseFails);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "disk full");
  EXPECT_FALSE(fs::exists(providers()));
  ASSERT_TRUE(w_->keyed_upsert("new", j(kNewCard), true, kSaved));
  EXPECT_EQ(mode_of(providers()), 0600u);

  // An existing file gets its old bytes back.
  write_fixtures();
  ASSERT_FALSE(w_->keyed_upsert("new", j(kNewCard), true, kDatabaseFails));
  EXPECT_EQ(read_file(providers()), kProviders);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CopilotWritersTest, FileRewrittenByTheCliAfterTheCommitIsLeftAlone) {
  write_fixtures();
  const std::string clis = R"({"providers": []})";
  const auto result = w_->keyed_upsert("new", j(kNewCard), true, [&]() -> Status {
    write_text(providers(), clis);
    return fail(AppError::database("locked"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "locked");
  EXPECT_EQ(read_file(providers()), clis);
}

TEST_F(CopilotWritersTest, TheClisCurrentModelStaysOnItsCard) {
  write_fixtures();
  const auto removed = w_->keyed_remove("acme", kSaved);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().key, "copilot.provider.default_cannot_remove");
  const auto dropped = w_->keyed_upsert(
      "acme", j(R"({"provider": {"baseUrl": "https://x"}, "models": [{"id": "m2"}]})"), false,
      kSaved);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().key, "copilot.provider.default_model_cannot_drop");
  EXPECT_EQ(read_file(providers()), kProviders);

  // Another card goes, with its models; the user's entry stays.
  ASSERT_TRUE(w_->keyed_remove("mine", kSaved));
  const json::Value file = j(read_file(providers()));
  EXPECT_EQ(file["providers"].size(), 1u);
  EXPECT_EQ(file["models"].size(), 2u);
}

TEST_F(CopilotWritersTest, RemovingACardTheFileLacksOnlyRunsTheStep) {
  write_fixtures();
  // A broken CLI settings file blocks only changes of cards the file holds.
  write_text(cli() / "settings.json", "not json");
  int steps = 0;
  ASSERT_TRUE(w_->keyed_remove("ghost", [&]() -> Status {
    ++steps;
    return {};
  }));
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(read_file(providers()), kProviders);  // not even re-formatted
  const auto blocked = w_->keyed_remove("mine", kSaved);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Config);
}

TEST_F(CopilotWritersTest, LiveSettingsImportOnlyAModelNoEntryOwns) {
  write_fixtures();
  EXPECT_EQ(w_->read_live().value(), j(R"({"env": {}})"));
  write_text(cli() / "settings.json", R"({"model": " other/m1 "})");
  EXPECT_EQ(w_->read_live().value(), j(R"({"env": {"COPILOT_MODEL": " other/m1 "}})"));
  write_text(cli() / "settings.json", "[1]");
  EXPECT_EQ(w_->read_live().error().text,
            "Copilot CLI " + (cli() / "settings.json").string() + " must be a JSON object");
}

TEST_F(CopilotWritersTest, CardChecksAndEndpoint) {
  models::Provider card;
  card.id = "env-card";
  card.settings_config = j(R"({"env": {"COPILOT_PROVIDER_BASE_URL": "https://e",
                                       "COPILOT_PROVIDER_BEARER_TOKEN": "tok"}})");
  EXPECT_TRUE(w_->check_shape(card));
  EXPECT_EQ(w_->endpoint_and_key(card), (EndpointAndKey{"https://e", "tok"}));
  card.settings_config = j(R"({"provider": null})");
  EXPECT_EQ(w_->check_shape(card).error().key, "copilot.validation.provider_not_object");
}

TEST_F(CopilotWritersTest, AddToLiveLeavesAnEntryTheFileAlreadyHas) {
  write_fixtures();
  const json::Value card = j(kNewCard);
  int steps = 0;
  const DatabaseStep counted = [&]() -> Status {
    ++steps;
    return {};
  };
  ASSERT_TRUE(w_->keyed_add_to_live("acme", card, counted));
  EXPECT_EQ(read_file(providers()), kProviders);
  ASSERT_TRUE(w_->keyed_add_to_live("new", card, counted));
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(w_->has_live_provider("new").value());
}

TEST_F(CopilotWritersTest, FileRewrittenByTheCliBeforeTheCommitIsRefused) {
  write_fixtures();
  // The transaction reads the CLI's settings file (for the current model) after its first read
  // of providers.json and before it stages, which is when the CLI strikes.
  const fs::path settings = cli() / "settings.json";
  write_text(settings, R"({"model": "acme/m1"})");
  const std::string clis = R"({"providers": []})"
                           "\n";
  core::fs::testing::ScopedReadHookForTest cli_process(settings,
                                                       [&] { write_text(providers(), clis); });
  int steps = 0;
  const auto result = w_->keyed_upsert("acme", j(R"({"provider": {"baseUrl": "https://x"},
                                                     "models": [{"id": "m1"}]})"),
                                       false, [&]() -> Status {
                                         ++steps;
                                         return {};
                                       });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().key, "copilot.providers.changed");
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(read_file(providers()), clis);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tallowby::tools
