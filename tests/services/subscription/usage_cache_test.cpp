#include "services/provider/usage_cache.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::SubscriptionQuota;
using models::UsageResult;

std::optional<std::string> tool_of(const SubscriptionQuota& q) { return q.tool; }
std::optional<bool> success_of(const UsageResult& r) { return r.success; }

SubscriptionQuota quota(std::string tool) {
  SubscriptionQuota q;
  q.tool = std::move(tool);
  return q;
}

TEST(UsageCache, StoresReplaceAndKeysNeverMix) {
  UsageCache cache;
  cache.cache_codex_oauth_quota("a", quota("first"));
  cache.cache_codex_oauth_quota("a", quota("second"));
  EXPECT_EQ(cache.codex_account_quota_summary("a", tool_of), "second");
  EXPECT_EQ(cache.claude_account_quota_summary("a", tool_of), std::nullopt);
  cache.cache_subscription_quota(AppType::Claude, quota("claude"));
  EXPECT_EQ(cache.subscription_quota_summary(AppType::Codex, tool_of), std::nullopt);
  cache.cache_provider_usage(AppType::Claude, "p", UsageResult{.success = true});
  cache.cache_provider_usage(AppType::Codex, "p", UsageResult{.success = false});
  EXPECT_EQ(cache.provider_usage_summary(AppType::Claude, "p", success_of), true);
  EXPECT_EQ(cache.provider_usage_summary(AppType::Codex, "p", success_of), false);
}

TEST(UsageCache, ForgetAndClear) {
  UsageCache cache;
  cache.cache_provider_usage(AppType::Claude, "p", UsageResult{});
  cache.forget_provider_usage(AppType::Claude, "other");
  EXPECT_TRUE(cache.has_provider_usage(AppType::Claude, "p"));
  cache.forget_provider_usage(AppType::Claude, "p");
  EXPECT_FALSE(cache.has_provider_usage(AppType::Claude, "p"));
  cache.cache_subscription_quota(AppType::Gemini, quota("gemini"));
  cache.forget_subscription_quota(AppType::Gemini);
  EXPECT_EQ(cache.subscription_quota_summary(AppType::Gemini, tool_of), std::nullopt);

  cache.cache_subscription_quota(AppType::Claude, quota("c"));
  cache.cache_codex_oauth_quota("x", quota("x"));
  cache.cache_claude_account_quota("x", quota("x"));
  cache.cache_xai_oauth_quota("x", quota("x"));
  cache.cache_agy_account_quota("x", quota("x"));
  cache.cache_provider_usage(AppType::Claude, "p", UsageResult{});
  cache.clear_usage_cache();
  EXPECT_EQ(cache.subscription_quota_summary(AppType::Claude, tool_of), std::nullopt);
  EXPECT_EQ(cache.codex_account_quota_summary("x", tool_of), std::nullopt);
  EXPECT_EQ(cache.claude_account_quota_summary("x", tool_of), std::nullopt);
  EXPECT_EQ(cache.xai_account_quota_summary("x", tool_of), std::nullopt);
  EXPECT_EQ(cache.agy_account_quota_summary("x", tool_of), std::nullopt);
  EXPECT_FALSE(cache.has_provider_usage(AppType::Claude, "p"));
}

TEST(UsageCache, ResetCreditCountsTellAMissingBlockFromZero) {
  UsageCache cache;
  using K = ResetCreditCount::Kind;
  EXPECT_EQ(cache.codex_reset_credit_count("a").kind, K::NoEntry);
  cache.cache_codex_oauth_quota("a", quota("codex_oauth"));
  EXPECT_EQ(cache.codex_reset_credit_count("a").kind, K::NoBlock);
  auto with = quota("codex_oauth");
  with.reset_credits = models::ResetCredits{};
  cache.cache_codex_oauth_quota("a", with);
  EXPECT_EQ(cache.codex_reset_credit_count("a"), (ResetCreditCount{K::Count, 0}));
  with.reset_credits->expires_at = {std::nullopt, "t"};
  cache.cache_subscription_quota(AppType::Codex, with);
  EXPECT_EQ(cache.subscription_reset_credit_count(AppType::Codex), (ResetCreditCount{K::Count, 2}));
}

}  // namespace
}  // namespace tallowby::services::provider
