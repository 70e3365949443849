/*
 * Converts TOML documents to JSON trees and JSON trees to TOML text, and checks that the text
 * parses back to an equal tree.
 */
#include "core/toml_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"

namespace tallowby::toml {
namespace {

TEST(TomlJson, DocumentBecomesAnOrderedTree) {
  auto doc = parse(R"(z = 1
a = 1.5
when = 1979-05-27T07:32:00Z
list = [1, "two", { x = true }]
[t.b]
k = "v"
[t.a]
k = "w"
[[runs]]
n = 1
[[runs]]
n = 2
)");
  ASSERT_TRUE(doc);
  json::Value tree = to_json(*doc);
  // Comparing the dump pins the order too: t.b stays before t.a as in the source. A datetime
  // becomes a string.
  EXPECT_EQ(tree.dump(),
            R"({"z":1,"a":1.5,"when":"1979-05-27T07:32:00Z","list":[1,"two",{"x":true}],)"
            R"("t":{"b":{"k":"v"},"a":{"k":"w"}},"runs":[{"n":1},{"n":2}]})");
}

TEST(TomlJson, SerializerWritesPlainKeysThenTablesAndReadsBack) {
  const json::Value tree = parse_json(R"({"default_model": "m", "list": [1, {"x": "a\"b"}],
    "providers": {"managed:kimi-code": {"type": "kimi", "oauth": {"key": "k"}}},
    "empty": {}, "runs": [{"n": 1}, {"n": 2}]})");
  auto text = json_to_toml_text(tree);
  ASSERT_TRUE(text);
  // An array of objects alone becomes [[runs]], while the mixed list stays inline. providers has
  // only subtables and gets no header; empty needs one to survive.
  EXPECT_EQ(*text, R"(default_model = "m"
list = [1, { x = "a\"b" }]

[providers."managed:kimi-code"]
type = "kimi"

[providers."managed:kimi-code".oauth]
key = "k"

[empty]

[[runs]]
n = 1

[[runs]]
n = 2
)");
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), tree);
}

// The root must be an object, null has no TOML form, and 18446744073709551615 exceeds a signed
// 64-bit integer.
TEST(TomlJson, SerializerRefusesWhatTomlCannotHold) {
  EXPECT_FALSE(json_to_toml_text(parse_json("[1]")));
  EXPECT_FALSE(json_to_toml_text(parse_json(R"({"a": {"b": null}})")));
  EXPECT_FALSE(json_to_toml_text(parse_json(R"({"a": 18446744073709551615})")));
}

}  // namespace
}  // namespace tallowby::toml
