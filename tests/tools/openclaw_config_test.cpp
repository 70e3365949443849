/*
 * Checks reading and writing of a JSON5 settings file that the user also edits by hand. A write
 * replaces one root section as text and leaves everything outside it alone, after confirming that
 * the file has not changed since it was read and after saving a backup of the old text. Provider,
 * model, tools and environment calls are built on that section write, and its outcome carries the
 * backup path and health warnings. The fixture class supplies the paths and a fixed clock, so
 * backup names are predictable.
 */
#include "tools/openclaw/openclaw_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::openclaw {
namespace {

using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// The user's file in OpenClaw's JSON5 style.
constexpr std::string_view kFixture = R"(// OpenClaw settings
{
  models: {
    mode: 'merge', // keep built-ins
    providers: {
      a: {baseUrl: 'https://a.example', models: []},
      b: {baseUrl: 'https://b.example'},
      c: {},
      d: {},
    },
  },
  agents: {defaults: {model: {primary: 'a/m'}, timeoutSeconds: 30}},
  channels: {telegram: {enabled: true}}, // untouched
  gateway: {port: 18789,},
}
)";

// The config path does not exist until a test writes it, so a test that skips this step exercises
// the missing-file case.
class OpenClawTest : public ::testing::Test {
 protected:
  // The stamp does not advance between writes, which lets a test produce two backups within the
  // same second.
  Files files(std::string stamp = "20260101_120000") const {
    Files f;
    f.config = dir_.path() / "state" / "openclaw.json";
    f.backup_dir = dir_.path() / "app" / "backups" / "openclaw";
    f.retain = 10;
    // The stamp is captured by value because the function is called after this parameter is gone.
    f.timestamp = [stamp] { return stamp; };
    return f;
  }
  TempDir dir_;
};

// With no text the section goes into the default template. An existing key is replaced in place,
// and of two equal keys the first is the one changed: {a: 1, 'a': 2} becomes {a: 3, 'a': 2}. A new
// key goes last, quoted if it is not a plain identifier, as with my-key. Comments inside a
// replaced section are lost, while those before and after it stay.
TEST(OpenClawSplice, WritesTheSectionIntoTheRootObject) {
  struct Case {
    std::optional<std::string_view> text;
    const char* key;
    const char* value;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "tools", "[1, 2]",
       "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n  tools: [\n    1,\n    2\n  "
       "]\n}\n"},
      {"{}", "env", "[]", "{\n  env: []\n}"},
      {"{a:1}", "tools", "[1, 2]", "{a:1,tools: [\n  1,\n  2\n]}"},
      {"{a: 1, 'a': 2}", "a", "3", "{a: 3, 'a': 2}"},
      {"{a: 1}", "my-key", "true", "{a: 1,\"my-key\": true}"},
      // The writer's own line breaks follow a CRLF file.
      {"{\r\n  a: 1\r\n}\r\n", "b", R"({"x": 1})",
       "{\r\n  a: 1,\r\n  b: {\r\n    \"x\": 1\r\n  }\r\n}\r\n"},
      {"{\n  // above\n  agents: {/* inside */ x: 1},\n  // after\n  z: 0,\n}\n", "agents", "{}",
       "{\n  // above\n  agents: {},\n  // after\n  z: 0,\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice_section(c.text, c.key, j(c.value)).value(), c.expected) << c.expected;
  }
  // There is no root object to put a section into, so an array is an error and is not replaced.
  EXPECT_EQ(splice_section("[1]", "a", j("1")).error().display(),
            AppError::config("OpenClaw config root must be a JSON5 object").display());
}

// Warnings come in a fixed order, tools, timeout, vars, shellEnv, even where the document lists
// env first. A legacy timeout counts by its presence, so null is reported too. For vars and
// shellEnv anything but an object is reported, including a number or an array. A profile that is
// not text and an env that is not an object give no warning.
TEST(OpenClawHealth, RulesInOrder) {
  struct Case {
    const char* doc;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"[]", {}},
      {R"({"tools": {"profile": "full"}})", {}},
      {R"({"tools": {"profile": 3}, "env": "x"})", {}},
      {R"({"agents": {"defaults": {"timeoutSeconds": 1}}})", {}},
      {R"({"env": {"vars": "{\"A\":1}", "shellEnv": {}}, "agents": {"defaults": {"timeout": null}},
          "tools": {"profile": "Full"}})",
       {"invalid_tools_profile", "legacy_agents_timeout", "stringified_env_vars"}},
      {R"({"env": {"shellEnv": []}})", {"stringified_env_shell_env"}},
      {R"("text")", {}},
      {R"({"env": {"shellEnv": "x", "vars": 1}, "agents": {"defaults": {"timeout": 5}},
          "tools": {"profile": "turbo"}})",
       {"invalid_tools_profile", "legacy_agents_timeout", "stringified_env_vars",
        "stringified_env_shell_env"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> codes;
    for (const auto& w : config_warnings(j(c.doc))) {
      codes.push_back(w.code);
    }
    EXPECT_EQ(codes, c.codes) << c.doc;
  }
  auto turbo = config_warnings(j(R"({"tools": {"profile": "turbo"}})"));
  EXPECT_EQ(
      turbo.at(0).to_json(),
      j(R"({"code": "invalid_tools_profile", "message": "tools.profile uses unsupported value 'turbo'.", "path": "tools.profile"})"));
}

// A missing file reads as the default document and has no warnings, so a first start is not an
// error.
TEST_F(OpenClawTest, ReadingAndTheHealthScan) {
  Files f = files();
  EXPECT_EQ(read_config(f.config).value(), default_document());
  EXPECT_TRUE(config_health(f.config).value().empty());
  write_text(f.config, kFixture);
  EXPECT_EQ(read_config(f.config).value()["gateway"], j(R"({"port": 18789})"));
  write_text(f.config, "{a: ");
  // Checks the position and not just the presence: the message must begin right after the prefix
  // that an empty config error displays.
  EXPECT_EQ(
      read_config(f.config).error().display().find("Failed to parse OpenClaw config as JSON5: "),
      AppError::config("").display().size());
  // The health scan succeeds on a file that does not parse and reports the failure as a warning,
  // whereas reading the same file is an error.
  auto health = config_health(f.config).value();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].code, "config_parse_failed");
  EXPECT_EQ(health[0].path, f.config.string());
}

TEST_F(OpenClawTest, FirstWriteCreatesTheFileOwnerOnlyWithoutBackup) {
  Files f = files();
  auto outcome = write_section(f, "tools", j("[1, 2]")).value();
  // There was no earlier text to save, so the outcome has neither a backup nor warnings and
  // serialises to an empty object.
  EXPECT_FALSE(outcome.backup_path);
  EXPECT_EQ(outcome.to_json(), j("{}"));
  EXPECT_EQ(mode_of(f.config), 0600u);
  EXPECT_FALSE(fs::exists(f.backup_dir));
  // The same section again writes nothing and makes no backup.
  EXPECT_FALSE(write_section(f, "tools", j("[1, 2]")).value().backup_path);
  EXPECT_FALSE(fs::exists(f.backup_dir));
}

TEST_F(OpenClawTest, BackupsAreOwnerOnlyNumberedWithinOneSecondAndPruned) {
  Files f = files();
  f.retain = 2;
  write_text(f.config, "{a: 1}");
  // A wider mode on the source file shows that the backup gets its own 0600 and does not copy this
  // one.
  fs::permissions(f.config, fs::perms(0644));
  fs::create_directories(f.backup_dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 2; ++i) {
    fs::path p = f.backup_dir / ("openclaw_2025010" + std::to_string(i) + "_000000.json5");
    write_text(p, "{}");
    fs::last_write_time(p, old + std::chrono::minutes(i));
  }
  write_text(f.backup_dir / "other.json", "{}");
  fs::last_write_time(f.backup_dir / "other.json", old + std::chrono::minutes(5));
  write_text(f.backup_dir / "notes.txt", "keep");
  fs::last_write_time(f.backup_dir / "notes.txt", old - std::chrono::hours(1));

  auto first = write_section(f, "b", j("1")).value();
  EXPECT_EQ(first.backup_path, (f.backup_dir / "openclaw_20260101_120000.json5").string());
  // The backup holds the text from before the write, not the new one.
  EXPECT_EQ(read_file(*first.backup_path), "{a: 1}");
  EXPECT_EQ(mode_of(*first.backup_path), 0600u);
  auto second = write_section(f, "b", j("2")).value();
  // The stamp repeats, so a counter is added to the name; without it the second backup would
  // overwrite the first.
  EXPECT_EQ(second.backup_path, (f.backup_dir / "openclaw_20260101_120000_1.json5").string());
  EXPECT_EQ(mode_of(f.config), 0644u);  // an existing file keeps its mode

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(f.backup_dir)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "openclaw_20260101_120000.json5",
                                         "openclaw_20260101_120000_1.json5"}));

  // With the directory gone, the next write creates it again, open to its owner only.
  fs::remove_all(f.backup_dir);
  write_section(f, "b", j("3")).value();
  EXPECT_EQ(mode_of(f.backup_dir), 0700u);
}

TEST_F(OpenClawTest, AFileChangedBeforeTheLockIsRefusedAndLeftAlone) {
  Files f = files();
  write_text(f.config, kFixture);
  // The hook runs after the file was read and before the lock is taken, the gap in which another
  // program could still write. The write must notice this, keep the other text and stop before
  // making a backup.
  f.before_lock = [&] { write_text(f.config, "{theirs: 1}"); };
  auto result = write_section(f, "tools", j("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().display(),
      AppError::config("OpenClaw config changed on disk. Please reload and try again.").display());
  EXPECT_EQ(read_file(f.config), "{theirs: 1}");
  EXPECT_FALSE(fs::exists(f.backup_dir));
}

// The file starts from the template, whose models section is replaced as a whole. That is why the
// keys inside it come out quoted while "models" itself and the trailing comma after the section
// keep the template's style.
TEST_F(OpenClawTest, FirstProviderFillsTheTemplatesModelsSection) {
  Files f = files();
  upsert_provider(f, "p", j(R"({"baseUrl": "https://p"})")).value();
  EXPECT_EQ(read_file(f.config),
            "{\n  models: {\n    \"mode\": \"merge\",\n    \"providers\": {\n      \"p\": {\n"
            "        \"baseUrl\": \"https://p\"\n      }\n    }\n  },\n}\n");
}

TEST_F(OpenClawTest, ProvidersAreUpsertedAndRemovedInsideTheModelsSection) {
  Files f = files();
  write_text(f.config, kFixture);
  upsert_provider(f, "e", j(R"({"baseUrl": "https://e.example"})")).value();
  upsert_provider(f, "b", j(R"({"baseUrl": "https://b2.example"})")).value();
  remove_provider(f, "b").value();
  json::Value providers = read_providers(f.config).value();
  std::vector<std::string> ids;
  for (const auto& [id, unused] : providers.items()) {
    ids.push_back(id);
  }
  // Removal moves the last entry into the gap instead of shifting the rest: a, b, c, d, e without
  // b becomes a, e, c, d. The update of b before it did not change its position.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "e", "c", "d"}));
  std::string text = read_file(f.config);
  EXPECT_NE(text.find("channels: {telegram: {enabled: true}}, // untouched"), std::string::npos);
  EXPECT_NE(text.find("gateway: {port: 18789,},"), std::string::npos);
  // This comment stood inside the models section, which is rewritten as a whole, so it is gone.
  // The ones outside that section must survive.
  EXPECT_EQ(text.find("keep built-ins"), std::string::npos);
  EXPECT_NE(text.find("// OpenClaw settings"), std::string::npos);

  // Removing an unknown id succeeds, with no backup and no warnings in its outcome.
  auto nothing = remove_provider(f, "zzz").value();
  EXPECT_EQ(nothing.to_json(), j("{}"));
}

// The untyped upsert stores any object, so an entry that does not fit the typed form can be in the
// file. The typed read leaves it out with a warning, and the good entry is still returned.
TEST_F(OpenClawTest, TypedProvidersSkipEntriesThatDoNotConvert) {
  Files f = files();
  upsert_provider(f, "bad", j(R"({"models": [{"name": "no id"}]})")).value();
  models::OpenClawProviderConfig typed;
  typed.api = "openai-completions";
  typed.base_url = "https://x";
  typed.extra["zeta"] = 1;
  upsert_provider_config(f, "good", typed).value();
  // Extra members are written beside the typed ones and not nested under a name of their own.
  EXPECT_EQ(read_providers(f.config).value()["good"].dump(),
            R"({"baseUrl":"https://x","api":"openai-completions","zeta":1})");
  // Must exist before the read, so that the warning it logs is captured.
  tallowby::testing::Warnings warnings;
  auto configs = read_provider_configs(f.config).value();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].first, "good");
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_TRUE(warnings.lines()[0].starts_with("Failed to parse OpenClaw provider 'bad': "));
}

TEST_F(OpenClawTest, AgentDefaultsToolsAndEnvironment) {
  Files f = files();
  write_text(f.config, "{gateway: {port: 1}}");
  models::OpenClawDefaultModel model;
  model.primary = "a/m";
  // The file has no agents section yet, so the write creates the path down to the model.
  write_default_model(f, model).value();
  EXPECT_EQ(read_config(f.config).value()["agents"],
            j(R"({"defaults": {"model": {"primary": "a/m"}}})"));
  EXPECT_EQ(read_default_model(f.config).value()->primary, "a/m");

  write_text(f.config, "{agents: {defaults: {model: 'a/m'}}}");
  // A model given as plain text is an error, because treating it as unset would hide a value the
  // user wrote.
  EXPECT_NE(read_default_model(f.config).error().display().find(
                "Failed to parse agents.defaults.model: "),
            std::string::npos);
  write_text(f.config, "{agents: {defaults: 'x'}}");
  // If defaults is not an object, the two model reads succeed and find nothing, but reading the
  // defaults as a whole fails. The first two checks therefore look at the value and the third at
  // the result itself.
  EXPECT_FALSE(read_default_model(f.config).value());
  EXPECT_FALSE(read_default_models(f.config).value());
  EXPECT_FALSE(read_agents_defaults(f.config));

  models::OpenClawAgentsDefaults defaults;
  defaults.model = model;
  defaults.extra["timeout"] = 5;
  defaults.extra["timeoutSeconds"] = 30;
  defaults.extra["zz"] = true;
  write_agents_defaults(f, defaults).value();
  std::vector<std::string> keys;
  json::Value written = read_config(f.config).value();
  for (const auto& [k, unused] : written["agents"]["defaults"].items()) {
    keys.push_back(k);
  }
  // The old timeout key is dropped on writing, and the last key takes its place: model, timeout,
  // timeoutSeconds, zz becomes model, zz, timeoutSeconds.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "zz", "timeoutSeconds"}));

  EXPECT_EQ(read_tools(f.config).value(), models::OpenClawToolsConfig{});
  EXPECT_EQ(read_env(f.config).value(), j("{}"));
  models::OpenClawToolsConfig tools;
  tools.profile = "turbo";
  tools.deny = {"exec"};
  auto outcome = write_tools(f, tools).value();
  EXPECT_EQ(read_config(f.config).value()["tools"], j(R"({"profile": "turbo", "deny": ["exec"]})"));
  // An unsupported profile does not block the write. The value is stored as given, and the outcome
  // carries the warning.
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_EQ(outcome.warnings[0].code, "invalid_tools_profile");
  write_env(f, j(R"({"vars": {"A": "1"}})")).value();
  EXPECT_EQ(read_env(f.config).value(), j(R"({"vars": {"A": "1"}})"));
}

}  // namespace
}  // namespace tallowby::tools::openclaw
