// Discovered skills, plugin list entries and VS Code profile flags.

#include "models/discovery_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/record_impl.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::text_read_error;

// Holds just the seven members that must be present. readmeUrl and repoHost are left out on
// purpose, so the tests can see what a reader fills in for them.
constexpr const char* kSkill =
    R"({"key":"k","name":"n","description":"d","directory":"dir","repoOwner":"o",)"
    R"("repoName":"r","repoBranch":"main"})";

TEST(DiscoverableSkillRecord, ReadRules) {
  // readmeUrl may be null, but repoHost may only be missing, not null. The array form needs all
  // nine positions, so eight values fail even though the object form can leave fields out. A
  // repeated key is reported before the fields that are still missing.
  const struct {
    const char* input;
    // An empty error means that the text must read without failure.
    const char* error;
  } cases[] = {
      {kSkill, ""},
      {R"({"key":"k","name":"n","description":"d","directory":"dir","repoOwner":"o",)"
       R"("repoName":"r"})",
       "missing field `repoBranch`"},
      {R"({"key":"k","key":"k"})", "duplicate field `key`"},
      {R"({"key":"k","name":"n","description":"d","directory":"dir","readmeUrl":null,)"
       R"("repoHost":"h","repoOwner":"o","repoName":"r","repoBranch":"b","stars":5})",
       ""},
      {R"(["k","n","d","dir",null,"h","o","r"])",
       "invalid length 8, expected struct DiscoverableSkill with 9 elements"},
      {R"({"key":"k","name":"n","description":"d","directory":"dir","repoHost":null,)"
       R"("repoOwner":"o","repoName":"r","repoBranch":"b"})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<DiscoverableSkill>(c.input), c.error);
  }
}

TEST(DiscoverableSkillRecord, DefaultsAndWrittenForm) {
  auto s = from_text<DiscoverableSkill>(kSkill);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->repo_host, kDefaultSkillRepoHost);
  EXPECT_FALSE(s->readme_url);
  // The default host is written out like a given one, and the unset readmeUrl appears as null
  // instead of being left out.
  EXPECT_EQ(to_compact(*s),
            R"({"key":"k","name":"n","description":"d","directory":"dir","readmeUrl":null,)"
            R"("repoHost":"github.com","repoOwner":"o","repoName":"r","repoBranch":"main"})");
  // Sets the one optional field, so that the round trip below covers a record with every field
  // filled.
  s->readme_url = "https://example.test/README.md";
  auto back = from_text<DiscoverableSkill>(to_pretty(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

TEST(PluginListEntry, BuildsItemsLeniently) {
  // The id is trimmed and split at its first @, so a@b@c gives the name a and the marketplace b@c,
  // while solo has no @ and gets an empty marketplace. A blank name falls back to the id part, and
  // a given marketplaceName replaces the one from the id.
  const struct {
    const char* entry;
    // Also decides whether enabled counts: the same entry with enabled true gives true when this
    // is set and false when it is not. A text such as "yes" counts as false either way.
    bool from_installed;
    const char* id;  // nullptr = dropped
    const char* name;
    const char* marketplace;
    bool enabled;
  } cases[] = {
      {R"({"pluginId":"  fmt@official  "})", true, "fmt@official", "fmt", "official", false},
      {R"({"pluginId":"a@b@c"})", false, "a@b@c", "a", "b@c", false},
      {R"({"pluginId":"solo"})", false, "solo", "solo", "", false},
      {R"({"pluginId":"p@m","name":"   ","marketplaceName":" mk "})", true, "p@m", "p", "mk",
       false},
      {R"({"pluginId":"p@m","name":"Nice","enabled":true})", true, "p@m", "Nice", "m", true},
      {R"({"pluginId":"p@m","enabled":true})", false, "p@m", "p", "m", false},
      {R"({"pluginId":"p@m","enabled":"yes"})", true, "p@m", "p", "m", false},
      {R"({"pluginId":42})", true, nullptr, "", "", false},
      {R"({"pluginId":"   "})", true, nullptr, "", "", false},
      {R"(["p@m"])", true, nullptr, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The parse result is dereferenced unchecked, so each row must be valid JSON. What is tested
    // is the shape of the entry, not its syntax.
    auto item = parse_plugin_list_entry(*json::parse(c.entry), c.from_installed);
    // An id that is a number or blank, or an entry that is an array, drops the whole entry instead
    // of giving a partly filled item.
    if (c.id == nullptr) {
      EXPECT_FALSE(item);
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, c.id);
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->marketplace, c.marketplace);
    EXPECT_EQ(item->enabled, c.enabled);
    // The installed state follows the caller's argument, not the entry's text.
    EXPECT_EQ(item->installed, c.from_installed);
  }
}

TEST(PluginListEntry, OptionalTextsAndListedFlag) {
  auto item = parse_plugin_list_entry(
      *json::parse(R"({"pluginId":"p@m","displayName":" P ","version":"","description":7,)"
                   R"("installed":true,"scope":"user"})"),
      false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->display_name, "P");
  // An empty text and a value of the wrong type both end up as unset, without failing the entry.
  EXPECT_FALSE(item->version);
  EXPECT_FALSE(item->description);
  // The entry does name a scope, but it is read with the installed argument false and the scope
  // stays unset.
  EXPECT_FALSE(item->scope);
  // The entry's own installed member lands in this separate flag. It does not change installed,
  // which is written as false below, and the flag itself is not part of the written form.
  EXPECT_TRUE(item->listed_installed);
  EXPECT_TRUE(item->manageable && item->removable && item->installable);
  // Every key is written, an unset one as null.
  EXPECT_EQ(to_compact(*item),
            R"({"id":"p@m","name":"p","marketplace":"m","displayName":"P","version":null,)"
            R"("description":null,"category":null,"installed":false,"enabled":false,)"
            R"("scope":null,"projectPath":null,"manageable":true,"removable":true,)"
            R"("installable":true,"installedId":null,"catalogId":null,"installPath":null,)"
            R"("updatedAt":null})");
  // The listing's own description, trimmed, describes the entry.
  auto described = parse_plugin_list_entry(
      *json::parse(R"({"pluginId":"fmt","name":"Formatter","version":" 1.2 ",)"
                   R"("description":"  Formats code  "})"),
      false);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->name, "Formatter");
  // With no @ in the id and no marketplaceName, the marketplace is an empty string and not unset.
  EXPECT_EQ(described->marketplace, "");
  EXPECT_EQ(described->version, "1.2");
  EXPECT_EQ(described->description, "Formats code");
}

TEST(VsCodeUseDefaultFlagsRecord, ReadRules) {
  const struct {
    const char* input;
    // Being optional lets a row tell a failed read apart from a flag that reads as false.
    std::optional<bool> value;  // none = fails
  } cases[] = {
      {R"({})", false},
      {R"([])", false},
      {R"({"languageModels":true,"settings":true})", true},
      {R"({"languageModels":"true"})", std::nullopt},
      {R"({"languageModels":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_text<VsCodeUseDefaultFlags>(c.input);
    // Asserted before the value is used: after this check a successful read guarantees that the
    // row's value is set too.
    ASSERT_EQ(r.has_value(), c.value.has_value());
    if (r) {
      EXPECT_EQ(r->language_models, *c.value);
    }
  }
  // The member itself may be missing or null on a profile entry.
  auto none = from_text<std::optional<VsCodeUseDefaultFlags>>("null");
  // Two layers are checked: the outer one says that null was read successfully, the inner one that
  // no flags came out of it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tallowby::models
