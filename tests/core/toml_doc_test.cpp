/*
 * Takes TOML text through parsing, lookup, editing and rendering, and compares the rendered text
 * byte for byte, so layout and comments count as much as values. Lookups return pointers into the
 * document, so a Document has to stay alive while its tables and items are in use. The fixture
 * folder is listed while gtest registers the round trips, before any test body runs, and has to
 * exist by then.
 */
#include "core/toml_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_source_dir.hpp"

namespace tallowby::toml {
namespace {

namespace fs = std::filesystem;

fs::path fixture_dir() {
  const char* src = std::getenv("TALLOWBY_SOURCE_DIR");
  fs::path base = src != nullptr ? fs::path(src) / "tests" / "core"
                                 : fs::path(tallowby::testing::source_dir()) / "tests" / "core";
  return base / "fixtures" / "toml";
}

// Binary mode keeps CRLF and other bytes as they are, which the byte-exact comparison needs. A
// file that cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A failed parse is recorded without ending the test, since a fatal ASSERT cannot be used in a
// function that returns a value. The caller gets an empty document instead.
Document must_parse(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  return doc ? std::move(*doc) : Document();
}

// Each path element is one whole key, so a dot inside it does not split it. A path that leads
// nowhere gives null.
const Value* value_at(const Document& doc, std::vector<std::string> path) {
  const Item* item = doc.root().get_path(path);
  return item != nullptr ? item->as_value() : nullptr;
}

// ---- byte-exact round trips ---------------------------------------------------------------

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fixture_dir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TomlRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(TomlRoundTrip, RendersUntouchedFileByteForByte) {
  std::string text = read_file(fixture_dir() / GetParam());
  // An unreadable fixture comes back empty, and empty text could pass the round trip without
  // testing anything.
  ASSERT_FALSE(text.empty());
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(doc->to_string(), text);
  // A copy renders the same (copies are deep and keep every layout detail).
  Document copy = *doc;
  EXPECT_EQ(copy.to_string(), text);
}

INSTANTIATE_TEST_SUITE_P(Corpus, TomlRoundTrip, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) {
                           // gtest takes only letters, digits and underscores here, so
                           // codex_config.toml becomes codex_config_toml. Fixtures named a-b.toml
                           // and a_b.toml would clash, and gtest stops on duplicate names.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return n;
                         });

// ---- values read --------------------------------------------------------------------------

TEST(TomlValues, StringsDecodeEscapesAndMultilineRules) {
  Document doc = must_parse(read_file(fixture_dir() / "strings.toml"));
  struct Case {
    const char* key;
    std::string expected;
  } cases[] = {
      {"basic", "tab\there \"quoted\" \xC3\xA9 \xF0\x9F\x98\x80"},
      {"literal", R"(C:\Users\nodejs\templates)"},
      {"multi_basic", "Roses are red\nViolets are blue"},
      {"folded", "The quick brown fox jumps over the lazy dog."},
      {"multi_literal",
       "The first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is "
       "preserved.\n"},
      {"quotes", "Here are two quotation marks: \"\". Simple enough."},
      {"five", "Here are fifteen quotation marks: \"\"\"\"\"\"\"\"\"\"\"\"\"\"\"."},
      {"edge", "'That,' she said, 'is still pointless.'"},
      {"empty", ""},
      {"quoted key", "v"},
      {"literal key", "v"},
      {"", "empty key"},
  };
  for (const auto& c : cases) {
    const Value* v = value_at(doc, {c.key});
    ASSERT_NE(v, nullptr) << c.key;
    ASSERT_NE(v->as_string(), nullptr) << c.key;
    EXPECT_EQ(*v->as_string(), c.expected) << c.key;
  }
}

TEST(TomlValues, NumbersBooleansAndDatetimes) {
  Document doc = must_parse(read_file(fixture_dir() / "numbers.toml"));
  struct IntCase {
    const char* key;
    std::int64_t expected;
  } ints[] = {{"int1", 99},  {"int4", -17},       {"int5", 1000},     {"hex", 0xDEADBEEF},
              {"oct", 0755}, {"bin", 0b11010110}, {"min", INT64_MIN}, {"max", INT64_MAX}};
  for (const auto& c : ints) {
    const Value* v = value_at(doc, {c.key});
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->as_integer(), c.expected) << c.key;
  }
  EXPECT_DOUBLE_EQ(*value_at(doc, {"flt4"})->as_float(), 5e22);
  EXPECT_DOUBLE_EQ(*value_at(doc, {"flt8"})->as_float(), 224617.445991228);
  EXPECT_TRUE(std::isinf(*value_at(doc, {"sf2"})->as_float()));
  // NaN compares unequal to itself, so it has to be tested with isnan rather than by value.
  EXPECT_TRUE(std::isnan(*value_at(doc, {"sf3"})->as_float()));
  EXPECT_EQ(value_at(doc, {"bool2"})->as_bool(), false);
  // Written forms are kept even where they differ from the default one.
  EXPECT_EQ(value_at(doc, {"hex"})->to_text(), "0xDEAD_beef");
  EXPECT_EQ(value_at(doc, {"flt5"})->to_text(), "1e06");

  Document dt = must_parse(read_file(fixture_dir() / "datetimes.toml"));
  for (const char* key : {"odt1", "odt4", "ldt2", "ld1", "lt2", "leap"}) {
    const Value* v = value_at(dt, {key});
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->kind(), ValueKind::Datetime) << key;
  }
  EXPECT_EQ(*value_at(dt, {"odt4"})->as_datetime(), "1979-05-27 07:32:00Z");
}

TEST(TomlValues, TableKindsFromHeadersDottedKeysAndInlineTables) {
  Document doc = must_parse(read_file(fixture_dir() / "dotted_keys.toml"));
  const Table& root = doc.root();
  ASSERT_TRUE(root.get("physical")->is_table());
  // dotted() tells a table made by a dotted key from one opened by a header, as the texture table
  // below shows.
  EXPECT_TRUE(root.get("physical")->as_table()->dotted());
  EXPECT_EQ(*value_at(doc, {"physical", "weight"})->as_float(), 1500.0);
  EXPECT_EQ(value_at(doc, {"site", "example.test"})->as_bool(), true);
  EXPECT_EQ(value_at(doc, {"a", "b", "c"})->as_integer(), 1);
  // [fruit.apple.texture] extends a table made with dotted keys.
  const Item* texture = root.get_path(std::vector<std::string>{"fruit", "apple", "texture"});
  ASSERT_NE(texture, nullptr);
  EXPECT_FALSE(texture->as_table()->dotted());
  EXPECT_TRUE(root.get_path(std::vector<std::string>{"fruit", "apple"})->as_table()->dotted());

  Document codex = must_parse(read_file(fixture_dir() / "codex_config.toml"));
  const Item* headers =
      codex.root().get_path(std::vector<std::string>{"model_providers", "custom", "http_headers"});
  ASSERT_NE(headers, nullptr);
  ASSERT_TRUE(headers->is_table_like());
  EXPECT_EQ(*headers->as_table_like()->get("X-Team")->as_value()->as_string(), "infra");
  EXPECT_TRUE(codex.root().get("model_providers")->as_table()->implicit());
}

TEST(TomlValues, TablesIterateInFileOrderWithPositions) {
  Document doc = must_parse(read_file(fixture_dir() / "out_of_order.toml"));
  std::vector<std::string> seen;
  std::optional<std::size_t> last;
  for (const TableRef& t : doc.tables()) {
    // An implicit table has no header of its own in the file, so the order check leaves it out
    // before asking for a position.
    if (t.table->implicit()) {
      continue;
    }
    std::string joined;
    for (const auto& k : t.path) {
      joined += (joined.empty() ? "" : ".") + k;
    }
    seen.push_back(joined);
    ASSERT_TRUE(t.table->position().has_value());
    if (last) {
      EXPECT_GT(*t.table->position(), *last);
    }
    last = t.table->position();
  }
  // The order is that of the headers, not of the tree: x.y.z.w comes first although its parent x
  // has its header last.
  EXPECT_EQ(seen, (std::vector<std::string>{"x.y.z.w", "animal.type", "b", "a", "animal", "x"}));
  // Super-tables named only by a deeper header are implicit.
  EXPECT_TRUE(doc.root().get_path(std::vector<std::string>{"x", "y"})->as_table()->implicit());
  EXPECT_FALSE(doc.root().get("x")->as_table()->implicit());
}

// ---- parse errors -------------------------------------------------------------------------

TEST(TomlParseErrors, ReportMessageLineAndCharacterColumn) {
  // Lines and columns count from 1. In `b = ` four characters precede the missing value, so the
  // error is in column 5. An unterminated string is reported at its opening quote, and a duplicate
  // header at the start of its line. In `t = { b = 1, }` column 14 is the closing brace, not the
  // comma at 12.
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t column;
    std::string message;
  } cases[] = {
      {"a = 1\nb = \n", 2, 5, "expected a value"},
      {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"[a]\nx = 1\n[a]\n", 3, 1, "duplicate key `a`"},
      {"a.b = 1\n[a]\n", 2, 1, "duplicate key `a`"},
      {"[a.b]\n[a]\nb.c = 1\n", 3, 1, "duplicate key `b`"},
      {"[[a]]\n[a]\n", 2, 1, "duplicate key `a`"},
      {"a = [1]\n[[a]]\n", 2, 1, "duplicate key `a`"},
      {"a = { b = 1 }\n[a.c]\n", 2, 1, "key `a` is not a table"},
      {"s = \"open\nb = 1\n", 1, 5, "unterminated string"},
      {"t = { b = 1, }\n", 1, 14, "trailing comma in inline table"},
      {"t = { b = 1\n}\n", 1, 12, "newline in inline table"},
      {"x = 1 y = 2\n", 1, 7, "expected newline, `#` or end of input after a value"},
      {"n = 01\n", 1, 5, "invalid value"},
      {"d = 1979-13-01\n", 1, 5, "invalid value"},
      {"n = 9223372036854775808\n", 1, 5, "integer out of range"},
      {"a = [1, 2\nb = 3\n", 2, 1, "expected `,` or `]` in array"},
      {"\xC3\xA9 = 1\n", 1, 1, "invalid key"},
      // Columns count characters: the "x" is the 9th character but the 10th byte.
      {"s = \"\xC3\xA9\" x\n", 1, 9, "expected newline, `#` or end of input after a value"},
      {"a = \"\xFF\"\n", 1, 6, "invalid UTF-8"},
      {"a = 1\rb = 2\n", 1, 6, "carriage return without line feed"},
      {"# bell \x07\n", 1, 8, "invalid control character in comment"},
      {"s = \"\\q\"\n", 1, 6, "invalid escape sequence"},
      {"[a\n", 1, 3, "expected `]`"},
      {"k\n", 1, 2, "expected `=`"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_EQ(doc.error().column, c.column) << c.text;
  }
  EXPECT_EQ(parse("k\n").error().display(), "expected `=` at line 1 column 2");
}

// kMaxDepth levels parse and one more is refused. The texts with 100000 and 50000 levels must fail
// with the same message rather than exhaust the stack.
TEST(TomlParseErrors, DeepNestingIsRefusedNotOverflowed) {
  auto nested_arrays = [](int n) {
    return "a = " + std::string(n, '[') + std::string(n, ']') + "\n";
  };
  // With n = 2 this gives `a = { k = { k = 1 } }`.
  auto nested_tables = [](int n) {
    std::string s = "a = ";
    for (int i = 0; i < n; ++i) {
      s += "{ k = ";
    }
    s += "1";
    for (int i = 0; i < n; ++i) {
      s += " }";
    }
    return s + "\n";
  };
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).has_value());
  EXPECT_TRUE(parse(nested_tables(kMaxDepth)).has_value());
  for (const std::string& text : {nested_arrays(kMaxDepth + 1), nested_tables(kMaxDepth + 1),
                                  nested_arrays(100000), nested_tables(50000)}) {
    auto doc = parse(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "nesting too deep");
  }
  std::string long_key;
  // The bound is inclusive, so the key has kMaxDepth + 1 parts, one too many. The limit holds for
  // dotted keys and for headers alike.
  for (int i = 0; i <= kMaxDepth; ++i) {
    long_key += (i ? "." : "") + std::string("k");
  }
  EXPECT_EQ(parse(long_key + " = 1\n").error().message, "nesting too deep");
  EXPECT_EQ(parse("[" + long_key + "]\n").error().message, "nesting too deep");
}

// ---- editing ------------------------------------------------------------------------------

TEST(TomlEdit, NewKeysGoAfterTheLastKeyBeforeTheNextTablesComments) {
  Document doc = must_parse("top = 1\n\n# about a\n[a]\nx = 1\n\n# about b\n[b]\ny = 2\n");
  doc.root().insert("top2", Value::integer(2));
  // The blank line and `# about b` belong to [b], so z goes directly below `x = 1`. Likewise top2
  // has to stay above [a], or it would become a key of that table.
  doc.root().get("a")->as_table()->insert("z", Value::string("new"));
  doc.root().get("b")->as_table()->insert("w", Value::boolean(true));
  EXPECT_EQ(doc.to_string(),
            "top = 1\ntop2 = 2\n\n# about a\n[a]\nx = 1\nz = \"new\"\n\n# about b\n[b]\ny = 2\n"
            "w = true\n");
}

TEST(TomlEdit, RemovingKeepsOrderAndTakesTheKeysOwnCommentLines) {
  Document doc = must_parse("a = 1\n# about b\nb = 2 # trailing\nc = 3\n");
  // The item taken out is handed back, while its comment line and trailing comment vanish from the
  // text. Removing a missing key gives an empty result.
  auto removed = doc.root().remove("b");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->as_value()->as_integer(), 2);
  EXPECT_FALSE(doc.root().remove("missing").has_value());
  EXPECT_EQ(doc.to_string(), "a = 1\nc = 3\n");
}

TEST(TomlEdit, ReplacingKeepsTheSlotAndTheKeysComments) {
  Document doc = must_parse("# lead\nmodel = 'old' # why\nnext = 1\n");
  // The decor is copied before the insert overwrites the value it hangs on, then put on the new
  // value, which carries `# why` over. `# lead` belongs to the key and stays without help.
  Decor kept = doc.root().get("model")->as_value()->decor();
  Item& slot = doc.root().insert("model", Value::string("new"));
  slot.as_value()->decor() = kept;
  EXPECT_EQ(doc.to_string(), "# lead\nmodel = \"new\" # why\nnext = 1\n");
}

TEST(TomlEdit, NewValuesUseTheDefaultWrittenForm) {
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {Value::string("plain"), "\"plain\""},
      {Value::string("q\"b\\s\n\t\x01\x7F"), R"("q\"b\\s\n\t\u0001\u007F")"},
      {Value::string("\xC3\xA9"), "\"\xC3\xA9\""},
      {Value::integer(-42), "-42"},
      {Value::floating(1.0), "1.0"},
      {Value::floating(0.1), "0.1"},
      {Value::floating(-INFINITY), "-inf"},
      {Value::floating(1e300), "1e+300"},
      {Value::boolean(false), "false"},
      {*Value::datetime("2024-01-02T03:04:05Z"), "2024-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_text(), c.text);
    // What is written reads back as the same value.
    Document doc;
    doc.root().insert("k", c.value);
    Document back = must_parse(doc.to_string());
    EXPECT_EQ(back.root().get("k")->as_value()->to_text(), c.text);
  }
  // The date is checked against the calendar, not only for its shape: 2023 is not a leap year, so
  // 29 February is refused.
  EXPECT_FALSE(Value::datetime("2023-02-29").has_value());
  EXPECT_FALSE(Value::datetime("yesterday").has_value());

  Array arr;
  arr.push(Value::integer(1));
  arr.push(Value::string("two"));
  Table inl;
  inl.insert("a", Value::integer(1));
  inl.insert("b c", Value::array(arr));
  Document doc;
  // The key `b c` is quoted because a bare key cannot hold a space. The array inside keeps its
  // mixed element types.
  doc.root().insert("t", Value::inline_table(inl));
  doc.root().insert("e", Value::inline_table());
  EXPECT_EQ(doc.to_string(), "t = { a = 1, \"b c\" = [1, \"two\"] }\ne = {}\n");
}

TEST(TomlEdit, KeyPathsCreateImplicitTablesThatPrintOnlyWithKeys) {
  Document doc = must_parse("model = \"m\"\n");
  std::vector<std::string> path{"mcp_servers", "docs", "command"};
  // insert_path() makes the missing tables on the way. mcp_servers holds no plain key of its own,
  // so only [mcp_servers.docs] is printed; a null result means the walk was blocked.
  ASSERT_NE(doc.root().insert_path(path, Value::string("npx")), nullptr);
  EXPECT_EQ(doc.to_string(), "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
  EXPECT_EQ(*doc.root().get_path(path)->as_value()->as_string(), "npx");

  // A scalar on the way stops the walk.
  EXPECT_EQ(doc.root().insert_path(std::vector<std::string>{"model", "x"}, Value::integer(1)),
            nullptr);
  ASSERT_TRUE(doc.root().remove_path(path).has_value());
  EXPECT_FALSE(doc.root().remove_path(path).has_value());
  // The emptied table is implicit: no header left behind.
  EXPECT_EQ(doc.to_string(), "model = \"m\"\n");

  // An implicit table that gets plain keys prints its header.
  Document d2 = must_parse("top = 1\n\n[a.b]\nx = 1\n");
  // y needs an [a] header, printed before [a.b]; without one the key would read back as part of
  // the root or of a.b.
  d2.root().get("a")->as_table()->insert("y", Value::integer(2));
  EXPECT_EQ(d2.to_string(), "top = 1\n\n[a]\ny = 2\n\n[a.b]\nx = 1\n");
}

TEST(TomlEdit, NewTablesFollowTheTableBeforeThemInTheTree) {
  Document doc = must_parse("[a]\nx = 1\n\n[a.sub]\ny = 2\n\n[c]\nz = 3\n");
  Table fresh;
  fresh.insert("k", Value::integer(1));
  // `new` follows the last table under a, which is [a.sub], and so stays ahead of [c]. `last`
  // belongs to the root and goes to the very end.
  doc.root().get("a")->as_table()->insert("new", fresh);
  doc.root().insert("last", fresh);
  EXPECT_EQ(doc.to_string(),
            "[a]\nx = 1\n\n[a.sub]\ny = 2\n\n[a.new]\nk = 1\n\n[c]\nz = 3\n\n[last]\nk = 1\n");
}

TEST(TomlEdit, DottedInlineAndArrayBodiesGrowInTheirOwnStyle) {
  Document doc = must_parse(
      "physical.color = \"orange\"\nother = 1\ninl = { a = 1 }\narr = [ 1, 2 ]\n"
      "multi = [\n  1,\n  2,\n]\n");
  // The table is dotted, so the key is written as `physical.shape` among the root's plain keys. It
  // goes after the last of them, multi, not next to `physical.color`.
  doc.root().get("physical")->as_table()->insert("shape", Value::string("round"));
  doc.root().get("inl")->as_table_like()->insert("b", Value::integer(2));
  doc.root().get("arr")->as_value()->as_array()->push(Value::integer(3));
  // The new element joins the line of the last one, and the trailing comma is kept after it, which
  // gives `2, 3,` before the closing bracket.
  doc.root().get("multi")->as_value()->as_array()->push(Value::integer(3));
  EXPECT_EQ(doc.to_string(),
            "physical.color = \"orange\"\nother = 1\ninl = { a = 1, b = 2 }\n"
            "arr = [ 1, 2, 3 ]\nmulti = [\n  1,\n  2, 3,\n]\nphysical.shape = \"round\"\n");
}

TEST(TomlEdit, InlineTableTurnsIntoAStandardTable) {
  Document doc = must_parse(
      "model_provider = \"custom\"\nmodel_providers = { custom = { name = \"C\", "
      "base_url = 'https://x.test' } }\n\n[other]\nk = 1\n");
  Item* providers = doc.root().get("model_providers");
  // Only this level is converted: custom stays inline until its own make_table() call.
  providers->make_table();
  ASSERT_TRUE(providers->is_table());
  Item* custom = providers->as_table()->get("custom");
  custom->make_table();
  // Once custom has its own header, model_providers has no plain keys; marking it implicit keeps
  // an empty [model_providers] header out of the text.
  providers->as_table()->set_implicit(true);
  EXPECT_EQ(doc.to_string(),
            "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"C\"\n"
            "base_url = 'https://x.test'\n\n[other]\nk = 1\n");
  // Other items are left alone.
  Item scalar(Value::integer(1));
  scalar.make_table();
  EXPECT_TRUE(scalar.is_value());
}

TEST(TomlEdit, NewLinesFollowTheFilesLineBreaksAndEnding) {
  // New lines take the CRLF ending of the file, so an edit leaves no mix of line endings.
  Document crlf = must_parse("a = 1\r\n\r\n[t]\r\nb = 2\r\n");
  crlf.root().insert("c", Value::integer(3));
  crlf.root().get("t")->as_table()->insert("d", Value::integer(4));
  EXPECT_EQ(crlf.to_string(), "a = 1\r\nc = 3\r\n\r\n[t]\r\nb = 2\r\nd = 4\r\n");

  // The last line has no line break, so one is added before the new key; otherwise both would run
  // together on one line.
  Document no_eol = must_parse("a = 1");
  no_eol.root().insert("b", Value::integer(2));
  EXPECT_EQ(no_eol.to_string(), "a = 1\nb = 2\n");

  // The first three bytes are the UTF-8 byte order mark. It belongs to the document, not to [t],
  // so it stays in front when that table is removed.
  Document bom = must_parse("\xEF\xBB\xBF[t]\nk = 1\n");
  bom.root().remove("t");
  bom.root().insert("n", Value::integer(1));
  EXPECT_EQ(bom.to_string(), "\xEF\xBB\xBFn = 1\n");
}

TEST(TomlEdit, FmtResetsBodyLayoutAndCopiesAreIndependent) {
  Document doc = must_parse("[t]\n  a   =   1   # c\n  b.c\t= 'x'\n");
  Table copy = *doc.root().get("t")->as_table();
  // fmt() drops indentation, spacing and the comment in the body, but keeps `b.c` dotted and 'x'
  // in single quotes. The decor of the table itself is cleared separately.
  copy.fmt();
  copy.decor().clear();
  Document fresh;
  fresh.root().insert("t", copy);
  EXPECT_EQ(fresh.to_string(), "[t]\na = 1\nb.c = 'x'\n");
  // The original is untouched by edits of the copy.
  EXPECT_EQ(doc.to_string(), "[t]\n  a   =   1   # c\n  b.c\t= 'x'\n");
}

// ---- comparison and override forms --------------------------------------------------------

TEST(TomlCompare, ValuesCompareByWrittenFormWithoutDecor) {
  Document doc = must_parse(
      "a = 1 # one\nb =   1\nc = 1_000\nd = 1000\ne = 'abc'\nf = \"abc\"\n"
      "g = [1,2]\nh = [1, 2]\ni = { x = 1 }\nj = {x = 1}\n");
  auto v = [&](const char* k) { return *doc.root().get(k)->as_value(); };
  EXPECT_TRUE(values_equal(v("a"), v("b")));
  // Equal means spelled alike: 1_000 and 1000 are the same number but differ here. Spaces inside
  // an array or inline table count too, while spaces and comments around the value do not.
  EXPECT_FALSE(values_equal(v("c"), v("d")));
  EXPECT_FALSE(values_equal(v("e"), v("f")));
  EXPECT_FALSE(values_equal(v("g"), v("h")));
  EXPECT_FALSE(values_equal(v("i"), v("j")));
  EXPECT_TRUE(values_equal(v("f"), Value::string("abc")));
}

TEST(TomlCompare, OverrideFormsAreCompact) {
  struct Case {
    std::string in;
    std::string out;
  } strings[] = {
      {"plain", "'plain'"},
      {"it's", R"("it's")"},
      {"tab\tok", "'tab\tok'"},
      {"line\nbreak", R"("line\nbreak")"},
      {"c1\xC2\x85", R"("c1\u0085")"},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(toml_override_string(c.in), c.out);
  }
  Document doc = must_parse(
      "[t]\nname = \"n\"\nflag = true\nlist = [ 1, \"a\" ]\n\"sp ace\" = 1.50\n"
      "nested = { k = 'v' }\n");
  Item t = *doc.root().get("t");
  // Padding goes and strings get single quotes, but 1.50 keeps its written digits.
  EXPECT_EQ(toml_override_value(t),
            "{name='n',flag=true,list=[1,'a'],'sp ace'=1.50,nested={k='v'}}");
  EXPECT_EQ(toml_override_table(*t.as_table()), toml_override_value(t));
  EXPECT_EQ(toml_override_assignment("model_provider", Item(Value::string("it's"))),
            R"(model_provider="it's")");
  // Unquoted, a.b would be read as key b in table a; the quotes keep it one key.
  EXPECT_EQ(toml_override_assignment("a.b", Item(Value::string("plain"))), "'a.b'='plain'");
  EXPECT_EQ(toml_override_assignment("", Item(Value::integer(1))), "''=1");
}

}  // namespace
}  // namespace tallowby::toml
