#include <gtest/gtest.h>

#include "proxy/body_budget.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy {
namespace {

TEST(ProxyError, DisplayTexts) {
  EXPECT_EQ(ProxyError::request_body_too_large(209715200).display(),
            "请求体超过大小上限: 209715200 字节");
  EXPECT_EQ(ProxyError::upstream(502, std::nullopt).display(), "上游错误 (状态码 502): None");
  EXPECT_EQ(ProxyError::upstream(429, R"({"error":"x"})").display(),
            R"(上游错误 (状态码 429): Some("{\"error\":\"x\"}"))");
  EXPECT_EQ(ProxyError::upstream(500, "a\nb\x01").display(),
            "上游错误 (状态码 500): Some(\"a\\nb\\u{1}\")");
  EXPECT_EQ(ProxyError::of(ProxyErrorKind::NoAvailableProvider).display(), "无可用的Provider");
  EXPECT_EQ(ProxyError::of(ProxyErrorKind::AllProvidersCircuitOpen).display(),
            "所有供应商已熔断，无可用渠道");
  EXPECT_EQ(ProxyError::timeout("x").display(), "超时: x");
}

TEST(ProxyError, UserMessagesOfTheCommonKindsAndTheDisplayTextOtherwise) {
  const struct {
    ProxyError error;
    const char* message;
  } cases[] = {
      {ProxyError::forward_failed("x"), "转发失败: x"},
      {ProxyError::of(ProxyErrorKind::NoAvailableProvider), "无可用 Provider"},
      {ProxyError::of(ProxyErrorKind::AllProvidersCircuitOpen), "所有供应商已熔断，无可用渠道"},
      {ProxyError::of(ProxyErrorKind::NoProvidersConfigured), "未配置供应商"},
      {ProxyError::upstream(502, "  bad gateway\n"), "上游错误 (502): bad gateway"},
      {ProxyError::upstream(500, ""), "上游错误 (500): 上游未返回错误内容"},
      {ProxyError::upstream(500, " \n "), "上游错误 (500): 上游未返回错误内容"},
      {ProxyError::upstream(503, std::nullopt), "上游错误 (503): 上游未返回错误内容"},
      {ProxyError::of(ProxyErrorKind::MaxRetriesExceeded), "所有 Provider 都失败，重试耗尽"},
      {ProxyError::with_text(ProxyErrorKind::DatabaseError, "d"), "数据库错误: d"},
      {ProxyError::transform("t"), "请求/响应转换错误: t"},
      {ProxyError::timeout("s"), "请求超时: s"},
      {ProxyError::config("c"), "配置错误: c"},
      {ProxyError::with_text(ProxyErrorKind::InvalidRequest, "r"), "无效的请求: r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_error_user_message(c.error), c.message) << c.error.display();
  }
}

TEST(BodyBudget, ReservationsShareOneLimitAndGiveBack) {
  BodyBudget budget(100);
  auto a = budget.try_reserve(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.try_reserve(41));
  auto b = budget.try_reserve(40);
  ASSERT_TRUE(b);
  EXPECT_FALSE(a->grow(1));
  EXPECT_EQ(budget.in_use(), 100u);
  b.reset();
  EXPECT_TRUE(a->grow(40));
  EXPECT_EQ(a->bytes(), 100u);
  BodyBudget::Reservation moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.in_use(), 100u);
  moved.release();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_FALSE(budget.try_reserve(101));
  EXPECT_EQ(process_body_budget().limit(), 512ull * 1024 * 1024);
}

}  // namespace
}  // namespace tallowby::proxy
