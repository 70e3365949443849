/*
 * Covers patching strict JSON text as a whole, and the helpers below it that parse a document,
 * detect its style and walk key paths. A JsonPatchSet goes through patch_json_text together with
 * the file's text, and the result is compared exactly, so byte order mark, indentation, line
 * endings and member order are all part of the expectation. Failures must come back as a LiveError
 * of kind Parse, Shape or Io instead of a changed text. The walking tests share one root value,
 * which the last step modifies.
 */
#include "live/json_edit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowby::live {
namespace {

// A literal that does not parse is recorded as a test failure and replaced by a default value, so
// the test runs on instead of dereferencing an empty result.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Builds a patch with a single set. Missing parents on the path are created, as the missing-file
// case shows for env.KEY.
JsonPatchSet set_of(KeyPath path, json::Value v) {
  JsonPatchSet p;
  p.sets.push_back({std::move(path), std::move(v)});
  return p;
}

const KeyPredicate kAnyKey = [](std::string_view) { return true; };

struct PatchCase {
  const char* name;
  std::optional<std::string> input;  // none: the file does not exist
  JsonPatchSet patches;
  std::string expected;
};

TEST(JsonEdit, PatchTextTable) {
  // Clearing env with a predicate that accepts everything still spares KEEP, because the same
  // patch sets it. A and B go, and KEEP changes from "old" to "k".
  JsonPatchSet clear_env = set_of({"env", "KEEP"}, "k");
  clear_env.clears.push_back({{"env"}, kAnyKey});

  // The clear picks the keys and the blank rule decides how they go. A and E hold something and
  // become ""; B, C and D are empty, null or spaces and are removed; RAW is outside the rule, so
  // the plain clear removes it.
  JsonPatchSet blank_env;
  blank_env.clears.push_back({{"env"}, kAnyKey});
  blank_env.blank_rules.push_back({{"env"}, [](std::string_view k) { return k != "RAW"; }});

  // A path that leads nowhere, such as missing.x, is skipped without an error. With x and b gone,
  // a and c keep their relative order.
  JsonPatchSet removes;
  removes.removes = {{"x"}, {"b"}, {"missing", "x"}, {"a"}};
  removes.sets.push_back({{"a"}, 9});  // protected from the remove above

  // The existing a stays 1 rather than 100. The absent n.new is added, and its parent n is created
  // on the way.
  JsonPatchSet defaults;
  defaults.defaults.push_back({{"a"}, 100});
  defaults.defaults.push_back({{"n", "new"}, true});

  // Here model is "older", the second value in its list, so one match is enough to remove it. The
  // predicate removes list because it is an array, even an empty one.
  JsonPatchSet cond;
  cond.remove_if_equal.push_back({{"model"}, {J("\"old\""), J("\"older\"")}});
  cond.remove_if_equal.push_back({{"keep"}, {J("1.0")}});  // 1 is not 1.0
  cond.remove_if.push_back({{"list"}, [](const json::Value& v) { return v.is_array(); }});

  // The style is taken from the input where it has one and applied to the whole output: one CRLF
  // turns every line break into CRLF, and a file written on one line comes out with two-space
  // indentation. A final line break appears only if the input had one.
  const PatchCase cases[] = {
      {"missing file", std::nullopt, set_of({"env", "KEY"}, "v"),
       "{\n  \"env\": {\n    \"KEY\": \"v\"\n  }\n}"},
      {"whitespace-only file with a BOM", std::string("\xEF\xBB\xBF \n\t"), set_of({"a"}, 1),
       "\xEF\xBB\xBF{\n  \"a\": 1\n}"},
      {"CRLF, four spaces and final line break survive",
       "{\r\n    \"x\": {\r\n        \"y\": 1\r\n    }\r\n}\r\n", set_of({"x", "z"}, 2),
       "{\r\n    \"x\": {\r\n        \"y\": 1,\r\n        \"z\": 2\r\n    }\r\n}\r\n"},
      {"one CRLF makes the whole file CRLF", "{\"a\": 1,\r\n\"b\": 2}", set_of({"a"}, 3),
       "{\r\n  \"a\": 3,\r\n  \"b\": 2\r\n}"},
      {"tab indentation", "{\n\t\"a\": 1\n}", set_of({"b"}, J("[1]")),
       "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1\n\t]\n}"},
      {"set in the middle keeps position, new key goes last", R"({"a":1,"b":2,"c":3})",
       [] {
         auto p = set_of({"b"}, "x");
         p.sets.push_back({{"d"}, 4});
         return p;
       }(),
       "{\n  \"a\": 1,\n  \"b\": \"x\",\n  \"c\": 3,\n  \"d\": 4\n}"},
      {"clear all with one protected set", R"({"env":{"A":"1","KEEP":"old","B":2},"o":1})",
       clear_env, "{\n  \"env\": {\n    \"KEEP\": \"k\"\n  },\n  \"o\": 1\n}"},
      {"blank rules blank non-blank values and remove blank ones",
       R"({"env":{"A":"v","B":"","C":null,"D":"  ","E":5,"RAW":"r"}})", blank_env,
       "{\n  \"env\": {\n    \"A\": \"\",\n    \"E\": \"\"\n  }\n}"},
      {"removes keep order and skip protected paths", R"({"x":0,"a":1,"b":2,"c":3})", removes,
       "{\n  \"a\": 9,\n  \"c\": 3\n}"},
      {"defaults only fill absent keys", R"({"a":1})", defaults,
       "{\n  \"a\": 1,\n  \"n\": {\n    \"new\": true\n  }\n}"},
      {"conditional removes", R"({"model":"older","keep":1,"list":[],"z":0})", cond,
       "{\n  \"keep\": 1,\n  \"z\": 0\n}"},
      {"non-ASCII written as UTF-8 and empty containers inline", R"({"a":"\u4e2d","e":{},"l":[]})",
       set_of({"b"}, "é"), "{\n  \"a\": \"中\",\n  \"e\": {},\n  \"l\": [],\n  \"b\": \"é\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent optional means there is no file, which the patch treats like an empty document.
    auto out = patch_json_text(c.patches, "/cfg/settings.json",
                               c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(JsonEdit, ErrorTable) {
  struct Case {
    const char* name;
    std::string input;
    JsonPatchSet patches;
    std::string debug;
  };
  // An empty key path stands for the document root, which a patch may not remove or set.
  JsonPatchSet root_remove;
  root_remove.removes.push_back({});
  // Position example: in the third line the quote, 中 and x are columns 1 to 3, so the bad byte is
  // column 4. An empty debug string selects the looser checks in the loop.
  const Case cases[] = {
      {"set through a number", R"({"env": 5})", set_of({"env", "K"}, 1),
       R"(Shape { path: "p", key_path: ["env"], expected: "对象" })"},
      {"root is not an object", "[1]", set_of({"a"}, 1),
       R"(Shape { path: "p", key_path: [], expected: "对象" })"},
      {"invalid UTF-8 at line 3", std::string("{\n\"a\":\n\"中x\xFF\"}"), set_of({"a"}, 1),
       R"(Parse { path: "p", line: 3, column: 4, message: "不是 UTF-8 文本" })"},
      {"comments are syntax errors in strict JSON", "{\n// c\n}", set_of({"a"}, 1), ""},
      {"a patch path naming no key is refused", "{}", root_remove,
       R"(Io { path: "p", source: "patch paths must name a key, not the document root" })"},
      {"a set at the root is refused", "{}", set_of({}, 1),
       R"(Io { path: "p", source: "patch paths must name a key, not the document root" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = patch_json_text(c.patches, "p", c.input);
    ASSERT_FALSE(out);
    // For the syntax error, kind, line and a fragment of the message are compared instead of the
    // full debug text.
    if (!c.debug.empty()) {
      EXPECT_EQ(out.error().debug(), c.debug);
    } else {
      EXPECT_EQ(out.error().kind, LiveError::Kind::Parse);
      EXPECT_EQ(out.error().line, 2u);
      EXPECT_NE(out.error().message.find("line 2"), std::string::npos) << out.error().message;
    }
  }
}

TEST(JsonEdit, DeepNestingIsAParseErrorNotACrash) {
  // With 100000 nested arrays, a parser recursing without a limit could exhaust the stack. The
  // test asks for an ordinary Parse error.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto out = patch_json_text(set_of({"b"}, 1), "p", deep);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LiveError::Kind::Parse);
}

TEST(JsonEdit, StyleDetection) {
  struct Case {
    std::string text;
    std::string indent;
    bool trailing_newline;
    bool crlf;
  };
  // The second text holds a line indented with a space and a tab, then one of blanks only; neither
  // sets the indent, and the tab before "a" does. Text on a single line falls back to two spaces.
  const Case cases[] = {
      {"{\n    \"a\": 1\n}\n", "    ", true, false},
      {"{\n\n \t\"mixed\": 1,\n   \n\t\"a\": 2\n}", "\t", false, false},
      {"{\"a\": 1}", "  ", false, false},
      {"{\r\n   \"a\": 1\r\n}", "   ", false, true},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_document("p", c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->style.indent, c.indent) << c.text;
    EXPECT_EQ(doc->style.trailing_newline, c.trailing_newline) << c.text;
    EXPECT_EQ(doc->style.crlf, c.crlf) << c.text;
  }
}

TEST(JsonEdit, WalkingKeyPaths) {
  json::Value root = J(R"({"a": {"b": "text"}, "n": 1})");
  EXPECT_EQ(json_value_at(root, {"a", "b"})->get<std::string>(), "text");
  EXPECT_EQ(json_value_at(root, {"a", "b", "c"}), nullptr);  // through a string: none
  EXPECT_EQ(json_value_at(root, {"zz"}), nullptr);
  // An empty path yields the address of the root itself, not a copy.
  EXPECT_EQ(json_value_at(root, {}), &root);

  // Absence and a wrong type are told apart: a missing object is a success holding a null pointer,
  // while a string in the object's place is an error naming the path.
  auto missing = find_json_object("p", root, {"x", "y"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  auto not_object = find_json_object("p", root, {"a", "b"});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().key_path, (KeyPath{"a", "b"}));

  // Both x and y are created as empty objects, after the existing members of the shared root.
  auto created = ensure_json_object("p", root, {"x", "y"});
  ASSERT_TRUE(created);
  EXPECT_EQ(json::dump_compact(root), R"({"a":{"b":"text"},"n":1,"x":{"y":{}}})");
}

}  // namespace
}  // namespace tallowby::live
