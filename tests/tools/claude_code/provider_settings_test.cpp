// Which keys of Claude Code's settings a provider owns, the split and the plans that replace one
// provider's part of settings.json, and the model-key normalisation.

#include "tools/claude_code/provider_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/settings_keys.hpp"
#include "json_text.hpp"

namespace tallowby::tools::claude_code {
namespace {

std::string patched(const live::JsonPatchSet& plan, std::string_view doc) {
  json::Value root = parse_json(doc);
  auto ok = live::apply_json_patches(plan, "settings.json", root);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return json::dump_compact(root);
}

TEST(ClaudeKeys, SensitiveKeysByNameSuffixAndPart) {
  const std::pair<const char*, bool> cases[] = {
      {"my_api_key", true},           {"GITHUB_TOKEN", true}, {"GITHUB_TOKENS", false},
      {"ANTHROPIC_AUTH_TOKEN", true}, {"token", true},        {"DB_PASSWORD_FILE", true},
      {"x_cookie_jar", true},         {"HTTP_PROXY", false},  {"MAX_TOKENS", false},
      {"AWS_ACCESS_KEY_ID", true},    {"headers", true},      {"SESSION_AUTHORIZATION", true},
  };
  for (const auto& [key, sensitive] : cases) {
    EXPECT_EQ(is_sensitive_key(key), sensitive) << key;
  }
}

TEST(ClaudeKeys, TruthyEnvValues) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"1", true},      {"\" Yes \"", true},
      {"\"ON\"", true}, {"2", true},      {"0", false},
      {"false", false}, {"\"0\"", false}, {"\"enabled\"", false},
      {"null", false},
  };
  for (const auto& [text, truthy] : cases) {
    EXPECT_EQ(is_truthy_env_value(parse_json(text)), truthy) << text;
  }
}

// The 38 names a provider writes are exactly the names a removal blanks.
TEST(ClaudeKeys, ProviderOwnedEnvNamesAreTheBlankOnRemoveList) {
  std::vector<std::string> names = {"ANTHROPIC_BASE_URL",
                                    "ANTHROPIC_AUTH_TOKEN",
                                    "ANTHROPIC_API_KEY",
                                    "ANTHROPIC_CUSTOM_HEADERS",
                                    "ANTHROPIC_MODEL",
                                    "ANTHROPIC_SMALL_FAST_MODEL",
                                    "CLAUDE_CODE_SUBAGENT_MODEL",
                                    "CLAUDE_CODE_USE_BEDROCK",
                                    "CLAUDE_CODE_USE_VERTEX",
                                    "CLAUDE_CODE_USE_FOUNDRY",
                                    "CLAUDE_CODE_USE_GATEWAY",
                                    "CLAUDE_CODE_USE_MANTLE",
                                    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
                                    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
                                    "CLAUDE_CODE_DISABLE_THINKING",
                                    "CLAUDE_CODE_EXTRA_BODY",
                                    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
                                    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
                                    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
                                    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
                                    "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT",
                                    "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING",
                                    "CLAUDE_CODE_DISABLE_ARTIFACT",
                                    "CLAUDE_CODE_AUTO_MODE_SERVER",
                                    "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT",
                                    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"};
  for (const char* family : {"OPUS", "FABLE", "SONNET", "HAIKU"}) {
    for (const char* tail : {"_MODEL", "_MODEL_NAME", "_MODEL_DESCRIPTION"}) {
      names.push_back(std::string("ANTHROPIC_DEFAULT_") + family + tail);
    }
  }
  ASSERT_EQ(names.size(), 38u);
  for (const auto& name : names) {
    EXPECT_TRUE(is_provider_owned_claude_env_key(name)) << name;
  }
  for (const char* name : {"anthropic_base_url", "CLAUDE_CODE_USE_BEDROCK_X", "ENABLE_TOOL_SEARCH",
                           "DISABLE_INTERLEAVED_THINKING", "CLAUDE_CODE_DISABLE_1M_CONTEXT",
                           "ANTHROPIC_DEFAULT_OPUS_MODEL_X", "AWS_REGION", "MY_VAR"}) {
    EXPECT_FALSE(is_provider_owned_claude_env_key(name)) << name;
  }
}

TEST(ClaudeKeys, OwnershipFlagsAndShareability) {
  struct Case {
    const char* name;
    bool provider_env, flag, shareable_env;
  };
  const Case cases[] = {
      {"ANTHROPIC_BASE_URL", true, false, false},
      {"AWS_REGION", true, false, false},
      {"VERTEX_REGION_CLAUDE_4", true, false, false},
      {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", true, false, false},
      {"CLAUDE_CODE_SKIP_AUTH", true, false, false},  // prefix and suffix share "_"
      {"claude_code_use_bedrock", false, false, true},
      {"CLAUDE_CODE_OAUTH_TOKEN", true, false, false},
      {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", false, true, false},
      {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", false, true, false},
      {"ENABLE_TOOL_SEARCH", false, true, true},
      {"MY_SERVICE_TOKEN", false, false, false},
      {"EDITOR", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_claude_provider_env_key(c.name), c.provider_env) << c.name;
    EXPECT_EQ(is_claude_env_flag(c.name), c.flag) << c.name;
    EXPECT_EQ(is_shareable_claude_env_key(c.name), c.shareable_env) << c.name;
  }
  EXPECT_FALSE(is_shareable_claude_setting_key("model"));
  EXPECT_FALSE(is_shareable_claude_setting_key("apiKeyHelper"));
  EXPECT_TRUE(is_shareable_claude_setting_key("permissions"));
}

TEST(ClaudeKeys, ModelKeysNormalised) {
  struct Case {
    const char* in;
    const char* out;
    bool changed;
  };
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_MODEL":"m1"}})",
       R"({"env":{"ANTHROPIC_MODEL":"m1","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m1",)"
       R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"m1","ANTHROPIC_DEFAULT_OPUS_MODEL":"m1"}})",
       true},
      {R"({"env":{"ANTHROPIC_SMALL_FAST_MODEL":"f1"}})",
       R"({"env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL":"f1","ANTHROPIC_DEFAULT_SONNET_MODEL":"f1",)"
       R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"f1"}})",
       true},
      {R"({"env":{"ANTHROPIC_MODEL":"m","ANTHROPIC_SMALL_FAST_MODEL":"f","ANTHROPIC_DEFAULT_OPUS_MODEL":5}})",
       R"({"env":{"ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":5,)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"f","ANTHROPIC_DEFAULT_SONNET_MODEL":"m"}})",
       true},
      {R"({"env":{"EDITOR":"vim"}})", R"({"env":{"EDITOR":"vim"}})", false},
      {R"({"env":"x"})", R"({"env":"x"})", false},
  };
  for (const auto& c : cases) {
    json::Value v = parse_json(c.in);
    EXPECT_EQ(normalise_claude_model_keys(v), c.changed) << c.in;
    EXPECT_TRUE(json::equal(v, parse_json(c.out))) << json::dump_compact(v);
  }
}

TEST(ClaudeSplit, ProviderPartsInSourceOrder) {
  const auto split = split_claude_provider_settings(
      parse_json(R"({"model":"opus","permissions":{"allow":[]},"env":{"ANTHROPIC_BASE_URL":"u",)"
        R"("CLAUDE_CODE_DISABLE_THINKING":"1","EDITOR":"vim"}})"));
  EXPECT_EQ(json::dump_compact(split.settings), R"({"model":"opus"})");
  EXPECT_EQ(json::dump_compact(split.env), R"({"ANTHROPIC_BASE_URL":"u"})");
  EXPECT_EQ(json::dump_compact(split.flags), R"({"CLAUDE_CODE_DISABLE_THINKING":"1"})");

  const std::pair<const char*, const char*> bedrock[] = {
      {R"(" TRUE ")", R"({"CLAUDE_CODE_USE_BEDROCK":" TRUE ","AWS_BEARER_TOKEN_BEDROCK":"k"})"},
      {R"("0")", R"({"CLAUDE_CODE_USE_BEDROCK":"0"})"},
  };
  for (const auto& [flag, env] : bedrock) {
    const auto s = split_claude_provider_settings(
        parse_json(std::string(R"({"apiKey":"k","env":{"CLAUDE_CODE_USE_BEDROCK":)") + flag + "}}"));
    EXPECT_EQ(json::dump_compact(s.env), env) << flag;
    EXPECT_EQ(s.settings.contains("apiKey"), std::string(flag) == R"("0")") << flag;
  }
}

TEST(ClaudePlans, ProviderSwitchKeepsUserKeysAndUntouchedFlags) {
  const auto previous = split_claude_provider_settings(
      parse_json(R"({"env":{"ANTHROPIC_BASE_URL":"a","CLAUDE_CODE_EXTRA_BODY":"{}"}})"));
  const auto next = split_claude_provider_settings(parse_json(R"({"env":{"ANTHROPIC_BASE_URL":"b"}})"));
  const auto plan = claude_provider_key_filter(&previous, next);
  struct Case {
    const char* live;
    const char* expected;
  };
  const Case cases[] = {
      // The flag the previous provider wrote goes; the user's variable stays.
      {R"({"model":"x","env":{"ANTHROPIC_BASE_URL":"a","CLAUDE_CODE_EXTRA_BODY":"{}","U":"1"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"b","U":"1"}})"},
      // A flag the user changed stays.
      {R"({"env":{"CLAUDE_CODE_EXTRA_BODY":"{\"a\":1}"}})",
       R"({"env":{"CLAUDE_CODE_EXTRA_BODY":"{\"a\":1}","ANTHROPIC_BASE_URL":"b"}})"},
      // Stale window values go, other values stay.
      {R"({"env":{"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"131072","CLAUDE_CODE_MAX_CONTEXT_TOKENS":"5"}})",
       R"({"env":{"CLAUDE_CODE_MAX_CONTEXT_TOKENS":"5","ANTHROPIC_BASE_URL":"b"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patched(plan, c.live), json::dump_compact(parse_json(c.expected))) << c.live;
  }
}

TEST(ClaudePlans, BlankRuleNamesAndTheirRemoval) {
  auto plan = claude_provider_key_filter(nullptr, split_claude_provider_settings(parse_json(R"({})")));
  claude_add_env_blank_rule(plan);
  const json::Value live_settings =
      parse_json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"",)"
        R"("AWS_REGION":"r","ANTHROPIC_MODEL":null,"U":"1"}})");
  // Owned names with a value are blanked, blank or null ones and other owned names removed.
  EXPECT_EQ(patched(plan, json::dump_compact(live_settings)),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","U":"1"}})");
  const auto names = claude_blanked_env_names(plan, live_settings);
  EXPECT_EQ(names, std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN"});
  EXPECT_EQ(patched(claude_remove_blank_env_plan(names),
                    R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","U":"1"}})"),
            R"({"env":{"U":"1"}})");
  EXPECT_TRUE(claude_blanked_env_names(claude_remove_blank_env_plan(names), live_settings).empty());
}

// The names are found on `env` and the members the plan's paths start with, not on a copy of the
// whole file; a path through a member that is no object fails the plan there as it does in the
// file itself, and names nothing.
TEST(ClaudePlans, BlankedNamesSeeOnlyWhatThePlanReaches) {
  auto plan = claude_provider_key_filter(nullptr, split_claude_provider_settings(parse_json(R"({})")));
  claude_add_env_blank_rule(plan);
  const json::Value live_settings = parse_json(
      R"({"notes":["a","b"],"env":{"ANTHROPIC_AUTH_TOKEN":"t","U":"1"},"apiKey":"k"})");
  EXPECT_EQ(claude_blanked_env_names(plan, live_settings),
            std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN"});
  live::JsonPatchSet crossing = plan;
  crossing.sets.push_back({{"notes", "x"}, json::Value(1)});
  json::Value whole = live_settings;
  EXPECT_FALSE(live::apply_json_patches(crossing, "settings.json", whole));
  EXPECT_TRUE(claude_blanked_env_names(crossing, live_settings).empty());
}

TEST(ClaudePlans, ProviderPartMergedIntoStoredSettings) {
  struct Case {
    const char* stored;
    const char* edited;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"permissions":{},"model":"a","env":{"ANTHROPIC_BASE_URL":"a","U":"1","ENABLE_TOOL_SEARCH":"1"}})",
       R"({"model":"b","env":{"ANTHROPIC_BASE_URL":"b"}})",
       R"({"permissions":{},"model":"b","env":{"U":"1","ANTHROPIC_BASE_URL":"b"}})"},
      // A stored env that is not an object is replaced.
      {R"({"env":"broken"})", R"({"env":{"ANTHROPIC_BASE_URL":"b"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"b"}})"},
      // A Bedrock provider stored with a top-level apiKey keeps that form.
      {R"({"apiKey":"old","env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})",
       R"({"apiKey":"new","env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})",
       R"({"apiKey":"new","env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})"},
  };
  for (const auto& c : cases) {
    const json::Value merged =
        merge_claude_provider_part(parse_json(c.stored), split_claude_provider_settings(parse_json(c.edited)));
    EXPECT_TRUE(json::equal(merged, parse_json(c.expected))) << json::dump_compact(merged);
  }
}

}  // namespace
}  // namespace tallowby::tools::claude_code
