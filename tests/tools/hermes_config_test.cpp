/*
 * Exercises reading, editing and backing up Hermes' config.yaml, from the raw line handling up to
 * provider upserts, model switches and memory settings. The line tests pass strings straight in,
 * while the HermesTest cases write a file under the test home, call a function, then inspect the
 * file text, the parsed YAML or the backup directory. Edits are spliced into the text section by
 * section, so comments and unrelated sections must survive them. Several writers return a result
 * that wraps an optional: the outer layer separates success from error and the inner one says
 * whether a backup was made, which is why some assertions dereference before testing.
 */
#include "tools/hermes/hermes_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "core/log.hpp"
#include "tool_home.hpp"
#include "tools/hermes/hermes_providers.hpp"
#include "tools/hermes/writers.hpp"

namespace tallowby::tools::hermes {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::tools::testing::crlf;

std::string fixture() { return tallowby::tools::testing::read_fixture("hermes_config.yaml"); }

class HermesTest : public tallowby::tools::testing::ToolHomeTest {
 protected:
  fs::path config() const { return home() / ".hermes" / "config.yaml"; }
  // Lists whatever is in the backup directory without filtering by name, so stray files count too.
  // Directory iteration has no guaranteed order, hence the sort.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads make a missing directory yield an empty list instead of an
    // exception, which lets a test assert that no backup was made.
    for (fs::directory_iterator it(home() / ".quillmark-tallowby" / "backups" / "hermes", ec), end;
         !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Clears HERMES_HOME for the life of the fixture, so a value from the surrounding environment
  // cannot redirect the config path away from the test home.
  ScopedEnv hermes_home_{"HERMES_HOME", std::nullopt};
};

TEST(HermesLines, TopLevelKeyLines) {
  struct Case {
    const char* line;
    bool key_line;
  };
  // A colon ends a key when whitespace, a carriage return or the end of the line follows it. The
  // url case is rejected because its first colon is followed by "h", even though a later colon has
  // a space after it.
  const Case cases[] = {
      {"model:", true},        {"model: x", true},  {"model:\t1", true},        {"model:\r", true},
      {"\"quoted\": 1", true}, {"model :", true},   {"url:http://x: y", false}, {" model:", false},
      {"\tmodel:", false},     {"# model:", false}, {"- model:", false},        {"", false},
      {"plain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_top_level_key_line(c.line), c.key_line) << c.line;
  }
}

TEST(HermesLines, SectionRangesStopBeforeTheNextSectionsComments) {
  // The leading comment takes 6 bytes, so the model range starts at offset 6. It runs 22 bytes to
  // offset 28, keeping the blank line between a and b but leaving out the blank line and comment
  // that lead into memory.
  const std::string text = "# pre\nmodel:\n  a: 1\n\n  b: 2\n\n# about memory\nmemory:\n  x: 1\n";
  auto model = find_top_level_section(text, "model");
  ASSERT_TRUE(model);
  EXPECT_EQ(text.substr(model->first, model->second - model->first), "model:\n  a: 1\n\n  b: 2\n");
  auto memory = find_top_level_section(text, "memory");
  ASSERT_TRUE(memory);
  EXPECT_EQ(text.substr(memory->first), "memory:\n  x: 1\n");
  // The name must match the whole key, so a mere prefix finds nothing.
  EXPECT_FALSE(find_top_level_section(text, "mem"));
  // A space before the colon still makes a top-level key line, yet the lookup by name does not
  // match it.
  EXPECT_FALSE(find_top_level_section("model :\n  a: 1\n", "model"));
}

TEST(HermesLines, SpliceKeepsEverythingButTheSectionsOwnLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string section = "model:\n  default: new\n";
  // The new text takes the place of the first occurrence and later duplicates are dropped. The
  // replacement is always supplied with LF endings, so the CRLF case shows it being converted to
  // the file's own style.
  const Case cases[] = {
      {"replace keeps the comment above the next section",
       "# pre\nmodel:\n  default: old\n\n# about memory\nmemory:\n  x: 1\n",
       "# pre\nmodel:\n  default: new\n\n# about memory\nmemory:\n  x: 1\n"},
      {"second occurrence removed, text between kept",
       "model:\n  default: a\nother: 1\nmodel:\n  default: b\n# tail\n",
       "model:\n  default: new\nother: 1\n# tail\n"},
      {"absent key appended after a missing final newline", "other: 1",
       "other: 1\nmodel:\n  default: new\n"},
      {"empty file", "", "model:\n  default: new\n"},
      {"CRLF file gets CRLF lines", "a: 1\r\nmodel:\r\n  default: old\r\n# c\r\nb: 2\r\n",
       "a: 1\r\nmodel:\r\n  default: new\r\n# c\r\nb: 2\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice_top_level_section(c.text, "model", section), c.expected) << c.name;
  }
}

TEST_F(HermesTest, HomeResolution) {
  EXPECT_EQ(get_hermes_home(), home() / ".hermes");
  {
    ScopedEnv unset{"TALLOWBY_TEST_HOME", std::nullopt};
    // The padding shows that the value is trimmed. Both overrides end with this block, so the
    // settings check below runs against the test home again.
    ScopedEnv set{"HERMES_HOME", "  /opt/hermes  "};
    EXPECT_EQ(get_hermes_home(), fs::path("/opt/hermes"));
  }
  // The configured directory replaces the default .hermes, and its leading tilde expands to the
  // test home.
  write_app_settings(R"({"hermesConfigDir": "~/custom-hermes"})");
  EXPECT_EQ(get_hermes_config_path(), home() / "custom-hermes" / "config.yaml");
}

TEST_F(HermesTest, ReadingKeepsTheLastOfADuplicatedSection) {
  EXPECT_EQ(read_hermes_config_yaml()->size(), 0u);  // missing file
  // A file with nothing but whitespace reads as an empty map, just as a missing one does, so
  // callers need no special case for either.
  write(config(), "  \n\n");
  EXPECT_EQ(read_hermes_config_yaml()->size(), 0u);
  for (const std::string& text : {fixture(), crlf(fixture())}) {
    write(config(), text);
    auto doc = read_hermes_config_yaml();
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ((*doc)["model"]["default"].as<std::string>(), "second-model");
    std::vector<std::string> keys;
    for (const auto& kv : *doc) {
      keys.push_back(kv.first.as<std::string>());
    }
    // The duplicated key appears once, at the position of its last occurrence, so model comes at
    // the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"custom_providers", "providers", "memory",
                                              "auxiliary", "mcp_servers", "model"}));
  }
  // An unclosed flow sequence is invalid YAML and must surface as an error, not as an empty
  // config.
  write(config(), "model: [\n");
  EXPECT_TRUE(read_hermes_config_yaml().error().text.starts_with(
      "Failed to parse Hermes config as YAML: "));
}

TEST_F(HermesTest, SectionWriterBacksUpOwnerOnlyAndSkipsUnchangedText) {
  YAML::Node value(YAML::NodeType::Map);
  value["default"] = "m";
  auto first = write_hermes_config_section("model", value);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // new file: no backup
  EXPECT_EQ(read_file(config()), "model:\n  default: m\n");
  EXPECT_EQ(mode_of(config()), 0600u);

  // The outer result is still a success; the empty inner optional means no backup was needed.
  EXPECT_FALSE(*write_hermes_config_section("model", value));  // same text: nothing written
  EXPECT_TRUE(backups().empty());

  // YAML::Node is a handle, so the same node is changed in place and written again. The second
  // write backs up the "m" text and the third backs up the "n" text.
  value["default"] = "n";
  auto second = write_hermes_config_section("model", value);
  value["default"] = "o";
  auto third = write_hermes_config_section("model", value);
  ASSERT_TRUE(*second && *third);
  auto names = backups();
  ASSERT_EQ(names.size(), 2u);
  // When both writes share a timestamp, the plain name sorts first because "." precedes "_" in
  // ASCII. The suffix "_1" accounts for the length difference of 2 tested below.
  EXPECT_TRUE(names[0].filename().string().starts_with("hermes_"));
  // Two writes in one second: the second name carries "_1" (unless the second changed).
  if (names[0].filename().string().size() + 2 == names[1].filename().string().size()) {
    EXPECT_TRUE(names[1].filename().string().ends_with("_1.yaml"));
  }
  // A backup holds the text from before the write that returned it, hence "m" and not "n".
  EXPECT_EQ(read_file(fs::path(**second)), "model:\n  default: m\n");
  EXPECT_EQ(mode_of(fs::path(**second)), 0600u);
  EXPECT_EQ(mode_of(fs::path(**second).parent_path()), 0700u);
}

TEST_F(HermesTest, BackupsArePrunedToTheRetainCount) {
  write_app_settings(R"({"backupRetainCount": 3})");
  fs::path dir = home() / ".quillmark-tallowby" / "backups" / "hermes";
  for (int i = 0; i < 4; ++i) {
    write(dir / ("hermes_2000010" + std::to_string(i) + "_000000.yaml"), "old");
    // Ages the files 10, 9, 8 and 7 hours, so that name order and modification time agree on which
    // is oldest.
    fs::last_write_time(dir / ("hermes_2000010" + std::to_string(i) + "_000000.yaml"),
                        fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  write(dir / "notes.txt", "not a backup");
  write(config(), "model:\n  default: a\n");
  YAML::Node value(YAML::NodeType::Map);
  value["default"] = "b";
  // This write adds a fifth backup. With a retain count of 3, the two oldest go, leaving 20000102,
  // 20000103 and the new one.
  ASSERT_TRUE(write_hermes_config_section("model", value));
  auto names = backups();
  ASSERT_EQ(names.size(), 4u);  // three backups and the other file
  EXPECT_FALSE(fs::exists(dir / "hermes_20000100_000000.yaml"));
  EXPECT_FALSE(fs::exists(dir / "hermes_20000101_000000.yaml"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  // The file as it was before the program first wrote it is kept once, owner-only.
  int copies = 0;
  for (const auto& e :
       fs::directory_iterator(home() / ".quillmark-tallowby" / "backups" / "live-first-write")) {
    if (e.path().filename().string().ends_with("-config.yaml")) {
      ++copies;
      EXPECT_EQ(read_file(e.path()), "model:\n  default: a\n");
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(HermesTest, ProvidersMergeBothSourcesAndNormaliseKeys) {
  write(config(), fixture());
  auto map = read_hermes_providers();
  ASSERT_TRUE(map) << map.error().display();
  std::vector<std::string> names;
  for (const auto& [name, entry] : map->items()) {
    names.push_back(name);
  }
  // Entries from custom_providers come first, followed by those from the providers dict. A dict
  // entry is listed under its display name, so "Web One" appears here while its key "webby" is
  // kept in provider_key.
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "Web One", "keyed"}));
  const auto& first = (*map)["first"];
  EXPECT_EQ(first["api_key"], "sk-snake");
  EXPECT_FALSE(first.contains("apiKey"));
  EXPECT_EQ(first["base_url"], "https://one.example/v1");
  EXPECT_EQ(first["_tallowby_source"], "custom_providers");
  EXPECT_EQ(first["models"],
            json::Value::parse(R"([{"id":"m1"},{"context_length":1000,"id":"m2"}])"));
  const auto& second = (*map)["second"];
  EXPECT_EQ(second["base_url"], "https://two.example/v1");
  EXPECT_FALSE(second.contains("api"));
  EXPECT_EQ((*map)["Web One"]["provider_key"], "webby");
  EXPECT_EQ((*map)["Web One"]["_tallowby_source"], "providers_dict");
  EXPECT_EQ((*map)["keyed"]["name"], "keyed");

  auto doc = read_hermes_config_yaml();
  EXPECT_TRUE(ensure_hermes_provider_editable(*doc, "first", "edit"));
  // An unknown name passes the check, which is what allows a new provider to be created.
  EXPECT_TRUE(ensure_hermes_provider_editable(*doc, "brand-new", "edit"));
  // The refusal goes by the dict key, not the display name, and the verb passed in is repeated in
  // the message.
  auto refused = ensure_hermes_provider_editable(*doc, "webby", "remove");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Provider 'webby' is managed by Hermes' 'providers:' dict — remove via Hermes Web UI");
}

TEST_F(HermesTest, CustomProviderUpsertKeepsHandAddedKeysAndItsPlace) {
  write(config(),
        "custom_providers:\n  - name: first\n    base_url: https://old.example\n    model: stale\n"
        "    note: added by hand\n  - name: other\n");
  // Input keys are camelCase and are stored in snake_case. The id " m1 " is trimmed, while the
  // models with an empty or missing id are dropped, leaving one model that also replaces "stale"
  // as the entry's default.
  ASSERT_TRUE(write_hermes_custom_provider(
      "first", json::Value::parse(R"({"baseUrl": "https://new.example", "api": "x",
        "models": [{"id": " m1 ", "contextLength": 8}, {"id": ""}, {"name": "no id"}]})")));
  auto doc = read_hermes_config_yaml();
  YAML::Node first = (*doc)["custom_providers"][0];
  EXPECT_EQ(first["name"].as<std::string>(), "first");
  EXPECT_EQ(first["base_url"].as<std::string>(), "https://new.example");
  EXPECT_EQ(first["model"].as<std::string>(), "m1");
  EXPECT_EQ(first["models"].size(), 1u);
  // Keys the program does not know survive the upsert, because the new settings are merged into
  // the existing entry.
  EXPECT_EQ(first["note"].as<std::string>(), "added by hand");
  EXPECT_FALSE(first["api"]);
  EXPECT_EQ((*doc)["custom_providers"][1]["name"].as<std::string>(), "other");

  // Without models the entry has no default model, even though the old entry had one.
  ASSERT_TRUE(write_hermes_custom_provider("first", json::Value::parse(R"({"baseUrl": "u"})")));
  EXPECT_FALSE((*read_hermes_config_yaml())["custom_providers"][0]["model"]);

  write(config(), fixture());
  const std::string before = read(config());
  // A provider owned by the providers dict is refused before anything is written, so the file must
  // stay identical byte for byte.
  auto refused = write_hermes_custom_provider("webby", json::Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(read(config()), before);
  // The Hermes record writes cards through the same upsert.
  ASSERT_TRUE(
      make_writers(deps()).write_entry("new-card", json::Value::parse(R"({"baseUrl": "b"})"), std::nullopt));
  EXPECT_TRUE(*get_hermes_provider("new-card"));
}

TEST_F(HermesTest, RemovingAProviderReleasesItsTitleModel) {
  write(config(), fixture());
  ASSERT_EQ(
      (*read_hermes_config_yaml())["auxiliary"]["title_generation"]["model"].as<std::string>(),
      "titles-1");
  auto backup = remove_hermes_provider("first");
  ASSERT_TRUE(backup) << backup.error().display();
  EXPECT_TRUE(*backup);
  auto doc = *read_hermes_config_yaml();
  EXPECT_EQ(doc["custom_providers"].size(), 1u);
  // Just the model key is withdrawn; the timeout beside it remains.
  EXPECT_FALSE(doc["auxiliary"]["title_generation"]["model"]);
  EXPECT_EQ(doc["auxiliary"]["title_generation"]["timeout"].as<int>(), 30);
  std::string text = read_file(config());
  // The comments above the model and providers sections are still present, which a full re-emit of
  // the parsed YAML would have lost.
  EXPECT_TRUE(text.starts_with("# Hermes configuration\n# managed partly by hand\nmodel:\n"));
  EXPECT_NE(text.find("\n# the web interface's providers\nproviders:\n"), std::string::npos);
  // A name in neither place changes nothing.
  EXPECT_FALSE(*remove_hermes_provider("nobody"));
  // Unlike the unknown name above, a dict-managed provider makes the outer result an error.
  EXPECT_FALSE(remove_hermes_provider("webby"));
}

TEST_F(HermesTest, TitleGenerationFollowsManagedModelsOnly) {
  struct Case {
    const char* name;
    const char* title_generation;
    const char* next;
    const char* expected_model;  // "" when absent
  };
  // A model counts as managed when a custom provider records it as its title_generation_model;
  // here that is titles-1 on provider p. Such a value may be replaced or removed, unless a
  // specific provider or a base_url has been set next to it.
  const Case cases[] = {
      {"unset model takes the provider's", "provider: auto", "t-new", "t-new"},
      {"managed model moves along", "provider: auto\n    model: titles-1", "t-new", "t-new"},
      {"typed model stays", "provider: auto\n    model: hand-typed", "t-new", "hand-typed"},
      {"chosen provider is left alone", "provider: openrouter\n    model: titles-1", "t-new",
       "titles-1"},
      {"base_url is left alone", "base_url: http://x\n    model: titles-1", "t-new", "titles-1"},
      {"no title model removes a managed one", "provider: \"\"\n    model: titles-1", "", ""},
  };
  for (const auto& c : cases) {
    // The four-space indent places each case's lines inside title_generation, so the case strings
    // must use the same indent after a newline.
    write(config(), std::string("custom_providers:\n  - name: p\n    title_generation_model: "
                                "titles-1\nauxiliary:\n  title_generation:\n    ") +
                        c.title_generation + "\n");
    std::optional<std::string> next;
    // An empty string in the table becomes nullopt, the request to have no title model.
    if (*c.next) {
      next = c.next;
    }
    ASSERT_TRUE(sync_hermes_title_generation_model(next, std::nullopt)) << c.name;
    auto model = (*read_hermes_config_yaml())["auxiliary"]["title_generation"]["model"];
    EXPECT_EQ(model ? model.as<std::string>() : "", c.expected_model) << c.name;
  }
}

TEST_F(HermesTest, SwitchPointsTheModelSectionAtTheProvider) {
  write(config(), fixture());
  auto settings =
      json::Value::parse(R"({"models":[{"id":" fresh "}],"title_generation_model":"tg"})");
  // The switch sets the provider and takes the trimmed model id as default. The base_url, context
  // length and unrecognised keys already in the section stay as they were.
  ASSERT_TRUE(apply_hermes_switch_model("second", settings));
  auto model = *read_hermes_model_config();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->default_model, "fresh");
  EXPECT_EQ(model->provider, "second");
  EXPECT_EQ(model->base_url, "http://keep.me");
  EXPECT_EQ(model->context_length, 64000u);
  EXPECT_EQ(model->extra.at("custom_flag"), "kept");
  EXPECT_EQ(
      (*read_hermes_config_yaml())["auxiliary"]["title_generation"]["model"].as<std::string>(),
      "tg");
  // With no models to choose from, the default left by the previous switch stays in place.
  ASSERT_TRUE(apply_hermes_switch_model("first", json::Value::parse(R"({"models":[]})")));
  EXPECT_EQ((*read_hermes_model_config())->default_model, "fresh");

  // Without a model section, one is appended holding just the two values the switch sets.
  write(config(), "other: 1\n");
  ASSERT_TRUE(apply_hermes_switch_model("p", json::Value::parse(R"({"models":[{"id":"m"}]})")));
  EXPECT_EQ(read_file(config()), "other: 1\nmodel:\n  default: m\n  provider: p\n");

  // This is valid YAML, so the file itself parses; the error comes from model not being a map and
  // carries a different prefix.
  write(config(), "model: just-a-string\n");
  EXPECT_TRUE(
      read_hermes_model_config().error().text.starts_with("Failed to parse Hermes model config: "));
}

TEST_F(HermesTest, MemoryLimitsAndSwitches) {
  EXPECT_EQ(*read_hermes_memory_settings(), (HermesMemoryLimits{}));
  write(config(), fixture());
  EXPECT_EQ(*read_hermes_memory_settings(), (HermesMemoryLimits{3000, 1375, false, true}));
  // A negative or fractional limit falls back to its default instead of failing the read.
  write(config(), "memory:\n  memory_char_limit: -1\n  user_char_limit: 1.5\n");
  EXPECT_EQ(*read_hermes_memory_settings(), (HermesMemoryLimits{}));

  write(config(), "other: 1\n");
  // Turning off one switch writes that single key, and leaves the limits and the other switch out
  // of the file.
  auto backup = write_hermes_memory_enabled(models::MemoryKind::User, false);
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ(read_file(config()), "other: 1\nmemory:\n  user_profile_enabled: false\n");

  // A memory file that does not exist yet reads as empty text, not as an error.
  EXPECT_EQ(*read_hermes_memory(models::MemoryKind::Memory), "");
  ASSERT_TRUE(write_hermes_memory(models::MemoryKind::Memory, "remember"));
  EXPECT_EQ(read_file(home() / ".hermes" / "memories" / "MEMORY.md"), "remember");
  ASSERT_TRUE(write_hermes_memory(models::MemoryKind::User, "me"));
  EXPECT_EQ(read_file(home() / ".hermes" / "memories" / "USER.md"), "me");
}

}  // namespace
}  // namespace tallowby::tools::hermes
