// The tool context of a Codex request for Chat upstreams, the naming and schema rules behind
// it, and the small item and reasoning helpers the request conversion is built from.

#include "proxy/converters/codex_chat_tools.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_chat_tool_history.hpp"
#include "proxy/converters/gemini_model.hpp"
#include "proxy/converters/moonshot_schema.hpp"
#include "proxy/converters/responses_items.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// Keeps the order of chat_tools, so comparing its result checks the order of the definitions as
// well as their names.
std::vector<std::string> chat_names(const ToolContext& ctx) {
  std::vector<std::string> names;
  for (const auto& t : ctx.chat_tools) {
    names.push_back(t["function"]["name"].get<std::string>());
  }
  return names;
}

// A request handed over (its definitions moved, not copied) gives the very same context.
void expect_same_when_taken(const json::Value& request, const ToolContext& built) {
  // take_tool_context moves definitions out of what it is given, so it works on a copy and the
  // caller's request stays whole.
  json::Value handed = request;
  const ToolContext taken = take_tool_context(handed);
  // The definitions are compared as text, so a change in member order counts as a difference too.
  EXPECT_EQ(json::dump_compact(taken.chat_tools), json::dump_compact(built.chat_tools));
  EXPECT_EQ(taken.names, built.names);
  EXPECT_EQ(taken.by_chat_name, built.by_chat_name);
  EXPECT_EQ(taken.by_declared_name, built.by_declared_name);
}

// The second "run" and the bare tool_search entry lose to earlier tools of the same name, and "
// run " is trimmed into another duplicate. web_search gets no chat definition. A namespace with a
// blank name takes its members down with it, while "gh" shows that members are also read from
// "children" and that a namespace inside a namespace adds nothing.
TEST(CodexChatTools, FirstOfTwoToolsWithOneKeySurvivesAndNestedToolsFollow) {
  const json::Value request = J(R"({
    "tools": [
      {"type": "function", "name": "run", "parameters": {"type": "object"}},
      {"type": "custom", "name": "run"},
      {"type": "function", "name": "tool_search"},
      {"type": "tool_search"},
      {"type": "web_search"},
      {"type": "function", "name": " run "},
      {"type": "namespace", "name": " ", "tools": [{"type": "function", "name": "lost"}]},
      {"type": "namespace", "name": "gh", "children": [
        {"type": "function", "name": "issue"}, {"type": "namespace", "name": "inner"}]}
    ],
    "input": [{"type": "message", "role": "user", "content": [
      {"type": "additional_tools", "tools": [{"type": "function", "name": "late"},
                                              {"type": "function", "name": "run"}]}]}]
  })");
  const ToolContext ctx = build_tool_context(request);
  expect_same_when_taken(request, ctx);
  // Tools from the request's own list come first and those found inside the input follow. "late"
  // is new and is added, while the nested "run" is already taken.
  EXPECT_EQ(chat_names(ctx), (std::vector<std::string>{"run", "tool_search", "gh__issue", "late"}));
  // The look-up returns a pointer that is null for an unknown name, so it is asserted before the
  // next check dereferences it.
  ASSERT_NE(tool_binding_for_chat_name(ctx, "gh__issue"), nullptr);
  EXPECT_EQ(*tool_binding_for_chat_name(ctx, "gh__issue"),
            (ToolBinding{"issue", "gh", ToolOrigin::NamespaceMember}));
  // The origin tells which of the two tool_search entries survived: the function, which was
  // declared first.
  EXPECT_EQ(tool_binding_for_chat_name(ctx, "tool_search")->origin, ToolOrigin::FunctionTool);
  // Look-ups respect case, so "Run" does not find "run".
  EXPECT_EQ(find_tool_entry(ctx, "Run"), nullptr);
  EXPECT_FALSE(ctx.has_compaction_trigger);
}

TEST(CodexChatTools, CollidingNamesGetDistinctFallbacks) {
  // A plain tool holding the flattened name keeps it; namespace members that flatten alike
  // both give way, each with its own digest.
  for (const char* order : {"plain_first", "member_first"}) {
    // The flattened name of a member is its namespace, two underscores and its own name, so "ns"
    // and "x" give "ns__x", exactly the name this plain tool declares.
    json::Value plain = J(R"({"type": "function", "name": "ns__x"})");
    json::Value ns =
        J(R"({"type": "namespace", "name": "ns", "tools": [{"type": "function", "name": "x"}]})");
    json::Value req = json::Value::object();
    // Both orders must give the same names. A plain tool declared after the namespace still keeps
    // its name, so a member's name cannot be settled before the plain tools are known.
    req["tools"] = std::string_view(order) == "plain_first" ? json::Value::array({plain, ns})
                                                            : json::Value::array({ns, plain});
    const ToolContext ctx = build_tool_context(req);
    ASSERT_NE(chat_name_for_declared(ctx, std::nullopt, "ns__x"), nullptr) << order;
    EXPECT_EQ(*chat_name_for_declared(ctx, std::nullopt, "ns__x"), "ns__x") << order;
    ASSERT_NE(chat_name_for_declared(ctx, "ns", "x"), nullptr) << order;
    // The member's chat name is the counter 0 fallback, and looking it up by its declared pair
    // still finds it.
    EXPECT_EQ(*chat_name_for_declared(ctx, "ns", "x"), fallback_tool_name("ns", "x", 0)) << order;
  }
  // "a" with "b__c" and "a__b" with "c" both flatten to "a__b__c". No plain tool claims that name
  // here, yet the first member does not get it either.
  const ToolContext ctx = build_tool_context(J(R"({"tools": [
    {"type": "namespace", "name": "a", "tools": [{"type": "function", "name": "b__c"}]},
    {"type": "namespace", "name": "a__b", "tools": [{"type": "function", "name": "c"}]}]})"));
  const auto names = chat_names(ctx);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[0], "a__b__c");
  // A name above 64 bytes whose fallback is already taken moves on to counter 1.
  const std::string long_name(70, 'x');
  json::Value req = json::Value::object();
  // The first tool is declared under the very name that the second would be given at counter 0,
  // which forces the second one on.
  req["tools"] = json::Value::array(
      {json::Value{{"type", "function"}, {"name", fallback_tool_name(std::nullopt, long_name, 0)}},
       json::Value{{"type", "function"}, {"name", long_name}}});
  // Definitions keep the order of declaration, so index 1 is the tool with the 70 byte name.
  EXPECT_EQ(chat_names(build_tool_context(req))[1], fallback_tool_name(std::nullopt, long_name, 1));
}

// Past a few tools the names are kept in order for look-ups both ways: the same answers as for
// a short list, duplicates still dropped and clashes still renamed.
TEST(CodexChatTools, ManyToolsAreLookedUpAsFewAre) {
  json::Value tools = json::Value::array();
  // The names run down from tool_29 to tool_0, so the order of declaration differs from the sorted
  // order and a mix-up of the two would show.
  for (int i = 0; i < 30; ++i) {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the number.
    tools.push_back(J(fmt::format(R"({{"type": "function", "name": "tool_{}"}})", 29 - i)));
  }
  tools.push_back(J(R"({"type": "function", "name": "tool_3"})"));  // a duplicate: dropped
  tools.push_back(J(R"({"type": "function", "name": "ns__x"})"));
  tools.push_back(J(R"({"type": "namespace", "name": "ns", "tools": [
    {"type": "function", "name": "x"}, {"type": "function", "name": "y"}]})"));
  // A bare string in the list declares a custom tool of that name.
  tools.push_back(J(R"("apply_patch")"));
  json::Value request = json::Value::object();
  request["tools"] = tools;
  const ToolContext ctx = build_tool_context(request);
  expect_same_when_taken(request, ctx);
  // 30 numbered tools, "ns__x", the two members of "ns" and "apply_patch" make 34. The repeated
  // tool_3 is not counted.
  ASSERT_EQ(ctx.names.size(), 34u);
  EXPECT_EQ(ctx.by_chat_name.size(), 34u);
  // Sorting serves the look-ups alone: the definitions still start with the tool declared first.
  EXPECT_EQ(chat_names(ctx)[0], "tool_29");
  for (int i = 0; i < 30; ++i) {
    const std::string name = fmt::format("tool_{}", i);
    ASSERT_NE(tool_binding_for_chat_name(ctx, name), nullptr) << name;
    EXPECT_EQ(tool_binding_for_chat_name(ctx, name)->declared_name, name);
    // The name in a call is trimmed before the look-up, so spaces around a declared name do no
    // harm.
    EXPECT_EQ(chat_tool_name_for_call(ctx, " " + name + " ", std::nullopt), name);
  }
  // Near misses for a sorted search: "tool_30" falls between "tool_3" and "tool_4", and "tool_"
  // just before "tool_0". Landing on a neighbour is not enough, the name has to be equal.
  EXPECT_EQ(tool_binding_for_chat_name(ctx, "tool_30"), nullptr);
  EXPECT_EQ(tool_binding_for_chat_name(ctx, "tool_"), nullptr);
  EXPECT_EQ(tool_binding_for_chat_name(ctx, "apply_patch")->origin, ToolOrigin::CustomTool);
  // The plain tool keeps "ns__x"; the member that flattens alike gets a fallback.
  EXPECT_EQ(*chat_name_for_declared(ctx, std::nullopt, "ns__x"), "ns__x");
  EXPECT_EQ(*chat_name_for_declared(ctx, "ns", "x"), fallback_tool_name("ns", "x", 0));
  EXPECT_EQ(*chat_name_for_declared(ctx, "ns", "y"), "ns__y");
  // "ns" and "tool_1" are both declared, but not together, so the pair is unknown. The next check
  // does the same for a namespace that is merely the start of a declared one.
  EXPECT_EQ(chat_name_for_declared(ctx, "ns", "tool_1"), nullptr);
  EXPECT_EQ(chat_name_for_declared(ctx, "n", "x"), nullptr);
  // The namespace of a call is trimmed as well, and the pair then leads to the name chosen when
  // the context was built.
  EXPECT_EQ(chat_tool_name_for_call(ctx, "y", " ns "), "ns__y");
  EXPECT_EQ(chat_tool_name_for_call(ctx, "x", "ns"), fallback_tool_name("ns", "x", 0));
  EXPECT_EQ(*tool_binding_for_chat_name(ctx, "ns__y"),
            (ToolBinding{"y", "ns", ToolOrigin::NamespaceMember}));
}

TEST(CodexChatTools, ChatDefinitions) {
  // One tool for each shape a definition can come in: a bare string, a flat function, a function
  // with its fields nested under "function", and a flat one whose schema has properties.
  const json::Value request = J(R"({"tools": [
    "apply_patch",
    {"type": "function", "name": "f", "description": null, "strict": false, "x": 1,
     "parameters": {"type": "string", "encrypted": true}},
    {"type": "function", "function": {"name": "g", "extra": 1, "parameters": null}, "strict": true},
    {"type": "function", "name": "h", "description": "d", "parameters": {"type": "object",
     "properties": {"a": {"type": "object", "additionalProperties": false}}}}
  ]})");
  const ToolContext ctx = build_tool_context(request);
  expect_same_when_taken(request, ctx);
  ASSERT_EQ(ctx.chat_tools.size(), 4u);
  const auto& custom = ctx.chat_tools[0]["function"];
  EXPECT_EQ(custom["name"], "apply_patch");
  // A custom tool has no schema to pass on, so its whole definition goes into the description as
  // JSON with sorted keys. The bare string is first expanded to an object with a name and a type.
  EXPECT_EQ(
      custom["description"],
      "Original tool definition:\n```json\n{\"name\":\"apply_patch\",\"type\":\"custom\"}\n```");
  // The model hands a custom tool its text through one required argument, "input".
  EXPECT_EQ(custom["parameters"]["required"], J(R"(["input"])"));
  // From a flat function the known fields are picked: the null description and the unknown "x" are
  // gone, while strict stays even though it is false. The schema loses "encrypted" and its type
  // becomes "object".
  EXPECT_EQ(
      json::dump_compact(ctx.chat_tools[1]),
      ordered(
          R"({"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":false}})"));
  // A nested function object keeps its unknown fields, so "extra" stays. The strict flag moves
  // from the outer object into it, and null parameters become an empty object schema.
  EXPECT_EQ(json::dump_compact(ctx.chat_tools[2]),
            ordered(R"({"type":"function","function":{"name":"g","extra":1,
              "parameters":{"type":"object","properties":{}},"strict":true}})"));
  EXPECT_EQ(tool_binding_for_chat_name(ctx, "apply_patch")->origin, ToolOrigin::CustomTool);
}

TEST(CodexChatTools, ChatNameForCall) {
  const ToolContext ctx = build_tool_context(J(R"({"tools": [{"type": "function", "name": "ns__x"},
                      {"type": "namespace", "name": "ns", "tools": [{"type": "function", "name": "x"}]}]})"));
  // Name and namespace are trimmed, then the pair is looked up. Joining them blindly would give
  // "ns__x", which here belongs to the plain tool.
  EXPECT_EQ(chat_tool_name_for_call(ctx, " x ", " ns "), fallback_tool_name("ns", "x", 0));
  // "y" is not declared in "ns", but the call still gets its flattened name, so a call to an
  // undeclared tool can be converted.
  EXPECT_EQ(chat_tool_name_for_call(ctx, "y", "ns"), "ns__y");
  // An undeclared name without a namespace goes through untouched, its spaces included.
  EXPECT_EQ(chat_tool_name_for_call(ctx, " never ", std::nullopt), " never ");
  // A blank name trims to nothing, which leaves the namespace and the separator.
  EXPECT_EQ(chat_tool_name_for_call(ctx, "  ", "ns"), "ns__");
  // A blank namespace counts as none. The 65 byte name is one over the limit of 64 and takes the
  // fallback although it is not declared.
  EXPECT_EQ(chat_tool_name_for_call(ctx, std::string(65, 'n'), "  "),
            fallback_tool_name(std::nullopt, std::string(65, 'n'), 0));
}

TEST(CodexChatTools, FallbackAndNamespacedNames) {
  // The hashed text starts with the length of the namespace, 6 for "github". Without it, "a:b"
  // with "c" and "a" with "b:c" would hash the same text; with it they start with 3 and 1.
  const std::string hash = short_text_hash("6:github:create issue");
  // The readable part has the space replaced by an underscore, but the hash is taken from the name
  // as declared, so names that look alike once cleaned still differ.
  EXPECT_EQ(fallback_tool_name("github", "create issue", 0), "github__create_issue__" + hash);
  // Without a namespace the hashed text starts with "none::". A counter above 0 is added at the
  // very end; counter 0 leaves no trace.
  EXPECT_EQ(fallback_tool_name(std::nullopt, "my.tool", 1),
            "my_tool__" + short_text_hash("none::my.tool") + "_1");
  // An empty name gets "t" as its readable part, so the result does not begin with the separator.
  EXPECT_EQ(fallback_tool_name(std::nullopt, "", 0), "t__" + short_text_hash("none::"));
  // The readable part is what gets cut. Two underscores, 16 hash characters and "_10" take 21
  // bytes, which leaves 43 of the 80 letters.
  const std::string wide = fallback_tool_name(std::nullopt, std::string(80, 'a'), 10);
  EXPECT_EQ(wide.size(), 64u);
  EXPECT_TRUE(wide.ends_with("_10"));
  EXPECT_EQ(fallback_tool_name(std::nullopt, "é", 0).substr(0, 3), "___");
  // This function joins without cleaning, so the space stays.
  EXPECT_EQ(namespaced_tool_name("a b", "c"), "a b__c");
  // 30 + 2 + 32 is exactly 64 bytes, which still fits and needs no hash.
  EXPECT_EQ(namespaced_tool_name(std::string(30, 'n'), std::string(32, 'x')).size(), 64u);
  // The joined name has 79 bytes, so it is cut to make room for 18 bytes of separator and hash.
  // The 46 bytes left would end in the middle of the two byte "é", so the cut steps back to 45 and
  // the name stays valid UTF-8.
  const std::string cut = namespaced_tool_name(std::string(45, 'n') + "é", std::string(30, 'x'));
  EXPECT_EQ(cut.size(), 45u + 18u);
}

TEST(CodexChatTools, SchemaNormalisation) {
  // A top level type that is not plainly "object" is forced to it, and "encrypted" is removed at
  // any schema level. A required that is not a list becomes an empty one, and an object with
  // additionalProperties false gets a required list if it has none. Booleans used as schemas stay,
  // and so do "dependencies" and "default": the latter is data, so its own "encrypted" is kept.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"string"})", R"({"type":"object"})"},
      {R"({"type":["object","null"]})", R"({"type":"object"})"},
      {R"({"encrypted":true,"type":"object","x":1})", R"({"x":1,"type":"object"})"},
      {R"({"type":"object","required":"a"})", R"({"type":"object","required":[]})"},
      {R"({"type":"object","properties":{"a":{"type":"object","additionalProperties":false,"encrypted":1}}})",
       R"({"type":"object","properties":{"a":{"type":"object","additionalProperties":false,"required":[]}}})"},
      {R"({"type":"object","properties":{"s":{"type":"string"}},"items":[{"required":1},true],
          "additionalProperties":true,"dependencies":{"a":["b"]},"default":{"encrypted":1}})",
       R"({"type":"object","properties":{"s":{"type":"string"}},"items":[{"required":[]},true],
          "additionalProperties":true,"dependencies":{"a":["b"]},"default":{"encrypted":1}})"},
  };
  for (const auto& c : cases) {
    const json::Value in = J(c.in);
    EXPECT_EQ(json::dump_compact(normalize_tool_parameters(&in)), ordered(c.out)) << c.in;
  }
  // With no parameters at all the result has empty properties, unlike a schema of the wrong type,
  // which gets none.
  EXPECT_EQ(json::dump_compact(normalize_tool_parameters(nullptr)),
            R"({"type":"object","properties":{}})");
}

TEST(CodexChatTools, EffortWords) {
  // Case and surrounding spaces are ignored when an effort is read.
  EXPECT_EQ(parse_reasoning_effort(" High "), ReasoningEffort::High);
  EXPECT_EQ(parse_reasoning_effort("XHIGH"), ReasoningEffort::Xhigh);
  EXPECT_EQ(parse_reasoning_effort("maximum"), std::nullopt);
  // "none" is not one of the efforts, so a caller gets the same answer as for an unknown word.
  EXPECT_EQ(parse_reasoning_effort("none"), std::nullopt);
  EXPECT_EQ(effort_rank("ultra"), 6);
  // Zen picks from the model's list: the lowest at least as high as asked, else the highest.
  struct Case {
    // The list may hold any spelling, and the answer is given in the spelling of the list:
    // "medium" lies above "low", so the next match is returned as "High".
    std::vector<std::string> list;
    const char* effort;
    std::optional<std::string> want;
  } cases[] = {
      {{"low", "High", "max"}, "medium", "High"},
      {{"low", "High", "max"}, "ultra", "max"},
      {{"low", "low"}, "minimal", "low"},
      {{"bogus", "words"}, "low", std::nullopt},
      {{"low"}, "none", std::nullopt},
      {{"low"}, "turbo", std::nullopt},
  };
  // "ultra" is above the whole list and falls back to "max". Words in the list that are not
  // efforts are passed over, and if none is left, or the asked word is itself unknown, there is no
  // answer.
  for (const auto& c : cases) {
    EXPECT_EQ(map_reasoning_effort(c.effort, "zen", &c.list), c.want) << c.effort;
  }
  // Of equal ranks the last listed is the highest.
  const std::vector<std::string> maxes = {"max", "xhigh", "MAX"};
  EXPECT_EQ(map_reasoning_effort("ultra", "zen", &maxes), "MAX");
  // Without a list there is nothing to pick from, so even a valid effort gives no answer.
  EXPECT_EQ(map_reasoning_effort("high", "zen", nullptr), std::nullopt);
}

TEST(CodexChatTools, GeminiThreeOrLater) {
  // The part after the last slash is tested, in any case. The version is compared as a number: as
  // text, "10" would sort before "3".
  for (const char* yes : {"gemini-3-pro", "models/Gemini-10-x", "vendor/GEMINI-3"}) {
    EXPECT_TRUE(is_gemini3_or_later_model(yes)) << yes;
  }
  // Of "2.5" the major number 2 counts. A missing number, a word or a number too large to read
  // gives no version. "gemini-3/other" fails since its last part is "other", and "xgemini-3" since
  // the name must start with the prefix.
  for (const char* no : {"gemini-2.5-pro", "gemini-exp", "gemini-", "gemini-99999999999-x",
                         "gemini-3/other", "xgemini-3"}) {
    EXPECT_FALSE(is_gemini3_or_later_model(no)) << no;
  }
  EXPECT_FALSE(is_gemini3_or_later_model(std::nullopt));
}

TEST(CodexChatCommon, ReasoningTextsAndArguments) {
  // A summary may mix objects with "text", plain strings and objects with "content". Empty parts
  // are skipped, so no stray blank lines appear between the others.
  EXPECT_EQ(reasoning_item_text(J(R"({"summary":[{"text":"a"},"b",{"content":"c"},{"text":""}]})")),
            "a\n\nb\n\nc");
  EXPECT_EQ(reasoning_item_text(J(R"({"summary":""})")), std::nullopt);
  // An empty content does not count as an answer, and the search goes on to "text".
  EXPECT_EQ(reasoning_item_text(J(R"({"content":"","text":"t"})")), "t");
  json::Value m = J(R"({"reasoning_content":""})");
  // Blank text adds nothing, and the false result tells the caller so.
  EXPECT_FALSE(append_reasoning_content(m, "   "));
  // The text is trimmed, and since the member was empty no separator goes before it. The next text
  // is set off by a blank line.
  EXPECT_TRUE(append_reasoning_content(m, " one "));
  EXPECT_TRUE(append_reasoning_content(m, "two"));
  EXPECT_EQ(m["reasoning_content"], "one\n\ntwo");
  // The last two arguments are blank and empty, and neither leaves a member in the item.
  EXPECT_EQ(
      json::dump_compact(
          function_call_item_with_namespace("fc_1", "completed", "c", "n", "{}", " ", "")),
      R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"c","name":"n","arguments":"{}"})");
  // Parts of other types are skipped, and a thinking part may itself hold a list of texts. These
  // pieces are joined with nothing between them, unlike the reasoning texts above.
  EXPECT_EQ(
      concat_thinking_texts(J(R"([{"type":"thinking","thinking":"a"},{"type":"text","text":"x"},
                                        {"type":"thinking","thinking":[{"text":"b"}]}])")),
      "ab");
  const json::Value null_value;
  const json::Value obj = J(R"({"b":1,"a":[2]})");
  // A missing value and a JSON null are different things: a null pointer gives an empty object, a
  // null value its own text. Objects are written with sorted keys.
  EXPECT_EQ(tool_arguments_text(nullptr), "{}");
  EXPECT_EQ(tool_arguments_text(&null_value), "null");
  EXPECT_EQ(tool_arguments_text(&obj), R"({"a":[2],"b":1})");
  EXPECT_EQ(normalize_arguments_text(" \n"), "{}");
  EXPECT_EQ(normalize_arguments_text(R"( {"b": 1, "a": 2} )"), R"({"a":2,"b":1})");
  // Text that is not JSON comes back unchanged, not even trimmed, so nothing the model wrote is
  // lost.
  EXPECT_EQ(normalize_arguments_text(" not json "), " not json ");
  // Read as a compact document, written sorted as the tree would be: escapes, a repeated key.
  EXPECT_EQ(normalize_arguments_text(R"({"b":"\u00e9","a":{"d":1,"c":[2.50,-0]},"b":{"z":1,"y":2}})"),
            R"({"a":{"c":[2.5,-0.0],"d":1},"b":{"y":2,"z":1}})");
  // Name lengths are worked out from these 16 characters. The fixed value below guards the hash
  // itself, since another one would change every fallback name.
  EXPECT_EQ(short_text_hash("").size(), 16u);
  EXPECT_EQ(short_text_hash(""), "e3b0c44298fc1c14");
}

// The small tools the conversions build with: members set without growing by copies, values
// freed leaves first, texts told apart and trimmed in place, nodes reused, sets of views.
TEST(CodexChatCommon, BuildingHelpers) {
  // There is room for one member, so the second one has to make the object grow while the nested
  // first value stays intact.
  json::Value o = json::object_with_room(1);
  json::append_member(o, "a", J(R"({"deep":[1,2,3]})"));
  set_member(o, "a_key_longer_than_short_strings", "x");  // grows past the room
  // Replacing keeps the position of the member, so "a" is still written first.
  set_member(o, "a", 5);                                  // replaced in place
  EXPECT_EQ(json::dump_compact(o), R"({"a":5,"a_key_longer_than_short_strings":"x"})");

  json::Value tree = J(R"({"a":[{"b":{"c":["d",{"e":null}]}},"f"],"g":{}})");
  // The value is emptied but stays a valid object, so it can still be used.
  release_value(tree);
  EXPECT_EQ(json::dump_compact(tree), "{}");

  EXPECT_EQ(canonical_json_text(R"( {"b": 1, "a": [true]} )"), R"({"a":[true],"b":1})");
  // A single number is JSON too and counts, whereas blank, broken or plain text gives no result.
  EXPECT_EQ(canonical_json_text(" 12 "), "12");
  EXPECT_EQ(canonical_json_text("prose"), std::nullopt);
  EXPECT_EQ(canonical_json_text("{broken"), std::nullopt);
  EXPECT_EQ(canonical_json_text("  "), std::nullopt);

  // The whole text must match, not just its beginning. A null pointer, as for a member that is no
  // text, equals nothing.
  EXPECT_TRUE(text_is(std::string_view("function"), "function"));
  EXPECT_FALSE(text_is(std::string_view("functions"), "function"));
  const std::string* none = nullptr;
  EXPECT_FALSE(text_is(none, "x"));
  EXPECT_EQ(trim_text("plain"), "plain");
  // White space includes the no-break space, which takes two bytes in UTF-8.
  EXPECT_EQ(trim_text(" \u00a0both\u00a0 "), "both");
  EXPECT_EQ(trim_text("end\n"), "end");

  json::Value item = J(R"({"type":"function_call","name":"  tool  ","id":5})");
  // The text node is moved out of the item, which leaves a null under "type". Read such a member
  // before its text is reused.
  json::Value type = reuse_text(item, "type", "function");
  EXPECT_EQ(type, "function");
  EXPECT_TRUE(item["type"].is_null());
  // name refers to the text inside the item, and trim_text returns a view into it. reuse_text must
  // therefore cope with a new text that overlaps the one it overwrites.
  const std::string& name = item["name"].get_ref<const std::string&>();
  EXPECT_EQ(reuse_text(item, "name", trim_text(name)), "tool");  // a part of its own text
  // A number has no text to reuse, so the item is left as it was and a new value is made.
  EXPECT_EQ(reuse_text(item, "id", "7"), "7");                   // not a text: a new one
  EXPECT_EQ(item["id"], 5);

  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  // The set holds views, so ids must outlive it.
  ViewSet set;
  for (const auto& id : ids) {
    EXPECT_TRUE(set.insert(id)) << id;
  }
  // Inserting an entry that is already there reports false.
  EXPECT_FALSE(set.insert(ids[3]));
  EXPECT_TRUE(set.contains("k"));
  set.erase("k");
  EXPECT_FALSE(set.contains("k"));
  EXPECT_TRUE(set.contains("a"));
  set.clear();
  EXPECT_TRUE(set.empty());
  // The set can be filled again after clear, and erasing the last entry leaves it empty.
  EXPECT_TRUE(set.insert("a"));
  set.erase("a");
  EXPECT_TRUE(set.empty());
}

// The canonical text of call arguments is the sorted text of the value json::parse reads from
// them (none where it reads none), whether the text is plain JSON written straight from the text
// or read as a document: every kind of value and escape, key orders, repeated keys, numbers at
// the edges of the integer types, white space, deep and wide objects, and broken texts.
TEST(CodexChatCommon, CanonicalJsonTextIsTheSortedTextOfTheParsedValue) {
  std::string wide = "{";
  // Keys run from k40 down to k1, so the sorting has real work to do, and as text "k10" comes
  // before "k2". The last member closes the object instead of adding a comma.
  for (int i = 40; i > 0; --i) {
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  }
  // The same unsorted object at two depths: the result has to be right whichever way the text is
  // read.
  const std::string deep = std::string(40, '[') + "{\"b\":1,\"a\":2}" + std::string(40, ']');
  const std::string nested = std::string(15, '[') + "{\"b\":1,\"a\":2}" + std::string(15, ']');
  const std::string texts[] = {
      R"({"arg_1": 0, "arg_0": "the config"})",
      R"({"b":{"d":[{"z":1,"y":[true,false,null]},[]],"c":{}},"a":[]})",
      " \t\n\r{ \"b\" : [ 1 , 2 ] ,\n\"a\"\t:\r\"x\" } \n",
      R"({"s":"q\" b\\ s\/ \b \f \n \r \t"})",
      R"({"s":"\u00e9 \ud83d\ude00 \u0001 \u001f \u007f \u2028"})",
      R"({"b\"":1,"a":2})",
      R"({"\u0061":1,"a\n":2})",
      R"({"a":1,"b":2,"a":3})",
      R"({"b":1,"a":2,"b":{"y":1,"x":2}})",
      R"([0,-1,7,12345678901234567,-12345678901234567,123456789012345678])",
      R"([9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809])",
      R"([18446744073709551615,18446744073709551616,1e400])",
      R"([-0,0.0,-0.0,1.5,1e3,1E+2,2e-3,0.1e1,100000000000000000000.5])",
      R"({"a":-0})",
      R"({"a":1e3})",
      R"([2E1])",
      R"({"A":1,"\n":2})",
      "\"only a string\"",
      " 12 ",
      "true",
      "null",
      R"({"é":1,"e":2,"z":3,"😀":4,"ab":5,"a":6,"":7})",
      "{\"s\":\"del \x7f naïve 模型 emoji😀\"}",
      "{\"s\":\"bad \xc3\x28 byte\"}",
      "{\"s\":\"overlong \xc0\xaf\"}",
      "{\"s\":\"surrogate \xed\xa0\x80\"}",
      "{\"s\":\"raw\ttab\"}",
      "{\"\xff\":1}",
      R"({"s":"\x"})",
      R"({"s":"\u12"})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":tru})",
      R"({"a":nulls})",
      R"([1,])",
      R"({,})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"([1 2])",
      R"({} x)",
      R"({"a":1}})",
      R"({"a":"unterminated)",
      R"(["bad escape \q"])",
      R"(["backslash at the end\)",
      std::string("[\"nul \0 byte\"]", 14),
      "[1,\f2]",
      R"([+1])",
      R"([.5])",
      R"([-01])",
      R"({"a":true false})",
      R"({"a" "b"})",
      R"({"a":1 "b":2})",
      R"({"\q":1})",
      "[\"a\",",
      "{\"a\":[1,{\"b\":",
      wide,
      deep,
      nested,
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The parser gets the text trimmed as canonical_json_text trims it. A failed parse gives an
    // empty result, which has to match an absent canonical text.
    const auto value = json::parse(trim_text(text));
    const std::optional<std::string> expected =
        value ? std::optional<std::string>(json::dump_sorted(*value)) : std::nullopt;
    EXPECT_EQ(canonical_json_text(text), expected);
  }
}

TEST(CodexChatCommon, GeminiThoughtSignatures) {
  json::Value body = J(R"({"model":"gemini-3-pro","messages":[
    {"role":"assistant","tool_calls":[{"id":"old"}]},
    {"role":"user","content":"u"},
    {"role":"assistant","tool_calls":[{"id":"a","extra_content":"x"},{"id":"b"}]},
    {"role":"assistant","tool_calls":[{"id":"c","extra_content":{"keep":1,"google":{"thought_signature":""}}}]},
    {"role":"assistant","tool_calls":[{"id":"d","extra_content":{"google":{"thought_signature":"sig"}}}]}]})");
  // The two filled are the calls "a" and "c". The call before the last user message is left alone,
  // "b" is not the first call of its message, and "d" has a signature already.
  EXPECT_EQ(fill_gemini_thought_signatures(body), 2u);
  const auto& msgs = body["messages"];
  EXPECT_FALSE(msgs[0]["tool_calls"][0].contains("extra_content"));
  // An extra_content that is not an object is replaced as a whole; where it is one, the checks
  // below show its other members kept and an existing signature left as it is.
  EXPECT_EQ(
      json::dump_compact(msgs[2]["tool_calls"]),
      R"([{"id":"a","extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}},{"id":"b"}])");
  EXPECT_EQ(msgs[3]["tool_calls"][0]["extra_content"]["keep"], 1);
  EXPECT_EQ(msgs[4]["tool_calls"][0]["extra_content"]["google"]["thought_signature"], "sig");
  json::Value other = body;
  other["model"] = "gemini-2.5-pro";
  EXPECT_EQ(fill_gemini_thought_signatures(other), 0u);
}

TEST(ResponsesItems, FillEmptyFieldsAndEntries) {
  json::Value item =
      J(R"({"type":"function_call","call_id":"c","arguments":"","status":"completed","input":{}})");
  // Missing and empty members are filled: name, arguments and the empty object under input. The
  // status already has a value and stays, and the blank namespace and null execution bring nothing
  // worth copying.
  EXPECT_TRUE(fill_empty_item_fields(
      item,
      J(R"({"name":"n","arguments":"{\"a\":1}","status":"in_progress","input":"x","namespace":" ","execution":null})")));
  EXPECT_EQ(
      json::dump_compact(item),
      R"({"type":"function_call","call_id":"c","arguments":"{\"a\":1}","status":"completed","input":"x","name":"n"})");
  // An empty list in the source fills nothing, so no change is reported.
  EXPECT_FALSE(fill_empty_item_fields(item, J(R"({"reasoning":[]})")));
  // The trimmed call_id is preferred over id, which serves when there is no call_id. Without
  // either, or for an item that is no tool call, there is no entry.
  EXPECT_EQ(tool_call_entry(J(R"({"type":"function_call","call_id":" c ","id":"i"})"))->first, "c");
  EXPECT_EQ(tool_call_entry(J(R"({"type":"custom_tool_call","id":"i"})"))->first, "i");
  EXPECT_FALSE(tool_call_entry(J(R"({"type":"function_call"})")));
  EXPECT_FALSE(tool_call_entry(J(R"({"type":"message","id":"i"})")));
  const json::Value three = 3, x = "x", null_value;
  // Strings are given without quotes and other values as JSON. A null pointer gives a marker,
  // which keeps a missing value apart from a null.
  EXPECT_EQ(value_text(&three), "3");
  EXPECT_EQ(value_text(&x), "x");
  EXPECT_EQ(value_text(&null_value), "null");
  EXPECT_EQ(value_text(nullptr), "<missing>");
}

// Arguments are checked without building them: the verdict is the parser's on every text.
TEST(ToolHistoryRepair, ArgumentTextIsValidExactlyWhenItParsesToAnObject) {
  for (const char* text :
       {"{}", " {\"a\": [1, {\"b\": null}]}\n", "{\"a\":1,\"a\":2}", "[1]", "\"{}\"", "1", "", "  ",
        "{", "{\"a\":1,}", "{\"a\":1} x", "{} {}", "{\"a\":01}", "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\xff\"}", "{\"a\":\"tab\there\"}", "{'a':1}"}) {
    SCOPED_TRACE(text);
    const auto parsed = json::parse(text);
    // The arguments are a JSON string holding the text, the form in which a tool call carries
    // them.
    const json::Value arguments = text;
    // Being valid JSON is not enough: a list, a number or a quoted "{}" is refused, while a
    // repeated key is accepted as the parser accepts it.
    EXPECT_EQ(tool_arguments_are_valid(&arguments), parsed && parsed->is_object());
  }
  // The text is well formed, but with the outer object it nests 201 levels deep and is refused.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const json::Value nested = "{\"a\":" + deep + "}";
  EXPECT_FALSE(tool_arguments_are_valid(&nested));
}

TEST(ToolHistoryRepair, MalformedCallsBecomeTextWithTheirResults) {
  json::Value messages = J(R"([
    {"role":"assistant","content":"hi","tool_calls":[
      {"id":"a","type":"function","function":{"name":"f","arguments":"[1]"}},
      {"id":"ok","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}},
      {"type":"function","function":{"name":"h"}},
      {"id":"z","type":"other","function":{"arguments":"nope"}}]},
    {"role":"user","content":"between"},
    {"role":"tool","tool_call_id":"a","content":[1]},
    {"role":"tool","tool_call_id":"ok","content":"fine"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"b","type":"function","function":{"name":"f","arguments":""}}]},
    {"role":"assistant","content":[],"tool_calls":[
      {"id":"b","type":"function","function":{"name":"f","arguments":{"k":1}}}]},
    {"role":"tool","tool_call_id":"b"}
  ])");
  // The three are "a", whose arguments are a list, the call to "h", which has none, and the first
  // "b", whose arguments are empty. The call "z" is not of type function, so its arguments are not
  // judged.
  EXPECT_EQ(repair_invalid_tool_history(messages), 3u);
  // A bad call becomes text in its own assistant message, and its result is pulled into the same
  // message, even past the user message between them. Left as a tool message, that result would
  // answer a call that no longer exists. Once no calls remain the tool_calls list is removed. The
  // second "b" is valid, so the result after it stays.
  EXPECT_EQ(json::dump_compact(messages), ordered(R"([
    {"role":"assistant","content":"hi\n\n[Historical tool call with invalid arguments; context only, not a new tool invocation]\nname: f\ncall_id: a\narguments: [1]\n\n[Historical tool call with invalid arguments; context only, not a new tool invocation]\nname: h\ncall_id: <missing>\narguments: <missing>\n\n[Historical tool result for invalid call a; context only]\n[1]",
     "tool_calls":[{"id":"ok","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}},
                   {"id":"z","type":"other","function":{"arguments":"nope"}}]},
    {"role":"user","content":"between"},
    {"role":"tool","tool_call_id":"ok","content":"fine"},
    {"role":"assistant","content":"[Historical tool call with invalid arguments; context only, not a new tool invocation]\nname: f\ncall_id: b\narguments: "},
    {"role":"assistant","content":[],"tool_calls":[{"id":"b","type":"function","function":{"name":"f","arguments":{"k":1}}}]},
    {"role":"tool","tool_call_id":"b"}
  ])"));
  // Where the content is a list the text is added as a part, not joined to a string.
  json::Value parts = J(R"({"content":[]})");
  append_text_to_content(parts, "t");
  EXPECT_EQ(json::dump_compact(parts), R"({"content":[{"type":"text","text":"t"}]})");
}

TEST(MoonshotSchema, RefSiblingsMoveIntoAllOf) {
  struct Case {
    const char* in;
    const char* out;
    // How many schemas are rewritten, nested ones included. The last case gives 5: one each under
    // properties, $defs, items, anyOf and then. Examples and defaults are data, so a "$ref" in
    // them is left alone.
    std::size_t count;
  } cases[] = {
      {R"({"$ref":"#/a"})", R"({"$ref":"#/a"})", 0},
      {R"({"$ref":"#/a","description":"d"})", R"({"description":"d","allOf":[{"$ref":"#/a"}]})", 1},
      {R"({"$ref":"#/a","allOf":[{"x":1}],"d":1})", R"({"d":1,"allOf":[{"x":1},{"$ref":"#/a"}]})",
       1},
      {R"({"allOf":{"x":1},"$ref":"#/a","d":1})", R"({"allOf":[{"$ref":"#/a"}],"d":1})", 1},
      {R"({"$ref":5,"d":1})", R"({"$ref":5,"d":1})", 0},
      {R"({"properties":{"p":{"$ref":"#/p","d":1}},"$defs":{"q":{"$ref":"#/q","d":1}},
          "items":[{"$ref":"#/i","d":1}],"anyOf":[{"$ref":"#/y","d":1}],"then":{"$ref":"#/t","d":1},
          "examples":[{"$ref":"#/e","d":1}],"default":{"$ref":"#/f","d":1}})",
       R"({"properties":{"p":{"d":1,"allOf":[{"$ref":"#/p"}]}},"$defs":{"q":{"d":1,"allOf":[{"$ref":"#/q"}]}},
          "items":[{"d":1,"allOf":[{"$ref":"#/i"}]}],"anyOf":[{"d":1,"allOf":[{"$ref":"#/y"}]}],
          "then":{"d":1,"allOf":[{"$ref":"#/t"}]},
          "examples":[{"$ref":"#/e","d":1}],"default":{"$ref":"#/f","d":1}})",
       5},
  };
  for (const auto& c : cases) {
    json::Value schema = J(c.in);
    // A lone "$ref" needs no change, and neither does one that is not a string. Otherwise the
    // reference goes to the end of an existing allOf list, or into a new list that replaces an
    // allOf of the wrong type.
    EXPECT_EQ(rewrite_moonshot_schema(schema), c.count) << c.in;
    EXPECT_EQ(json::dump_compact(schema), ordered(c.out)) << c.in;
    // A second run finds nothing to do, since each moved reference now stands alone in its object.
    EXPECT_EQ(rewrite_moonshot_schema(schema), 0u) << c.in;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
