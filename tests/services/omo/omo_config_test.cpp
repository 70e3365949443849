// OpenCode's OMO files in the tools' own styles: a commented plain file with trailing commas
// imports as a current card, the shared ~/.omo/omo.jsonc keeps its other sections and comments
// when "[opencode]" is written or removed, the plugin entry follows, a failing plugin step puts
// the file back, and OMO Slim never touches the shared file.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "services/omo/omo_config.hpp"
#include "services/omo/omo_shared_file.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::omo {
namespace {

namespace fs = std::filesystem;
using models::AppType;

// The comment and the trailing commas make this invalid as strict JSON. "disabled_hooks" stands
// for a key that is neither "agents" nor "categories", which the import has to keep elsewhere.
constexpr std::string_view kPlain =
    "{\n"
    "  // my agents\n"
    "  \"agents\": {\"oracle\": {\"model\": \"gpt-5\",},},\n"
    "  \"categories\": {\"quick\": {\"model\": \"haiku\"}},\n"
    "  \"disabled_hooks\": [\"x\"],\n"
    "}\n";
// The comment and the "[claude]" section belong to others and have to survive; the empty
// "[opencode]" section is the part that gets replaced or removed.
constexpr std::string_view kShared =
    "{\n"
    "  // shared between tools\n"
    "  \"[claude]\": {\"keep\": true},\n"
    "  \"[opencode]\": {\"agents\": {}},\n"
    "}\n";

class Omo : public tools::testing::ToolHomeTest {
 protected:
  fs::path oc() { return home() / ".config" / "opencode"; }
  json::Value opencode_json() { return json::parse(read(oc() / "opencode.json")).value(); }
  // The category has to fit the variant passed along with the card: "omo" with omo_variant_omo(),
  // "omo-slim" with omo_variant_slim(). The entries of "otherFields" are written at the top level
  // of the plain file, so {"x":1} ends up beside "agents".
  models::Provider card(std::string_view category) {
    models::Provider p;
    p.id = "omo-1";
    p.name = "mine";
    p.category = std::string(category);
    p.settings_config = json::parse(R"({"agents":{"a":{"model":"m"}},"otherFields":{"x":1}})").value();
    return p;
  }
};

TEST_F(Omo, PlainFileImportsAsTheCurrentCard) {
  write(oc() / "oh-my-openagent.jsonc", kPlain);
  auto p = import_omo_config_on_start(deps().db, omo_variant_omo());
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->id.starts_with("omo-"));
  // "agents" and "categories" keep their places, while the unknown "disabled_hooks" moves under
  // "otherFields", from where a later write can put it back.
  EXPECT_EQ(p->settings_config,
            json::parse(R"({"agents":{"oracle":{"model":"gpt-5"}},"categories":{"quick":{"model":"haiku"}},)"
                        R"("otherFields":{"disabled_hooks":["x"]}})").value());
  auto current = database::dao::get_provider_for_category(deps().db, AppType::OpenCode, "omo");
  // Two checks in one: the query succeeded, and it found a current card.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, p->id);

  auto view = read_omo_local_config(omo_variant_omo()).value();
  EXPECT_EQ(view["filePath"], (oc() / "oh-my-openagent.jsonc").string());
  EXPECT_TRUE(view["lastModified"].get<std::string>().ends_with("+00:00"));

  // The variants have separate files: the plain file that was just imported does not count for
  // Slim, so its import reports that no config file exists.
  auto none = import_omo_config_on_start(deps().db, omo_variant_slim());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "OMO 配置文件不存在");
}

TEST_F(Omo, SharedFileSectionWrittenAndRemovedKeepingTheRest) {
  write(home() / ".omo" / "omo.jsonc", kShared);
  write(oc() / "opencode.json", R"({"plugin": ["other-plugin"]})");
  ASSERT_TRUE(write_omo_config_for_provider(card("omo"), omo_variant_omo()));
  const std::string shared = read(home() / ".omo" / "omo.jsonc");
  EXPECT_NE(shared.find("// shared between tools"), std::string::npos);
  EXPECT_NE(shared.find("\"[claude]\""), std::string::npos);
  // With a shared file present the card goes into its "[opencode]" section, and no plain file is
  // created beside it.
  EXPECT_FALSE(fs::exists(oc() / "oh-my-openagent.jsonc"));
  EXPECT_EQ(opencode_json()["plugin"],
            json::parse(R"(["other-plugin","oh-my-openagent@latest"])").value());

  // A leftover plain file, this time with the .json ending, to show that removal clears it as well
  // as the shared section.
  write(oc() / "oh-my-openagent.json", "{}");
  // Called with a variant and no card, this function takes the config away: the section, the plain
  // file and the plugin entry go, and the other plugin stays.
  ASSERT_TRUE(write_omo_config(omo_variant_omo()));
  EXPECT_EQ(read(home() / ".omo" / "omo.jsonc").find("[opencode]"), std::string::npos);
  EXPECT_NE(read(home() / ".omo" / "omo.jsonc").find("// shared between tools"), std::string::npos);
  EXPECT_FALSE(fs::exists(oc() / "oh-my-openagent.json"));
  EXPECT_EQ(opencode_json()["plugin"], json::parse(R"(["other-plugin"])").value());
}

TEST_F(Omo, SlimUsesItsPlainFileAndTheLastPluginDropsTheKey) {
  write(home() / ".omo" / "omo.jsonc", kShared);
  write(oc() / "opencode.json", "{}");
  ASSERT_TRUE(write_omo_config_for_provider(card("omo-slim"), omo_variant_slim()));
  // Compared as text, so even a rewrite that changed nothing but layout would fail here.
  EXPECT_EQ(read(home() / ".omo" / "omo.jsonc"), kShared);
  EXPECT_EQ(json::parse(read(oc() / "oh-my-opencode-slim.jsonc")).value(),
            json::parse(R"({"x":1,"agents":{"a":{"model":"m"}}})").value());
  EXPECT_EQ(opencode_json()["plugin"], json::parse(R"(["oh-my-opencode-slim@latest"])").value());

  ASSERT_TRUE(write_omo_config(omo_variant_slim()));
  EXPECT_FALSE(fs::exists(oc() / "oh-my-opencode-slim.jsonc"));
  // With its last entry gone the "plugin" key is dropped rather than left as an empty array, which
  // returns the file to the keys it had at the start.
  EXPECT_FALSE(opencode_json().contains("plugin"));
}

TEST_F(Omo, FailingPluginStepPutsTheFileBack) {
  // The broken opencode.json makes the plugin step fail, so the write as a whole has to fail and
  // leave no new config file behind.
  write(oc() / "opencode.json", "{ not json");
  auto st = write_omo_config_for_provider(card("omo"), omo_variant_omo());
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(oc() / "oh-my-openagent.jsonc"));

  // The same failure during removal: the file has to be there afterwards with its exact text,
  // comments and trailing commas included.
  write(oc() / "oh-my-openagent.jsonc", kPlain);
  EXPECT_FALSE(write_omo_config(omo_variant_omo()));
  EXPECT_EQ(read(oc() / "oh-my-openagent.jsonc"), kPlain);
}

TEST_F(Omo, AHandEditBetweenParseAndWriteIsKeptAndTheWriteRefused) {
  const fs::path shared = home() / ".omo" / "omo.jsonc";
  write(shared, kShared);
  auto file = parse_shared_omo_file(shared);
  ASSERT_TRUE(file) << file.error().display();
  json::Value root = file->doc.value;
  root["[opencode]"] = json::parse(R"({"agents":{"a":{"model":"m"}}})").value();
  // Changes the parsed document in memory; the disk is untouched until write_shared_omo_file().
  ASSERT_TRUE(live::jsonc_set_root_value(file->doc, root));
  // The user saves the file in an editor meanwhile.
  const std::string edited = std::string(kShared) + "// edited by hand\n";
  write(shared, edited);
  auto written = write_shared_omo_file(*file);
  // The text on disk no longer matches what was parsed, so writing now would wipe out the user's
  // edit. The write has to be refused with the file left as the user saved it.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(),
            "配置错误: OMO config changed on disk. Please reload and try again.");
  EXPECT_EQ(read(shared), edited);
  // Unchanged since the parse: the edit goes in, the comments stay.
  auto again = parse_shared_omo_file(shared);
  ASSERT_TRUE(again);
  // The root from the first parse can be used again because the hand edit added just a comment and
  // changed no values.
  ASSERT_TRUE(live::jsonc_set_root_value(again->doc, root));
  ASSERT_TRUE(write_shared_omo_file(*again));
  // The file still has comments and trailing commas, so it is read back with the JSONC parser.
  EXPECT_EQ(live::jsonc_parse_document(read(shared)).value().value["[opencode]"]["agents"]["a"]
                ["model"],
            "m")
      << read(shared);
  EXPECT_NE(read(shared).find("// edited by hand"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::omo
