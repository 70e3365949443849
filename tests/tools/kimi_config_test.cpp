/*
 * Tests how Kimi Code's config.toml is read, checked and changed, from pure JSON rules up to edits
 * on disk. A settings object with a provider and its models goes through validation and a document
 * change, and the result is written back as TOML. The file tests start from kFixture in a
 * temporary folder and compare the whole text afterwards, so a lost comment or a moved table fails
 * them. The last group pairs config.toml with a credential file, and a failure in one must not
 * leave the other changed.
 */
#include "tools/kimi/kimi_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::kimi {
namespace {

using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// Success gives an empty string, so the tables below can expect "" where a call must pass.
std::string message(const Status& s) { return s ? std::string() : s.error().text; }
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string() : r.error().text;
}

// A Kimi Code file as the tool and a user leave it.
constexpr std::string_view kFixture =
    R"(# Kimi Code configuration
default_model = "kimi-for-coding" # the model used by default

[providers."managed:kimi-code"]
# signed in through Kimi Code
type = "kimi"
base_url = "https://api.kimi.com/coding/v1"
api_key = ""
oauth = { storage = "file", key = "oauth/kimi-code" }

[models.kimi-for-coding]
provider = "managed:kimi-code"
model = "kimi-for-coding"
max_context_size = 262144

[services.moonshot_search]
base_url = "https://api.kimi.com/coding/v1/search"
api_key = ""
oauth = { storage = "file", key = "oauth/kimi-code" }

# loop settings, hand-tuned
[loop_control]
max_steps_per_turn = 100 # raised
)";

// The model has no provider member; the edit adds it from the key it is called with, which is why
// kRelayModel ends with provider = "relay".
json::Value relay_settings() {
  return j(
      R"({"provider": {"type": "openai", "base_url": "https://relay.example/v1", "api_key": "sk-1"},
               "models": {"relay-m": {"model": "m", "max_context_size": 8192}}})");
}

// Each test gets a new fixture object, and config.toml does not exist until the test writes it.
class KimiTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "config.toml"; }
  TempDir dir_;
};

TEST(KimiHome, OverrideThenVariableThenDefault) {
  {
    ScopedEnv env("KIMI_CODE_HOME", "");
    EXPECT_EQ(kimi_code_home("/h", std::nullopt), fs::path("/h/.kimi-code"));
    EXPECT_EQ(kimi_code_home("/h", fs::path("/o")), fs::path("/o"));
  }
  // A non-empty value is taken verbatim, spaces included, whereas the empty one above counts as
  // unset and gives /h/.kimi-code.
  ScopedEnv env("KIMI_CODE_HOME", " /k ");
  EXPECT_EQ(kimi_code_home("/h", std::nullopt), fs::path(" /k "));
}

TEST_F(KimiTest, ReadingKeepsTableOrderAndChecksTheManagedTables) {
  // A file that does not exist reads as an empty object, not as an error.
  EXPECT_EQ(read_config(path()).value(), j("{}"));
  // b stands before a in the file; a reader that sorted its keys would return a first.
  write_text(path(), "[models.b]\nx = 1\n[models.a]\nx = 2\n[services]\ns = 'text'\n");
  EXPECT_EQ(read_config(path()).value()["models"].begin().key(), "b");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"providers = 'x'\n", "Kimi Code providers and models must be objects"},
      {"models = [1]\n", "Kimi Code providers and models must be objects"},
      {"[a\n", "Invalid Kimi Code TOML configuration"},
  };
  for (const auto& c : cases) {
    write_text(path(), c.text);
    EXPECT_EQ(message(read_config(path())), c.error) << c.text;
  }
  // The shape check does not extend to services: a plain string there still loads.
  write_text(path(), "services = 'x'\n");
  EXPECT_TRUE(read_config(path()));
}

TEST(KimiValidation, FirstFailingRuleAnswers) {
  const std::string key_msg = "Enter a Kimi Code provider key";
  const std::string type_msg = "Select a supported Kimi Code provider type";
  const std::string url_msg = "Enter a valid Kimi Code endpoint URL";
  const std::string cred_msg = "Enter an API key or keep the existing Kimi OAuth reference";
  const std::string env_msg = "api_key_env cannot be combined with api_key or OAuth";
  const std::string none_msg = "Add at least one Kimi Code model";
  const std::string model_msg =
      "Kimi Code models need a key, model ID, positive context size and matching provider";
  const std::string caps_msg = "Invalid Kimi Code model capabilities";
  const char* kModels = R"("models": {"m": {"model": "x", "max_context_size": 10}})";
  // An empty models argument picks kModels with its one valid model, so a row that wants no models
  // must pass the text "models": {} instead.
  auto settings = [&](std::string provider, std::string models = "") {
    return j("{\"provider\": " + provider + ", " + (models.empty() ? kModels : models) + "}");
  };
  struct Case {
    std::string key;
    json::Value settings;
    std::string error;
  };
  // Spaces around a key pass, but control characters fail, including U+0085, which is the two
  // bytes C2 85 in UTF-8. Types match exactly, without trimming or case folding. Credentials count
  // by length, not content: an api_key of one space conflicts with api_key_env, while "" counts as
  // absent. A context size must be a positive whole number, so 0, 1.5 and the string "8192" all
  // fail.
  const std::vector<Case> cases = {
      {" k ", settings(R"({"type": "kimi", "api_key": "s"})"), ""},
      {"a\tb", settings(R"({"type": "kimi", "api_key": "s"})"), key_msg},
      {"a\xC2\x85", settings(R"({"type": "kimi", "api_key": "s"})"), key_msg},
      {"k", settings(R"({"type": "Kimi", "api_key": "s"})"), type_msg},
      {"k", settings(R"({"type": " kimi", "api_key": "s"})"), type_msg},
      {"k", settings(R"({"type": "openai", "api_key": "s", "base_url": "ftp://x"})"), url_msg},
      {"k", settings(R"({"type": "openai", "api_key": "s", "base_url": "https://"})"), url_msg},
      {"k", settings(R"({"type": "openai", "api_key": "s", "base_url": 5})"), url_msg},
      {"k", settings(R"({"type": "kimi", "oauth": {"key": " "}})"), ""},
      {"k", settings(R"({"type": "kimi", "oauth": {"key": ""}})"), cred_msg},
      {"k", settings(R"({"type": "kimi", "env": {"OPENAI_API_KEY": "s"}})"), ""},
      {"k", settings(R"({"type": "kimi", "env": {"OTHER_KEY": "s"}})"), cred_msg},
      {"k", settings(R"({"type": "kimi", "api_key_env": "E", "api_key": " "})"), env_msg},
      {"k", settings(R"({"type": "kimi", "api_key_env": "E", "api_key": ""})"), ""},
      {"k", settings(R"({"type": "kimi", "api_key": "s"})", R"("models": {})"), none_msg},
      {"k",
       settings(R"({"type": "kimi", "api_key": "s"})",
                R"("models": {"m": {"model": "x", "max_context_size": 0}})"),
       model_msg},
      {"k",
       settings(R"({"type": "kimi", "api_key": "s"})",
                R"("models": {"m": {"model": "x", "max_context_size": 1.5}})"),
       model_msg},
      {"k",
       settings(R"({"type": "kimi", "api_key": "s"})",
                R"("models": {"m": {"model": "x", "max_context_size": "8192"}})"),
       model_msg},
      {"k",
       settings(R"({"type": "kimi", "api_key": "s"})",
                R"("models": {"m": {"model": "x", "max_context_size": 9, "provider": "o"}})"),
       model_msg},
      {"k",
       settings(
           R"({"type": "kimi", "api_key": "s"})",
           R"("models": {"m": {"model": "x", "max_context_size": 9, "capabilities": ["a", 1]}})"),
       caps_msg},
      {"k",
       settings(
           R"({"type": "kimi", "api_key": "s"})",
           R"("models": {"m": {"model": "x", "max_context_size": 9, "overrides": {"capabilities": "a"}}})"),
       caps_msg},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(validate_provider_settings(c.key, c.settings)), c.error)
        << c.key << " " << c.settings.dump();
  }
}

TEST(KimiChange, GuardsRefuseWhatWouldLeaveKimiCodeBroken) {
  // Provider x owns the default model x1 and the secondary model x2, so it can lose neither.
  // Provider y is selected nowhere, and loose names no provider.
  const json::Value doc = j(R"({
    "default_model": "x1",
    "secondary_model": {"models": {"x2": {}}},
    "providers": {"x": {"type": "kimi", "api_key": "s"}, "y": {"type": "kimi", "api_key": "s"}},
    "models": {"x1": {"provider": "x", "model": "a", "max_context_size": 1},
               "x2": {"provider": "x", "model": "b", "max_context_size": 1},
               "loose": {"model": "c", "max_context_size": 1},
               "y1": {"provider": "y", "model": "d", "max_context_size": 1}}})");
  auto with_models = [](const char* models) {
    return j(std::string(R"({"provider": {"type": "kimi", "api_key": "s"}, "models": )") + models +
             "}");
  };
  struct Case {
    std::string key;
    std::optional<json::Value> settings;
    bool add_only;
    std::string error;
  };
  // The models passed in replace the provider's whole set, so a key left out is a removal: giving
  // x just x2 drops x1 and meets the default guard, and giving it just x1 drops x2 and meets the
  // secondary guard. Removing x loses both, and the default guard answers first. The key loose has
  // no owner, yet y cannot claim it.
  const std::vector<Case> cases = {
      {"x", std::nullopt, false,
       "Select another default model in Kimi Code before removing this model or provider"},
      {"x", with_models(R"({"x2": {"model": "b", "max_context_size": 1}})"), false,
       "Select another default model in Kimi Code before removing this model or provider"},
      {"x", with_models(R"({"x1": {"model": "a", "max_context_size": 1}})"), false,
       "Update the secondary model selection in Kimi Code before removing this model or provider"},
      {"y", with_models(R"({"x1": {"model": "a", "max_context_size": 1}})"), false,
       "Kimi Code model key 'x1' belongs to another provider"},
      {"y", with_models(R"({"loose": {"model": "a", "max_context_size": 1}})"), false,
       "Kimi Code model key 'loose' belongs to another provider"},
      {"y", with_models(R"({"y1": {"model": "d", "max_context_size": 1}})"), true,
       "Kimi Code provider key 'y' already exists"},
      {"x",
       with_models(
           R"({"x1": {"model": "a", "max_context_size": 1}, "x2": {"model": "b", "max_context_size": 1}})"),
       false, ""},
  };
  for (const auto& c : cases) {
    // A null settings pointer asks for removal; add_only makes an existing key an error instead of
    // replacing its entry.
    auto r = update_provider_document(doc, c.key, c.settings ? &*c.settings : nullptr, c.add_only);
    EXPECT_EQ(message(r), c.error) << c.key;
  }
  // Removing an absent key leaves even the models that name it.
  json::Value orphan = doc;
  orphan["models"]["z1"] = j(R"({"provider": "z"})");
  EXPECT_EQ(update_provider_document(orphan, "z", nullptr, false).value(), orphan);
  // Removing y takes its models; a new provider in a file without default_model becomes it.
  json::Value removed = update_provider_document(doc, "y", nullptr, false).value();
  EXPECT_FALSE(removed["models"].contains("y1"));
  EXPECT_FALSE(removed["providers"].contains("y"));
  // The cast gives the temporary an address that can be taken. It lives until the end of the full
  // expression, so the pointer stays valid during the update.
  json::Value fresh =
      update_provider_document(j("{}"), "n",
                               &static_cast<const json::Value&>(
                                   with_models(R"({"n1": {"model": "a", "max_context_size": 1}})")),
                               false)
          .value();
  EXPECT_EQ(fresh["default_model"], "n1");
  EXPECT_EQ(fresh["models"]["n1"]["provider"], "n");
}

TEST(KimiChange, SignedInProvidersKeepTheirEntryAndServicesFallBack) {
  const json::Value doc = j(R"({
    "default_model": "m0",
    "providers": {"managed:kimi-code": {"type": "kimi", "oauth": {"storage": "file", "key": "oauth/kimi-code"}},
                  "acct": {"type": "kimi", "base_url": "https://a", "oauth": {"key": "oauth/acct"}}},
    "models": {"m0": {"provider": "managed:kimi-code", "model": "k", "max_context_size": 1},
               "a1": {"provider": "acct", "model": "k", "max_context_size": 1}},
    "services": {"moonshot_search": {"base_url": "s", "oauth": {"key": "oauth/acct"}},
                 "moonshot_fetch": {"base_url": "f", "oauth": {"key": "other"}}}})");
  json::Value card =
      j(R"({"provider": {"type": "openai", "base_url": "https://elsewhere", "api_key": "k"},
                          "models": {"a2": {"model": "k2", "max_context_size": 2}}})");
  // For a signed-in provider the card supplies just the models: a2 replaces a1, while the card's
  // type, URL and key are ignored and the login entry stays whole.
  json::Value edited = apply_provider_change(doc, "acct", &card, false).value();
  EXPECT_EQ(edited["providers"]["acct"], doc["providers"]["acct"]);
  EXPECT_TRUE(edited["models"].contains("a2"));
  EXPECT_FALSE(edited["models"].contains("a1"));

  // The search service used acct's login, which is now gone, so it takes over the managed
  // provider's complete reference, storage included. The fetch service names another key and is
  // left alone.
  json::Value removed = apply_provider_change(doc, "acct", nullptr, false).value();
  EXPECT_EQ(removed["services"]["moonshot_search"]["oauth"],
            j(R"({"storage": "file", "key": "oauth/kimi-code"})"));
  EXPECT_EQ(removed["services"]["moonshot_fetch"]["oauth"], j(R"({"key": "other"})"));

  // Without an oauth reference on the managed provider there is nothing to fall back to, so even
  // the service that names the removed login stays as it was.
  json::Value no_managed = doc;
  no_managed["providers"]["managed:kimi-code"].erase("oauth");
  EXPECT_EQ(apply_provider_change(no_managed, "acct", nullptr, false).value()["services"],
            doc["services"]);
}

// The raw string opens with a newline, which becomes the blank line before the table; kRelayModel
// does the same.
constexpr std::string_view kRelayTables = R"(
[providers.relay]
type = "openai"
base_url = "https://relay.example/v1"
api_key = "sk-1"
)";
constexpr std::string_view kRelayModel = R"(
[models.relay-m]
model = "m"
max_context_size = 8192
provider = "relay"
)";

// Builds the expected text without the writer. Each pattern starts at the newline of the blank
// line before a table, so the insert follows the last provider or model table and a single blank
// line remains on both sides.
std::string fixture_with_relay() {
  std::string text(kFixture);
  text.insert(text.find("\n[models.kimi-for-coding]"), kRelayTables);
  text.insert(text.find("\n[services.moonshot_search]"), kRelayModel);
  return text;
}

TEST_F(KimiTest, WriterTouchesOnlyTheEntriesThatDiffer) {
  write_text(path(), kFixture);
  json::Value settings = relay_settings();
  ASSERT_TRUE(edit_config(path(), "relay", &settings, false));
  EXPECT_EQ(read_file(path()), fixture_with_relay());
  ASSERT_TRUE(edit_config(path(), "relay", nullptr, false));
  EXPECT_EQ(read_file(path()), kFixture);

  // Member order alone is no difference.
  json::Value doc = read_config(path()).value();
  // Members are swapped in the service table and again in its oauth value, so the comparison has
  // to ignore order in nested objects too.
  json::Value reordered = doc;
  reordered["services"]["moonshot_search"] =
      j(R"({"oauth": {"key": "oauth/kimi-code", "storage": "file"}, "api_key": "",
            "base_url": "https://api.kimi.com/coding/v1/search"})");
  ASSERT_TRUE(write_config(path(), doc, reordered));
  EXPECT_EQ(read_file(path()), kFixture);
}

TEST_F(KimiTest, SwitchMovesOnlyTheDefaultModelAndSavesWhatTheFileHolds) {
  write_text(path(), fixture_with_relay());
  json::Value card = relay_settings();
  // The card's key differs from the file's sk-1, so the check on the saved snapshot shows which of
  // the two the switch hands to its callback.
  card["provider"]["api_key"] = "stale-card-key";
  json::Value saved;
  ASSERT_TRUE(switch_provider(path(), "relay", card, [&](const json::Value& snapshot) -> Status {
    saved = snapshot;
    return {};
  }));
  std::string expected = fixture_with_relay();
  // The trailing # finds the default_model line, where a comment follows the name. 17 is the
  // name's 15 characters plus two quotes, so the space and the comment after it are kept.
  expected.replace(expected.find("\"kimi-for-coding\" #"), 17, "\"relay-m\"");
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_EQ(saved["provider"]["api_key"], "sk-1");
  EXPECT_EQ(saved["models"].begin().key(), "relay-m");
  EXPECT_EQ(default_model_provider(read_config(path()).value()), "relay");

  write_text(path(), "[providers.empty]\ntype = \"kimi\"\napi_key = \"k\"\n");
  EXPECT_EQ(message(switch_provider(path(), "empty", j("{}"), {})),
            "The Kimi Code provider has no models");
  EXPECT_EQ(read_file(path()), "[providers.empty]\ntype = \"kimi\"\napi_key = \"k\"\n");
}

TEST_F(KimiTest, LiveProvidersAndTheCurrentOne) {
  // The default model o names a provider that has no entry, so there is no current provider. p has
  // no models but is still listed, with an empty models object.
  write_text(path(),
             "default_model = 'o'\n[providers.p]\ntype = 'kimi'\n[models.o]\nprovider = 'gone'\n");
  EXPECT_EQ(read_live_providers(path()).value(),
            j(R"({"p": {"provider": {"type": "kimi"}, "models": {}}})"));
  EXPECT_EQ(default_model_provider(read_config(path()).value()), std::nullopt);
}

TEST_F(KimiTest, AFileThatCannotBeReadIsNeverRewritten) {
  // The byte E9 followed by a newline is not valid UTF-8. The write must fail with an Io error and
  // leave the bytes alone, since text that cannot be decoded cannot be carried over.
  const std::string latin1 = "# caf\xE9\n[loop_control]\nx = 1\n";
  write_text(path(), latin1);
  auto r = write_config(path(), j("{}"), j(R"({"default_model": "m"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(path()), latin1);
}

TEST_F(KimiTest, CrlfFilesGetCrlfEntries) {
  write_text(path(), "# c\r\n[loop_control]\r\nx = 1\r\n");
  json::Value settings = relay_settings();
  ASSERT_TRUE(edit_config(path(), "relay", &settings, false));
  std::string text = read_file(path());
  // Each line feed must follow a carriage return, in added lines as well as old ones. Reading
  // text[i - 1] relies on the text not starting with a newline.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_EQ(text[i - 1], '\r') << text;
  }
}

TEST_F(KimiTest, AFailingDatabaseStepPutsTheFileBackUnlessItChanged) {
  write_text(path(), kFixture);
  json::Value settings = relay_settings();
  // The database step runs after the file is edited. When it fails, the old content comes back and
  // the caller gets the step's own error.
  auto failing = []() -> Status { return fail(AppError::database("row refused")); };
  EXPECT_EQ(message(guarded_edit(path(), "relay", &settings, false, failing)), "row refused");
  EXPECT_EQ(read_file(path()), kFixture);

  // Here the file is saved by someone else while the step runs. Putting the old content back would
  // wipe out that save, so their text stays and the edit still reports failure.
  auto racing = [&]() -> Status {
    write_text(path(), "# theirs\n");
    return fail(AppError::database("row refused"));
  };
  EXPECT_FALSE(guarded_edit(path(), "relay", &settings, false, racing));
  EXPECT_EQ(read_file(path()), "# theirs\n");

  // Adding a card whose key the file has keeps the file's entry and still saves the row.
  write_text(path(), fixture_with_relay());
  bool saved = false;
  json::Value other = relay_settings();
  other["provider"]["base_url"] = "https://other.example";
  ASSERT_TRUE(add_provider_to_live(path(), "relay", other, [&]() -> Status {
    saved = true;
    return {};
  }));
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_file(path()), fixture_with_relay());
}

class KimiSigninTest : public KimiTest {
 protected:
  SigninProvider signin() const {
    SigninProvider s;
    s.key = "kimi-acct";
    s.base_url = "https://api.kimi.com/coding/v1";
    s.oauth = j(R"({"storage": "file", "key": "oauth/acct"})");
    s.models = {{"k2", j(R"({"provider": "kimi-acct", "model": "k2", "max_context_size": 262144,
                             "display_name": "K2"})")}};
    s.credential_path = dir_.path() / "credentials" / "acct.json";
    s.credential_bytes = "{\"token\": \"t\"}";
    return s;
  }
};

TEST_F(KimiSigninTest, FirstSignInCreatesTheFileAndTheCredential) {
  // The call takes the folder and finds config.toml in it. With no earlier default, k2 becomes the
  // default model, and both services get the base URL plus /search or /fetch with the same login.
  // New oauth values become tables of their own, unlike the inline ones in kFixture.
  ASSERT_TRUE(upsert_signin_provider(dir_.path(), signin()));
  EXPECT_EQ(read_file(path()), R"(default_model = "k2"

[providers.kimi-acct]
type = "kimi"
base_url = "https://api.kimi.com/coding/v1"
api_key = ""

[providers.kimi-acct.oauth]
storage = "file"
key = "oauth/acct"

[models.k2]
provider = "kimi-acct"
model = "k2"
max_context_size = 262144
display_name = "K2"

[services.moonshot_search]
base_url = "https://api.kimi.com/coding/v1/search"
api_key = ""

[services.moonshot_search.oauth]
storage = "file"
key = "oauth/acct"

[services.moonshot_fetch]
base_url = "https://api.kimi.com/coding/v1/fetch"
api_key = ""

[services.moonshot_fetch.oauth]
storage = "file"
key = "oauth/acct"
)");
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(signin().credential_path), 0600u);
}

TEST_F(KimiSigninTest, AFailingCredentialWriteRestoresConfigToml) {
  write_text(path(), kFixture);
  SigninProvider s = signin();
  // A regular file sits where the credential's parent folder is needed, so that write must fail.
  // Without the restore, config.toml would name a login that has no credential file.
  write_text(dir_.path() / "blocker", "a file where a folder must go");
  s.credential_path = dir_.path() / "blocker" / "acct.json";
  EXPECT_FALSE(upsert_signin_provider(dir_.path(), s));
  EXPECT_EQ(read_file(path()), kFixture);

  // Signing in obeys the same ownership rule as an edit: kimi-for-coding belongs to the managed
  // provider. The read at the end covers this refusal and the next one.
  SigninProvider taken = signin();
  taken.models = {{"kimi-for-coding", j(R"({"model": "x", "max_context_size": 1})")}};
  EXPECT_EQ(message(upsert_signin_provider(dir_.path(), taken)),
            "Kimi Code model key 'kimi-for-coding' belongs to another provider");
  SigninProvider none = signin();
  none.models.clear();
  EXPECT_EQ(message(upsert_signin_provider(dir_.path(), none)), "Add at least one Kimi Code model");
  EXPECT_EQ(read_file(path()), kFixture);
}

}  // namespace
}  // namespace tallowby::tools::kimi
