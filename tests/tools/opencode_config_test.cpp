/*
 * Exercises locating, reading and editing OpenCode's JSONC config. Providers live in two maps, the
 * legacy "provider" (Format::V1) and the native "providers" (Format::V2), and many cases settle
 * which one counts when both hold the same id. The file tests seed a config in a temporary folder,
 * call the readers and writers on it, and compare the parsed value or the raw text. Writers return
 * true when they changed the file and false when there was nothing to do; failures are told apart
 * by error key, kind or message. The schema, fragment and plugin tables work on plain JSON values
 * without a file.
 */
#include "tools/opencode/opencode_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::opencode {
namespace {

using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// The user's file in OpenCode's own style: comments of both kinds, trailing commas, CRLF.
constexpr std::string_view kFixture =
    "// my OpenCode setup\r\n"
    "{\r\n"
    "  \"$schema\": \"https://opencode.ai/config.json\",\r\n"
    "  /* legacy providers */\r\n"
    "  \"provider\": {\r\n"
    "    \"relay\": {\r\n"
    "      \"npm\": \"@ai-sdk/openai-compatible\", // the SDK\r\n"
    "      \"options\": { \"baseURL\": \"https://relay.example/v1\" },\r\n"
    "      \"models\": { \"gpt-x\": { \"name\": \"GPT X\" }, },\r\n"
    "    },\r\n"
    "  },\r\n"
    "  \"providers\": {\r\n"
    "    \"native\": { \"package\": \"@ai-sdk/anthropic\", \"headers\": { \"x-a\": \"1\" } },\r\n"
    "  },\r\n"
    "  \"mcp\": {\r\n"
    "    \"fs\": { \"type\": \"local\", \"command\": [\"npx\", \"-y\", \"@mcp/fs\"] },\r\n"
    "  },\r\n"
    "  \"plugin\": [\"oh-my-opencode@1.0\", \"other\"],\r\n"
    "}\r\n";

// path() only names a file in the test's own empty folder; a test that needs content writes it
// first.
class OpenCodeTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "opencode.jsonc"; }
  TempDir dir_;
};

TEST_F(OpenCodeTest, ConfigPathPrefersJsoncThenJson) {
  // With neither file present the answer is opencode.json, the name a new config would get. Once
  // both exist, opencode.jsonc wins.
  EXPECT_EQ(config_path(dir_.path()).value(), dir_.path() / "opencode.json");
  write_text(dir_.path() / "opencode.json", "{}");
  EXPECT_EQ(config_path(dir_.path()).value(), dir_.path() / "opencode.json");
  write_text(dir_.path() / "opencode.jsonc", "{}");
  EXPECT_EQ(config_path(dir_.path()).value(), dir_.path() / "opencode.jsonc");
  // An explicit folder is used as it stands, with no "opencode" added.
  EXPECT_EQ(config_dir("/h", fs::path("/h/oc")), fs::path("/h/oc"));
}

TEST(OpenCodePaths, ConfigFolderHonoursAnAbsoluteXdgConfigHome) {
  // Unset for the whole test, so that a test home in the environment cannot take the place of the
  // /h passed in.
  ScopedEnv no_test_home("TALLOWBY_TEST_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // A relative XDG_CONFIG_HOME is ignored and falls back to /h/.config, as if it were unset.
  const Case cases[] = {
      {std::nullopt, "/h/.config/opencode"},
      {"/x", "/x/opencode"},
      {"relative", "/h/.config/opencode"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config_dir("/h", std::nullopt), c.expected) << c.xdg.value_or("<unset>");
  }
  // The explicit folder wins even over a valid XDG_CONFIG_HOME.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(config_dir("/h", fs::path("/o")), fs::path("/o"));
}

TEST_F(OpenCodeTest, DatabasePathFollowsTheVariables) {
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> db;
    fs::path expected;
  };
  // An empty variable counts as unset, a relative one is joined to the data folder, and an
  // absolute one replaces the whole path.
  const Case cases[] = {
      {std::nullopt, "/h/.local/share/opencode/opencode.db"},
      {"", "/h/.local/share/opencode/opencode.db"},
      {"custom/oc.db", "/h/.local/share/opencode/custom/oc.db"},
      {"/abs/oc.db", "/abs/oc.db"},
  };
  for (const auto& c : cases) {
    ScopedEnv db("OPENCODE_DB", c.db);
    EXPECT_EQ(db_path("/h"), c.expected) << c.db.value_or("<unset>");
  }
  // The same rule holds for XDG_DATA_HOME: joining to an empty value would give a relative path.
  ScopedEnv empty_data("XDG_DATA_HOME", "");
  EXPECT_EQ(data_dir("/h"), fs::path("/h/.local/share/opencode"));
}

TEST(OpenCodeNativeSchema, ReportsTheFirstFailingPath) {
  struct Case {
    const char* entry;
    // nullopt means the entry is valid; an empty path means the entry itself is not an object.
    std::optional<std::string> path;
  };
  // Paths stop at the field that failed and go no deeper: a context of 1.5 is reported as
  // models.m1.limit, and a bad cost in the list has no index. A cost may be one object or a list,
  // but the list item without output fails it. A timeout may be false but not true. With both name
  // and env wrong, name is reported, as it is checked first.
  const Case cases[] = {
      {"{}", std::nullopt},
      {"[]", ""},
      {R"({"models": []})", "models"},
      {R"({"models": {"m1": 5}})", "models.m1"},
      {R"({"models": {"m1": {"limit": {"context": 1.5}}}})", "models.m1.limit"},
      {R"({"settings": {"timeout": false}})", std::nullopt},
      {R"({"settings": {"timeout": true}})", "settings"},
      {R"({"settings": {"compaction": {"type": "other"}}})", "settings"},
      {R"({"models": {"m": {"cost": [{"input": 1, "output": 2}, {"input": 1}]}}})",
       "models.m.cost"},
      {R"({"models": {"m": {"cost": {"input": 0, "output": 0, "tier": {"type": "context", "size": 200000}}}}})",
       std::nullopt},
      {R"({"models": {"m": {"capabilities": {"tools": true, "input": ["text"]}}}})",
       "models.m.capabilities"},
      {R"({"models": {"m": {"compatibility": {"maxTokensField": "tokens"}}}})",
       "models.m.compatibility"},
      {R"({"name": 1, "env": "x"})", "name"},
      {R"({"env": ["A", 1]})", "env"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_invalid_native_field(j(c.entry)), c.path) << c.entry;
  }
  // An entry that is not an object has its own key; a bad field inside an object gives the
  // invalid-field key.
  EXPECT_EQ(validate_native_provider("p", j("[]")).error().key,
            "provider.opencode.native_not_object");
  EXPECT_EQ(validate_native_provider("p", j(R"({"name": 1})")).error().key,
            "provider.opencode.native_invalid_field");
}

TEST_F(OpenCodeTest, NativeEntryWinsAtTheLegacyPositionUnlessInvalid) {
  write_text(
      path(),
      R"({"provider": {"a": {"npm": "x"}, "b": {}}, "providers": {"a": {"package": "p"}, "c": {}}})");
  // The legacy ids come first, then those found only in the native map: a, b, c. The id a is in
  // both maps, so it appears once, in its legacy place but with the native content and format.
  auto entries = read_providers(path()).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[0].format, Format::V2);
  EXPECT_EQ(entries[0].entry, j(R"({"package": "p"})"));
  EXPECT_EQ(entries[2].id, "c");

  // The native entry has a number as its name, so the valid legacy entry is used instead and a
  // single warning names the provider and the field.
  write_text(path(), R"({"provider": {"a": {"npm": "x"}}, "providers": {"a": {"name": 5}}})");
  // The capture must be in place before the read that logs the warning.
  tallowby::testing::Warnings warnings;
  entries = read_providers(path()).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].format, Format::V1);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0],
            "Invalid native OpenCode provider 'a' at name, leaving its source untouched");
}

TEST_F(OpenCodeTest, WritingKeepsCommentsAndTheFilesLineBreaks) {
  write_text(path(), kFixture);
  // The inner value is true because the file changed; the last check in this test gets false for
  // the same entry.
  ASSERT_TRUE(
      write_provider(
          path(), "new",
          j(R"({"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "https://n.example"}})"),
          Format::V1)
          .value());
  std::string text = read_file(path());
  for (const char* kept : {"// my OpenCode setup\r\n", "/* legacy providers */", "// the SDK\r\n",
                           "\"command\": [\"npx\", \"-y\", \"@mcp/fs\"]"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  // Inserted lines must take up the file's CRLF endings, so every line feed needs a carriage
  // return before it. The text starts with a comment, so i - 1 stays in range.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_EQ(text[i - 1], '\r') << "bare line feed at " << i;
  }
  json::Value value = read_value(path()).value();
  EXPECT_EQ(value["provider"]["new"]["options"]["baseURL"], "https://n.example");
  // Sorted keys would put "new" ahead of "relay"; finding "relay" first shows that the file's
  // order is kept and the new entry follows it.
  EXPECT_EQ(value["provider"].begin().key(), "relay");

  // The same entry again changes nothing and writes nothing.
  EXPECT_FALSE(write_provider(path(), "new", value["provider"]["new"], Format::V1).value());
}

TEST_F(OpenCodeTest, MissingFileStartsFromTheSchemaTemplateOwnerOnly) {
  // The "sub" folder does not exist either, so the write has to create it along with the file.
  fs::path fresh = dir_.path() / "sub" / "opencode.json";
  ASSERT_TRUE(write_default_model(fresh, " relay/gpt-x ").value());
  EXPECT_EQ(
      read_file(fresh),
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"relay/gpt-x\"\n}\n");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(read_default_model(fresh).value(), "relay/gpt-x");
  // A model needs text on both sides of a slash: these have no slash, no provider, no model, or
  // nothing at all.
  for (const char* bad : {"relay", "/gpt", "relay/", ""}) {
    EXPECT_EQ(write_default_model(fresh, bad).error().kind, ErrorKind::InvalidInput) << bad;
  }
}

TEST_F(OpenCodeTest, ProviderWriteRefusals) {
  // On reading, the native a would win over a legacy one, so a V1 write under that id would have
  // no visible effect and is refused.
  write_text(path(), R"({"providers": {"a": {"package": "p"}}, "provider": [1]})");
  auto shadowed = write_provider(path(), "a", j(R"({"npm": "x"})"), Format::V1);
  EXPECT_EQ(shadowed.error().key, "provider.opencode.native_shadows_legacy");
  // A legacy map that is not an object is replaced by one holding only the new entry.
  ASSERT_TRUE(write_provider(path(), "b", j(R"({"npm": "x"})"), Format::V1).value());
  EXPECT_EQ(read_value(path()).value()["provider"], j(R"({"b": {"npm": "x"}})"));

  // Unlike the legacy map, a native map of the wrong type is an error and is not replaced.
  write_text(path(), R"({"providers": []})");
  EXPECT_EQ(write_provider(path(), "a", j("{}"), Format::V2).error().key,
            "provider.opencode.providers_not_object");
  // The map is still a list here, yet the entry's own fault is reported, so the entry is validated
  // before the map is looked at.
  EXPECT_EQ(write_provider(path(), "a", j(R"({"env": 1})"), Format::V2).error().key,
            "provider.opencode.native_invalid_field");

  // With two "provider" keys it is unclear which one an edit should go to, so the write is
  // refused.
  write_text(path(), R"({"provider": {"a": {}}, "provider": {"b": {}}})");
  EXPECT_NE(write_provider(path(), "c", j("{}"), Format::V1)
                .error()
                .display()
                .find("Cannot edit duplicate JSONC key"),
            std::string::npos);
  // This is well-formed JSON, but the root has to be an object.
  write_text(path(), "[]");
  EXPECT_NE(read_value(path()).error().display().find("Invalid OpenCode config"),
            std::string::npos);
}

TEST_F(OpenCodeTest, RemovalKeepsAnInvalidNativeEntryShadowedByALegacyOne) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Without a legacy a, the invalid native entry is the one removed. With a legacy a, only that
  // goes, because the invalid native entry was not the one in use. When both are valid both go, or
  // the legacy one would reappear on the next read. Emptied maps stay in the file as {}.
  const Case cases[] = {
      {R"({"providers": {"a": {"name": 1}, "b": {}}})", R"({"providers": {"b": {}}})"},
      {R"({"provider": {"a": {}}, "providers": {"a": {"name": 1}}})",
       R"({"provider": {}, "providers": {"a": {"name": 1}}})"},
      {R"({"provider": {"a": {}}, "providers": {"a": {}}})",
       R"({"provider": {}, "providers": {}})"},
  };
  for (const auto& c : cases) {
    write_text(path(), c.before);
    ASSERT_TRUE(remove_provider(path(), "a").value()) << c.before;
    EXPECT_EQ(read_value(path()).value(), j(c.after)) << c.before;
  }
  std::string untouched = read_file(path());
  // An unknown id is not an error: the call reports no change and the file's text stays the same.
  EXPECT_FALSE(remove_provider(path(), "zzz").value());
  EXPECT_EQ(read_file(path()), untouched);
}

TEST_F(OpenCodeTest, AFileChangedBetweenOpenAndSaveIsLeftAsTheOtherWriterMadeIt) {
  write_text(path(), kFixture);
  // The first callback edits the parsed config; the second runs before the save and plays another
  // program writing the same file. The save must notice this and fail, so the edit is dropped and
  // the other content survives in full.
  auto result = edit_config(
      path(),
      [](json::Value& root) -> Status {
        root["model"] = "a/b";
        return {};
      },
      [&] { write_text(path(), "{\"theirs\": true}\n"); });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("OpenCode config changed on disk"), std::string::npos);
  EXPECT_EQ(read_file(path()), "{\"theirs\": true}\n");
}

TEST(OpenCodeFragment, ExtractsTheCardsEntry) {
  struct Case {
    const char* settings;
    std::optional<Format> hint;
    const char* entry;
    Format format;
  };
  // A bare entry follows the hint if there is one; without it, npm means V1 even beside package,
  // and package alone means V2. A whole config is searched for the id: a valid native entry comes
  // first, then the legacy one. An object with neither provider map is taken as the entry itself,
  // in V1.
  const Case cases[] = {
      {R"({"npm": "x", "package": "y"})", std::nullopt, R"({"npm": "x", "package": "y"})",
       Format::V1},
      {R"({"npm": "x", "package": "y"})", Format::V2, R"({"npm": "x", "package": "y"})",
       Format::V2},
      {R"({"package": "y"})", std::nullopt, R"({"package": "y"})", Format::V2},
      {R"({"$schema": "s", "provider": {"a": {"npm": "n"}}})", std::nullopt, R"({"npm": "n"})",
       Format::V1},
      {R"({"provider": {"a": {"npm": "n"}}, "providers": {"a": {"package": "p"}}})", std::nullopt,
       R"({"package": "p"})", Format::V2},
      {R"({"provider": {"a": {"npm": "n"}}, "providers": {"a": {"name": 1}}})", std::nullopt,
       R"({"npm": "n"})", Format::V1},
      {R"({"$schema": "s"})", std::nullopt, R"({"$schema": "s"})", Format::V1},
  };
  for (const auto& c : cases) {
    auto fragment = extract_fragment(j(c.settings), "a", c.hint).value();
    EXPECT_EQ(fragment.entry, j(c.entry)) << c.settings;
    EXPECT_EQ(fragment.format, c.format) << c.settings;
  }
  // A provider map is present but lacks this id, so the lookup fails instead of taking the whole
  // object as the entry.
  EXPECT_EQ(extract_fragment(j(R"({"providers": {"b": {}}})"), "a", std::nullopt).error().key,
            "provider.opencode.fragment_missing");
}

TEST(OpenCodePlugins, FamilyKeepsOneMember) {
  struct Case {
    const char* before;
    const char* spec;
    const char* after;
  };
  // Adding a family member drops the others and appends the new one: both oh-my-opencode entries
  // go, and oh-my-opencode@2 is stored as oh-my-openagent@2. The slim variant belongs to the
  // family but keeps its own name. A spec already in the list keeps its first place and loses its
  // repeat. Entries that are not strings, like the 3, are left alone, and null starts a new list.
  const Case cases[] = {
      {"null", "x", R"(["x"])"},
      {R"(["a", "oh-my-opencode@1", 3, "oh-my-opencode-slim"])", "oh-my-opencode@2",
       R"(["a", 3, "oh-my-openagent@2"])"},
      {R"(["oh-my-openagent@2", "x", "oh-my-openagent@2"])", "oh-my-openagent@2",
       R"(["oh-my-openagent@2", "x"])"},
      {R"(["oh-my-openagent"])", "oh-my-opencode-slim", R"(["oh-my-opencode-slim"])"},
      {R"(["oh-my-openagent"])", "other@1", R"(["oh-my-openagent", "other@1"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugins_with(j(c.before), c.spec), j(c.after)) << c.before << " + " << c.spec;
  }
  // The version after @ is ignored, but the name must match as a whole; a shared prefix such as
  // pkg-x is not enough.
  EXPECT_TRUE(plugin_spec_matches("pkg@1", {"pkg"}));
  EXPECT_FALSE(plugin_spec_matches("pkg-x", {"pkg"}));
}

TEST_F(OpenCodeTest, PluginsAndMcpServersInTheFile) {
  write_text(path(), kFixture);
  ASSERT_TRUE(add_plugin(path(), "oh-my-opencode-slim").value());
  EXPECT_EQ(read_value(path()).value()["plugin"], j(R"(["other", "oh-my-opencode-slim"])"));
  ASSERT_TRUE(remove_plugins(path(), {"other", "oh-my-opencode-slim"}).value());
  // Removing the last plugin drops the key itself, where an emptied provider map would stay as {}.
  EXPECT_FALSE(read_value(path()).value().contains("plugin"));

  ASSERT_TRUE(
      write_mcp_server(path(), "web", j(R"({"type": "remote", "url": "https://m"})")).value());
  EXPECT_EQ(read_mcp_servers(path()).value().size(), 2u);
  ASSERT_TRUE(remove_mcp_server(path(), "fs").value());
  EXPECT_EQ(read_mcp_servers(path()).value(),
            j(R"({"web": {"type": "remote", "url": "https://m"}})"));
  // After four edits in other parts of the file, a comment in the untouched provider section is
  // still there.
  EXPECT_NE(read_file(path()).find("/* legacy providers */"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::tools::opencode
