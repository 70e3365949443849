/*
 * Exercises import requests from two sides: as JSON records, and as a list of link parameters
 * turned into a request. The JSON reader is strict and reports bad or repeated fields, while the
 * link side leaves a field unset when its value does not read. The resource parameter decides
 * which of the other parameters are taken over.
 */
#include "models/deeplink_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallowby::models {
namespace {

using ::testing::HasSubstr;
using Params = std::vector<std::pair<std::string, std::string>>;

TEST(DeepLinkImportRequestTest, ReadsAndWritesOnlyPresentFields) {
  const char* text = R"({"version":"v1","resource":"skill","repo":"owner/name","future":[1]})";
  auto r = from_text<DeepLinkImportRequest>(text);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->repo, "owner/name");
  // These are presence checks on optionals, so an enabled that had been read as false would fail
  // here too.
  EXPECT_FALSE(r->app || r->enabled || r->usage_auto_interval);
  // The unknown future member is accepted on reading but not kept, so it is gone from the written
  // text.
  EXPECT_EQ(to_compact(*r), R"({"version":"v1","resource":"skill","repo":"owner/name"})");

  DeepLinkImportRequest full{.version = "v1", .resource = "provider"};
  // A flag set to false must still be written, otherwise it would read back as unset and the
  // comparison below would fail.
  full.enabled = false;
  // The largest 64-bit value has to survive the trip exactly; passing it through a double would
  // round it.
  full.usage_auto_interval = UINT64_MAX;
  full.api_key = "k";
  auto back = from_text<DeepLinkImportRequest>(to_compact(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(DeepLinkImportRequestTest, ReadFailures) {
  // The empty object lacks both required fields and reports version, so version is checked ahead
  // of resource. Null does not count as missing: it gets a type error instead.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `version`"},
      {R"({"resource":"mcp"})", "missing field `version`"},
      {R"({"version":"v1"})", "missing field `resource`"},
      {R"({"version":null,"resource":"mcp"})", "invalid type: null"},
      {R"({"version":"v1","resource":"mcp","enabled":"true"})", "invalid type"},
      {R"({"version":"v1","resource":"mcp","usageAutoInterval":-5})", "invalid value"},
      {R"({"version":"v1","resource":"mcp","usageAutoInterval":1.5})", "invalid type"},
      {R"({"version":"v1","resource":"mcp","name":"a","name":"a"})", "duplicate field `name`"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = from_text<DeepLinkImportRequest>(text);
    ASSERT_FALSE(r);
    // Only a part of the message is matched, so the rows need not spell out the rest of the
    // wording.
    EXPECT_THAT(r.error().message, HasSubstr(error));
  }
}

TEST(DeepLinkImportRequestTest, LinkValueReaders) {
  // One leading plus is accepted but needs digits after it. 18446744073709551615 is the largest
  // value 64 bits hold, and one more gives no value instead of wrapping round to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
      {"+30", 30},
      {"30", 30},
      {"30s", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : numbers) {
    EXPECT_EQ(link_unsigned(text), want) << text;
  }
  EXPECT_EQ(link_flag("true"), true);
  EXPECT_EQ(link_flag("false"), false);
  // Flags match the exact lower-case words, so other spellings give no value, which is different
  // from false.
  EXPECT_EQ(link_flag("True"), std::nullopt);
  EXPECT_EQ(link_flag("1"), std::nullopt);
}

TEST(DeepLinkImportRequestTest, BuildTakesOnlyTheResourceParameters) {
  auto prompt = build_deeplink_import_request("v1", Params{{"resource", "prompt"},
                                                           {"app", "claude"},
                                                           {"name", "first"},
                                                           {"name", "second"},
                                                           {"content", "hi"},
                                                           {"enabled", "true"},
                                                           {"apiKey", "k"},
                                                           {"usageAutoInterval", "5"},
                                                           {"repo", "r"}});
  // The later of two equal parameters wins here, whereas a repeated name in JSON text is an error.
  EXPECT_EQ(prompt.name, "second");
  EXPECT_EQ(prompt.enabled, true);
  // All three were passed in, but a prompt does not take them, so they stay unset.
  EXPECT_FALSE(prompt.api_key || prompt.usage_auto_interval || prompt.repo);
  // Fields are written in the record's own order: content was passed before enabled but comes out
  // after it.
  EXPECT_EQ(to_compact(prompt),
            R"({"version":"v1","resource":"prompt","app":"claude","name":"second",)"
            R"("enabled":true,"content":"hi"})");

  auto provider = build_deeplink_import_request("v1", Params{{"resource", "provider"},
                                                             {"endpoint", "a,b"},
                                                             {"usageEnabled", "yes"},
                                                             {"usageAutoInterval", "+30"},
                                                             {"config", "ab c"},
                                                             {"content", "x"}});
  EXPECT_EQ(provider.endpoint, "a,b");
  // A value that is not a flag leaves the field unset and does not stop the rest of the request
  // from being built.
  EXPECT_EQ(provider.usage_enabled, std::nullopt);
  EXPECT_EQ(provider.usage_auto_interval, 30u);
  EXPECT_EQ(provider.config, "ab c");
  // The same content parameter that a prompt takes is dropped for a provider.
  EXPECT_EQ(provider.content, std::nullopt);

  auto mcp = build_deeplink_import_request(
      "v1", Params{{"resource", "mcp"}, {"apps", "claude,codex"}, {"name", "n"}});
  EXPECT_EQ(mcp.apps, "claude,codex");
  // An mcp request takes apps but not name, although a prompt does take name.
  EXPECT_EQ(mcp.name, std::nullopt);

  auto skill = build_deeplink_import_request(
      "v1",
      Params{{"resource", "skill"}, {"repo", "o/n"}, {"branch", "main"}, {"enabled", "true"}});
  EXPECT_EQ(skill.branch, "main");
  EXPECT_EQ(skill.enabled, std::nullopt);
}

}  // namespace
}  // namespace tallowby::models
