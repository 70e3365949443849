/*
 * Checks how a provider list kept in models.yml is located, validated, edited and saved. Profile
 * and directory rules pick the file, entry validation decides what may go in, and the text editor
 * changes one entry while keeping the bytes around it. The upsert joins these steps and runs a
 * database step after the file write, putting the old bytes back if that step fails. Pure rules
 * are tested with plain tables; whatever touches files or the environment uses the fixture class,
 * whose temporary home must be filled before the call under test.
 */
#include "tools/omp/omp_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/guarded_write.hpp"
#include "tool_home.hpp"

namespace tallowby::tools::omp {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::tools::testing::crlf;

std::string fixture() { return tallowby::tools::testing::read_fixture("omp_models.yml"); }

// Shared by the edit and transaction tests. The expected YAML spells out its members in this
// order, so a change here must be repeated in those texts.
const json::Value kDelta = j(R"({"baseUrl":"https://delta.example","apiKey":"DELTA_KEY"})");

// Clears the four variables that steer directory choice, so that settings in the shell running the
// tests cannot redirect them. A test that needs one sets it with a ScopedEnv of its own, which
// ends with its scope.
class OmpTest : public tallowby::tools::testing::ToolHomeTest {
 protected:
  // The file in the default directory, which applies while no profile, variable or app setting
  // points elsewhere.
  fs::path models() const { return home() / ".omp" / "agent" / "models.yml"; }
  ScopedEnv omp_profile_{"OMP_PROFILE", std::nullopt};
  ScopedEnv pi_profile_{"PI_PROFILE", std::nullopt};
  ScopedEnv config_dir_{"PI_CONFIG_DIR", std::nullopt};
  ScopedEnv agent_dir_{"PI_CODING_AGENT_DIR", std::nullopt};
};

// No name, an empty name and "default" all succeed with no value, which callers read as the
// default profile. Other names are trimmed, then checked: upper case, inner spaces, a leading "-",
// a trailing "." and 65 characters are refused. Device names reserved on Windows are refused even
// with an extension, as in "com1.local", while "con1" is not such a name and passes.
TEST(OmpProfiles, NamesAreCheckedAndTrimmed) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> expected;  // none also for the default profile
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"default", std::nullopt, true},
      {"  work  ", "work", true},
      {"a..b", "a..b", true},
      {"con1", "con1", true},
      {"Work", {}, false},
      {"-x", {}, false},
      {"x.", {}, false},
      {"con", {}, false},
      {"com1.local", {}, false},
      {std::string(65, 'a'), {}, false},
      {"a b", {}, false},
  };
  for (const auto& c : cases) {
    auto got = validate_omp_profile(c.name);
    // Must hold before either branch, since one reads the value and the other the error.
    ASSERT_EQ(got.has_value(), c.ok) << c.name.value_or("<none>");
    if (c.ok) {
      EXPECT_EQ(*got, c.expected);
    } else {
      EXPECT_TRUE(got.error().text.starts_with("Invalid Oh My Pi profile: "));
    }
  }
}

// A profile wins over an explicit agent directory, and that wins over the default location. The
// exception is an agent directory equal to the one PI_PROFILE would give: it is taken as set by
// the launcher and ignored. That comparison works on normalised paths, since the row has a doubled
// and a trailing slash. A config directory replaces ".omp" under home, with a leading backslash
// dropped, and an empty one counts as unset.
TEST(OmpProfiles, AgentDirectoryResolution) {
  const fs::path home = "/home/u";
  struct Case {
    const char* name;
    std::optional<std::string> config_dir;
    std::optional<std::string> profile;
    std::optional<std::string> pi_profile;
    std::optional<fs::path> agent;
    fs::path expected;
  };
  const Case cases[] = {
      {"default", {}, {}, {}, {}, "/home/u/.omp/agent"},
      {"profile", {}, "work", {}, {}, "/home/u/.omp/profiles/work/agent"},
      {"config dir with backslash", "\\.omp-dev", {}, {}, {}, "/home/u/.omp-dev/agent"},
      {"empty config dir", "", {}, {}, {}, "/home/u/.omp/agent"},
      {"launcher's agent dir of PI_PROFILE is ignored",
       {},
       {},
       "work",
       fs::path("/home/u/.omp//profiles/work/agent/"),
       "/home/u/.omp/agent"},
      {"other agent dir wins", {}, {}, "work", fs::path("/agents/x"), "/agents/x"},
      {"profile beats agent dir",
       {},
       "p",
       {},
       fs::path("/agents/x"),
       "/home/u/.omp/profiles/p/agent"},
  };
  for (const auto& c : cases) {
    auto got = resolve_omp_agent_dir(home, c.config_dir, c.profile, c.pi_profile, c.agent);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST_F(OmpTest, EnvironmentAndOverrideChooseTheDirectory) {
  EXPECT_EQ(*get_omp_config_dir(), home() / ".omp" / "agent");
  {
    ScopedEnv p{"PI_PROFILE", "work"};
    // An OMP_PROFILE that is set but empty still overrides PI_PROFILE and selects the default
    // profile, so "work" is not used.
    ScopedEnv o{"OMP_PROFILE", ""};
    EXPECT_EQ(*get_omp_config_dir(), home() / ".omp" / "agent");
  }
  {
    // An invalid profile name is an error. Falling back to the default directory would edit a
    // different profile's file.
    ScopedEnv o{"OMP_PROFILE", "Bad"};
    EXPECT_FALSE(get_omp_config_dir());
  }
  // The .yaml spelling is used only while models.yml is missing; once both exist, models.yml wins.
  write(home() / ".omp" / "agent" / "models.yaml", "");
  EXPECT_EQ(*omp_models_file_path(), home() / ".omp" / "agent" / "models.yaml");
  write(models(), "");
  EXPECT_EQ(*omp_models_file_path(), models());
  // The app's own directory setting beats even a valid profile from the environment, and its "~/"
  // expands to home.
  write_app_settings(R"({"ompConfigDir": "~/mine"})");
  ScopedEnv o{"OMP_PROFILE", "work"};
  EXPECT_EQ(*get_omp_config_dir(), home() / "mine");
}

// An entry must do something: disableStrictTools false or an empty modelOverrides is refused
// alone, while true or one override is enough. An entry with models needs a key or an auth
// setting, and an api on the entry or on the model. "openai-images" is accepted only at model
// level. A cost needs all four prices, though zero is a valid price, while a contextWindow or
// timeoutMs of 0 is refused.
TEST(OmpEntries, Validation) {
  struct Case {
    const char* entry;
    bool ok;
  };
  const Case cases[] = {
      {R"({"apiKey":"K","baseUrl":"u","api":"openai-completions","models":[{"id":"m1"}]})", true},
      {R"({"apiKey":"K","baseUrl":"u","models":[{"id":"m1","api":"openai-completions"}]})", true},
      {R"({"apiKey":"K","baseUrl":"u","models":[{"id":"m1"}]})", false},
      {R"({"baseUrl":"u","api":"openai-images"})", false},
      {R"({"apiKey":"K","baseUrl":"u","models":[{"id":"m","api":"openai-images"}]})", true},
      {R"({"auth":"none"})", true},
      {R"({"disableStrictTools":false})", false},
      {R"({"disableStrictTools":true})", true},
      {R"({"modelOverrides":{}})", false},
      {R"({"modelOverrides":{"m":{}}})", true},
      {R"({"baseUrl":"u","api":"openai-completions","models":[{"id":"m"}]})", false},
      {R"({"baseUrl":"u","auth":"oauth","api":"openai-completions","models":[{"id":"m"}]})", true},
      {R"({"apiKey":"K","baseUrl":"u","api":"typesafe","models":[{"id":"m","cost":{"input":1,"output":1,"cacheRead":1}}]})",
       false},
      {R"({"apiKey":"K","baseUrl":"u","api":"typesafe","models":[{"id":"m","cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]})",
       true},
      {R"({"apiKey":"K","baseUrl":"u","api":"typesafe","models":[{"id":"m","contextWindow":0}]})",
       false},
      {R"({"discovery":{"type":"proxy"}})", false},
      {R"({"discovery":{"type":"openai-models-list","injectV1":false}})", false},
      {R"({"discovery":{"type":"ollama","timeoutMs":0}})", false},
      {R"({"discovery":{"type":"ollama","timeoutMs":10}})", true},
      {R"({"baseUrl":"u","compat":{"thinkingFormat":"zai","whenThinking":{"maxTokensField":"x"}}})",
       false},
      {R"({"baseUrl":"u","compat":{"reasoningEffortMap":{"low":"l"}},"headers":{"a":"b"}})", true},
      {R"({"baseUrl":"u","headers":{"a":1}})", false},
      {R"({"baseUrl":""})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_omp_provider_entry("p", j(c.entry)).has_value(), c.ok) << c.entry;
  }
  // A blank id is refused even though the entry itself is valid.
  EXPECT_FALSE(validate_omp_provider_entry("  ", j(R"({"auth":"none"})")));
  // With no baseUrl on the provider, the models are searched in order: "a" has none, so the result
  // is u2 from "b".
  EXPECT_EQ(*omp_provider_request_url(j(R"({"models":[{"id":"a"},{"id":"b","baseUrl":"u2"}]})")),
            "u2");
  EXPECT_EQ(omp_provider_request_url(j(R"({"auth":"none"})")).error().text,
            "Oh My Pi provider has no request URL");
}

// Results are compared byte for byte, because the editor must leave comments, spacing and line
// ends outside the changed entry as the user wrote them. A row without an entry is a removal.
TEST(OmpEdit, ByteExactResults) {
  const std::string base = fixture();
  struct Case {
    const char* name;
    std::string text;
    const char* id;
    std::optional<json::Value> entry;
    std::string expected;
  };
  // Builds the expected text from the fixture by swapping the first match. The match must exist:
  // otherwise find returns npos and std::string::replace throws, so a change to the fixture file
  // can break these rows.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // New entries sit at the first entry's indent; their own nesting is two spaces.
  const std::string delta_lines =
      "    delta:\n      baseUrl: https://delta.example\n      apiKey: DELTA_KEY\n";
  // The comment inside the entry is part of the block, so it goes with the entry on replacement or
  // removal.
  const std::string beta_old =
      "    beta:\n        baseUrl: https://beta.example/v1\n        # inside beta\n        auth: "
      "none\n";
  // Three rows concern an empty list. A "~" on the header is dropped but its comment kept, an
  // indented {} is replaced by the new entry, and removing the last provider puts that {} back so
  // that the key still holds a mapping and not null.
  const Case cases[] = {
      {"add after the last entry, before the block's trailing comments", base, "delta", kDelta,
       replace(base, "\n# roles below", delta_lines + "\n# roles below")},
      {"replace keeps the next entry's comment, drops inner ones", base, "beta",
       j(R"({"auth":"none"})"), replace(base, beta_old, "    beta:\n      auth: none\n")},
      {"remove the middle entry", base, "beta", std::nullopt, replace(base, beta_old, "")},
      {"no providers key: appended", "modelRoles: {}", "delta", kDelta,
       "modelRoles: {}\nproviders:\n  delta:\n    baseUrl: https://delta.example\n    apiKey: "
       "DELTA_KEY\n"},
      {"no providers key: remove changes nothing", "a: 1\n", "x", std::nullopt, "a: 1\n"},
      {"null header keeps its comment", "providers: ~  # managed below\nother: 1\n", "delta",
       kDelta,
       "providers: # managed below\n  delta:\n    baseUrl: https://delta.example\n    apiKey: "
       "DELTA_KEY\nother: 1\n"},
      {"placeholder replaced", "providers:\n  {}\n", "delta", kDelta,
       "providers:\n  delta:\n    baseUrl: https://delta.example\n    apiKey: DELTA_KEY\n"},
      {"last provider removed leaves an empty mapping", "providers:\n  one:\n    auth: none\n",
       "one", std::nullopt, "providers:\n  {}\n"},
      {"CRLF file: new lines take CRLF", crlf(base), "delta", kDelta,
       crlf(replace(base, "\n# roles below", delta_lines + "\n# roles below"))},
  };
  for (const auto& c : cases) {
    auto got = edit_omp_models_yaml(c.text, c.id, c.entry);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Each text contains a form the line-based edit cannot change without risk to the user's content:
// tabs, even in a comment, anchors, aliases, merge keys, a flow value on the header line, uneven
// indents, a quote inside a root key or a document end mark. The edit then returns an error that
// asks for manual editing, and no new text.
TEST(OmpEdit, ManualEditRefusals) {
  const char* texts[] = {
      "providers:\n  a:\n\tauth: none\n",
      "# tab\there\nproviders:\n",
      "providers: {}\n",
      "providers:\n  a: &base\n    auth: none\n",
      "providers:\n  a:\n    <<: *base\n",
      "providers:\n  a:\n    apiKey: *k\n",
      "- item\nproviders:\n",
      "providers:\n    a:\n      auth: none\n  b:\n    auth: none\n",
      "it's: 1\nproviders:\n",
      "providers: [\n",
      "a: 1\n...\nproviders:\n",
  };
  for (const char* text : texts) {
    auto got = edit_omp_models_yaml(text, "z", kDelta);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, "omp.errors.manualEdit") << text;
  }
  // The same characters inside quotes or a comment are plain text and must not cause a refusal.
  EXPECT_TRUE(edit_omp_models_yaml("providers:\n  a:\n    apiKey: \"*k\" # &x\n", "z", kDelta));
  // A list under providers has the wrong shape altogether, so it gets a different error from the
  // forms above.
  EXPECT_EQ(edit_omp_models_yaml("providers:\n  - a\n", "z", kDelta).error().text,
            "omp.errors.invalidYaml");
  // The entry is validated as well, even when the text is empty and would be easy to edit.
  EXPECT_EQ(edit_omp_models_yaml("", "z", j(R"({"baseUrl":1})")).error().text,
            "omp.errors.invalidProvider");
}

TEST_F(OmpTest, TransactionRefusesDuplicatesAndLegacyFiles) {
  // Empty steps mean that no database work runs, so these calls test the file side alone.
  auto add = [](const char* id) {
    return upsert_omp_provider(id, OmpProviderChange::Add, kDelta, {});
  };
  // A models.json in the same directory blocks the change until it is removed; the next add then
  // succeeds.
  write(home() / ".omp" / "agent" / "models.json", "{}");
  EXPECT_EQ(add("delta").error().text, "omp.errors.legacyModelsJson");
  fs::remove(home() / ".omp" / "agent" / "models.json");
  ASSERT_TRUE(add("delta"));
  EXPECT_EQ(read_file(models()),
            "providers:\n  delta:\n    baseUrl: https://delta.example\n    apiKey: DELTA_KEY\n");
  struct stat st {};
  ::stat(models().c_str(), &st);
  // The new file holds API keys, so its permission bits must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(add("delta").error().text, "omp.errors.duplicateProvider");

  int absent_steps = 0;
  // The second step runs when the entry is not in the file. Removing or updating "ghost" thus
  // still succeeds and lets the database side finish, but the file stays as it was: an update does
  // not add a missing entry.
  OmpDatabaseSteps steps{{}, [&] {
                           ++absent_steps;
                           return Status{};
                         }};
  std::string before = read_file(models());
  ASSERT_TRUE(upsert_omp_provider("ghost", OmpProviderChange::Remove, std::nullopt, steps));
  ASSERT_TRUE(upsert_omp_provider("ghost", OmpProviderChange::Update, kDelta, steps));
  EXPECT_EQ(absent_steps, 2);
  EXPECT_EQ(read_file(models()), before);
  EXPECT_EQ((*read_omp_providers_locked())["delta"], kDelta);
}

TEST_F(OmpTest, TransactionRollsBackOrRefuses) {
  write(models(), fixture());
  const std::string original = fixture();
  // A failing database step puts the old bytes back.
  OmpDatabaseSteps failing{[&](const json::Value& previous) -> Status {
                             EXPECT_EQ(previous, json::Value());
                             return fail(AppError::database("row save failed"));
                           },
                           {}};
  auto failed = upsert_omp_provider("delta", OmpProviderChange::Add, kDelta, failing);
  EXPECT_EQ(failed.error().text, "row save failed");
  EXPECT_EQ(read_file(models()), original);

  // The file changed after our write: the roll-back is refused and the change stays.
  OmpDatabaseSteps meddling{[&](const json::Value&) -> Status {
                              write(models(), "providers: {}\n");
                              return fail(AppError::database("row save failed"));
                            },
                            {}};
  EXPECT_EQ(upsert_omp_provider("delta", OmpProviderChange::Add, kDelta, meddling).error().text,
            "omp.errors.rollbackConflict");
  EXPECT_EQ(read_file(models()), "providers: {}\n");

  // The removal hands the entry the file held to the step.
  write(models(), original);
  json::Value seen;
  OmpDatabaseSteps keep{[&](const json::Value& previous) {
                          seen = previous;
                          return Status{};
                        },
                        {}};
  ASSERT_TRUE(upsert_omp_provider("gamma", OmpProviderChange::Remove, std::nullopt, keep));
  EXPECT_EQ(seen["apiKey"], "GAMMA_KEY");
}

// The order matters: the snapshot is taken first, then the file changes, then the checked write
// compares the two. A mismatch is refused before anything is written, so the other program's text
// survives.
TEST_F(OmpTest, ExternalChangeIsRefusedAndLeftAlone) {
  write(models(), fixture());
  auto snapshot = core::fs::read_omp_config_file(models());
  write(models(), "providers:\n  other:\n    auth: none\n");
  auto got = core::fs::write_omp_file_checked(models(), *snapshot, "providers: {}\n");
  EXPECT_EQ(got.error().text, "omp.errors.externalChange");
  EXPECT_EQ(read_file(models()), "providers:\n  other:\n    auth: none\n");
}

// The value is looked up as a variable name in the process environment, then in the agent
// directory's .env, then in the one under home. Empty values count as missing at each stage:
// OMP_TEST_EMPTY is empty in the first two and ends as "home-empty". The first of two equal names
// in a file wins, and quotes keep their inner spaces. A name found nowhere is returned unchanged,
// which is how literal keys work, while a leading "!" yields an empty string.
TEST_F(OmpTest, EnvValueResolution) {
  ScopedEnv set{"OMP_TEST_SET", "from-env"};
  ScopedEnv empty{"OMP_TEST_EMPTY", ""};
  write(home() / ".omp" / "agent" / ".env",
        "export OMP_TEST_QUOTED=\"  spaced value \" # note\nOMP_TEST_PLAIN = plain # note\n"
        "OMP_TEST_EMPTY=\nOMP_TEST_TWICE=first\nOMP_TEST_TWICE=second\nOMP_TEST_HOME=\n");
  write(home() / ".env", "OMP_TEST_HOME=from-home\nOMP_TEST_EMPTY=home-empty\n");
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"OMP_TEST_SET", "from-env"},
      {"OMP_TEST_EMPTY", "home-empty"},
      {"OMP_TEST_QUOTED", "  spaced value "},
      {"OMP_TEST_PLAIN", "plain"},
      {"OMP_TEST_TWICE", "first"},
      {"OMP_TEST_HOME", "from-home"},
      {"!OMP_TEST_SET", ""},
      {"sk-literal.key", "sk-literal.key"},
      {"OMP_TEST_NOWHERE", "OMP_TEST_NOWHERE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_omp_env_value(c.value), c.expected) << c.value;
  }
}

// The provider is the part of modelRoles.default before the first slash, so
// "openrouter/anthropic/claude" gives "openrouter", and text without a slash is taken whole. An
// empty string or a value of another type means no default and is not an error.
TEST_F(OmpTest, DefaultProviderComesFromTheModelRolesOfConfigYml) {
  const fs::path dir = home() / ".omp" / "agent";
  // No config.yml nor config.yaml: no default, and no error.
  EXPECT_EQ(read_omp_default_provider().value(), std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"modelRoles:\n  default: openrouter/anthropic/claude\n", "openrouter"},
      {"modelRoles:\n  default: local\n", "local"},
      {"modelRoles:\n  default: !!str tagged/model\n", "tagged"},
      {"modelRoles:\n  default: \"\"\n", std::nullopt},
      {"modelRoles:\n  default: [a]\n", std::nullopt},
      {"modelRoles: other\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write(dir / "config.yml", c.text);
    auto got = read_omp_default_provider();
    ASSERT_TRUE(got) << c.text << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  // config.yaml is read only when config.yml is missing.
  write(dir / "config.yaml", "modelRoles:\n  default: yaml/x\n");
  EXPECT_EQ(read_omp_default_provider().value(), std::nullopt) << "the empty config.yml counts";
  fs::remove(dir / "config.yml");
  EXPECT_EQ(read_omp_default_provider().value(), "yaml");
  // Bytes that are not UTF-8 are refused, in config.yaml and in the models file alike.
  write(dir / "config.yaml", "modelRoles:\n  default: \xff\n");
  EXPECT_EQ(read_omp_default_provider().error().text, "omp.errors.invalidYaml");
  write(models(), "providers: \xfe\n");
  EXPECT_EQ(read_omp_providers_locked().error().text, "omp.errors.invalidYaml");
  auto raw = parse_omp_config(models());
  ASSERT_FALSE(raw);
  // A missing file parses successfully as empty text, and the unset bytes are what tells it from a
  // file that exists but is empty.
  auto missing = parse_omp_config(dir / "nothing.yml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->bytes);
  EXPECT_EQ(missing->text, "");
}

}  // namespace
}  // namespace tallowby::tools::omp
