#include "models/proxy_config_records.hpp"
#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

using testing::value_read_error;

constexpr const char* kFullApp =
    R"({"appType":"claude","enabled":true,"autoFailoverEnabled":false,"maxRetries":6,)"
    R"("streamingFirstByteTimeout":90,"streamingIdleTimeout":180,"nonStreamingTimeout":600,)"
    R"("circuitFailureThreshold":8,"circuitSuccessThreshold":3,"circuitTimeoutSeconds":90,)"
    R"("circuitErrorRateThreshold":0.7,"circuitMinRequests":15})";

TEST(ProxyConfigRecords, AppProxyConfigReadingRules) {
  std::string full = kFullApp;
  auto without = [&](const std::string& key) {
    json::Value v = *json::parse(full);
    v.erase(key);
    return json::dump_compact(v);
  };
  auto with = [&](const std::string& key, const std::string& value) {
    json::Value v = *json::parse(full);
    v[key] = *json::parse(value);
    return json::dump_compact(v);
  };
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {full, ""},
      {without("circuitMinRequests"), "missing field `circuitMinRequests`"},
      {R"({"autoFailoverEnabled":true})", "missing field `appType`"},
      {with("circuitErrorRateThreshold", "1"), ""},
      {with("maxRetries", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("maxRetries", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("streamingFirstByteTimeout", "90.5"),
       "invalid type: floating point `90.5`, expected u32"},
      {with("extra", "[1]"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<AppProxyConfig>(c.input), c.error) << c.input;
  }
  auto one = from_value<AppProxyConfig>(*json::parse(with("circuitErrorRateThreshold", "1")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->circuit_error_rate_threshold, 1.0);
}

TEST(ProxyConfigRecords, SeedsRoundTripThroughTheWrittenForm) {
  auto claude = seed_app_proxy_config("claude");
  ASSERT_TRUE(claude);
  json::Value expected = *json::parse(kFullApp);
  expected["enabled"] = false;
  EXPECT_EQ(to_compact(*claude), json::dump_compact(expected));
  for (const char* app : {"codex", "gemini", "grokbuild", "agy"}) {
    auto seed = seed_app_proxy_config(app);
    ASSERT_TRUE(seed) << app;
    EXPECT_EQ(seed->max_retries, std::string(app) == "gemini" ? 5u : 3u);
    EXPECT_EQ(seed->circuit_error_rate_threshold, 0.6);
    EXPECT_FALSE(seed->enabled || seed->auto_failover_enabled);
    auto back = from_value<AppProxyConfig>(to_value(*seed));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *seed);
  }
  EXPECT_FALSE(seed_app_proxy_config("opencode"));
}

TEST(ProxyConfigRecords, GlobalProxyConfig) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"proxyEnabled":false,"listenAddress":"127.0.0.1","listenPort":0,"enableLogging":true,"extra":1})",
       ""},
      {R"({"proxyEnabled":false,"listenAddress":"127.0.0.1","listenPort":65536,"enableLogging":true})",
       "invalid value: integer `65536`, expected u16"},
      {R"([false,"127.0.0.1",15721,true])", ""},
      {R"([false,"127.0.0.1",15721])",
       "invalid length 3, expected struct GlobalProxyConfig with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<GlobalProxyConfig>(c.input), c.error) << c.input;
  }
  EXPECT_EQ(to_compact(seed_global_proxy_config()),
            R"({"proxyEnabled":false,"listenAddress":"127.0.0.1","listenPort":15721,)"
            R"("enableLogging":true})");
}

}  // namespace
}  // namespace tallowby::models
