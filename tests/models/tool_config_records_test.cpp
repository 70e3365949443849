// The OpenCode, OpenClaw, ZCode and Hermes configuration records.

#include <gtest/gtest.h>

#include <string>

#include "models/hermes_config.hpp"
#include "models/openclaw_config.hpp"
#include "models/opencode_config.hpp"
#include "models/zcode_config.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::value_read_error;

template <class T>
T read(std::string_view text) {
  auto r = from_value<T>(*json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

TEST(OpenCodeConfig, ReadingRules) {
  const Case cases[] = {
      {R"({})", ""},
      {R"({"npm":"x","models":{"m1":{}}})", ""},
      {R"({"npm":"x","disabled":true})", ""},
      {R"({"options":{"headers":null}})", ""},
      {R"({"options":{"headers":{"h":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"models":{"m":{"limit":{"context":-1}}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"models":{"m":{"limit":null}}})", ""},
      {R"({"options":[]})", "invalid type: sequence, expected struct OpenCodeProviderOptions"},
      {R"({"models":{"m":[]}})", "invalid type: sequence, expected struct OpenCodeModel"},
      {R"({"models":[]})", "invalid type: sequence, expected a map"},
      {R"(["x"])", "invalid length 1, expected struct OpenCodeProviderConfig with 4 elements"},
      {R"(["x",null])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<OpenCodeProviderConfig>(c.input), c.error) << c.input;
  }
  auto empty = read<OpenCodeProviderConfig>("{}");
  EXPECT_TRUE(empty.npm.empty() && !empty.name && empty.models.empty());
  EXPECT_EQ(empty.options, OpenCodeProviderOptions{});

  auto p = read<OpenCodeProviderConfig>(
      R"({"npm":"x","options":{"baseURL":"u","timeout":5},"models":{"m1":{"reasoning":true}}})");
  EXPECT_EQ(p.options.base_url, "u");
  EXPECT_EQ(p.options.extra.at("timeout"), json::Value(5));
  EXPECT_EQ(p.models.at("m1").name, "");
  EXPECT_EQ(p.models.at("m1").extra.at("reasoning"), json::Value(true));
}

TEST(OpenClawConfig, ReadingRules) {
  const Case provider_cases[] = {
      {R"({"baseUrl":"u","models":[{"id":"m","reasoning":true}]})", ""},
      {R"({"models":[{"name":"m"}]})", "missing field `id`"},
      {R"({"models":[{"id":"m","cost":{"input":1}}]})", "missing field `output`"},
      {R"({"models":[{"id":"m","contextWindow":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"headers":[]})", "invalid type: sequence, expected a map"},
      {R"([])", "invalid type: sequence, expected struct OpenClawProviderConfig"},
  };
  for (const auto& c : provider_cases) {
    EXPECT_EQ(value_read_error<OpenClawProviderConfig>(c.input), c.error) << c.input;
  }
  EXPECT_EQ(value_read_error<OpenClawDefaultModel>(R"({"fallbacks":[]})"),
            "missing field `primary`");
}

TEST(OpenClawConfig, WrittenForms) {
  EXPECT_EQ(to_compact(read<OpenClawProviderConfig>("{}")), "{}");
  EXPECT_EQ(
      to_compact(read<OpenClawProviderConfig>(
          R"({"baseUrl":"u","models":[{"reasoning":true,"id":"m","cost":{"input":1,"output":2.5,"cache":0}}]})")),
      R"({"baseUrl":"u","models":[{"id":"m","cost":{"input":1.0,"output":2.5,"cache":0},)"
      R"("reasoning":true}]})");
  EXPECT_EQ(to_compact(read<OpenClawDefaultModel>(R"({"primary":"p/m"})")), R"({"primary":"p/m"})");
  EXPECT_EQ(to_compact(read<OpenClawAgentsDefaults>(R"({"model":null,"models":null})")), "{}");
  EXPECT_EQ(to_compact(read<OpenClawToolsConfig>(R"({"allow":["a"],"deny":[]})")),
            R"({"allow":["a"]})");
  auto env = read<OpenClawEnvConfig>(R"({"B":2,"A":"1"})");
  EXPECT_TRUE(json::equal(to_value(env), *json::parse(R"({"A":"1","B":2})")));
  auto defaults = read<OpenClawAgentsDefaults>(
      R"({"model":{"primary":"a","fallbacks":["b"]},"models":{"a":{"alias":"A","x":1}},"k":true})");
  auto back = from_value<OpenClawAgentsDefaults>(to_value(defaults));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaults);
}

TEST(OpenClawConfig, CatalogEntryAlias) {
  auto entry = read<OpenClawModelCatalogEntry>(R"({"alias":null,"ctx":8})");
  EXPECT_FALSE(entry.alias);
  EXPECT_EQ(to_compact(entry), R"({"ctx":8})");
  EXPECT_EQ(to_compact(read<OpenClawModelCatalogEntry>(R"({"x":1,"alias":"A"})")),
            R"({"alias":"A","x":1})");
  EXPECT_FALSE(from_value<OpenClawModelCatalogEntry>(*json::parse(R"({"alias":3})")));
  auto not_object = from_value<OpenClawModelCatalogEntry>(*json::parse("[]"));
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message.find("struct OpenClawModelCatalogEntry"), std::string::npos);
}

TEST(ZCodeConfig, ReadingRulesAndWrittenForm) {
  const Case cases[] = {
      {R"({"enabled":null})", ""},
      {R"({"models":{"m":{"modalities":{"input":["text",1]}}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"models":{"m":{"limit":[100]}}})",
       "invalid length 1, expected struct ZCodeModelLimit with 2 elements"},
      {R"({"models":{"m":{"limit":[100,null]}}})", ""},
      {R"({"models":{"m":{"modalities":[["text"]]}}})", ""},
      {R"({"options":[]})", "invalid type: sequence, expected struct ZCodeProviderOptions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<ZCodeProviderConfig>(c.input), c.error) << c.input;
  }
  EXPECT_EQ(to_compact(read<ZCodeProviderConfig>("{}")), R"({"kind":"","options":{},"models":{}})");
  EXPECT_EQ(to_compact(read<ZCodeProviderConfig>(R"({"enabled":null})")),
            R"({"kind":"","options":{},"models":{}})");
  EXPECT_EQ(to_compact(read<ZCodeProviderConfig>(R"({"kind":"k","models":{"b":{},"a":{}}})")),
            R"({"kind":"k","options":{},"models":{"b":{},"a":{}}})");
  auto reasoning = read<ZCodeProviderConfig>(R"({"models":{"m":{"reasoning":false}}})");
  EXPECT_EQ(reasoning.models.at("m").reasoning, json::Value(false));
  EXPECT_FALSE(
      read<ZCodeProviderConfig>(R"({"models":{"m":{"reasoning":null}}})").models.at("m").reasoning);
  auto limit = read<ZCodeProviderConfig>(R"({"models":{"m":{"limit":[100,null]}}})");
  EXPECT_EQ(limit.models.at("m").limit->context, 100u);
  EXPECT_FALSE(limit.models.at("m").limit->output);
  auto mod = read<ZCodeProviderConfig>(R"({"models":{"m":{"modalities":[["text"]]}}})");
  EXPECT_EQ(mod.models.at("m").modalities->input, std::vector<std::string>{"text"});
  EXPECT_TRUE(mod.models.at("m").modalities->output.empty());
  EXPECT_EQ(to_compact(mod),
            R"({"kind":"","options":{},"models":{"m":{"modalities":{"input":["text"]}}}})");
}

TEST(HermesConfig, ModelSectionAndMemoryKind) {
  auto only = read<HermesModelConfig>(R"({"default":"m"})");
  EXPECT_EQ(to_compact(only), R"({"default":"m"})");
  EXPECT_EQ(value_read_error<HermesModelConfig>(R"({"context_length":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_read_error<HermesModelConfig>(R"({"context_length":"8k"})"),
            "invalid type: string \"8k\", expected u64");
  EXPECT_EQ(value_read_error<HermesModelConfig>(R"("gpt")"),
            "invalid type: string \"gpt\", expected struct HermesModelConfig");
  EXPECT_EQ(to_compact(read<HermesModelConfig>(R"({"temperature":0.5,"provider":"p"})")),
            R"({"provider":"p","temperature":0.5})");

  EXPECT_EQ(*from_value<MemoryKind>(json::Value("user")), MemoryKind::User);
  EXPECT_EQ(*from_value<MemoryKind>(*json::parse(R"({"user":null})")), MemoryKind::User);
  EXPECT_EQ(from_value<MemoryKind>(json::Value("Memory")).error().message,
            "unknown variant `Memory`, expected `memory` or `user`");
  EXPECT_EQ(memory_file_name(MemoryKind::User), "USER.md");
  EXPECT_EQ(memory_enabled_key(MemoryKind::Memory), "memory_enabled");
}

}  // namespace
}  // namespace tallowby::models
