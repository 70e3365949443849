// Claude-style names against a Copilot model list: the rewrite into the Copilot spelling, the
// family and version readers, the resolution stages and the endpoint choice.

#include "proxy/providers/copilot_model_map.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::providers {
namespace {

using P = CopilotEndpointPreference;
using K = CopilotEndpointKind;

CopilotModel model(std::string id, std::vector<std::string> endpoints = {"/chat/completions"}) {
  CopilotModel m;
  m.id = std::move(id);
  m.name = m.id;
  m.vendor = "Anthropic";
  m.supported_endpoints = std::move(endpoints);
  return m;
}

TEST(CopilotModelMap, NamesAreRewrittenIntoTheCopilotSpelling) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4.5"},
      {"claude-opus-4-1[1m]", "claude-opus-4.1-1m"},
      {"claude-haiku-4-5", "claude-haiku-4.5"},
      {"claude-sonnet-4[1m]", "claude-sonnet-4-1m"},
      {"claude-opus-4.6[1m]", "claude-opus-4.6-1m"},
      {"Claude-Sonnet-4-5", "Claude-Sonnet-4.5"},
      {"  claude-haiku-4-5  ", "claude-haiku-4.5"},
      {"claude-sonnet-4-20250514", std::nullopt},
      {"claude-3-5-sonnet-20241022", std::nullopt},
      {"claude-sonnet-4.5", std::nullopt},
      {"claude-opus-4.1-1m", std::nullopt},
      {"  claude-sonnet-4.5 ", std::nullopt},
      {"gpt-5", std::nullopt},
      {"claude-", std::nullopt},
      {"claude-x", std::nullopt},
      {"claude-sonnet-4-5-2025092", "claude-sonnet-4-5.2025092"},  // 7 digits: no date
      {"claude-sonnet-4-202509290", "claude-sonnet-4.202509290"},  // 9 digits: no date
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(normalize_copilot_model_name(name), expected) << name;
  }
}

TEST(CopilotModelMap, FamilyVersionAndSuffixAreRead) {
  EXPECT_EQ(claude_model_family("claude-Opus-sonnet"), "sonnet");  // haiku, sonnet, opus order
  EXPECT_EQ(claude_model_family("gpt-5"), std::nullopt);
  const std::pair<std::string_view, std::optional<std::pair<std::uint32_t, std::uint32_t>>>
      versions[] = {
          {"claude-sonnet-4.5", std::pair{4u, 5u}},  {"claude-sonnet-4", std::pair{4u, 0u}},
          {"claude-opus-4.1-1m", std::pair{4u, 1u}}, {"claude-sonnet-4-5", std::pair{4u, 0u}},
          {"claude-3-5-sonnet", std::nullopt},       {"claude-sonnet-x", std::nullopt}};
  for (const auto& [name, v] : versions) {
    EXPECT_EQ(claude_model_version(name), v) << name;
  }
  EXPECT_EQ(strip_long_context_suffix("claude-opus-4.1-1M"),
            std::pair(std::string("claude-opus-4.1"), true));
  EXPECT_EQ(strip_long_context_suffix("x[1M]"), std::pair(std::string("x"), true));
  EXPECT_EQ(strip_long_context_suffix("x[1m]-1m"), std::pair(std::string("x[1m]"), true));
  EXPECT_EQ(strip_long_context_suffix("gpt"), std::pair(std::string("gpt"), false));
}

TEST(CopilotModelMap, EndpointsAreMatchedKindByKind) {
  const std::vector<std::string> both = {"/chat/completions", "/v1/responses/?beta=1"};
  EXPECT_EQ(pick_model_endpoint(both, copilot_endpoint_kinds(P::ResponsesOrChat)),
            (CopilotModelEndpoint{"/v1/responses", K::Responses}));
  EXPECT_EQ(pick_model_endpoint(both, copilot_endpoint_kinds(P::Responses)),
            (CopilotModelEndpoint{"/v1/responses", K::Responses}));
  EXPECT_EQ(pick_model_endpoint({"/v1/responses/?x"}, copilot_endpoint_kinds(P::ChatCompletions)),
            std::nullopt);
  EXPECT_EQ(
      pick_model_endpoint({"/V1/Chat/Completions/"}, copilot_endpoint_kinds(P::ChatCompletions)),
      (CopilotModelEndpoint{"/V1/Chat/Completions", K::ChatCompletions}));
  EXPECT_EQ(pick_model_endpoint({"/v1/messages"}, copilot_endpoint_kinds(P::ResponsesOrChat)),
            std::nullopt);
}

TEST(CopilotModelMap, ResolutionTakesExactThenFamilyThenSuffix) {
  const std::vector<CopilotModel> list = {
      model("claude-sonnet-4"),
      model("claude-sonnet-4.5"),
      model("claude-sonnet-4.5-1m"),
      model("gpt-5", {"/responses"}),
      model("Claude-Opus-4.1"),
      model("claude-opus-4.1-b"),
      model("o3-mini"),
  };
  struct Case {
    std::string_view requested;
    P preference;
    std::optional<std::string> id;
    std::optional<std::string> send_as;
  };
  const Case cases[] = {
      // Exact, letter case ignored: the requested spelling is sent.
      {"GPT-5", P::Any, "gpt-5", std::nullopt},
      // Exact after the rewrite: the rewritten name is sent.
      {"claude-sonnet-4-5-20250929", P::Any, "claude-sonnet-4.5", "claude-sonnet-4.5"},
      // Family: the newest Sonnet.
      {"claude-sonnet-latest", P::Any, "claude-sonnet-4.5", "claude-sonnet-4.5"},
      // Long context: the newest "-1m" Sonnet.
      {"claude-sonnet-4[1m]", P::Any, "claude-sonnet-4.5-1m", "claude-sonnet-4.5-1m"},
      // Opus: equal versions, the later entry wins.
      {"claude-opus", P::Any, "claude-opus-4.1-b", "claude-opus-4.1-b"},
      // Family without a fitting endpoint: not found, and no suffix stage.
      {"claude-sonnet-4.5-x", P::Responses, std::nullopt, std::nullopt},
      {"claude-haiku-9-1m", P::Any, std::nullopt, std::nullopt},
      // Suffix: no family word.
      {"o3-mini-1M", P::Any, "o3-mini", "o3-mini"},
      {"o3-mini[1m]", P::Any, "o3-mini", "o3-mini"},
      {"o4", P::Any, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = resolve_copilot_model(c.requested, list, c.preference);
    EXPECT_EQ(r.model ? std::optional(r.model->id) : std::nullopt, c.id) << c.requested;
    EXPECT_EQ(r.send_as, c.send_as) << c.requested;
  }
}

TEST(CopilotModelMap, LongContextFallsBackToTheOrdinaryFamily) {
  const std::vector<CopilotModel> list = {model("claude-sonnet-4"), model("claude-sonnet-4.5")};
  EXPECT_EQ(pick_newest_family_model(list, "sonnet", true, P::Any), std::nullopt);
  const auto r = resolve_copilot_model("claude-sonnet-4[1m]", list, P::Any);
  ASSERT_NE(r.model, nullptr);
  EXPECT_EQ(r.model->id, "claude-sonnet-4.5");
}

TEST(CopilotModelMap, TargetsCarryTheirEndpointOrNone) {
  const std::vector<CopilotModel> list = {model("gpt-5", {"/chat/completions"}),
                                          model("gpt-5.1", {"/chat/completions", "/responses"})};
  EXPECT_EQ(resolve_copilot_model_target("gpt-5", list, P::Responses),
            (ResolvedCopilotModel{"gpt-5", "Anthropic", std::nullopt}));
  EXPECT_EQ(resolve_copilot_model_target("gpt-5.1", list, P::ResponsesOrChat),
            (ResolvedCopilotModel{"gpt-5.1", "Anthropic",
                                  CopilotModelEndpoint{"/responses", K::Responses}}));
  EXPECT_EQ(resolve_copilot_model_target("nope", list, P::Any), std::nullopt);
  EXPECT_EQ(find_copilot_model("GPT-5", list)->id, "gpt-5");
}

TEST(CopilotModelMap, RequestBodiesGetTheCopilotName) {
  EXPECT_EQ(normalize_copilot_request_model(json::Value{{"model", "claude-haiku-4-5"}, {"x", 1}}),
            (json::Value{{"model", "claude-haiku-4.5"}, {"x", 1}}));
  EXPECT_EQ(normalize_copilot_request_model(json::Value{{"model", "gpt-5"}}),
            (json::Value{{"model", "gpt-5"}}));
  EXPECT_EQ(normalize_copilot_request_model(json::Value::array()), json::Value::array());
}

}  // namespace
}  // namespace tallowby::proxy::providers
