/*
 * Tests editing of JSON with comments, where the aim is to change as little text as possible. A
 * text is parsed into a document that holds both a syntax tree and a plain value;
 * jsonc_set_root_value brings the tree to a wanted value, and jsonc_render_checked turns it back
 * into text after confirming that the text still means that value. Comments, JSON5 literals,
 * trailing commas and key spellings outside the change must survive. Later cases break the
 * agreement between tree and value on purpose, and the last one checks the layout helpers alone.
 */
#include "live/jsonc_editor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::live {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The new value describes the complete root rather than a patch: a member it leaves out is
// removed, and one it adds is appended.
struct EditCase {
  const char* name;
  std::string text;
  const char* new_value;
  std::string expected;
};

TEST(JsoncEditor, MinimalChangeTable) {
  // A value that stays equal keeps its spelling, so 0x1F is not rewritten when the new value says
  // 31. New text copies the indent of its siblings and goes two spaces deeper per level: in the
  // four-space object, "c" inside the added "b" gets 4 + 2 = 6 spaces. A removed member leaves its
  // neighbouring comments behind.
  const EditCase cases[] = {
      {"number change keeps comments around it",
       "{\n  // above\n  \"a\": 1, // after\n  \"b\": 2\n}", R"({"a": 5, "b": 2})",
       "{\n  // above\n  \"a\": 5, // after\n  \"b\": 2\n}"},
      {"append to four-space object keeps indent and closing line", "{\n    \"a\": 1\n}",
       R"({"a": 1, "b": {"c": true}})",
       "{\n    \"a\": 1,\n    \"b\": {\n      \"c\": true\n    }\n}"},
      {"append on one line has no space after the comma", "{\"a\": 1}", R"({"a": 1, "b": 2})",
       "{\"a\": 1,\"b\": 2}"},
      {"append to empty multi-line root object", "{\n}", R"({"k": 1})", "{\n  \"k\": 1\n}"},
      {"append keeps a trailing comma last", "{a: 1,}", R"({"a": 1, "b": 2})", "{a: 1,\"b\": 2,}"},
      {"remove last element of multi-line array", "[\n  1,\n  2\n]", "[1]", "[\n  1\n]"},
      {"remove last element keeps trailing comma", "[\n  1,\n  2,\n]", "[1]", "[\n  1,\n]"},
      {"remove member keeps the comment after its comma",
       "{\n  \"a\": 1, // keep me\n  \"b\": 2\n}", R"({"b": 2})", "{ // keep me\n  \"b\": 2\n}"},
      {"remove middle member keeps neighbours' layout",
       "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", R"({"a": 1, "c": 3})",
       "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"remove last member with comments on both sides",
       "{\n  \"a\": 1, // one\n  \"b\": 2 // two\n}", R"({"a": 1})",
       "{\n  \"a\": 1 // one\n   // two\n}"},
      {"remove the only member", "{\"a\": 1}", "{}", "{}"},
      {"nested object in a CRLF file uses CRLF and the member indent", "{\r\n  \"a\": 1\r\n}",
       R"({"a": 1, "n": {"x": 1, "y": [1]}})",
       "{\r\n  \"a\": 1,\r\n  \"n\": {\r\n    \"x\": 1,\r\n    \"y\": [\r\n      1\r\n    ]\r\n"
       "  }\r\n}"},
      {"array grows from empty multi-line", "[\n]", "[1, 2]", "[\n  1,\n  2\n]"},
      {"array grows from empty one-line", "[]", "[1]", "[1]"},
      {"kind change re-renders only that value", "{\"a\": [1, 2], \"b\": 0x1F}",
       R"({"a": "x", "b": 31})", "{\"a\": \"x\", \"b\": 0x1F}"},
      {"escaped key token is kept when its value changes", "{\"\\u0061\": 1}", R"({"a": 2})",
       "{\"\\u0061\": 2}"},
      {"JSON5 literals elsewhere survive", "{unquoted: 'x', /* c */ keep: 0x10, half: .5,}",
       R"({"unquoted": "y", "keep": 16, "half": 0.5})",
       "{unquoted: \"y\", /* c */ keep: 0x10, half: .5,}"},
      {"new key is written as an escaped JSON string", "{}", R"({"q\"k": 1})", "{\"q\\\"k\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root kind is whichever bracket comes first. For an absent bracket find returns npos, the
    // largest value, so "[1]" counts as an array and "{}" as an object.
    const bool array_root = c.text.find('[') < c.text.find('{');
    auto doc =
        jsonc_parse_document(c.text, array_root ? JsoncRootKind::Array : JsoncRootKind::Object);
    ASSERT_TRUE(doc) << doc.error().text;
    auto changed = jsonc_set_root_value(*doc, J(c.new_value));
    ASSERT_TRUE(changed) << changed.error().text;
    // The returned flag tells whether the tree was edited; these cases all change something.
    EXPECT_TRUE(*changed);
    auto out = jsonc_render_checked(*doc);
    // The unchecked rendering is printed as well, because after a refusal it is the only view of
    // what the tree contains.
    ASSERT_TRUE(out) << out.error().text << "\nrendered: " << jsonc::render(doc->tree);
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(JsoncEditor, SameValueLeavesTextUntouched) {
  // Number spelling, single quotes, an escape and a trailing comma would be lost in a fresh
  // rendering, so equal text proves that nothing was rewritten.
  const std::string text = "// c\n{\n  \"n\": 1.50, 's': 'x\\u0041',\n}\n";
  auto doc = jsonc_parse_document(text);
  ASSERT_TRUE(doc);
  // Key order differs, values equal: nothing to do.
  auto changed = jsonc_set_root_value(*doc, J(R"({"s": "xA", "n": 1.5})"));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(jsonc::render(doc->tree), text);
  EXPECT_EQ(*jsonc_render_checked(*doc), text);
}

TEST(JsoncEditor, DuplicateKeys) {
  // With a repeated key the last one gives the value, here 3. Asking for a = 3 is therefore no
  // change, and b can still be edited around the duplicates.
  const std::string text = R"({"a": 1, "b": 2, "a": 3})";
  auto doc = jsonc_parse_document(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*jsonc_count_top_level_key(*doc, "a"), 2u);
  auto ok = jsonc_set_root_value(*doc, J(R"({"a": 3, "b": 5})"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*jsonc_render_checked(*doc), R"({"a": 1, "b": 5, "a": 3})");

  // Now a itself would have to change, and the editor refuses because the key stands in the object
  // twice.
  auto bad = jsonc_set_root_value(*doc, J(R"({"a": 4, "b": 5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Config);
  EXPECT_EQ(bad.error().text, "Cannot edit duplicate JSONC key: a");
}

TEST(JsoncEditor, RenderCheckedReturnsOpenedTextWhenEditsAreUndone) {
  const std::string text = "{\n  \"a\": 1, // c\n  \"b\": [1,2]\n}";
  auto doc = jsonc_parse_document(text);
  ASSERT_TRUE(doc);
  // The first edit drops a and shortens b; the second brings both values back. Appended members go
  // last, so a re-added a would not return to its old place by rendering the tree, yet the text
  // must equal the opened one exactly.
  ASSERT_TRUE(jsonc_set_root_value(*doc, J(R"({"b": [1]})")));
  EXPECT_NE(*jsonc_render_checked(*doc), text);
  ASSERT_TRUE(jsonc_set_root_value(*doc, J(R"({"a": 1, "b": [1, 2]})")));
  EXPECT_EQ(*jsonc_render_checked(*doc), text);
}

TEST(JsoncEditor, RenderCheckedRefusesTreesThatDoNotMeanTheValue) {
  auto doc = jsonc_parse_document(R"({"a": 1})");
  ASSERT_TRUE(doc);
  // Writing the value directly bypasses jsonc_set_root_value, so the tree still says 1 while the
  // intended state says 2.
  doc->value = J(R"({"a": 2})");
  auto mismatch = jsonc_render_checked(*doc);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "Refusing to write JSONC config: serialized output does not match the intended state");

  // The value still differs as well, so this also shows that a rendering which cannot be read back
  // is reported ahead of the mismatch.
  doc->tree.root.members[0].value.text = "@";
  auto invalid = jsonc_render_checked(*doc);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text.starts_with(
      "Refusing to write invalid JSONC config after round-trip serialization: 配置错误: Failed to "
      "tokenize JSONC config: "))
      << invalid.error().text;
}

TEST(JsoncEditor, OpeningAndRootKindErrors) {
  struct Case {
    const char* text;
    JsoncRootKind kind;
    const char* error;
  };
  // In the last text the number sits at column 6, after the brace, the three characters of the
  // quoted key and a space.
  const Case cases[] = {
      {"[1]", JsoncRootKind::Object, "JSONC config root must be a JSON object"},
      {"{}", JsoncRootKind::Array, "JSONC config root must be a JSON array"},
      {"\"s\"", JsoncRootKind::Object, "JSONC config root must be a JSON object"},
      {"{\"a\" 1}", JsoncRootKind::Object,
       "Failed to parse JSONC config: unexpected `1` where `:` was expected at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto doc = jsonc_parse_document(c.text, c.kind);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text, c.error);
  }
  // The kind defaults to Object. Right after parsing, the initial value and the current value are
  // the same.
  auto empty = jsonc_parse_document("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->initial, json::Value::object());
  EXPECT_EQ(empty->value, json::Value::object());

  // The root kind stays fixed after opening: an array document refuses an object as its new value,
  // and counting keys makes no sense on it.
  auto arr = jsonc_parse_document("[1]", JsoncRootKind::Array);
  ASSERT_TRUE(arr);
  auto wrong = jsonc_set_root_value(*arr, J("{}"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "JSONC config root must be a JSON array");
  EXPECT_EQ(jsonc_count_top_level_key(*arr, "x").error().text,
            "JSONC config root must be a JSON object");
}

TEST(JsoncEditor, CountDecodesEscapedKeys) {
  auto doc = jsonc_parse_document(R"({"mcpServers": {}, "mcp\u0053ervers": {}, mcpServers: 1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*jsonc_count_top_level_key(*doc, "mcpServers"), 3u);
}

TEST(JsoncEditor, HelperRules) {
  struct MergeCase {
    const char* first;
    const char* second;
    bool prefer_second;
    const char* merged;
  };
  // When both sides are only whitespace, the flag picks which one stays. A comment beats
  // whitespace whatever the flag says, and two comments are joined in order so neither is lost.
  const MergeCase merges[] = {
      {"", "", false, ""},           {" ", "\n", false, " "},
      {" ", "\n", true, "\n"},       {" ", "// c\n", false, "// c\n"},
      {"/*a*/", " ", true, "/*a*/"}, {"/*a*/", "/*b*/", false, "/*a*//*b*/"},
  };
  for (const auto& m : merges) {
    EXPECT_EQ(jsonc_merge_trivia(m.first, m.second, m.prefer_second), m.merged)
        << m.first << "|" << m.second;
  }
  // The indent is the run of blanks after the last line break, ending at a comment if there is
  // one. Without a line break there is no indent to report.
  EXPECT_EQ(jsonc_line_indent("  // x\n\t  "), "\t  ");
  EXPECT_EQ(jsonc_line_indent("\n    // c"), "    ");
  EXPECT_EQ(jsonc_line_indent("  "), "");

  // One line break between elements is enough to make the layout multi-line, and the element after
  // it supplies the child indent of six spaces.
  auto doc = jsonc::read("[1, 2,\n      3]");
  ASSERT_TRUE(doc);
  const auto layout = jsonc_array_layout(doc->root.elements, doc->root.after_open, "  ");
  EXPECT_TRUE(layout.multi_line);
  EXPECT_EQ(layout.child_indent, "      ");
  // An empty array has nothing to copy from, so the child indent is the given four spaces plus
  // two.
  const auto flat = jsonc_array_layout({}, "", "    ");
  EXPECT_FALSE(flat.multi_line);
  EXPECT_EQ(flat.child_indent, "      ");

  // The base indent is left off the first line, since the caller places the value after its key.
  // Later lines carry it: "a" gets 2 + 2 spaces, the element 6 and the closing brace 2.
  auto node = jsonc_render_value(J(R"({"a": [1]})"), "  ", "\r\n");
  ASSERT_TRUE(node);
  std::string text;
  jsonc::render_node(*node, text);
  EXPECT_EQ(text, "{\r\n    \"a\": [\r\n      1\r\n    ]\r\n  }");
}

}  // namespace
}  // namespace tallowby::live
