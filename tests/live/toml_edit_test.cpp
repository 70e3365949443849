/*
 * Checks how a TomlPatchSet changes a TOML text while leaving alone what it doesn't name. The set
 * combines clears, removes, conditional removes, defaults and sets, and the tests compare complete
 * output texts, so a moved table or a lost comment, blank line or line ending fails. Later tests
 * pin the errors for wrong shapes, empty paths and unparsable texts, then the table lookup and
 * value comparison helpers. Texts are passed in as strings, and kPath is what errors must report
 * back.
 */
#include "live/toml_edit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallowby::live {
namespace {

constexpr std::string_view kPath = "/home/u/.codex/config.toml";

// Builds a value that has no source text, so it prints in the default form with double quotes.
toml::Item str(std::string s) { return toml::Value::string(std::move(s)); }

// Takes the entries by value so that the items can be moved out.
toml::Table table_of(std::vector<std::pair<std::string, toml::Item>> entries) {
  toml::Table t;
  for (auto& [k, v] : entries) {
    t.insert(k, std::move(v));
  }
  return t;
}

// Unlike a value built in code, this one keeps the way it was written, such as 'abc' or 1_000,
// which the comparison tests depend on. The text must parse.
toml::Value parsed_value(std::string_view written) {
  auto doc = toml::parse("v = " + std::string(written) + "\n");
  EXPECT_TRUE(doc.has_value());
  return *doc->root().get("v")->as_value();
}

// Predicate for clears that selects each key of the table.
auto all_keys = [](std::string_view) { return true; };

struct EditCase {
  const char* name;
  // Kept apart from an empty string, although both are expected to give the same result.
  std::optional<std::string> before;  // none: the file does not exist
  TomlPatchSet patches;
  std::string after;
};

TEST(TomlPatch, EditsKeepEverythingTheyDoNotOwn) {
  std::vector<EditCase> cases;
  // Only the table that holds the key gets a header; [mcp_servers] is implied by it. A blank line
  // sets the new section off.
  cases.push_back({"three-key set makes one header for the entry and none for the section",
                   "model = \"m\"\n",
                   {.sets = {{{"mcp_servers", "docs", "command"}, str("npx")}}},
                   "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"});
  // The value is written afresh, so single quotes turn into double ones, but the spacing and
  // comment around it belong to the line and stay.
  cases.push_back({"replaced value keeps the comment after it",
                   "# model\nmodel = 'a'   # pick one\nnext = 1\n",
                   {.sets = {{{"model"}, str("b")}}},
                   "# model\nmodel = \"b\"   # pick one\nnext = 1\n"});
  cases.push_back({"replaced table keeps the comments above its header and its place",
                   "[a]\nx = 1\n\n# about b\n[b] # header note\ny = 2\n\n[c]\nz = 3\n",
                   {.sets = {{{"b"}, table_of({{"w", toml::Value::integer(1)}})}}},
                   "[a]\nx = 1\n\n# about b\n[b] # header note\nw = 1\n\n[c]\nz = 3\n"});
  // A path that is also set is shielded from the clear. B is edited in place and keeps both its
  // comments; deleting and adding it again would lose them.
  cases.push_back({"clear of a table with a set of one of its keys leaves only that key",
                   "[env]\nA = 1\n# b\nB = 2 # keep\nC = 3\n",
                   {.clears = {{{"env"}, all_keys}}, .sets = {{{"env", "B"}, str("x")}}},
                   "[env]\n# b\nB = \"x\" # keep\n"});
  // The candidates print as "abc" and 1000. The literal 'abc' and 1_000 mean the same to TOML but
  // are written differently, so only bas goes.
  cases.push_back({"remove_if_equal compares written forms",
                   "lit = 'abc'\nbas = \"abc\"\nn = 1_000\n",
                   {.remove_if_equal = {{{"lit"}, {toml::Value::string("abc")}},
                                        {{"bas"}, {toml::Value::string("abc")}},
                                        {{"n"}, {toml::Value::integer(1000)}}}},
                   "lit = 'abc'\nn = 1_000\n"});
  // With the literal itself listed the line matches, and its trailing comment goes with it.
  cases.push_back({"remove_if_equal with a literal listed removes the literal",
                   "lit = 'abc' # c\n",
                   {.remove_if_equal = {{{"lit"}, {parsed_value("'abc'")}}}},
                   ""});
  cases.push_back({"missing file with one set",
                   std::nullopt,
                   {.sets = {{{"key"}, str("v")}}},
                   "key = \"v\"\n"});
  cases.push_back({"missing file with one set inside a table",
                   std::nullopt,
                   {.sets = {{{"t", "key"}, str("v")}}},
                   "[t]\nkey = \"v\"\n"});
  cases.push_back({"empty file behaves like a missing one",
                   "",
                   {.sets = {{{"key"}, str("v")}}},
                   "key = \"v\"\n"});
  cases.push_back(
      {"defaults fill only absent keys",
       "a = 1\n",
       {.defaults = {{{"a"}, toml::Value::integer(9)}, {{"b"}, toml::Value::integer(2)}}},
       "a = 1\nb = 2\n"});
  // There is no x, so x.y is skipped. The key a is both removed and set: the set wins and a keeps
  // its place. Table t stays as an empty header after losing c.
  cases.push_back({"removes skip missing parents and protected paths",
                   "a = 1\nb = 2\n[t]\nc = 3\n",
                   {.removes = {{"x", "y"}, {"b"}, {"t", "c"}, {"a"}},
                    .sets = {{{"a"}, toml::Value::integer(5)}}},
                   "a = 5\n[t]\n"});
  // The new key follows the style of its table: inside the braces for p, dotted for phys, with no
  // [phys] header.
  cases.push_back(
      {"set into an inline table and through a dotted table",
       "p = { a = 1 }\nphys.color = 'red'\n",
       {.sets = {{{"p", "b"}, toml::Value::integer(2)}, {{"phys", "shape"}, str("round")}}},
       "p = { a = 1, b = 2 }\nphys.color = 'red'\nphys.shape = \"round\"\n"});
  // A plain root key must stand before the first header, or it would belong to that table. So t =
  // 2 comes first and [v] follows.
  cases.push_back({"value replacing a table, and a table replacing a value",
                   "v = 1 # c\n[t]\nk = 1\n",
                   {.sets = {{{"t"}, toml::Value::integer(2)},
                             {{"v"}, table_of({{"k", toml::Value::integer(3)}})}}},
                   "t = 2\n\n[v]\nk = 3\n"});
  // The added line takes the ending the file already uses.
  cases.push_back({"CRLF file stays CRLF",
                   "[s]\r\na = 1\r\n",
                   {.sets = {{{"s", "b"}, toml::Value::integer(2)}}},
                   "[s]\r\na = 1\r\nb = 2\r\n"});

  for (const EditCase& c : cases) {
    // Both arms need the same type, hence the explicit optional. The view points into c.before,
    // which outlives the call.
    auto out = patch_toml_text(
        c.patches, kPath, c.before ? std::optional<std::string_view>(*c.before) : std::nullopt);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

TEST(TomlPatch, NonTablesOnThePathAreShapeErrors) {
  struct Case {
    const char* text;
    TomlPatchSet patches;
    // The shortest prefix that exists but isn't a table. For a.b.c over a = 1 that is a; for
    // t.arr.x the table t passes and t.arr is reported.
    KeyPath key_path;
  } cases[] = {
      {"[[servers]]\nname = 'a'\n", {.sets = {{{"servers", "name"}, str("b")}}}, {"servers"}},
      {"a = 1\n", {.sets = {{{"a", "b", "c"}, str("x")}}}, {"a"}},
      {"[t]\narr = [1]\n", {.defaults = {{{"t", "arr", "x"}, str("x")}}}, {"t", "arr"}},
      {"s = 'x'\n", {.removes = {{"s", "k"}}}, {"s"}},
      {"s = 'x'\n", {.clears = {{{"s"}, all_keys}}}, {"s"}},
      {"s = 'x'\n", {.remove_if_equal = {{{"s", "k"}, {}}}}, {"s"}},
  };
  // An array of tables doesn't count as a table here. Removes are not exempt either: a missing
  // parent is skipped, but a parent that holds a string is an error.
  for (const auto& c : cases) {
    std::string text = c.text;
    auto out = patch_toml_text(c.patches, kPath, text);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().kind, LiveError::Kind::Shape) << text;
    EXPECT_EQ(out.error().path, kPath);
    EXPECT_EQ(out.error().key_path, c.key_path) << text;
    EXPECT_EQ(out.error().expected, kExpectedTable);
  }
}

TEST(TomlPatch, PathsThatNameNoKeyAreRefused) {
  // One set for each kind of patch that addresses a key, every one with an empty path.
  for (TomlPatchSet patches :
       {TomlPatchSet{.removes = {{}}}, TomlPatchSet{.sets = {{{}, str("x")}}},
        TomlPatchSet{.defaults = {{{}, str("x")}}}, TomlPatchSet{.remove_if_equal = {{{}, {}}}}}) {
    auto out = patch_toml_text(patches, kPath, std::string_view("a = 1\n"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, LiveError::Kind::Io);
    EXPECT_NE(out.error().display().find("patch paths must name a key, not the document root"),
              std::string::npos);
  }
  // A clear of the root table is a table path, not a key: it is allowed.
  auto cleared =
      patch_toml_text({.clears = {{{}, all_keys}}}, kPath, std::string_view("a = 1\n[t]\nb = 2\n"));
  ASSERT_TRUE(cleared.has_value());
  // Clearing the root takes sub-tables along with plain keys, so [t] vanishes too.
  EXPECT_EQ(*cleared, "");
}

TEST(TomlPatch, UnreadableTextsAreParseErrorsWithPositions) {
  struct Case {
    std::string text;
    std::uint64_t line;
    // Lines and columns start at 1, and columns count characters, not bytes. In the first row é
    // takes two bytes but one column, which puts the bad byte at 7 instead of 8. In the last row
    // the byte order mark counts as a column, moving the second "=" from 5 to 6.
    std::uint64_t column;
    std::string message;
  } cases[] = {
      {"a = 1\nb = 2\nc = \"\xC3\xA9\xFF\"\n", 3, 7, "不是 UTF-8 文本"},
      {"a = 1\n[t]\nx = \n", 3, 5, "expected a value"},
      {"\xEF\xBB\xBF"
       "a = = 1\n",
       1, 6, "expected a value"},
  };
  // The byte order mark above is a separate literal because the "a" after it is a hex digit and
  // would be read as part of the \xBF escape.
  for (const auto& c : cases) {
    auto doc = parse_toml_document(kPath, c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    const LiveError& e = doc.error();
    EXPECT_EQ(e.kind, LiveError::Kind::Parse);
    EXPECT_EQ(e.path, kPath);
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
  }
}

TEST(TomlPatch, FindAndEnsureTables) {
  auto doc = parse_toml_document(kPath, std::string_view("[a.b]\nx = 1\ninl = { k = 1 }\n"));
  ASSERT_TRUE(doc.has_value());
  toml::Table& root = doc->root();

  // No [a] header is written; the table exists only because of [a.b], and the lookup must find it
  // all the same.
  auto implicit = find_toml_table(kPath, root, {"a"});
  ASSERT_TRUE(implicit.has_value());
  ASSERT_NE(*implicit, nullptr);
  EXPECT_TRUE((*implicit)->implicit());
  // Inline tables can be reached by the same kind of path as tables with a header.
  auto inl = find_toml_table(kPath, root, {"a", "b", "inl"});
  ASSERT_TRUE(inl.has_value());
  ASSERT_NE(*inl, nullptr);
  EXPECT_TRUE((*inl)->contains("k"));
  // Absence is not an error: the result succeeds and holds a null pointer, even when an earlier
  // part of the path is missing. Callers must check both.
  auto missing = find_toml_table(kPath, root, {"a", "zz", "yy"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);

  // Creates both levels. They are implicit, so the document's text doesn't change until a key is
  // put in them.
  auto made = ensure_toml_table(kPath, root, {"n1", "n2"});
  ASSERT_TRUE(made.has_value());
  ASSERT_NE(*made, nullptr);
  EXPECT_TRUE((*made)->implicit());
  // Empty implicit tables print nothing.
  EXPECT_EQ(doc->to_string(), "[a.b]\nx = 1\ninl = { k = 1 }\n");
}

TEST(TomlPatch, ValueTextAndEquality) {
  // The space inside the brackets belongs to the value's text; the space and comment after it
  // don't.
  toml::Value spaced = parsed_value("[ 1,2 ]   # c");
  EXPECT_EQ(toml_value_text(spaced), "[ 1,2 ]");
  // Equality is that of the written form, not of the meaning: "abc" matches a built string because
  // that is also its default form, whereas 'abc' and 1_000 don't match.
  EXPECT_TRUE(toml_values_equal(parsed_value("\"abc\""), toml::Value::string("abc")));
  EXPECT_FALSE(toml_values_equal(parsed_value("'abc'"), toml::Value::string("abc")));
  EXPECT_FALSE(toml_values_equal(parsed_value("1_000"), toml::Value::integer(1000)));
}

}  // namespace
}  // namespace tallowby::live
