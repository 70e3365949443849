// CodeBuddy's models.json: entry checks, adds, upserts and removals that keep the user's entries
// and layout, the default-model guard, private new files, and concurrent adds.

#include "tools/codebuddy/codebuddy_config.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../tool_home.hpp"
#include "core/paths.hpp"
#include "live/engine.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "tools/codebuddy/writers.hpp"
#include "json_text.hpp"

namespace tallowby::tools::codebuddy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModels = R"({
  "models": [
    {
      "id": "my-local",
      "name": "Local",
      "url": "${LOCAL_LLM_URL}/v1/chat/completions",
      "apiKey": "${LOCAL_KEY}",
      "maxInputTokens": 32000
    }
  ],
  "availableModels": ["my-local", "gpt-5"]
}
)";

constexpr std::string_view kSettings = R"({
  // CodeBuddy picks this model at start
  "model": "custom-local:relay",
  "theme": "dark", /* trailing comma below */
}
)";

TEST(CodebuddyValidation, EntriesAreCheckedFieldByField) {
  struct Case {
    const char* id;
    const char* entry;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"relay", R"({"url":"https://api.example.com/v1","maxOutputTokens":4096})", ""},
      {"relay", R"({"url":"${BASE}/v1","supportsImages":true})", ""},
      {" relay", R"({"url":"https://x"})",
       "Enter a CodeBuddy model ID without leading or trailing spaces"},
      {"re\x01lay", R"({"url":"https://x"})",
       "Enter a CodeBuddy model ID without leading or trailing spaces"},
      {"", R"({"url":"https://x"})",
       "Enter a CodeBuddy model ID without leading or trailing spaces"},
      {"relay", R"(["https://x"])", "CodeBuddy model configuration must be a JSON object"},
      {"relay", R"({})", "Enter a valid CodeBuddy endpoint URL"},
      {"relay", R"({"url":"ftp://x"})", "Enter a valid CodeBuddy endpoint URL"},
      {"relay", R"({"url":"api.example.com:443"})", "Enter a valid CodeBuddy endpoint URL"},
      {"relay", R"({"url":"https://x","apiKey":5})",
       "CodeBuddy model field \"apiKey\" must be a string"},
      {"relay", R"({"url":"https://x","maxOutputTokens":4096.5})",
       "CodeBuddy model field \"maxOutputTokens\" must be a positive integer"},
      {"relay", R"({"url":"https://x","maxInputTokens":0})",
       "CodeBuddy model field \"maxInputTokens\" must be a positive integer"},
      {"relay", R"({"url":"https://x","supportsImages":"true"})",
       "CodeBuddy model field \"supportsImages\" must be true or false"},
  };
  for (const auto& c : cases) {
    Status checked = validate_codebuddy_model(c.id, parse_json(c.entry));
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << c.entry << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.entry;
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
      EXPECT_NE(checked.error().display().find(c.error), std::string::npos)
          << checked.error().display();
    }
  }
}

class CodebuddyFiles : public tools::testing::ToolHomeTest {
 protected:
  fs::path models() const { return home() / ".codebuddy" / "models.json"; }
  fs::path settings_file() const { return home() / ".codebuddy" / "settings.json"; }
  const json::Value relay_ = parse_json(R"({"name":"Relay","url":"https://relay.example/v1","apiKey":"k"})");
};

TEST_F(CodebuddyFiles, NoModelsFile) {
  auto listed = read_codebuddy_models(home());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(remove_codebuddy_model(home(), "relay"));
  EXPECT_FALSE(fs::exists(models()));

  // The first add creates the folder and a private file holding only `models`.
  ASSERT_TRUE(add_codebuddy_model(home(), "relay", relay_));
  EXPECT_EQ(
      json::dump_compact(parse_json(read(models()))),
      R"({"models":[{"name":"Relay","url":"https://relay.example/v1","apiKey":"k","id":"relay"}]})");
  EXPECT_EQ(fs::status(models()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CodebuddyFiles, EditsKeepTheUserEntriesLayoutAndMode) {
  write(models(), "\xEF\xBB\xBF" + std::string(kModels));
  fs::permissions(models(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  ASSERT_TRUE(add_codebuddy_model(home(), "relay", relay_));
  const std::string added = read(models());
  ASSERT_TRUE(added.starts_with("\xEF\xBB\xBF"));
  const json::Value doc = parse_json(added.substr(3));
  EXPECT_EQ(doc["models"].size(), 2u);
  EXPECT_EQ(doc["models"][0]["id"], "my-local");
  EXPECT_EQ(json::dump_compact(doc["availableModels"]), R"(["my-local","gpt-5","relay"])");
  // The user's lines stay as written.
  EXPECT_NE(added.find(R"("url": "${LOCAL_LLM_URL}/v1/chat/completions",)"), std::string::npos);
  // The file others could read now holds a key: narrowed to the owner.
  EXPECT_EQ(fs::status(models()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto again = add_codebuddy_model(home(), "relay", relay_);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().display().find("CodeBuddy model 'relay' already exists") != std::string::npos,
      true);

  // The same entry again writes nothing; a changed one keeps its place and the list.
  age(models());
  const auto before = mtime(models());
  ASSERT_TRUE(upsert_codebuddy_model(home(), "relay", relay_));
  EXPECT_EQ(mtime(models()), before);
  json::Value changed = relay_;
  changed["name"] = "Relay 2";
  ASSERT_TRUE(upsert_codebuddy_model(home(), "relay", changed));
  const json::Value upserted = parse_json(read(models()).substr(3));
  EXPECT_EQ(upserted["models"][1]["name"], "Relay 2");
  EXPECT_EQ(upserted["availableModels"].size(), 3u);

  // Removing the model CodeBuddy starts with is refused; removing it otherwise keeps the list.
  write(settings_file(), kSettings);
  auto guarded = remove_codebuddy_model(home(), "relay");
  ASSERT_FALSE(guarded);
  EXPECT_NE(guarded.error().display().find("Select another default model"), std::string::npos);
  write(settings_file(), "{ not json");
  ASSERT_TRUE(remove_codebuddy_model(home(), "relay"));
  EXPECT_EQ(parse_json(read(models()).substr(3))["models"].size(), 1u);
  EXPECT_EQ(parse_json(read(models()).substr(3))["availableModels"].size(), 3u);

  // Adding and removing an entry leaves the user's lines and BOM as they were.
  write(models(), "\xEF\xBB\xBF" + std::string(kModels));
  ASSERT_TRUE(upsert_codebuddy_model(home(), "relay", relay_));
  ASSERT_TRUE(remove_codebuddy_model(home(), "relay"));
  const std::string back = read(models());
  EXPECT_EQ(parse_json(back.substr(3))["models"].size(), 1u);
  EXPECT_NE(back.find(R"("url": "${LOCAL_LLM_URL}/v1/chat/completions",)"), std::string::npos);
}

TEST_F(CodebuddyFiles, ModelsFileReading) {
  struct Case {
    const char* text;
    const char* ids;  // the listed ids, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF  \n", "{}", true},
      {R"({"models":null})", "{}", true},
      {R"({"models":[{"id":" a ","n":1},{"id":"a","n":2},{"id":"  "},"x",{"id":"b"}]})",
       R"({"a":{"id":" a ","n":1},"b":{"id":"b"}})", true},
      {"{\n  // note\n  \"models\": []\n}", "is not valid JSON", false},
      {R"({"models":{}})", "\"models\" must be an array", false},
      {R"([])", "Invalid CodeBuddy models.json", false},
  };
  for (const auto& c : cases) {
    write(models(), c.text);
    auto listed = read_codebuddy_models(home());
    if (c.ok) {
      ASSERT_TRUE(listed) << c.text;
      EXPECT_EQ(json::dump_compact(*listed), c.ids) << c.text;
    } else {
      ASSERT_FALSE(listed) << c.text;
      EXPECT_NE(listed.error().display().find(c.ids), std::string::npos)
          << listed.error().display();
      // Refused for editing as well, and left untouched.
      EXPECT_FALSE(upsert_codebuddy_model(home(), "z", relay_));
      EXPECT_EQ(read(models()), c.text);
    }
  }
  write(models(), R"({"models":[{"id":" spaced "}]})");
  EXPECT_FALSE(add_codebuddy_model(home(), "spaced", relay_));
  EXPECT_EQ(codebuddy_model_is_live(home(), "spaced"), true);
}

TEST_F(CodebuddyFiles, ConcurrentAddsKeepEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(
            add_codebuddy_model(home(), "m" + std::to_string(t) + "-" + std::to_string(i), relay_));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  auto listed = read_codebuddy_models(home());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(CodebuddyFiles, KeyedWritePutsTheFileBackWhenTheRowSaveFails) {
  write(models(), kModels);
  const ToolWriters w = make_writers(deps());
  auto failed =
      w.keyed_upsert("relay", relay_, true, [] { return fail(AppError::database("disk full")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(models()), kModels);
  ASSERT_TRUE(w.keyed_upsert("relay", relay_, true, [] { return Status{}; }));
  // The user's file as it was before the program first wrote it is kept.
  const fs::path copies = live::live_first_write_dir(home() / core::kAppDirName);
  ASSERT_TRUE(fs::exists(copies));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(copies)) {
    kept = kept || read(entry.path()) == kModels;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(w.has_live_provider("relay"), true);
  EXPECT_FALSE(w.keyed_remove("relay", [] { return fail(AppError::database("locked")); }));
  EXPECT_EQ(w.has_live_provider("relay"), true);

  models::Provider card;
  card.id = "bad";
  card.settings_config = parse_json(R"({"url":"not a url"})");
  EXPECT_FALSE(w.check_shape(card));
  card.category = "official";
  EXPECT_TRUE(w.check_shape(card));
}

TEST_F(CodebuddyFiles, FolderOverrideThenEnvironmentThenHome) {
  EXPECT_EQ(codebuddy_config_dir(home()), home() / ".codebuddy");
  {
    tallowby::testing::ScopedEnv env("CODEBUDDY_CONFIG_DIR", "  /srv/cb  ");
    EXPECT_EQ(codebuddy_config_dir(home()), fs::path("/srv/cb"));
    write_app_settings(R"({"codebuddyConfigDir":"~/cb"})");
    EXPECT_EQ(codebuddy_models_path(home()), home() / "cb" / "models.json");
  }
  tallowby::testing::ScopedEnv blank("CODEBUDDY_CONFIG_DIR", "   ");
  write_app_settings("{}");
  EXPECT_EQ(codebuddy_settings_path(home()), home() / ".codebuddy" / "settings.json");
}

TEST(CodebuddyAccount, BoundAccountOfACard) {
  const auto managed = models::AuthBindingSource::ManagedAccount;
  struct Case {
    models::AuthBinding binding;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{managed, "codebuddy_oauth", " acc-1 "}, "acc-1"},
      {{managed, "codebuddy_oauth", "  "}, std::nullopt},
      {{managed, "other", "a"}, std::nullopt},
      {{models::AuthBindingSource::ProviderConfig, "codebuddy_oauth", "a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    models::ProviderMeta meta;
    meta.auth_binding = c.binding;
    EXPECT_EQ(codebuddy_bound_account_id(meta), c.want);
  }
}

}  // namespace
}  // namespace tallowby::tools::codebuddy
