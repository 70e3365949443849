// A provider's local request overrides (headers and body) and the rebuild of a client body for
// a later provider.

#include <gtest/gtest.h>

#include "proxy/forwarder/headers.hpp"
#include "proxy/forwarder/request_body.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// Bad JSON marks the test as failed but lets it go on with a default value, so the empty result is
// not dereferenced.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

TEST(RequestOverridesTest, HeaderOverridesAreCleanedAndNeverTouchProtectedNames) {
  models::LocalProxyRequestOverrides o;
  // Only the first entry may get through, trimmed and in lower case. The next four have protected
  // names, and the last three are dropped for a space in the name, a line break in the value and a
  // blank name.
  o.headers = {{"  X-Team  ", "blue"},       {"Authorization", "Bearer stolen"},
               {"host", "evil.example"},     {"content-type", "text/plain"},
               {"accept-encoding", "br"},    {"bad name", "x"},
               {"x-multi", "line\r\nbreak"}, {"   ", "empty"}};
  HeaderList headers = {{"x-team", "red"}, {"authorization", "Bearer real"}};
  apply_local_header_overrides(headers, o, false);
  // x-team came first and is expected last, as the old entry is removed and the override added at
  // the end.
  EXPECT_EQ(headers, (HeaderList{{"authorization", "Bearer real"}, {"x-team", "blue"}}));

  HeaderList copilot = {{"x-team", "red"}};
  // With the last argument true no override is applied, not even the harmless X-Team.
  apply_local_header_overrides(copilot, o, true);
  EXPECT_EQ(copilot, (HeaderList{{"x-team", "red"}}));
}

TEST(RequestOverridesTest, BodyOverrideMergesObjectsAndKeepsTheToolsStream) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> patch;
    std::string expected;
    bool changed;
  };
  // Only the top-level "stream" is protected; the one inside "metadata" goes from 1 to 2 like any
  // other key. Results are compared as text, so key order counts: existing keys keep their place
  // and new ones follow.
  const std::vector<Case> cases = {
      {"stream kept, temperature set", R"({"stream":true,"model":"m"})",
       R"({"stream":false,"temperature":0.2})", R"({"stream":true,"model":"m","temperature":0.2})",
       true},
      {"nested objects merge key by key, nested stream too", R"({"metadata":{"a":1,"stream":1}})",
       R"({"metadata":{"b":2,"stream":2}})", R"({"metadata":{"a":1,"stream":2,"b":2}})", true},
      {"arrays and null replace", R"({"stop":["a"],"x":1})", R"({"stop":["b"],"x":null})",
       R"({"stop":["b"],"x":null})", true},
      {"equal values report no change", R"({"temperature":1})", R"({"temperature":1})",
       R"({"temperature":1})", false},
      {"an integer is not the same as a float", R"({"temperature":1})", R"({"temperature":1.0})",
       R"({"temperature":1.0})", true},
      {"a non-object override is ignored", R"({"a":1})", R"([1,2])", R"({"a":1})", false},
      {"no override", R"({"a":1})", std::nullopt, R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    json::Value body = parse(c.body);
    std::optional<json::Value> patch;
    // An absent patch stays an empty optional, which is different from a patch holding JSON null.
    if (c.patch) {
      patch = parse(*c.patch);
    }
    EXPECT_EQ(apply_body_override(body, patch), c.changed) << c.name;
    EXPECT_EQ(json::dump_compact(body), c.expected) << c.name;
  }
}

TEST(RequestOverridesTest, ReplayRebuildsTheBodyWithItsModel) {
  // Empty kept bytes stand for an empty object, so the model becomes its only key. In the next
  // case the kept model "x" is replaced where it stands, ahead of "a".
  auto only_model = replay_request_body(RetryMaterial{KeptBytes(""), json::Value("m")});
  ASSERT_TRUE(only_model);
  EXPECT_EQ(json::dump_compact(*only_model), R"({"model":"m"})");

  auto full =
      replay_request_body(RetryMaterial{KeptBytes(R"({"model":"x","a":1})"), json::Value("m")});
  ASSERT_TRUE(full);
  EXPECT_EQ(json::dump_compact(*full), R"({"model":"m","a":1})");

  auto broken = replay_request_body(RetryMaterial{KeptBytes("{oops"), std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ProxyErrorKind::InternalError);
  EXPECT_NE(broken.error().display().find("Failed to replay request body: "), std::string::npos);

  std::optional<json::Value> slot;
  const RetryMaterial material{KeptBytes(R"({"a":1})"), std::nullopt};
  const models::OptimizerConfig optimizer{.enabled = true};
  models::Provider plain;
  auto first = prepare_retry_body(slot, optimizer, material, plain);
  // This material cannot be parsed, so the call succeeds only if the filled slot is used again and
  // the kept bytes are left alone.
  auto second =
      prepare_retry_body(slot, optimizer, RetryMaterial{KeptBytes("{oops"), std::nullopt}, plain);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second) << "the slot is prepared once";
}

TEST(RetryBody, BedrockProvidersGetTheOptimisersAgainOnTheReplayedBody) {
  const RetryMaterial material{KeptBytes(R"({"max_tokens":100,"messages":[]})"),
                               json::Value("claude-x-3")};
  models::Provider bedrock;
  bedrock.settings_config = json::Value{{"env", {{"CLAUDE_CODE_USE_BEDROCK", "1"}}}};
  models::Provider numeric_flag;
  // The number 1 instead of the text "1"; only the text marks a Bedrock provider.
  numeric_flag.settings_config = json::Value{{"env", {{"CLAUDE_CODE_USE_BEDROCK", 1}}}};
  struct Case {
    const char* name;
    models::OptimizerConfig optimizer;
    const models::Provider* provider;
    // With max_tokens at 100 the added thinking budget is 99, one below the limit. The model from
    // the retry material is appended after the kept keys in each case, whether the optimisers run
    // or not.
    const char* body;
  } cases[] = {
      {"bedrock",
       {.enabled = true},
       &bedrock,
       R"({"max_tokens":100,"messages":[],"model":"claude-x-3","thinking":{"type":"enabled","budget_tokens":99},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"optimiser off",
       {.enabled = false},
       &bedrock,
       R"({"max_tokens":100,"messages":[],"model":"claude-x-3"})"},
      {"flag not the text 1",
       {.enabled = true},
       &numeric_flag,
       R"({"max_tokens":100,"messages":[],"model":"claude-x-3"})"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty slot, or it would get the body prepared for the case before it.
    std::optional<json::Value> slot;
    auto body = prepare_retry_body(slot, c.optimizer, material, *c.provider);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(json::dump_compact(**body), c.body) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
