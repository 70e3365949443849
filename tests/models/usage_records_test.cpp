// Usage query settings and rows, request-log filters, price rows and price sync settings.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "models/anthropic_usage.hpp"
#include "models/usage_display.hpp"
#include "models/usage_script.hpp"

namespace tallowby::models {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto t = from_text<T>(text);
  auto p = from_value<T>(*json::parse(text));
  EXPECT_EQ(t.has_value(), p.has_value()) << text;
  if (!t && !p) {
    EXPECT_EQ(t.error().message, p.error().message) << text;
  }
  return t ? std::string() : t.error().message;
}

struct ReadCase {
  std::string input;
  std::string error;  // "" = reads
};

template <class T>
void run(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<T>(c.input), c.error) << c.input;
  }
}

TEST(UsageScript, ReadingRules) {
  const std::string base = R"("enabled":false,"language":"javascript","code":"")";
  run<UsageScript>({
      {"{" + base + "}", ""},
      {"{" + base + R"(,"timeout":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {"{" + base + R"(,"timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"timeout":null,"autoQueryInterval":null})", ""},
      {R"({"code":"x"})", "missing field `enabled`"},
      {R"({"enabled":true,"code":"x"})", "missing field `language`"},
      {R"({"enabled":true,"language":"js"})", "missing field `code`"},
  });
  auto s = from_text<UsageScript>("{" + base + "}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (UsageScript{false, "javascript", ""}));
  EXPECT_EQ(to_compact(*s), "{" + base + "}");

  s->template_type = "token_plan";
  s->auto_query_interval = 30;
  s->team_project_id = "p";
  auto back = from_text<UsageScript>(to_compact(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

TEST(UsageScript, AutoQueryIntervalLimit) {
  UsageScript s{true, "js", "x"};
  EXPECT_TRUE(check_auto_query_interval(s));
  s.auto_query_interval = 1440;
  EXPECT_TRUE(check_auto_query_interval(s));
  s.auto_query_interval = 1441;
  auto r = check_auto_query_interval(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "usage_script.interval_too_large");
  EXPECT_EQ(r.error().zh, "自动查询间隔不能超过 1440 分钟（24小时），当前值: 1441");
  EXPECT_EQ(r.error().en, "Auto query interval cannot exceed 1440 minutes (24 hours), current: 1441");
}

TEST(UsageData, ReadingRulesAndScriptResults) {
  run<UsageData>({
      {R"({"total":10,"used":2.5})", ""},
      {R"({"total":"10"})", "invalid type: string \"10\", expected f64"},
      {R"({})", ""},
      {R"({"isValid":1})", "invalid type: integer `1`, expected a boolean"},
  });
  auto d = from_text<UsageData>(R"({"total":10,"used":2.5})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (UsageData{.total = 10.0, .used = 2.5}));
  EXPECT_EQ(to_compact(UsageData{}), "{}");

  auto two = usage_rows_from_script_value(*json::parse(R"([{"planName":"a"},{"unit":"USD"}])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto one = usage_rows_from_script_value(*json::parse(R"({"remaining":1})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  for (const char* bad : {"5", R"([{"total":"x"}])", R"("text")"}) {
    auto r = usage_rows_from_script_value(*json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().key, "usage_script.data_format_error");
    EXPECT_EQ(r.error().en.rfind("Data format error: invalid type", 0), 0u) << r.error().en;
    EXPECT_EQ(r.error().zh.rfind("数据格式错误: ", 0), 0u);
  }
}

TEST(LogFilters, ReadingRules) {
  run<LogFilters>({
      {R"({"statusCode":200})", ""},
      {R"({"statusCode":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"statusCode":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"appType":null,"startDate":1,"endDate":2})", ""},
      {R"(["claude",null,null,200,null,null])", ""},
  });
  auto f = from_text<LogFilters>(R"({"statusCode":200})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, LogFilters{.status_code = 200});
}

TEST(ModelPricingInfo, PricesAreText) {
  const std::string rest =
      R"("displayName":"M","outputCostPerMillion":"15","cacheReadCostPerMillion":"0.3",)"
      R"("cacheCreationCostPerMillion":"3.75")";
  run<ModelPricingInfo>({
      {R"({"modelId":"m","inputCostPerMillion":"3",)" + rest + "}", ""},
      {R"({"modelId":"m","inputCostPerMillion":3,)" + rest + "}",
       "invalid type: integer `3`, expected a string"},
      {R"({"modelId":"m",)" + rest + "}", "missing field `inputCostPerMillion`"},
  });
  ModelPricingInfo p{"m", "M", "3", "15", "0.3", "3.75"};
  EXPECT_EQ(to_compact(p),
            R"({"modelId":"m","displayName":"M","inputCostPerMillion":"3",)"
            R"("outputCostPerMillion":"15","cacheReadCostPerMillion":"0.3",)"
            R"("cacheCreationCostPerMillion":"3.75"})");
  auto back = from_text<ModelPricingInfo>(to_compact(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ModelsDevSyncConfig, DefaultsNullsAndWrittenForm) {
  run<ModelsDevSyncConfig>({
      {"{}", ""},
      {R"({"autoSyncEnabled":null})", "invalid type: null, expected a boolean"},
      {R"({"selectedModelKeys":null})", "invalid type: null, expected a sequence"},
      {R"([false])", ""},
      {R"([true,true,[],[],5,"boom"])", ""},
  });
  auto c = from_text<ModelsDevSyncConfig>("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ModelsDevSyncConfig{});
  EXPECT_EQ(to_compact(*c),
            R"({"autoSyncEnabled":true,"includeCommonModels":true,"selectedModelKeys":[],)"
            R"("excludedCommonModelKeys":[],"lastSyncAt":null,"lastSyncError":null})");
  auto a = from_text<ModelsDevSyncConfig>("[false]");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->auto_sync_enabled);
  EXPECT_TRUE(a->include_common_models);

  c->excluded_common_model_keys = {"k"};
  c->last_sync_at = 9;
  auto back = from_text<ModelsDevSyncConfig>(to_compact(*c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *c);
}

TEST(AnthropicUsage, ReplyParts) {
  run<ApiUsageWindow>({
      {R"({"utilization":12.5,"resets_at":"2026-01-01T00:00:00Z"})", ""},
      {R"({"resets_at":null})", ""},
      {R"("five")", "invalid type: string \"five\", expected struct ApiUsageWindow"},
  });
  run<ApiScopedUsageWindow>({
      {R"({"resets_at":"t"})", "missing field `percent`"},
      {R"({"percent":null})", "invalid type: null, expected f64"},
      {R"({"percent":40})", ""},
      {R"([40,"t"])", ""},
  });
  run<ApiExtraUsage>({
      {R"({"is_enabled":true,"monthly_limit":100})", ""},
      {R"("on")", "invalid type: string \"on\", expected struct ApiExtraUsage"},
      {"null", "invalid type: null, expected struct ApiExtraUsage"},
  });
  auto w = from_text<ApiUsageWindow>(R"({"utilization":12.5,"resets_at":"r"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (ApiUsageWindow{12.5, "r"}));
  auto s = from_text<ApiScopedUsageWindow>(R"({"percent":40})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ApiScopedUsageWindow{40.0, std::nullopt}));
  auto e = from_text<ApiExtraUsage>(R"({"is_enabled":true,"monthly_limit":100})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ApiExtraUsage{true, 100.0}));
}

}  // namespace
}  // namespace tallowby::models
