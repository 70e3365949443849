/*
 * Follows a provider card through the decisions the tray takes from it: whether it needs the
 * routing service, which sign-in its quota belongs to, and when its usage is queried. The quota
 * source picked from the card then selects the cache slot to read, the slots to prune and the
 * query interval. Quota results are also checked on their own, as they become lines, an error or
 * nothing. The icon badge is tested apart from all this, on raw pixel bytes.
 */
#include <gtest/gtest.h>

#include "services/provider/usage_cache.hpp"
#include "services/tray/needs_route.hpp"
#include "services/tray/quota.hpp"
#include "services/tray/texts.hpp"
#include "services/tray/tray_cards.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;
using Kind = TrayQuotaSource::Kind;

json::Value codex_config(std::string text) { return json::Value{{"config", std::move(text)}}; }

TEST(TrayNeedsRoute, ManagedLoginsFullUrlsAndForeignWireFormatsNeedTheRoutingService) {
  struct Case {
    AppType app;
    Card card;
    bool needs;
  };
  const std::string chat_under_active =
      "model_provider = \"x\"\n[model_providers.x]\nwire_api = \"chat\"\n";
  // The answer depends on the tool: the anthropic format is false for Claude and true for
  // GrokBuild, while Gemini stays false even with openai_chat and a full URL, either of which
  // makes Claude true. An official category outweighs the provider type, as the two github_copilot
  // rows show. For Codex the wire_api in the table named by model_provider counts, so "chat" needs
  // the service; "responses" does not.
  for (const Case& c : {
           Case{AppType::Claude, {.api_format = "anthropic"}, false},
           Case{AppType::Claude, {.api_format = "openai_chat"}, true},
           Case{AppType::Claude, {.full_url = true}, true},
           Case{AppType::Claude, {.provider_type = "github_copilot"}, true},
           Case{AppType::Claude, {.category = "official", .provider_type = "github_copilot"}, false},
           Case{AppType::ClaudeDesktop, {.desktop_mode = models::ClaudeDesktopMode::Proxy}, true},
           Case{AppType::ClaudeDesktop, {.desktop_mode = models::ClaudeDesktopMode::Direct}, false},
           Case{AppType::Codex, {.settings = codex_config(chat_under_active)}, true},
           Case{AppType::Codex, {.settings = codex_config("wire_api = \"responses\"\n")}, false},
           // Not TOML: one wire_api line decides, two decide nothing.
           Case{AppType::Codex, {.settings = codex_config("[[x\nwire_api = 'messages'\n")}, true},
           Case{AppType::Codex,
                {.settings = codex_config("[[x\nwire_api = chat\nwire_api = chat\n")},
                false},
           Case{AppType::GrokBuild, {.api_format = "anthropic"}, true},
           Case{AppType::Gemini, {.api_format = "openai_chat", .full_url = true}, false},
           Case{AppType::OpenCode, {.provider_type = "codex_oauth"}, false},
       }) {
    EXPECT_EQ(provider_needs_route(c.app, card(c.card)), c.needs)
        << models::app_type_id(c.app) << " " << c.card.api_format.value_or("-");
  }
}

TEST(TrayQuotaSource, FollowsTheSignInTheProviderUses) {
  struct Case {
    AppType app;
    Card card;
    TrayQuotaSource source;
  };
  // script_enabled has three states. For Gemini, on reads provider usage, while off or unset gives
  // no source. With an account binding, unset still yields the account and an explicit off removes
  // it. github_copilot yields provider usage without a script. Ids come out trimmed, " acc " as
  // "acc", and an expected source of {} means no quota.
  for (const Case& c : {
           // Official Antigravity without metadata: the tool's own subscription.
           Case{AppType::Agy, {.category = "official"}, {Kind::Subscription, {}}},
           Case{AppType::Claude,
                {.category = "official", .binding = {{"claude_official", " acc "}}},
                {Kind::ClaudeAccount, "acc"}},
           // Bound, but the usage script exists and is off: no quota.
           Case{AppType::Claude,
                {.category = "official",
                 .script_enabled = false,
                 .binding = {{"claude_official", "acc"}}},
                {}},
           Case{AppType::Claude, {.provider_type = "github_copilot"}, {Kind::ProviderUsage, {}}},
           Case{AppType::Gemini,
                {.provider_type = "official_subscription", .script_enabled = true},
                {Kind::Subscription, {}}},
           Case{AppType::Gemini, {.script_enabled = true}, {Kind::ProviderUsage, {}}},
           Case{AppType::Gemini, {.script_enabled = false}, {}},
           Case{AppType::Gemini, {}, {}},
           Case{AppType::Claude,
                {.provider_type = "xai_oauth", .binding = {{"xai_oauth", "x1"}}},
                {Kind::XaiAccount, "x1"}},
       }) {
    EXPECT_EQ(tray_quota_source(c.app, card(c.card)), c.source) << models::app_type_id(c.app);
  }
}

TEST(TrayQuotaDisplay, SubscriptionsAndUsageResultsBecomeLinesOrNothing) {
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  models::SubscriptionQuota quota;
  quota.success = false;
  quota.credential_status = models::CredentialStatus::NotFound;
  EXPECT_EQ(quota_from_subscription(en, quota), TrayQuotaDisplay::none());
  quota.credential_status = models::CredentialStatus::Expired;
  EXPECT_EQ(quota_from_subscription(en, quota), TrayQuotaDisplay::error(1));
  // The status is still Expired from the step before, so the lines below also show that success
  // outweighs the status.
  quota.success = true;
  quota.tiers.resize(1);
  quota.tiers[0].name = "five_hour";
  quota.tiers[0].utilization = 40;
  const auto lines = quota_from_subscription(en, quota);
  ASSERT_EQ(lines.kind, TrayQuotaDisplay::Kind::Lines);
  EXPECT_EQ(lines.lines.at(0).text, "5-hour 60% left");

  models::UsageResult usage;
  EXPECT_EQ(quota_from_usage(en, usage), TrayQuotaDisplay::error(0));
  usage.success = true;
  EXPECT_EQ(quota_from_usage(en, usage), TrayQuotaDisplay::none());
  usage.data = std::vector<models::UsageData>{models::UsageData{}};  // a row with no figure
  EXPECT_EQ(quota_from_usage(en, usage), TrayQuotaDisplay::none());
  models::UsageData balance_row;
  balance_row.remaining = 12.5;
  balance_row.unit = "USD";
  // Two rows, one line: the row without a figure is skipped instead of producing an empty line.
  usage.data->push_back(balance_row);
  const auto balance = quota_from_usage(en, usage);
  ASSERT_EQ(balance.kind, TrayQuotaDisplay::Kind::Lines);
  EXPECT_EQ(balance.lines.size(), 1u);
}

TEST(TrayQuotaCache, LookupsReadTheSourcesSlotAndPruningDropsWhatNoLongerApplies) {
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  provider::UsageCache cache;
  const models::SubscriptionQuota quota = weekly_quota(10);
  cache.cache_subscription_quota(AppType::Claude, quota);
  cache.cache_claude_account_quota("acc", quota);
  cache.cache_provider_usage(AppType::Claude, "p", models::UsageResult{.success = false, .data = {}, .error = {}});

  EXPECT_EQ(lookup_tray_quota(cache, en, AppType::Claude, "p", {Kind::ClaudeAccount, "acc"}).kind,
            TrayQuotaDisplay::Kind::Lines);
  // The tool's own subscription slot is filled, yet an unknown account does not fall back to it.
  EXPECT_EQ(lookup_tray_quota(cache, en, AppType::Claude, "p", {Kind::ClaudeAccount, "other"}),
            TrayQuotaDisplay::none());
  // The cached result is a failed one, which is shown as an error; a slot with nothing in it gives
  // none.
  EXPECT_EQ(lookup_tray_quota(cache, en, AppType::Claude, "p", {Kind::ProviderUsage, {}}),
            TrayQuotaDisplay::error(0));

  prune_tray_quota_cache(cache, AppType::Claude, "p", {Kind::Subscription, {}});
  EXPECT_EQ(lookup_tray_quota(cache, en, AppType::Claude, "p", {Kind::Subscription, {}}).kind,
            TrayQuotaDisplay::Kind::Lines);
  // Pruning is told the source now in use. With Subscription the tool's own slot survived; with an
  // account source it is dropped.
  prune_tray_quota_cache(cache, AppType::Claude, "p", {Kind::ClaudeAccount, "acc"});
  EXPECT_EQ(lookup_tray_quota(cache, en, AppType::Claude, "p", {Kind::Subscription, {}}),
            TrayQuotaDisplay::none());
  // Neither earlier prune touched the provider's usage; it goes once the source is empty.
  EXPECT_TRUE(cache.has_provider_usage(AppType::Claude, "p"));
  prune_tray_quota_cache(cache, AppType::Claude, "p", {});
  EXPECT_FALSE(cache.has_provider_usage(AppType::Claude, "p"));
}

TEST(TrayUsageDue, ManualOnlyOfficialQuotasAreNotQueriedAutomatically) {
  // The flag marks an automatic run: the same source and card pass with false and are refused with
  // true.
  EXPECT_TRUE(should_run_usage_script(false, {Kind::Subscription, {}}, card({})));
  EXPECT_FALSE(should_run_usage_script(true, {Kind::Subscription, {}}, card({})));
  EXPECT_TRUE(should_run_usage_script(true, {Kind::ProviderUsage, {}}, card({.script_enabled = true})));
  // Same source as in the check before, so the refusal comes from the card's provider type.
  EXPECT_FALSE(should_run_usage_script(
      true, {Kind::ProviderUsage, {}},
      card({.provider_type = "official_subscription", .script_enabled = true})));
}

}  // namespace
}  // namespace tallowby::services::tray

#include "services/tray/badge.hpp"

namespace tallowby::services::tray {
namespace {

TEST(TrayBadge, ASixteenPixelIconGetsTheDotInItsCorner) {
  std::vector<std::uint8_t> icon(16 * 16 * 4);
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    icon[i] = 10;
    icon[i + 1] = 20;
    icon[i + 2] = 30;
    icon[i + 3] = 200;
  }
  // Reads through a reference to icon, so each call sees the bytes as drawn. Pixel (12, 12) starts
  // at (12 * 16 + 12) * 4 = 816.
  const auto px = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 16 + x) * 4;
    return std::vector<int>(icon.begin() + static_cast<long>(at), icon.begin() + static_cast<long>(at) + 4);
  };
  draw_tray_badge(icon, 16, 16);
  EXPECT_EQ(px(12, 12), (std::vector<int>{247, 99, 12, 255}));
  // About 3.14 from the centre: the ring, colour kept, alpha scaled by about 0.28.
  const auto ring = px(9, 12);
  EXPECT_EQ(std::vector<int>(ring.begin(), ring.begin() + 3), (std::vector<int>{10, 20, 30}));
  EXPECT_NEAR(ring[3], 200 * 0.28, 3);
  EXPECT_EQ(px(15, 15), (std::vector<int>{10, 20, 30, 200}));
  EXPECT_EQ(px(7, 12), (std::vector<int>{10, 20, 30, 200}));  // rows and columns from 8 only

  // One byte short of 16 * 16 * 4 = 1024. A buffer too small for the given width and height is
  // left untouched, rather than drawn on as far as it goes.
  std::vector<std::uint8_t> short_buffer(16 * 16 * 4 - 1, 1);
  draw_tray_badge(short_buffer, 16, 16);
  EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(16 * 16 * 4 - 1, 1));
}

// The panel's provider-usage pass over a clock the test moves.
TEST(TrayPanelUsagePass, EachProviderIsQueriedByItsOwnIntervalAndNeverWhenItsScriptSaysNever) {
  // Sets the interval on cards that have a usage script and leaves the others as they are; an
  // empty value clears it.
  const auto with_interval = [](Card c, std::optional<std::uint64_t> minutes) {
    models::Provider p = card(c);
    if (p.meta && p.meta->usage_script) p.meta->usage_script->auto_query_interval = minutes;
    return p;
  };
  const models::Provider every_ten = with_interval({.id = "ten", .script_enabled = true}, 10);
  const models::Provider never = with_interval({.id = "never", .script_enabled = true}, 0);
  const models::Provider unset = with_interval({.id = "unset", .script_enabled = true}, {});
  const models::Provider copilot = card({.id = "copilot", .provider_type = "github_copilot"});
  const models::Provider no_query = card({.id = "plain"});
  const models::Provider disabled = with_interval({.id = "off", .script_enabled = false}, 10);

  provider::UsageCache cache;
  models::UsageResult cached;
  cached.success = true;
  cache.cache_provider_usage(AppType::Claude, "ten", cached);

  TrayUsageQueryClock clock;
  const auto t0 = TrayClock::now();
  // The calls share one clock, and a due answer restarts it, so the checks for a provider have to
  // run in rising time order.
  const auto due_at = [&](const models::Provider& p, TrayClock::duration after) {
    return panel_usage_due(AppType::Claude, p, false, std::nullopt, cache, clock, t0 + after);
  };
  using std::chrono::minutes;
  // First opening: usage already cached only starts the clock; nothing cached is queried.
  EXPECT_FALSE(due_at(every_ten, {}));
  // No script and nothing cached: the provider type alone makes this a usage query.
  EXPECT_TRUE(due_at(copilot, {}));
  // Four ways to be left out even with nothing cached: interval 0, no interval, no script, and a
  // script that is off though its interval is 10.
  for (const auto* p : {&never, &unset, &no_query, &disabled}) {
    EXPECT_FALSE(due_at(*p, {})) << p->id;
  }
  // Five minutes on: the built-in query is due again, the script every ten minutes is not.
  EXPECT_TRUE(due_at(copilot, minutes(5)));
  EXPECT_FALSE(due_at(every_ten, minutes(5)));
  EXPECT_TRUE(due_at(every_ten, minutes(10)));
  // Counted from the query at minute 10, nine minutes have passed, so it is not due, though 19
  // minutes lie behind the first opening.
  EXPECT_FALSE(due_at(every_ten, minutes(19)));
  EXPECT_FALSE(due_at(never, minutes(600)));

  // The script's own interval is used where there is one; the built-in query gets five minutes,
  // which is why it was due again above.
  EXPECT_EQ(tray_usage_query_interval(AppType::Claude, every_ten,
                                      tray_quota_source(AppType::Claude, every_ten)),
            minutes(10));
  EXPECT_EQ(tray_usage_query_interval(AppType::Claude, copilot,
                                      tray_quota_source(AppType::Claude, copilot)),
            minutes(5));
}

}  // namespace
}  // namespace tallowby::services::tray
