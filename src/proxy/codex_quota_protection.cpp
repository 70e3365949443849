#include "proxy/codex_quota_protection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kResumeText =
    "已暂停新的官方请求，第三方模型仍可使用。使用率回落到阈值以下或窗口重置后自动恢复（约 5 "
    "分钟内重新确认）；可在 Tallowby 设置 → 应用配置 → Codex "
    "调整或关闭官方额度保护。如果额度已经用完、Codex 锁住了发送键，在 Tallowby 的 Codex "
    "页面打开路由或聚合页签右侧的设置，打开「暂停使用官方登录」并重启 Codex。 (Official requests "
    "paused; third-party models remain available. Requests resume once usage is below the "
    "thresholds or the window resets, rechecked within about 5 minutes. Adjust or disable "
    "protection in Tallowby settings. If the quota is already used up and Codex has locked the "
    "send button, open the Routing or Aggregation settings on the Codex page in Tallowby, turn on "
    "\"Pause the official login\" and restart Codex.)";

// RFC 3339 in UTC with "+00:00"; "未知 / unknown" without a time or outside what the clock holds.
std::string reset_text(const CodexWindowUsage& window) {
  using namespace std::chrono;
  constexpr std::int64_t kLimit =
      std::numeric_limits<system_clock::rep>::max() / system_clock::period::den;
  if (!window.resets_at || *window.resets_at > kLimit || *window.resets_at < -kLimit) {
    return "未知 / unknown";
  }
  const system_clock::time_point at{
      duration_cast<system_clock::duration>(seconds(*window.resets_at))};
  return core::format_rfc3339_utc(at, core::UtcSuffix::PlusZero);
}

}  // namespace

bool is_codex_auto_review_model(std::string_view model) {
  return core::ascii_iequals(model, "codex-auto-review");
}

CodexRateLimitSnapshot codex_snapshot_from_quota(const models::SubscriptionQuota& quota,
                                                 std::int64_t now) {
  CodexRateLimitSnapshot snapshot;
  snapshot.observed_at = now;
  for (const models::QuotaTier& tier : quota.tiers) {
    std::optional<CodexWindowUsage>* slot = nullptr;
    if (tier.name == "five_hour") {
      slot = &snapshot.five_hour;
    } else if (tier.name == "seven_day" || tier.name == "weekly_limit") {
      slot = &snapshot.weekly;
    } else {
      continue;
    }
    if (!std::isfinite(tier.utilization) || tier.utilization < 0) {
      continue;
    }
    CodexWindowUsage usage{.resets_at = std::nullopt, .used_percent = tier.utilization};
    if (tier.resets_at) {
      if (auto at = core::rfc3339_unix_seconds(*tier.resets_at)) {
        usage.resets_at = *at;
      }
    }
    *slot = usage;
  }
  return snapshot;
}

std::optional<CodexRateLimitSnapshot> lookup_fresh_codex_snapshot(const CodexRateLimitCache& store,
                                                                  const std::string& key,
                                                                  std::int64_t now) {
  return store.get_fresh(key, now);
}

CodexRateLimitSnapshot record_or_reuse_codex_snapshot(CodexRateLimitCache& store,
                                                      const std::string& key,
                                                      CodexRateLimitSnapshot snapshot,
                                                      std::int64_t now) {
  return store.record_or_reuse(key, std::move(snapshot), now);
}

std::optional<ProxyError> decide_codex_quota_protection(
    const CodexRateLimitSnapshot& snapshot, const settings::CodexQuotaProtection& protection) {
  struct Window {
    std::string_view label;
    const std::optional<CodexWindowUsage>* usage;
    std::uint8_t threshold;
  };
  const Window windows[] = {
      {"五小时 (5h)", &snapshot.five_hour, protection.five_hour_threshold},
      {"每周 (weekly)", &snapshot.weekly, protection.weekly_threshold},
  };
  std::vector<std::string> lines;
  for (const Window& w : windows) {
    const std::optional<CodexWindowUsage>& usage = *w.usage;
    // A NaN compares false: never over.
    if (!usage || !(usage->used_percent >= static_cast<double>(w.threshold))) {
      continue;
    }
    lines.push_back(fmt::format("{}: {:.2f}% ≥ {}%（重置 / reset: {}）", w.label,
                                usage->used_percent, static_cast<unsigned>(w.threshold),
                                reset_text(*usage)));
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return ProxyError::with_text(ProxyErrorKind::CodexQuotaProtected,
                               fmt::format("{}。{}", fmt::join(lines, "; "), kResumeText));
}

}  // namespace tallowby::proxy
