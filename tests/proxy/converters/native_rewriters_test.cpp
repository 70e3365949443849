// The request rewrites for native Responses upstreams: namespace flattening and restoring, the
// Kimi history reorder, repeated-key merging in replayed arguments, and the xAI sanitiser.

#include <gtest/gtest.h>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "proxy/rewriters/argument_repair.hpp"
#include "proxy/rewriters/codex_namespace.hpp"
#include "proxy/rewriters/kimi_history.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"

namespace tallowby::proxy::rewriters {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string dump(const json::Value& v) { return json::dump_compact(v); }

TEST(NamespaceTools, FlattensToolsCallsAndToolChoice) {
  json::Value body = parse(R"({"tools":[{"type":"function","name":"a"},
    {"type":"namespace","name":" ns ","tools":[{"type":"function","name":" b ","strict":true},
      {"type":"custom","name":"c"}]},
    {"type":"namespace","name":"kids","children":[{"type":"function","name":"d"}]},
    {"type":"namespace","name":"bad","tools":{"type":"function","name":"e"}}],
   "input":[{"type":"function_call","namespace":"ns","name":"b","call_id":"c1"},
            {"type":"function_call","namespace":"zz","name":"b"}],
   "tool_choice":{"type":"function","namespace":"ns","name":"b"}})");
  auto changed = flatten_namespace_tools(body);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(
      dump(body["tools"]),
      R"([{"type":"function","name":"a"},{"type":"function","name":"ns__b","strict":true},{"type":"function","name":"kids__d"}])");
  EXPECT_EQ(
      dump(body["input"]),
      R"([{"type":"function_call","call_id":"c1","name":"ns__b"},{"type":"function_call","namespace":"zz","name":"b"}])");
  EXPECT_EQ(dump(body["tool_choice"]), R"({"type":"function","name":"ns__b"})");

  json::Value choice = parse(R"({"tools":[{"type":"namespace","name":"n","tools":[]}],
                                 "tool_choice":{"type":"namespace","name":"n"}})");
  ASSERT_TRUE(flatten_namespace_tools(choice));
  EXPECT_EQ(choice["tool_choice"], "auto");
}

TEST(NamespaceTools, BlankNamespaceAndRequestsWithoutNamespaces) {
  json::Value blank =
      parse(R"({"tools":[{"type":"namespace","name":"  ","tools":[{"type":"function","name":"x"}]}],
    "input":[{"type":"function_call","namespace":"  ","name":"x"}]})");
  ASSERT_TRUE(flatten_namespace_tools(blank));
  EXPECT_EQ(dump(blank["tools"]), R"([{"type":"function","name":"__x"}])");
  EXPECT_EQ(dump(blank["input"]), R"([{"type":"function_call","namespace":"  ","name":"x"}])");

  const std::string plain =
      R"({"tools":[{"type":"function","name":"a"}],"input":[{"type":"function_call","namespace":"ns","name":"b"}]})";
  json::Value untouched = parse(plain);
  auto r = flatten_namespace_tools(untouched);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(dump(untouched), plain);
}

TEST(NamespaceTools, CollisionsAreErrorsAndLeaveTheBody) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"tools":[{"type":"custom","name":"ns__b"},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"b"}]}]})",
       "namespace tool ns/b flattens to ns__b which collides with a top-level tool of the same "
       "name; rename one of them"},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"_b"}]},{"type":"namespace","name":"ns_","tools":[{"type":"function","name":"b"}]}]})",
       "namespace tools ns/_b and ns_/b both flatten to ns___b; rename one of them"},
  };
  for (const auto& c : cases) {
    json::Value body = parse(c.body);
    const std::string before = dump(body);
    auto r = flatten_namespace_tools(body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(dump(body), before);
  }
  // The same pair twice is sent once.
  json::Value twice =
      parse(R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"b"}]},
                                         {"type":"namespace","name":"ns","tools":[{"type":"function","name":"b"}]}]})");
  ASSERT_TRUE(flatten_namespace_tools(twice));
  EXPECT_EQ(twice["tools"].size(), 1u);
}

TEST(NamespaceTools, RestoreGivesCallsTheirNamespaceBack) {
  const NamespaceToolMap map{{"ns__b", {"ns", "b"}}};
  json::Value answer = parse(
      R"({"output":[{"type":"function_call","name":"ns__b","call_id":"c"},{"type":"function_call","name":"other"}]})");
  EXPECT_TRUE(restore_namespaced_calls(answer, map));
  EXPECT_EQ(
      dump(answer["output"]),
      R"([{"type":"function_call","name":"b","call_id":"c","namespace":"ns"},{"type":"function_call","name":"other"}])");
  EXPECT_FALSE(restore_namespaced_calls(answer, {}));
}

TEST(KimiHistory, MovesAssistantMessagesOutOfOpenToolGroups) {
  auto call = [](std::string id) {
    return R"({"type":"function_call","call_id":")" + id + R"("})";
  };
  auto out = [](std::string id) {
    return R"({"type":"function_call_output","call_id":")" + id + R"("})";
  };
  auto said = [](std::string t) {
    return R"({"role":"assistant","content":[{"type":"output_text","text":")" + t + R"("}]})";
  };
  const std::string user = R"({"role":"user","content":"go"})";
  const std::string empty = R"({"role":"assistant","content":[{"type":"output_text","text":""}]})";
  const std::string empty_list = R"({"role":"assistant","content":[]})";
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> want;
    bool changed;
  } cases[] = {
      {{call("A"), said("x"), out("A")}, {said("x"), call("A"), out("A")}, true},
      {{call("A"), call("B"), said("x"), out("A"), said("y"), out("B")},
       {said("x"), said("y"), call("A"), call("B"), out("A"), out("B")},
       true},
      {{call("A"), user, said("x"), out("A")}, {call("A"), user, said("x"), out("A")}, false},
      {{call("A"), out("A"), said("x"), call("B"), out("B")},
       {call("A"), out("A"), said("x"), call("B"), out("B")},
       false},
      {{empty, empty_list}, {empty_list}, true},
      {{R"({"type":"function_call"})", said("x"), out("A")},
       {R"({"type":"function_call"})", said("x"), out("A")},
       false},
  };
  for (const auto& c : cases) {
    auto list = [](const std::vector<std::string>& items) {
      std::string s = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        s += (i ? "," : "") + items[i];
      }
      return s + "]";
    };
    json::Value body = parse(R"({"input":)" + list(c.input) + "}");
    EXPECT_EQ(rewrite_kimi_history(body), c.changed) << list(c.input);
    EXPECT_EQ(dump(body["input"]), dump(parse(list(c.want)))) << list(c.input);
  }
  // No assistant message at all: untouched, even with empty text parts elsewhere.
  json::Value none =
      parse(R"({"input":[{"role":"user","content":[{"type":"input_text","text":""}]}]})");
  EXPECT_FALSE(rewrite_kimi_history(none));
}

TEST(ArgumentRepair, MergesRepeatedKeysAndLeavesTheRestByteForByte) {
  struct Case {
    std::string_view arguments;
    std::optional<std::string_view> want;  // none: unchanged
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"x":{"k":1,"k":2},"y":[{"k":1,"k":2,"k":3}]})", R"({"x":{"k":2},"y":[{"k":3}]})"},
      {R"( {"b":1, "a":2} )", std::nullopt},
      {"   ", std::nullopt},
      {R"({"a":1,"a":2} trailing)", std::nullopt},
      {R"({"a":1,"a":)", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Value body = json::Value::object();
    body["input"] =
        json::Value::array({json::Value{{"type", "message"}},
                            json::Value{{"type", "function_call"}, {"arguments", c.arguments}}});
    const std::uint64_t n = merge_repeated_argument_keys(body);
    EXPECT_EQ(n, c.want ? 1u : 0u) << c.arguments;
    EXPECT_EQ(body["input"][1]["arguments"].get<std::string>(), c.want.value_or(c.arguments));
  }
  // Counts: three repeats in one text still replace one item.
  json::Reader reader(R"({"x":{"k":1,"k":2},"y":[{"k":1,"k":2,"k":3}]})");
  auto counted = read_counted_value(reader);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->repeated, 3u);
  // Other item kinds are never touched.
  json::Value other = parse(
      R"({"input":[{"type":"custom_tool_call","arguments":"{\"a\":1,\"a\":2}"},{"type":"function_call","arguments":{"a":1}}]})");
  EXPECT_EQ(merge_repeated_argument_keys(other), 0u);
}

TEST(XaiSanitiser, ToolParameterSchemas) {
  struct Case {
    std::string_view tool;
    std::optional<std::string_view> want;  // none: unchanged
  } cases[] = {
      {R"({"type":"function","name":"f"})",
       R"({"type":"function","name":"f","parameters":{"type":"object","properties":{},"additionalProperties":true}})"},
      {R"({"type":"function","function":{"name":"f"}})",
       R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{},"additionalProperties":true}}})"},
      {R"({"parameters":{"type":"object","properties":{"a":{"type":"string"}}}})", std::nullopt},
      {R"({"parameters":{"type":"object","anyOf":[{"type":"object"},{"type":"object"}]}})",
       std::nullopt},
      {R"({"parameters":{"anyOf":[{"type":"object","properties":{"a":{}}},{"type":"string"}]}})",
       R"({"parameters":{"type":"object","properties":{"a":{}}}})"},
      {R"({"parameters":{"oneOf":[{"type":"object","properties":{"a":{},"b":{}},"required":["a","b"]},{"type":"object","properties":{"b":{"x":1},"c":{}},"required":["b"]},{"type":"null"}]}})",
       R"({"parameters":{"type":"object","properties":{"a":{},"b":{},"c":{}},"required":["b"]}})"},
      {R"({"parameters":{"type":"array","items":{}}})",
       R"({"parameters":{"type":"object","items":{},"properties":{}}})"},
  };
  for (const auto& c : cases) {
    json::Value tool = parse(c.tool);
    const json::Value* params = json::find_member(tool, "parameters");
    if (params == nullptr) {
      if (const json::Value* fn = json::find_member(tool, "function")) {
        params = json::find_member(*fn, "parameters");
      }
    }
    EXPECT_EQ(sanitize_tool_parameters(tool, params), c.want.has_value()) << c.tool;
    EXPECT_EQ(dump(tool), dump(parse(c.want.value_or(c.tool))));
  }
}

TEST(XaiSanitiser, AgentMessagesAndOrphanToolOutputsBecomeUserMessages) {
  json::Value agent = parse(
      R"({"type":" agent_message ","content":[{"type":"output_text","text":"done"},{"type":"output_text"},{"type":"encrypted_content","encrypted_content":"E"}],"id":"amsg_1"})");
  EXPECT_TRUE(agent_message_to_user_message(agent));
  EXPECT_EQ(
      dump(agent),
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"done"},{"type":"input_text","text":"E"}],"id":"amsg_1"})");

  json::Value body = parse(R"({"input":[
    {"type":"function_call_output","output":"ok"},
    {"type":"function_call_output","call_id":"  ","output":[{"type":"input_image","image_url":"u"},{"type":"x","v":1}]},
    {"type":"function_call_output","output":{"a":1}},
    {"type":"function_call_output"},
    {"type":"function_call_output","call_id":"c1","output":"kept"}]})");
  EXPECT_TRUE(rewrite_orphan_tool_outputs(body));
  const std::string marker(kOrphanToolOutputMarker);
  const json::Value& in = body["input"];
  EXPECT_EQ(in[0]["content"][0]["text"], marker + "\nok");
  EXPECT_EQ(
      dump(in[1]["content"]),
      R"([{"type":"input_text","text":"[tool_result without a matching tool_call]"},{"type":"input_image","image_url":"u"},{"type":"input_text","text":"{\"type\":\"x\",\"v\":1}"}])");
  EXPECT_EQ(in[2]["content"][0]["text"], marker + "\n{\"a\":1}");
  EXPECT_EQ(in[3]["content"][0]["text"], marker);
  EXPECT_EQ(in[4]["output"], "kept");
}

TEST(XaiSanitiser, IntegralFloatsInArguments) {
  json::Value v = parse(
      R"({"output":[{"type":"function_call","arguments":"{\"n\":3.0,\"f\":2.5,\"neg\":-2.0}"},
                   {"type":"function_call","arguments":"{\"n\":3}"},
                   {"type":"function_call","arguments":"not json"},
                   {"type":"response.function_call_arguments.delta","delta":"{\"n\":1.0}","arguments":{"x":1.0}}]})");
  EXPECT_TRUE(normalize_function_call_arguments(v));
  EXPECT_EQ(v["output"][0]["arguments"], R"({"n":3,"f":2.5,"neg":-2})");
  EXPECT_EQ(v["output"][1]["arguments"], R"({"n":3})");
  EXPECT_EQ(v["output"][2]["arguments"], "not json");
  EXPECT_TRUE(v["output"][3]["arguments"]["x"].is_number_float());
}

}  // namespace
}  // namespace tallowby::proxy::rewriters
