// The Copilot header set, the `/models` items as model records and the model commands' JSON.

#include "proxy/providers/copilot_headers.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::providers {
namespace {

CopilotModel model_of(std::string_view item_json) {
  auto item = models::from_text<CopilotModelsResponseItem>(item_json);
  EXPECT_TRUE(item) << item_json;
  return to_copilot_model(std::move(*item));
}

TEST(CopilotHeaders, TheSetHasTwelvePairsAndOneIdForBothIds) {
  auto first = copilot_request_headers("tok");
  auto second = copilot_request_headers("tok");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), 12u);
  const std::vector<std::string> names = {"authorization",
                                          "editor-version",
                                          "editor-plugin-version",
                                          "copilot-integration-id",
                                          "user-agent",
                                          "x-github-api-version",
                                          "openai-intent",
                                          "x-initiator",
                                          "x-interaction-type",
                                          "x-vscode-user-agent-library-version",
                                          "x-request-id",
                                          "x-agent-task-id"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*first)[i].name, names[i]);
  }
  EXPECT_EQ((*first)[0].value, "Bearer tok");
  EXPECT_EQ((*first)[5].value, "2025-10-01");
  EXPECT_EQ((*first)[10].value.size(), 36u);
  EXPECT_EQ((*first)[10].value, (*first)[11].value);
  EXPECT_NE((*first)[10].value, (*second)[10].value);
  auto bad = copilot_request_headers("tok\r\nx: y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProxyErrorKind::AuthError);
}

TEST(CopilotHeaders, PolicyKeepsAllButDisabled) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"id":"a","name":"a","vendor":"v"})", true},
      {R"({"id":"a","name":"a","vendor":"v","policy":{"state":"DisAbled"}})", false},
      {R"({"id":"a","name":"a","vendor":"v","policy":{"state":"enabled"}})", true},
      {R"({"id":"a","name":"a","vendor":"v","policy":{"state":3}})", true},
      {R"({"id":"a","name":"a","vendor":"v","policy":null})", true},
      {R"({"id":"a","name":"a","vendor":"v","policy":"disabled"})", true},
  };
  for (const auto& [text, kept] : cases) {
    auto item = models::from_text<CopilotModelsResponseItem>(text);
    ASSERT_TRUE(item) << text;
    EXPECT_EQ(copilot_model_enabled_by_policy(*item), kept) << text;
  }
}

TEST(CopilotHeaders, CapabilitiesAreReadLeniently) {
  struct Case {
    std::string_view capabilities;
    std::optional<std::uint64_t> window;
    std::optional<std::vector<std::string_view>> efforts;
    std::optional<bool> vision;
  };
  const Case cases[] = {
      {R"({"limits":{"max_prompt_tokens":0,"max_context_window_tokens":128000}})", 128000,
       std::nullopt, std::nullopt},
      {R"({"limits":{"max_prompt_tokens":64000,"max_context_window_tokens":128000}})", 64000,
       std::nullopt, std::nullopt},
      {R"({"limits":{"max_prompt_tokens":1.5}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"limits":{"max_prompt_tokens":-4}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"supports":{"reasoning_effort":["low","HIGH","xhigh",3],"vision":true}})", std::nullopt,
       std::vector<std::string_view>{"low", "xhigh"}, true},
      {R"({"reasoning_effort":["max"],"supports":{"vision":"yes"}})", std::nullopt,
       std::vector<std::string_view>{"max"}, std::nullopt},
      {R"({"supports":{"reasoning_effort":"high"},"reasoning_effort":["low"]})", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"supports":{"reasoning_effort":["huge"]}})", std::nullopt,
       std::vector<std::string_view>{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<json::Value> caps = json::parse(c.capabilities).value();
    EXPECT_EQ(copilot_context_window(caps), c.window) << c.capabilities;
    EXPECT_EQ(copilot_supports_vision(caps), c.vision) << c.capabilities;
    const auto efforts = copilot_reasoning_efforts(caps);
    ASSERT_EQ(efforts.has_value(), c.efforts.has_value()) << c.capabilities;
    if (efforts) {
      std::vector<std::string_view> names;
      for (auto e : *efforts) {
        names.push_back(copilot_reasoning_effort_name(e));
      }
      EXPECT_EQ(names, *c.efforts) << c.capabilities;
    }
  }
  EXPECT_EQ(copilot_context_window(std::nullopt), std::nullopt);
}

TEST(CopilotHeaders, ModelsAreWrittenWithOnlyWhatIsKnown) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"a","name":"A","vendor":"v","supported_endpoints":[]})",
       R"({"id":"a","name":"A","vendor":"v","model_picker_enabled":false})"},
      {R"({"id":"a","name":"A","vendor":"v","model_picker_enabled":true,"billing":{}})",
       R"({"id":"a","name":"A","vendor":"v","model_picker_enabled":true,"billing":{}})"},
      {R"({"id":"a","name":"A","vendor":"v","billing":null,"x":1})",
       R"({"id":"a","name":"A","vendor":"v","model_picker_enabled":false})"},
      {R"({"id":"a","name":"A","vendor":"v","billing":{"auto_discount":0},"supported_endpoints":["/responses"],"capabilities":{"limits":{"max_prompt_tokens":9},"supports":{"parallel_tool_calls":false,"vision":true,"reasoning_effort":["low"]}}})",
       R"({"id":"a","name":"A","vendor":"v","model_picker_enabled":false,"context_window":9,"supported_endpoints":["/responses"],"supports_parallel_tool_calls":false,"supports_vision":true,"reasoning_effort":["low"],"billing":{"auto_discount":0.0}})"},
  };
  for (const auto& [item, written] : cases) {
    EXPECT_EQ(json::dump_compact(copilot_model_json(model_of(item))), written) << item;
  }
  // The auto-routing marker: a billing with a discount, 0 included.
  EXPECT_FALSE(copilot_model_has_auto_marker(
      model_of(R"({"id":"a","name":"A","vendor":"v","billing":{}})")));
  EXPECT_FALSE(copilot_model_has_auto_marker(
      model_of(R"({"id":"a","name":"A","vendor":"v","billing":null})")));
  EXPECT_TRUE(copilot_model_has_auto_marker(
      model_of(R"({"id":"a","name":"A","vendor":"v","billing":{"auto_discount":0}})")));
  EXPECT_EQ(json::dump_compact(copilot_model_list_json({{}, true})),
            R"({"models":[],"autoRoutingSupported":true})");
}

TEST(CopilotHeaders, AnswersReadInBothFormsAndRefuseBrokenItems) {
  EXPECT_EQ(parse_copilot_models_response(R"({"data":[{"id":"a","name":"A","vendor":"v"}],"o":1})")
                ->data.size(),
            1u);
  EXPECT_EQ(parse_copilot_models_response(R"([[{"id":"a","name":"A","vendor":"v"}]])")->data.size(),
            1u);
  EXPECT_FALSE(parse_copilot_models_response(R"({"data":[{"id":"a","name":"A"}]})"));
  EXPECT_FALSE(parse_copilot_models_response(R"({"data":[],"data":[]})"));
  EXPECT_FALSE(parse_copilot_models_response(R"({"items":[]})"));
}

}  // namespace
}  // namespace tallowby::proxy::providers
