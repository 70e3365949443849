/*
 * Checks edits that carry a user's changes into a TOML text that may have changed meanwhile.
 * Diffing base against edited entries gives an edit set; each edit holds a key path, the text
 * expected in the live document and the new item, or none for a removal. The set is then checked
 * against the live document, and the policy decides what becomes of conflicts. Values are compared
 * by their rendered text, and results as whole documents, so lost comments or spacing show up.
 */
#include "live/toml_edit_set.hpp"

#include <gtest/gtest.h>

namespace tallowby::live {
namespace {

// For texts that parse. The check is an EXPECT because ASSERT needs a function returning void.
toml::Document doc_of(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << text;
  return std::move(*doc);
}
// Takes a value in TOML syntax, so a string needs its own quotes. The item is returned by value,
// as the document it came from ends here.
toml::Item item_of(std::string_view value_text) {
  auto doc = doc_of("v = " + std::string(value_text));
  return *doc.root().get("v");
}

TEST(TomlSetPath, TablesOnTheWayCommentsAndInlineContainers) {
  struct Case {
    const char* live;
    KeyPath path;
    const char* value;
    const char* expected;
  } cases[] = {
      {"agents = \"x\"\n",
       {"agents", "default_subagent_model"},
       "\"m\"",
       "[agents]\ndefault_subagent_model = \"m\"\n"},
      {"model = \"a\" # mine\nx = 1\n", {"model"}, "\"b\"", "model = \"b\" # mine\nx = 1\n"},
      {"t = { a = 1 }\n", {"t", "b"}, "2", "t = { a = 1, b = 2 }\n"},
      {"x = 1\n", {"new"}, "true", "x = 1\nnew = true\n"},
  };
  // A plain value in the way gives place to a table, a replaced value keeps its trailing comment,
  // and a new key in an inline table stays on that line.
  for (const auto& c : cases) {
    toml::Document doc = doc_of(c.live);
    set_toml_path(doc, c.path, item_of(c.value));
    EXPECT_EQ(doc.to_string(), c.expected) << c.live;
  }
  toml::Document doc = doc_of("t = { a = 1 }\n");
  toml::Table sub;
  sub.insert("k", toml::Item(toml::Value::integer(3)));
  // An inline table can't contain a [header] section, so the ordinary table has to be written
  // inline as well.
  set_toml_path(doc, {"t", "s"}, toml::Item(sub));
  EXPECT_EQ(doc.to_string(), "t = { a = 1, s = { k = 3 } }\n");
}

TEST(TomlItemText, IgnoresCommentsAndPlace) {
  EXPECT_EQ(toml_item_text(*doc_of("a = 1 # one\n").root().get("a")),
            toml_item_text(*doc_of("b =   1\n").root().get("b")));
  // The quotes are part of the text, so the number 1 and the string "1" stay distinct.
  EXPECT_NE(toml_item_text(item_of("1")), toml_item_text(item_of("\"1\"")));
}

TEST(TomlLiveEdits, ThreeWayPolicies) {
  // The key keep is the same on both sides and yields no edit, which leaves two: a from 1 to 2,
  // and the added extract_model.
  const std::vector<TomlEntry> base = {{{"a"}, item_of("1")}, {{"keep"}, item_of("0")}};
  const std::vector<TomlEntry> edited = {{{"a"}, item_of("2")},
                                         {{"keep"}, item_of("0")},
                                         {{"memories", "extract_model"}, item_of("\"m\"")}};
  struct Case {
    ConflictPolicy policy;
    const char* live;
    std::optional<std::string> expected;  // none: refused
  } cases[] = {
      {ConflictPolicy::Refuse, "a = 3\n", std::nullopt},
      {ConflictPolicy::KeepMine, "a = 3\n", "a = 2\n\n[memories]\nextract_model = \"m\"\n"},
      {ConflictPolicy::KeepTheirs, "a = 3\n", "a = 3\n\n[memories]\nextract_model = \"m\"\n"},
      {ConflictPolicy::Refuse, "a = 2 # already\n",
       "a = 2 # already\n\n[memories]\nextract_model = \"m\"\n"},
  };
  for (const auto& c : cases) {
    TomlLiveEditSet set = diff_toml_entries(base, edited, c.policy);
    ASSERT_EQ(set.edits.size(), 2u);
    // Live a = 3 is neither the base 1 nor the new 2, hence a conflict: Refuse fails the whole
    // set, KeepMine writes 2, KeepTheirs leaves 3 but still adds extract_model. Live a = 2 already
    // has the wanted value and passes even under Refuse.
    auto out = apply_live_edits_to_text("/x/config.toml", std::string(c.live), set);
    if (!c.expected) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, LiveError::Kind::EditConflict);
      EXPECT_EQ(out.error().keys, std::vector<std::string>{"a"});
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, *c.expected);
  }
}

TEST(TomlLiveEdits, RemovalsAndParseErrors) {
  // With nothing on the edited side, each base entry turns into a removal. The memories table
  // isn't in the live text, and that removal is simply a no-op.
  TomlLiveEditSet set =
      diff_toml_entries({{{"memories", "extract_model"}, item_of("\"m\"")}, {{"x"}, item_of("1")}},
                        {}, ConflictPolicy::KeepMine);
  auto out = apply_live_edits_to_text("/c.toml", std::string("x = 1\ny = 2\n"), set);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "y = 2\n");
  EXPECT_EQ(apply_live_edits_to_text("/c.toml", std::string("x = ["), set).error().kind,
            LiveError::Kind::Parse);
  // No live file at all is valid input, unlike a text that doesn't parse.
  EXPECT_TRUE(apply_live_edits_to_text("/c.toml", std::nullopt, set));
}

TEST(TomlLiveEdits, ConflictFilterComparesRenderedValues) {
  struct Case {
    const char* live;
    TomlLiveEdit edit;
    std::optional<std::string> conflict;  // the dotted key refused, none when it goes through
  };
  // An edit conflicts when the live value matches neither the expected text nor the new item; an
  // absent key counts as a value of its own.
  const Case cases[] = {
      // Set by the edit after it was removed by hand: neither the base nor the new value.
      {"other = 1\n", {{"a"}, "1", item_of("2")}, "a"},
      // Changed by hand to exactly the new value.
      {"a = 2\n", {{"a"}, "1", item_of("2")}, std::nullopt},
      // Only a comment and spacing changed.
      {"a   =  1   # mine\n", {{"a"}, "v = 1", item_of("2")}, std::nullopt},
      // A removal of a key that is already gone.
      {"other = 1\n", {{"a"}, "v = 1", std::nullopt}, std::nullopt},
      // Nested keys are named with dots.
      {"[mcp_servers.fetch]\ncommand = \"uvx\"\n",
       {{"mcp_servers", "fetch"}, std::nullopt, item_of("{ command = \"npx\" }")},
       "mcp_servers.fetch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    TomlLiveEdit edit = c.edit;
    // Expected text must be in the form toml_item_text gives, "v = 1" for a live a = 1. Rows may
    // write a bare "1", which is rendered here.
    if (edit.expected && !edit.expected->starts_with("v = ")) {
      edit.expected = toml_item_text(item_of(*edit.expected));
    }
    const toml::Document doc = doc_of(c.live);
    // The policy matters only for conflicts, so the other rows must keep their edit under all
    // three.
    for (ConflictPolicy policy :
         {ConflictPolicy::Refuse, ConflictPolicy::KeepMine, ConflictPolicy::KeepTheirs}) {
      TomlLiveEditSet set{.edits = {edit}, .policy = policy};
      auto kept = check_live_edits("/x/config.toml", doc, set);
      if (c.conflict && policy == ConflictPolicy::Refuse) {
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().keys, std::vector<std::string>{*c.conflict});
        continue;
      }
      ASSERT_TRUE(kept);
      // KeepTheirs drops the conflicting edit, while KeepMine keeps it and so overwrites the live
      // value.
      const bool dropped = c.conflict && policy == ConflictPolicy::KeepTheirs;
      EXPECT_EQ(kept->size(), dropped ? 0u : 1u);
    }
  }
}

}  // namespace
}  // namespace tallowby::live
