/*
 * Covers the provider side of Qoder: reading settings.json, the rules for an entry, repointing or
 * protecting the current model, and the saved accounts. Validation and model tests work on JSON
 * values in memory, while fixture tests go through the file. The commit and detach calls pair a
 * file edit with a callback that saves a database row, and the tests feed them failing and
 * succeeding callbacks to show that both sides change together or not at all. Account tests place
 * login files under .qoder and check what is read or copied.
 */
#include "tools/qoder/qoder_providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/private_temp.hpp"
#include "tools/qoder/qoder_accounts.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::qoder {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using testing::read_fixture;

class QoderProvidersTest : public testing::ToolHomeTest {
 protected:
  fs::path settings_path() const { return home() / ".qoder" / "settings.json"; }
  void put_settings(std::string_view text) const { write(settings_path(), text); }
  // A save step that fails, as a database that cannot take the row.
  static Status refuse() { return fail(AppError::database("disk is full")); }

 private:
  // Both variables steer paths: this one moves the settings folder, and QODER_ENV changes the name
  // of the user file, as the "daily" check below shows. Inherited values would make the code look
  // past the files written here.
  tallowby::testing::ScopedEnv dir_env_{"QODER_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv env_{"QODER_ENV", std::nullopt};
};

TEST_F(QoderProvidersTest, ReadsTheSettingsAndRefusesARepeatedProvidersKey) {
  put_settings(read_fixture("qoder/settings.json"));
  // The false passed here and below picks the edition kept in ~/.qoder; true would mean the CN
  // one.
  auto providers = qoder_settings_providers(false);
  ASSERT_TRUE(providers) << providers.error().display();
  EXPECT_EQ(providers->size(), 2u);
  EXPECT_EQ((*providers)["p"]["models"][0]["contextWindow"], 128000);
  EXPECT_EQ(*read_qoder_current_model(false), "p/m");

  // A plain JSON parse keeps one of two equal keys and silently drops the other, so a later write
  // could lose a set of providers. The reader must therefore fail on the repeat.
  put_settings(read_fixture("qoder/settings_duplicate_providers.json"));
  auto dup = qoder_settings_providers(false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "Qoder settings contain duplicate 'providers' keys");

  // Without a file the defaults are no providers and the model "auto", with no error.
  fs::remove(settings_path());
  EXPECT_TRUE(qoder_settings_providers(false)->empty());
  EXPECT_EQ(*read_qoder_current_model(false), "auto");
}

TEST(QoderValidationTest, EntryRules) {
  // The base entry sits on the edge of what is valid: an empty API key, an empty list of thinking
  // modes and a token limit of 2^53 - 1. The failing rows built from it change one thing each, so
  // the error can be traced to that change.
  const json::Value good = j(R"({"type": "openai-compatible", "protocol": "openai",
    "authType": "api-key", "baseUrl": "http://host:8080/v1", "apiKey": "",
    "models": [{"model": "m", "contextWindow": 9007199254740991,
                "capabilities": {"tools": true, "thinking": {"modes": []}}}]})");
  // Works on a copy and creates what the pointer names if it is missing: "/temperature" adds a
  // member, and "/models/1" adds a second array element.
  auto with = [&](const std::string& pointer, const json::Value& value) {
    json::Value v = good;
    v[json::Value::json_pointer(pointer)] = value;
    return v;
  };
  auto without = [&](const std::string& key) {
    json::Value v = good;
    v.erase(key);
    return v;
  };
  const std::string id_text =
      "Provider ID must start with a letter or digit and contain only letters, digits, '.', '_' "
      "or '-'; reserved IDs are not allowed";
  const std::string url_text =
      "Enter an HTTP(S) base URL without credentials, query parameters or a fragment";
  struct Case {
    std::string id;
    json::Value entry;
    std::string error;
  };
  // Reserved IDs are matched with case, so "Qoder" passes and "qoder" does not, and the accented
  // letter shows that letters means ASCII ones. An empty key is valid for the base type, yet
  // changing just the type to "alibaba" makes it an error. For token limits 9007199254740991 is
  // the last accepted value: the row one above it fails, as do 0, -1 and 1.5.
  const std::vector<Case> cases = {
      {"a.b_c-1", good, ""},
      {"Qoder", good, ""},
      {"", good, id_text},
      {"-a", good, id_text},
      {"a b", good, id_text},
      {"caf\xC3\xA9", good, id_text},
      {"qoder", good, id_text},
      {"constructor", good, id_text},
      {"p", json::Value("x"), "Qoder provider must be an object"},
      {"p", with("/authType", "oauth"), "Select a supported Qoder authType"},
      {"p", with("/baseUrl", "https://user@host"), url_text},
      {"p", with("/baseUrl", "https://host/v1?"), url_text},
      {"p", with("/baseUrl", "https://host/v1#top"), url_text},
      {"p", with("/baseUrl", "ftp://host"), url_text},
      {"p", without("apiKey"),
       "Enter an API key, an environment reference, or an empty key for a local service"},
      {"p", with("/type", "alibaba"), "Enter a valid API key"},
      {"p", with("/apiKey", "sk\x01"), "Enter a valid API key"},
      {"p", with("/temperature", 0.5),
       "Qoder does not support provider-level 'temperature'; configure model capabilities and "
       "token limits on each model"},
      {"p", with("/models/0/contextWindow", 0), "Model token limits must be positive integers"},
      {"p", with("/models/0/contextWindow", -1), "Model token limits must be positive integers"},
      {"p", with("/models/0/contextWindow", 1.5), "Model token limits must be positive integers"},
      {"p", with("/models/0/contextWindow", 9007199254740992ULL),
       "Model token limits must be positive integers"},
      {"p", with("/models/1", j(R"({"model": "m"})")),
       "Model IDs must be unique within a provider"},
      {"p", with("/models/0/model", " m"), "Enter a model ID"},
      {"p", with("/models/0/maxTokens", 5),
       "Qoder does not support model-level 'maxTokens'; use maxOutputTokens and capabilities "
       "instead"},
      {"p", with("/models/0/capabilities/vision", "yes"),
       "Model capability switches must be boolean"},
      {"p", with("/models/0/capabilities/thinking", json::Value::object()),
       "Choose valid thinking modes: enabled or adaptive"},
      {"p", with("/models", json::Value::array()),
       "Add at least one model or specify a default model ID"},
  };
  for (const auto& c : cases) {
    auto st = validate_qoder_provider_config(c.id, c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.id << ": " << st.error().text;
    } else {
      // The dump tells the rows apart, as many share the ID "p".
      ASSERT_FALSE(st) << c.id << " " << c.entry.dump();
      EXPECT_EQ(st.error().text, c.error) << c.entry.dump();
    }
  }
}

TEST(QoderModelTest, UpsertRepointsTheCurrentModelWhenTheEntryDropsIt) {
  const json::Value base = j(R"({"providers": {"p": {"baseUrl": "https://a", "apiKey": "k",
    "models": [{"model": "m"}, {"model": "x/y"}]}}, "model": {"name": "p/m"}})");
  struct Case {
    std::string name;
    std::string current;
    json::Value entry;
    std::string after;
  };
  // In "dropped" the current model is p/m and the new entry offers just n, so the current model
  // moves to p/n. In "slash in model id" p/x/y has to split at its first slash, into provider p
  // and model x/y, or the model would look dropped. A current model of another provider, or
  // "auto", stays as it is. Entries may give a "models" list or a single "model".
  const std::vector<Case> cases = {
      {"kept", "p/m", j(R"({"baseUrl": "https://a", "apiKey": "k", "models": [{"model": "m"}]})"),
       "p/m"},
      {"dropped", "p/m",
       j(R"({"baseUrl": "https://a", "apiKey": "k", "models": [{"model": "n"}]})"), "p/n"},
      {"slash in model id", "p/x/y",
       j(R"({"baseUrl": "https://a", "apiKey": "k", "models": [{"model": "x/y"}]})"), "p/x/y"},
      {"other provider", "q/m", j(R"({"baseUrl": "https://a", "apiKey": "k", "model": "n"})"),
       "q/m"},
      {"auto", "auto", j(R"({"baseUrl": "https://a", "apiKey": "k", "model": "n"})"), "auto"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, because the upsert edits the settings in place.
    json::Value settings = base;
    settings["model"]["name"] = c.current;
    ASSERT_TRUE(upsert_qoder_provider(settings, "p", c.entry)) << c.name;
    EXPECT_EQ(qoder_current_model(settings), c.after) << c.name;
  }
  // The refusals below share this one value. The guard call refuses because p/m is still current,
  // so the failed calls before it must not have moved the model. The three selections fail at
  // different steps: no slash, unknown provider, unknown model.
  json::Value settings = base;
  EXPECT_EQ(upsert_qoder_provider(settings, "p", j(R"({"baseUrl": "https://a"})")).error().text,
            "Add a Qoder model first");
  EXPECT_EQ(set_qoder_current_model(settings, "p").error().text, "Select an available Qoder model");
  EXPECT_EQ(set_qoder_current_model(settings, "q/m").error().text,
            "Add this provider to Qoder before using its model");
  EXPECT_EQ(set_qoder_current_model(settings, "p/z").error().text,
            "Qoder model is no longer configured; refresh the provider list");
  EXPECT_EQ(qoder_guard_default_model(settings, "p").error().key,
            "qoder.provider.defaultCannotRemove");
  // With "auto" no provider holds the current model. The call then succeeds and itself takes "p"
  // out of the settings, so it is the removal step and not merely a check.
  settings["model"]["name"] = "auto";
  ASSERT_TRUE(qoder_guard_default_model(settings, "p"));
  EXPECT_FALSE(settings["providers"].contains("p"));
}

// A row that cannot be saved leaves settings.json byte for byte as it was.
TEST_F(QoderProvidersTest, TransactionsPutTheFileBackWhenTheRowFails) {
  put_settings(read_fixture("qoder/settings.json"));
  const std::string before = read(settings_path());
  const json::Value entry = j(R"({"baseUrl": "https://n", "apiKey": "k", "model": "n"})");
  // The last argument is the follow-up that saves the row. When it fails the whole call must fail,
  // and since the file must end with its old bytes each time, the one snapshot serves all the
  // checks.
  EXPECT_FALSE(commit_qoder_provider(false, "new", entry, refuse));
  EXPECT_EQ(read(settings_path()), before);
  EXPECT_FALSE(commit_qoder_switch(false, "new", entry, false, "n", refuse));
  EXPECT_EQ(read(settings_path()), before);
  EXPECT_FALSE(detach_qoder_provider(false, "local", [](const auto&) { return refuse(); }));
  EXPECT_EQ(read(settings_path()), before);

  // The callback would succeed, so the refusal comes from "p" itself: the fixture's current model
  // is p/m.
  auto held = detach_qoder_provider(false, "p", [](const auto&) { return Status(); });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().key, "qoder.provider.defaultCannotRemove");
  EXPECT_EQ(read(settings_path()), before);

  std::optional<json::Value> removed;
  // The detached entry is handed to the callback, which is the place to keep a copy before it is
  // gone from the file.
  ASSERT_TRUE(detach_qoder_provider(false, "local", [&](const auto& value) {
    removed = value;
    return Status();
  }));
  EXPECT_EQ((*removed)["model"], "l");
  const std::string after = read(settings_path());
  // The comment from the fixture has to survive the removal, which a parse followed by a plain
  // dump would not manage.
  EXPECT_NE(after.find("// Qoder CLI settings"), std::string::npos);
  EXPECT_FALSE(qoder_settings_providers(false)->contains("local"));
}

TEST_F(QoderProvidersTest, ANewSettingsFileIsOwnerOnly) {
  const json::Value entry = j(R"({"baseUrl": "https://n", "apiKey": "k", "model": "n"})");
  // Starts without a settings file. One call adds the provider and makes its model current, so
  // "n/n" below reads as provider n, then model n.
  ASSERT_TRUE(commit_qoder_switch(false, "n", entry, false, "n", [] { return Status(); }));
  EXPECT_EQ(*read_qoder_current_model(false), "n/n");
  EXPECT_EQ(tallowby::testing::mode_of(settings_path()), 0600u);
}

TEST_F(QoderProvidersTest, SignedInAccountIsTheSavedAccountOfTheLiveLogin) {
  const fs::path dir = home() / ".qoder";
  write(dir / ".auth" / "machine_id", "machine-1");
  write(dir / ".auth" / "user", "blob-2");
  std::string accounts = read_fixture("qoder/qoder_accounts.json");
  // The scope key is computed at run time, as it is derived from the folder and the test's home is
  // not known beforehand. The fixture holds a placeholder in its place.
  const std::string scope = qoder_scope_key(false, dir);
  // 7 is the length of "{scope}". The search restarts at the front after each replacement, so the
  // loop ends only as long as the key does not contain the placeholder itself.
  for (auto at = accounts.find("{scope}"); at != std::string::npos; at = accounts.find("{scope}")) {
    accounts.replace(at, 7, scope);
  }
  write(home() / ".quillmark-tallowby" / "qoder_accounts.json", accounts);
  auto state = read_qoder_account_state(false);
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_EQ(state->accounts.size(), 2u);
  EXPECT_EQ(state->accounts[0].email, "ann@example.com");
  // The live login written above is "blob-2", so the saved account that goes with it must be
  // reported and not simply the first in the list.
  EXPECT_EQ(state->signed_in, "acc-2");

  // A catalogue naming a scope twice is refused, not half read.
  write(home() / ".quillmark-tallowby" / "qoder_accounts.json",
        R"({"scopes": {"a": [], "a": []}})");
  EXPECT_EQ(read_qoder_account_state(false).error().text,
            "Qoder account catalog is invalid; the existing file was preserved");

  // The variable adds its value as a suffix to the user file's name.
  tallowby::testing::ScopedEnv daily("QODER_ENV", "daily");
  EXPECT_EQ(qoder_user_file_path(dir, false), dir / ".auth" / "user.daily");
}

TEST_F(QoderProvidersTest, SignInFolderIsPrivateAndHoldsCopies) {
  const fs::path dir = home() / ".qoder";
  // The first call finds nothing to copy: it must still write a settings file, one that turns
  // usage statistics off, but must not make up a machine ID.
  auto fresh = qoder_prepare_account_dir(dir);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->parent_path(), *platform::private_temp_dir());
  EXPECT_TRUE(fresh->filename().string().starts_with("tallowby-qoder-account-"));
  EXPECT_EQ(tallowby::testing::mode_of(*fresh), 0700u);
  EXPECT_EQ(tallowby::testing::mode_of(fresh->parent_path()), 0700u);
  EXPECT_EQ(read(*fresh / "settings.json"), R"({"privacy":{"usageStatisticsEnabled":false}})");
  EXPECT_FALSE(fs::exists(*fresh / ".auth" / "machine_id"));

  put_settings(read_fixture("qoder/settings.json"));
  write(dir / ".auth" / "machine_id", "machine-1");
  // Now both source files exist and are copied as they are. A second call has to give a new
  // folder, so two sign-ins never share one.
  auto copied = qoder_prepare_account_dir(dir);
  ASSERT_TRUE(copied);
  EXPECT_NE(*copied, *fresh);
  EXPECT_EQ(read(*copied / "settings.json"), read(settings_path()));
  EXPECT_EQ(tallowby::testing::mode_of(*copied / "settings.json"), 0600u);
  EXPECT_EQ(read(*copied / ".auth" / "machine_id"), "machine-1");
  // The sign-in folders belong to the caller, and nothing else in this test removes them.
  fs::remove_all(*fresh);
  fs::remove_all(*copied);
}

}  // namespace
}  // namespace tallowby::tools::qoder
