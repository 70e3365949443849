// Shared list filters: what each drops, what it keeps, in order.

#include "models/list_filters.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace tallowby::models {
namespace {

// Copies a JSON array into the plain vector that the filters edit in place.
std::vector<json::Value> list(json::Value array) {
  return std::vector<json::Value>(array.begin(), array.end());
}

TEST(ListFilters, JsonFilters) {
  using Filter = std::function<void(std::vector<json::Value>&)>;
  struct Case {
    const char* name;
    // One common signature lets all filters share the table; the provider filter takes a second
    // argument, so a lambda supplies it.
    Filter filter;
    json::Value input;
    json::Value kept;
  };
  // Each filter drops only exact matches. The bare string "thinking" is not a block, an object
  // holding the encrypted marker is not the marker, a user message with no content member is not
  // an empty one, and a numeric providerId never equals the text p1.
  const Case cases[] = {
      {"thinking blocks", drop_thinking_blocks,
       json::Value::parse(R"([{"type":"thinking"},{"type":"text","n":1},
                              {"type":"redacted_thinking"},"thinking",{"type":"text","n":2}])"),
       json::Value::parse(R"([{"type":"text","n":1},"thinking",{"type":"text","n":2}])")},
      {"encrypted include", drop_encrypted_content_include,
       json::Value::parse(R"(["a","output.encrypted_content",{"x":"output.encrypted_content"}])"),
       json::Value::parse(R"(["a",{"x":"output.encrypted_content"}])")},
      {"empty user messages", drop_empty_user_messages,
       json::Value::parse(R"([{"role":"user","content":""},{"role":"assistant","content":""},
                              {"role":"user","content":[]},{"role":"user","content":[{"t":1}]},
                              {"role":"user"}])"),
       json::Value::parse(R"([{"role":"assistant","content":""},
                              {"role":"user","content":[{"t":1}]},{"role":"user"}])")},
      {"provider id", [](auto& v) { remove_entries_of_provider_id(v, "p1"); },
       json::Value::parse(R"([{"providerId":"p1"},{"providerId":"p2"},{"providerId":1},"p1"])"),
       json::Value::parse(R"([{"providerId":"p2"},{"providerId":1},"p1"])")},
      {"empty list", drop_thinking_blocks, json::Value::array(), json::Value::array()},
  };
  for (const auto& c : cases) {
    // The cases are const and the filter changes its argument, so each row works on its own copy.
    auto v = list(c.input);
    c.filter(v);
    // Wrapping the vector as a JSON array compares the kept elements and their order in one step.
    EXPECT_EQ(json::Value(v), c.kept) << c.name;
  }
}

TEST(ListFilters, OpaqueBlocksCountOnceInTheFirstCounter) {
  const auto is_opaque = [](const json::Value& b) { return b.value("opaque", false); };
  // The first block is both opaque and a server tool block but counts as opaque only. With the
  // thinking block that makes 2 opaque, and the search result alone makes 1 server block.
  auto blocks = list(json::Value::parse(R"([{"type":"server_tool_use","opaque":true},
      {"type":"web_search_tool_result"},{"type":"text"},{"type":"thinking","opaque":true}])"));
  std::uint64_t opaque = 0;
  std::uint64_t server = 0;
  drop_opaque_and_server_tool_blocks(blocks, true, true, is_opaque, opaque, server);
  EXPECT_EQ(json::Value(blocks), json::Value::parse(R"([{"type":"text"}])"));
  EXPECT_EQ(opaque, 2u);
  EXPECT_EQ(server, 1u);

  auto again = list(json::Value::parse(R"([{"type":"server_tool_use","opaque":true}])"));
  opaque = server = 0;
  // With both switches off the block stays, although the callback would call it opaque.
  drop_opaque_and_server_tool_blocks(again, false, false, is_opaque, opaque, server);
  EXPECT_EQ(again.size(), 1u);
}

TEST(ListFilters, YamlEntriesNamedLookThroughTags) {
  // Three of the six entries go: the plain a, the tagged a and the quoted a that has a second
  // member. The name b, the name that is a list holding a, and the bare scalar a stay.
  YAML::Node doc = YAML::Load(
      "- {name: a}\n- {name: !tag a}\n- {name: 'b'}\n- {name: [a]}\n- a\n- {name: \"a\", x: 1}\n");
  std::vector<YAML::Node> entries(doc.begin(), doc.end());
  remove_yaml_entries_named(entries, "a");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["name"].as<std::string>(), "b");
  EXPECT_TRUE(entries[1]["name"].IsSequence());
  EXPECT_EQ(entries[2].as<std::string>(), "a");
}

TEST(ListFilters, StringsAndKinds) {
  // Only the entry whose kind is builtin is removed. An entry that is plain text, has a numeric
  // kind or has no kind at all is kept along with the custom one.
  std::vector<std::pair<std::string, json::Value>> kinds = {
      {"a", {{"kind", "builtin"}}}, {"b", {{"kind", "custom"}}},  {"c", "text"},
      {"d", {{"kind", 3}}},         {"e", json::Value::object()},
  };
  retain_custom_kind(kinds);
  std::vector<std::string> names;
  for (const auto& [name, _] : kinds) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "e"}));

  std::vector<std::string> markers = {"managed:kimi-code", "x", "managed:kimi-code "};
  // The marker must match in full, so the same text with a trailing space survives.
  drop_managed_kimi_marker(markers);
  EXPECT_EQ(markers, (std::vector<std::string>{"x", "managed:kimi-code "}));

  std::vector<std::string> spaces = {" ", "\t", ""};
  trimmed_nonempty_strings(spaces);
  EXPECT_TRUE(spaces.empty());
  std::vector<std::string> models = {" m1 ", "", "m2"};
  // Does two things to the list: strings that are only whitespace are removed, and the remaining
  // ones are themselves trimmed.
  trimmed_nonempty_strings(models);
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2"}));
}

TEST(ListFilters, InstalledPlugins) {
  // The filter needs no particular plugin type; these two members are enough for it.
  struct Plugin {
    std::string id;
    bool installed = false;
  };
  std::vector<Plugin> available = {{"a"}, {"b", true}, {"c"}};
  // Two separate reasons remove an entry: b carries the installed flag itself, while c is not
  // flagged but its id is in the installed list. Only a remains.
  remove_installed_plugins(available, std::vector<Plugin>{{"c", true}});
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].id, "a");
}

}  // namespace
}  // namespace tallowby::models
