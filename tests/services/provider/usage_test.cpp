// Usage queries: which road a card's usage settings choose, the rows each road builds, the
// failure forms, the script run with a fake engine, the log sanitising and the credentials.

#include "services/provider/usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/provider/loopback_http.hpp"
#include "services/provider/service_fixture.hpp"
#include "services/usage_script/engine.hpp"
#include "services/usage_script/engine_program.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::Provider;
using models::SubscriptionQuota;
using models::UsageResult;
using testing::ServiceTest;

models::QuotaTier tier(std::string name, double utilization,
                       std::optional<std::string> resets = std::nullopt,
                       std::optional<double> used_usd = std::nullopt,
                       std::optional<double> max_usd = std::nullopt) {
  return {.name = std::move(name),
          .utilization = utilization,
          .resets_at = std::move(resets),
          .used_value_usd = used_usd,
          .max_value_usd = max_usd};
}

class UsageTest : public ServiceTest {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    auto fut = boost::asio::co_spawn(ctx().runtime.io_executor(), std::move(task),
                                     boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  // Services that record which one was asked.
  UsageServices recording() {
    UsageServices s;
    s.copilot_default_account = [this]() -> awaitable<Result<std::optional<std::string>>> {
      calls.push_back("copilot-default");
      co_return default_copilot;
    };
    s.copilot_usage = [this](const std::string& id) -> awaitable<Result<CopilotUsageFigures>> {
      calls.push_back("copilot:" + id);
      co_return CopilotUsageFigures{.plan = "business",
                                    .quota_reset_date = "2026-01-01",
                                    .entitlement = 300,
                                    .remaining = 120};
    };
    s.coding_plan = [this](const CodingPlanQuery& q) -> awaitable<Result<CodingPlanAnswer>> {
      calls.push_back("plan:" + q.base_url + "|" + q.api_key);
      co_return plan_answer;
    };
    s.zhipu_balance = [this](const std::string& url,
                             const std::string& key) -> awaitable<Result<UsageResult>> {
      calls.push_back("zhipu:" + url + "|" + key);
      co_return UsageResult{.success = true, .error = "zhipu"};
    };
    s.balance = [this](const std::string& url,
                       const std::string& key) -> awaitable<Result<UsageResult>> {
      calls.push_back("balance:" + url + "|" + key);
      co_return UsageResult{.success = false, .error = "Unknown balance provider"};
    };
    s.subscription_quota = [this](std::string_view tool) -> awaitable<Result<SubscriptionQuota>> {
      calls.push_back("subscription:" + std::string(tool));
      co_return fail(AppError::message("offline"));
    };
    s.grok_quota_via_xai =
        [this](const std::optional<std::string>& id) -> awaitable<Result<SubscriptionQuota>> {
      calls.push_back("xai:" + id.value_or("-"));
      co_return fail(AppError::message("xai sign-in expired"));
    };
    s.grok_quota_with_fallback = [this]() -> awaitable<Result<SubscriptionQuota>> {
      calls.push_back("grok-fallback");
      co_return SubscriptionQuota{.success = true, .tiers = {tier("week", 37.5, "soon")}};
    };
    s.script_engine = [this](const usage_script::ScriptRun& r) -> Result<json::Value> {
      calls.push_back("script:" + r.code);
      return engine_answer;
    };
    return s;
  }

  Provider usage_card(const std::string& id, std::optional<std::string> template_type,
                      bool enabled) {
    Provider p = testing::card(id);
    p.settings_config = *json::parse(
        R"({"env":{"ANTHROPIC_BASE_URL":"https://api.card.example","ANTHROPIC_AUTH_TOKEN":"sk-card"}})");
    models::UsageScript script;
    script.enabled = enabled;
    script.code = "return {{apiKey}}";
    script.template_type = std::move(template_type);
    p.meta = models::ProviderMeta{};
    p.meta->usage_script = script;
    return p;
  }

  std::vector<std::string> calls;
  Result<std::optional<std::string>> default_copilot = std::optional<std::string>("gh-default");
  Result<CodingPlanAnswer> plan_answer = CodingPlanAnswer{};
  Result<json::Value> engine_answer = json::Value::object();
};

TEST_F(UsageTest, RoadSelection) {
  struct Case {
    std::string name;
    AppType app;
    std::optional<std::string> template_type;
    bool enabled;
    std::optional<std::string> provider_type;  // the card's managed sign-in
    std::string expected_call;                 // "" when no service is asked
    std::string expected;                      // error text, or the result's error
  };
  const Case cases[] = {
      {"copilot login beats balance", AppType::Claude, "balance", false, "github_copilot",
       "copilot-default", ""},
      // Copilot reads its key from a "provider" object, which this card lacks.
      {"copilot tool ignores its login kind", AppType::Copilot, std::nullopt, true,
       "github_copilot", "script:return ", ""},
      {"copilot template on the copilot tool", AppType::Copilot, "github_copilot", false,
       std::nullopt, "copilot-default", ""},
      {"token plan runs while disabled", AppType::Claude, "token_plan", false, std::nullopt,
       "plan:https://api.card.example|sk-card", ""},
      {"balance runs while disabled", AppType::Claude, "balance", false, std::nullopt,
       "balance:https://api.card.example|sk-card", "Unknown balance provider"},
      {"disabled subscription", AppType::Claude, "official_subscription", false, std::nullopt, "",
       "Usage query is disabled"},
      {"subscription failure wrapped", AppType::Claude, "official_subscription", true, std::nullopt,
       "subscription:claude", "Failed to query subscription quota: offline"},
      {"xai failure unchanged", AppType::Claude, "official_subscription", true, "xai_oauth",
       "xai:-", "xai sign-in expired"},
      {"grok fallback", AppType::GrokBuild, "official_subscription", true, std::nullopt,
       "grok-fallback", ""},
      {"custom template is the script road", AppType::Claude, "Balance", true, std::nullopt,
       "script:return sk-card", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    calls.clear();
    Provider p = usage_card("p1", c.template_type, c.enabled);
    p.meta->provider_type = c.provider_type;
    store(c.app, p);
    auto outcome = run(query_provider_usage(ctx(), recording(), c.app, "p1"));
    if (c.expected_call.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front(), c.expected_call);
    }
    if (!outcome) {
      EXPECT_EQ(outcome.error(), c.expected);
    } else {
      EXPECT_EQ(outcome->error.value_or(""), c.expected);
    }
  }
}

TEST_F(UsageTest, MissingProviderGoesToTheScriptRoad) {
  auto outcome = run(query_provider_usage(ctx(), recording(), AppType::Claude, "nope"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "供应商不存在: nope (Provider not found: nope)");
  EXPECT_TRUE(calls.empty());
}

TEST_F(UsageTest, CopilotAccountsAndArithmetic) {
  Provider bound = usage_card("p1", "github_copilot", false);
  bound.meta->github_account_id = "gh-bound";
  store(AppType::Claude, bound);
  auto outcome = run(query_provider_usage(ctx(), recording(), AppType::Claude, "p1"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(calls, std::vector<std::string>{"copilot:gh-bound"});
  ASSERT_TRUE(outcome->data);
  const auto& row = outcome->data->front();
  EXPECT_EQ(row.total, 300.0);
  EXPECT_EQ(row.used, 180.0);
  EXPECT_EQ(row.remaining, 120.0);
  EXPECT_EQ(row.unit, "requests");
  EXPECT_EQ(row.extra, "Reset: 2026-01-01");
  EXPECT_EQ(row.plan_name, "business");

  store(AppType::Claude, usage_card("p2", "github_copilot", false));
  default_copilot = std::optional<std::string>();
  auto none = run(query_provider_usage(ctx(), recording(), AppType::Claude, "p2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to fetch Copilot usage: GitHub 令牌无效或已过期");

  // A slot that has not landed names itself inside the road's message.
  UsageServices empty;
  auto missing = run(query_provider_usage(ctx(), empty, AppType::Claude, "p2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to fetch Copilot usage: Copilot usage is not available yet");
}

TEST_F(UsageTest, CodingPlanRowsAndZhipuFallback) {
  store(AppType::Claude, usage_card("p1", "token_plan", true));
  plan_answer = CodingPlanAnswer{.quota = {}, .zhipu_without_plan = true};
  auto zhipu = run(query_provider_usage(ctx(), recording(), AppType::Claude, "p1"));
  ASSERT_TRUE(zhipu);
  EXPECT_EQ(zhipu->error, "zhipu");
  EXPECT_EQ(calls.back(), "zhipu:https://api.card.example|sk-card");

  plan_answer = CodingPlanAnswer{
      .quota = {.credential_message = "  pro plan ",
                .success = true,
                .tiers = {tier("5h", 25, "2026-01-01T00:00:00Z", 1.5, 10.0), tier("week", 50)}}};
  auto rows = run(query_provider_usage(ctx(), recording(), AppType::Claude, "p1"));
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->data);
  ASSERT_EQ(rows->data->size(), 2u);
  EXPECT_EQ((*rows->data)[0].extra,
            R"({"resetsAt":"2026-01-01T00:00:00Z","usedValueUsd":1.5,"maxValueUsd":10.0,)"
            R"("planLabel":"ZenMux·PRO PLAN"})");
  EXPECT_EQ((*rows->data)[1].extra, R"({"resetsAt":null})");
  EXPECT_EQ((*rows->data)[1].used, 50.0);
  EXPECT_EQ((*rows->data)[1].remaining, 50.0);

  // Without dollars on the first tier every row carries its reset time.
  auto plain = coding_plan_usage_result(
      {.success = true, .tiers = {tier("5h", 10, "r1"), tier("week", 20, "r2", 3.0)}});
  ASSERT_TRUE(plain.data);
  EXPECT_EQ((*plain.data)[0].extra, "r1");
  EXPECT_EQ((*plain.data)[1].extra, "r2");

  const UsageResult failed = coding_plan_usage_result({.success = false, .error = "bad key"});
  EXPECT_EQ(failed, (UsageResult{.success = false, .data = std::nullopt, .error = "bad key"}));
  const UsageResult empty = coding_plan_usage_result({.success = true});
  EXPECT_TRUE(empty.success);
  EXPECT_FALSE(empty.data);
  EXPECT_FALSE(empty.error);
}

TEST(UsageRows, CodingPlanRowCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    SubscriptionQuota quota;
    std::vector<std::optional<std::string>> extras;  // one per row
  } cases[] = {
      {"no tiers", {.credential_message = "pro", .success = true}, {}},
      {"dollars only on a later tier",
       {.credential_message = "pro", .success = true,
        .tiers = {tier("5h", 10, "r1"), tier("week", 20, "r2", 3.0, 9.0)}},
       {"r1", "r2"}},
      {"second tier without dollars",
       {.success = true, .tiers = {tier("5h", 10, "r1", 1.0), tier("week", 20, "r2")}},
       {R"({"resetsAt":"r1","usedValueUsd":1.0})", R"({"resetsAt":"r2"})"}},
      {"label on the first row only",
       {.credential_message = "max plan", .success = true,
        .tiers = {tier("5h", 10, std::nullopt, 1.0, 5.0), tier("week", 20, "r2", 2.0)}},
       {R"({"resetsAt":null,"usedValueUsd":1.0,"maxValueUsd":5.0,"planLabel":"ZenMux·MAX PLAN"})",
        R"({"resetsAt":"r2","usedValueUsd":2.0})"}},
      {"non-finite dollars",
       {.success = true, .tiers = {tier("5h", 10, "r1", inf, std::nan(""))}},
       {R"({"resetsAt":"r1","usedValueUsd":null,"maxValueUsd":null})"}},
  };
  for (const auto& c : cases) {
    const UsageResult result = coding_plan_usage_result(c.quota);
    EXPECT_TRUE(result.success) << c.name;
    EXPECT_FALSE(result.error) << c.name;
    if (c.extras.empty()) {
      EXPECT_FALSE(result.data) << c.name;
      continue;
    }
    ASSERT_TRUE(result.data) << c.name;
    ASSERT_EQ(result.data->size(), c.extras.size()) << c.name;
    for (std::size_t i = 0; i < c.extras.size(); ++i) {
      EXPECT_EQ((*result.data)[i].extra, c.extras[i]) << c.name << " row " << i;
    }
  }
  const UsageResult over = coding_plan_usage_result({.success = true, .tiers = {tier("5h", 130)}});
  ASSERT_TRUE(over.data);
  EXPECT_EQ((*over.data)[0].used, 130.0);
  EXPECT_EQ((*over.data)[0].remaining, -30.0);
  EXPECT_EQ((*over.data)[0].total, 100.0);
  EXPECT_EQ((*over.data)[0].unit, "%");
}

TEST(UsageRows, SubscriptionTierArithmetic) {
  auto result = subscription_usage_result({.success = true, .tiers = {tier("week", 37.5, "x")}});
  ASSERT_TRUE(result.data);
  const auto& row = result.data->front();
  EXPECT_EQ(row.total, 100.0);
  EXPECT_EQ(row.used, 37.5);
  EXPECT_EQ(row.remaining, 62.5);
  EXPECT_EQ(row.unit, "%");
  EXPECT_EQ(row.extra, "x");
  EXPECT_EQ(row.is_valid, true);
}

TEST(UsageRows, SanitizeUsageError) {
  struct Case {
    std::string_view message, key, token, user, expected;
  };
  const Case cases[] = {
      {"HTTP 404 Not Found : {\"secret\":\"sk-1\"}", "sk-1", "", "", "HTTP 404 Not Found"},
      {"HTTP 500 Internal Server Error", "", "", "", "HTTP 500 Internal Server Error"},
      {"request to https://user:pw@api.example.com:8443/v1/usage?key=sk-1 failed", "", "", "",
       "request to https://api.example.com:8443 failed"},
      {"bad key sk-12345 for u-7", "sk-12345", "", "u-7", "bad key [REDACTED] for [REDACTED]"},
      {"nothing to hide", "", "", "", "nothing to hide"},
      {"HTTPS://Api.Example.com/x and ftp://files.example/y", "", "", "",
       "https://api.example.com and ftp://files.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_usage_error(c.message, c.key, c.token, c.user), c.expected) << c.message;
  }
}

TEST(UsageRows, IntervalLimit) {
  models::UsageScript script;
  script.auto_query_interval = 1440;
  EXPECT_TRUE(validate_usage_script_interval(script));
  script.auto_query_interval = 1441;
  auto refused = validate_usage_script_interval(script);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "usage_script.interval_too_large");
  EXPECT_TRUE(refused.error().zh.ends_with("1441"));
  EXPECT_TRUE(refused.error().en.ends_with("1441"));
}

TEST_F(UsageTest, ScriptRunOutcomes) {
  struct Case {
    std::string name;
    std::function<Result<json::Value>()> engine;
    bool is_error;
    std::string expected;  // the error's key, or the failed result's message
    std::size_t rows = 0;
  };
  const Case cases[] = {
      {"object",
       [] { return Result<json::Value>(*json::parse(R"({"remaining":5,"unit":"USD"})")); }, false,
       "", 1},
      {"array", [] { return Result<json::Value>(*json::parse(R"([{"total":1},{"total":2}])")); },
       false, "", 2},
      {"bad shape", [] { return Result<json::Value>(*json::parse(R"({"total":"many"})")); }, false,
       "total 必须是数字或 null"},
      {"worker crash", []() -> Result<json::Value> { throw std::runtime_error("engine died"); },
       false, "用量脚本工作线程失败: 后台线程异常退出: engine died"},
      {"request failed",
       []() -> Result<json::Value> {
         return fail(AppError::localized("usage_script.request_failed", "请求失败: x",
                                         "Request failed: x"));
       },
       true, "usage_script.request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usage_script::ScriptEngine engine = [&](const usage_script::ScriptRun&) { return c.engine(); };
    auto out = run(run_usage_script(
        ctx(), engine, {.code = "x", .api_key = "k", .base_url = "https://a.example"}));
    if (c.is_error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().key, c.expected);
      continue;
    }
    if (c.rows > 0) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(out->success);
      ASSERT_TRUE(out->data);
      EXPECT_EQ(out->data->size(), c.rows);
    } else if (out) {
      EXPECT_FALSE(out->success);
      EXPECT_FALSE(out->data);
      EXPECT_NE(out->error.value_or("").find(c.expected), std::string::npos) << *out->error;
    }
  }
}

TEST_F(UsageTest, ScriptFailuresFollowTheInterfaceLanguage) {
  int engine_runs = 0;
  usage_script::ScriptEngine engine =
      [&](const usage_script::ScriptRun& run) -> Result<json::Value> {
    ++engine_runs;
    EXPECT_FALSE(run.custom);
    return json::Value::object();
  };
  struct Case {
    std::optional<std::string> language;
    std::string expected;
  };
  const Case cases[] = {
      {"de", "base_url must use HTTPS (localhost allowed)"},
      {"ru", "base_url must use HTTPS (localhost allowed)"},
      {"zh", "base_url 必须使用 HTTPS 协议（localhost 除外）"},
      {"zh-TW", "base_url 必须使用 HTTPS 协议（localhost 除外）"},
      // Any other language, and none set, read the Chinese text alone.
      {"ja", "base_url 必须使用 HTTPS 协议（localhost 除外）"},
      {"fr", "base_url 必须使用 HTTPS 协议（localhost 除外）"},
      {std::nullopt, "base_url 必须使用 HTTPS 协议（localhost 除外）"},
  };
  for (const auto& c : cases) {
    settings::write_settings()->language = c.language;
    auto out = run(run_usage_script(
        ctx(), engine,
        {.code = "x", .base_url = "http://api.example.com", .template_type = "Custom"}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error, c.expected) << c.language.value_or("(unset)");
  }
  settings::write_settings()->language = std::nullopt;
  EXPECT_EQ(engine_runs, 0);
  // A custom script and an empty base URL skip the check.
  auto custom = run(run_usage_script(
      ctx(),
      [](const usage_script::ScriptRun& run) -> Result<json::Value> {
        EXPECT_TRUE(run.custom);
        return json::Value::object();
      },
      {.code = "x", .base_url = "http://api.example.com", .template_type = "custom"}));
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->success);
  auto empty_url = run(run_usage_script(ctx(), engine, {.code = "x"}));
  ASSERT_TRUE(empty_url);
  EXPECT_TRUE(empty_url->success);
  // An empty slot runs the engine program beside the executable (absent beside the tests).
  auto no_engine = run(run_usage_script(ctx(), {}, {.code = "x"}));
  ASSERT_TRUE(no_engine);
  EXPECT_THAT(no_engine->error.value_or(""), ::testing::StartsWith("创建 JS 运行时失败: "));
  EXPECT_THAT(no_engine->error.value_or(""),
              ::testing::Not(::testing::HasSubstr("(Failed to create JS runtime: ")));
  EXPECT_THAT(no_engine->error.value_or(""),
              ::testing::HasSubstr(usage_script::kEngineProgramName));
}

// The script road with the real engine program: the card's key reaches the provider through
// the script, the answer becomes rows; a script failure is a failed result, a failed request
// an error.
TEST_F(UsageTest, ScriptRoadRunsTheEngineProgram) {
  tallowby::testing::LoopbackHttp server([](const std::string& head) {
    if (head.find("Authorization: Bearer sk-card\r\n") == std::string::npos) {
      return tallowby::testing::http_answer("401 Unauthorized", "", "{}");
    }
    return tallowby::testing::http_answer("200 OK", "", R"({"data":{"left":7.25,"plan":"team"}})");
  });
  int closed_port = 0;
  {
    tallowby::testing::LoopbackHttp gone([](const std::string&) { return std::string(); });
    closed_port = gone.port();
  }
  UsageServices services = recording();
  services.script_engine =
      usage_script::make_script_engine({.program = tallowby::testing::engine_program(),
                                        .runtime = ctx().runtime,
                                        .outbound = ctx().outbound});
  auto card = [&](const std::string& id, const std::string& base_url, const std::string& code) {
    Provider p = usage_card(id, "general", true);
    p.meta->usage_script->base_url = base_url;
    p.meta->usage_script->code = code;
    store(AppType::Claude, p);
  };
  const std::string reader = R"(({
    request: { url: "{{baseUrl}}/v1/balance", method: "GET",
               headers: { Authorization: "Bearer {{apiKey}}" } },
    extractor: function (r) {
      return { planName: r.data.plan, remaining: r.data.left, unit: "USD", isValid: true };
    }
  }))";
  card("good", server.origin(), reader);
  card("throws", server.origin(),
       R"(({ request: { url: "{{baseUrl}}/v1", method: "GET",
                   headers: { Authorization: "Bearer {{apiKey}}" } },
          extractor: r => { throw 1; } }))");
  card("refused", "http://127.0.0.1:" + std::to_string(closed_port), reader);

  auto good = run(query_provider_usage(ctx(), services, AppType::Claude, "good"));
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(good->success) << good->error.value_or("");
  ASSERT_TRUE(good->data);
  ASSERT_EQ(good->data->size(), 1u);
  EXPECT_EQ((*good->data)[0].plan_name, "team");
  EXPECT_EQ((*good->data)[0].remaining, 7.25);
  EXPECT_EQ((*good->data)[0].unit, "USD");

  auto throws = run(query_provider_usage(ctx(), services, AppType::Claude, "throws"));
  ASSERT_TRUE(throws);
  EXPECT_FALSE(throws->success);
  EXPECT_EQ(throws->error, "执行 extractor 失败: Exception generated by QuickJS");

  auto refused = run(query_provider_usage(ctx(), services, AppType::Claude, "refused"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败: ")) << refused.error();
}

TEST_F(UsageTest, ScriptRoadRefusals) {
  Provider none = testing::card("bare");
  store(AppType::Claude, none);
  store(AppType::Claude, usage_card("off", std::nullopt, false));
  struct Case {
    std::string id, expected;
  };
  const Case cases[] = {
      {"bare", "未配置用量查询脚本 (Usage script is not configured)"},
      {"off", "用量查询未启用 (Usage query is disabled)"},
  };
  for (const auto& c : cases) {
    auto out = run(query_provider_usage(ctx(), recording(), AppType::Claude, c.id));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
  }
}

TEST(UsageCredentials, Rules) {
  tools::ToolWriterTable table;
  Provider p;
  p.id = "p";
  p.settings_config = *json::parse(
      R"({"env":{"ANTHROPIC_BASE_URL":"https://own.example","ANTHROPIC_AUTH_TOKEN":"sk-own"}})");
  using C = QueryCredentials;
  EXPECT_EQ(resolve_provider_query_credentials(table, AppType::Claude, p, "   ", ""),
            (C{"sk-own", "https://own.example"}));
  EXPECT_EQ(resolve_provider_query_credentials(table, AppType::Claude, p, " sk-x ",
                                               " https://x.example// "),
            (C{"sk-x", "https://x.example"}));

  models::UsageScript script;
  script.coding_plan_provider = "ZenMux";
  script.base_url = "https://zen.example/";
  script.api_key = "sk-zen";
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, &p, &script),
            (C{"sk-zen", "https://zen.example"}));
  script.api_key = "";
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, &p, &script),
            (C{"sk-own", "https://own.example"}));
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, nullptr, &script),
            (C{"", "https://zen.example"}));
  script.coding_plan_provider = "zhipu";
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, &p, &script),
            (C{"sk-own", "https://own.example"}));
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, nullptr, nullptr), C{});
  script.coding_plan_provider = "zENmUX";
  script.api_key = "sk-zen";
  EXPECT_EQ(resolve_usage_script_credentials(table, AppType::Claude, &p, &script),
            (C{"sk-zen", "https://zen.example"}));
}

TEST(UsageCredentials, QoderKeysMayNameAnEnvironmentVariable) {
  tools::ToolWriterTable table;
  Provider p;
  p.id = "p";
  p.settings_config = json::Value::object();
  tallowby::testing::ScopedEnv set("TALLOWBY_USAGE_KEY", std::string("sk-from-env"));
  tallowby::testing::ScopedEnv unset("TALLOWBY_USAGE_UNSET", std::nullopt);
  const std::optional<std::string> no_url;
  EXPECT_EQ(resolve_provider_query_credentials(table, AppType::Qoder, p, "${TALLOWBY_USAGE_KEY}",
                                               no_url)
                .api_key,
            "sk-from-env");
  EXPECT_EQ(resolve_provider_query_credentials(table, AppType::Qoder, p,
                                               " ${TALLOWBY_USAGE_UNSET} ", no_url)
                .api_key,
            "");
  EXPECT_EQ(resolve_provider_query_credentials(table, AppType::Claude, p, "${TALLOWBY_USAGE_KEY}",
                                               no_url)
                .api_key,
            "${TALLOWBY_USAGE_KEY}");
}

}  // namespace
}  // namespace tallowby::services::provider
