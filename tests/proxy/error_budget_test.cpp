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
