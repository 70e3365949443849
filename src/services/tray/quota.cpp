/*
 * Decides where the quota under a provider comes from, turns the cached record of that source into
 * display lines, and says when a provider's own usage is due for another query. tray_quota_source
 * makes the central choice; lookup, pruning and the refresh checks take its result, so they have
 * to be given the source computed for the same tool and provider. Lookups read only the usage
 * cache, and a miss shows as no quota. The small predicates at the top keep the card rules in one
 * place, and their order inside tray_quota_source matters.
 */
#include "services/tray/quota.hpp"

#include <algorithm>
#include <limits>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "models/tray_figures.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/usage_cache.hpp"
#include "tools/antigravity/terminal.hpp"
#include "tools/grok/login.hpp"

namespace tallowby::services::tray {

namespace {

using models::AppType;
using models::ProviderAuthKind;
using Kind = TrayQuotaSource::Kind;

// True for a disabled script too. tray_quota_source relies on the difference: a missing script
// leaves an account's quota on, a disabled one turns it off.
bool has_script(const models::Provider& p) { return p.meta && p.meta->usage_script.has_value(); }
bool script_enabled(const models::Provider& p) { return has_script(p) && p.meta->usage_script->enabled; }
bool provider_type_is(const models::Provider& p, std::string_view type) {
  return p.meta && p.meta->provider_type == type;
}

std::optional<std::string> codex_account_of(const models::Provider& p) {
  if (!mode::uses_codex_official_auth(p) || !p.meta) return std::nullopt;
  return models::trimmed_bound_account_id(p, models::kAuthCodexOauth);
}

// Limited to Claude's official login cards; a bound id on another card is ignored here.
std::optional<std::string> claude_account_of(AppType app, const models::Provider& p) {
  if (app != AppType::Claude || !is_official_login(app, p) || !p.meta) return std::nullopt;
  return models::trimmed_bound_account_id(p, "claude_official");
}

}  // namespace

std::optional<std::string> agy_account_of(const models::Provider& p) {
  auto id = tools::antigravity::agy_provider_account_id(p);
  if (!id) return std::nullopt;
  // An id of white space only counts as unbound, so tray_quota_source falls back to the tool's
  // subscription instead of looking up a blank account.
  std::string trimmed(core::trim_white_space(*id));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_official_login(AppType app, const models::Provider& provider) {
  return provider::is_official(provider) ||
         (app == AppType::Codex && mode::uses_codex_official_auth(provider));
}

// A card counts either by its auth kind or by its provider type together with a script. The script
// need not be enabled for the second case.
bool is_copilot_backed(AppType app, const models::Provider& provider) {
  if (app == AppType::Copilot) return false;
  if (models::provider_auth_kind_with_copilot_url(provider) == ProviderAuthKind::GithubCopilot) {
    return true;
  }
  return has_script(provider) && provider_type_is(provider, models::kAuthGithubCopilot);
}

// A Codex card bound to an account is excluded even when its script has this type, so that the
// account's quota is used and not the tool's.
bool is_official_subscription(AppType app, const models::Provider& provider) {
  const bool on_codex_account = app == AppType::Codex && codex_account_of(provider).has_value();
  return !on_codex_account && script_enabled(provider) &&
         provider_type_is(provider, "official_subscription");
}

bool is_login_card(AppType app, const models::Provider& provider) {
  switch (app) {
    case AppType::Copilot: {
      // The object check has to come before find below; settings that are not an object count as
      // having no "provider".
      if (provider::is_official(provider) || !provider.settings_config.is_object()) return true;
      const auto it = provider.settings_config.find("provider");
      return it == provider.settings_config.end() || !it->is_object();
    }
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
    case AppType::Qoder:
      return provider::is_official(provider);
    default:
      return false;
  }
}

// The first matching rule wins: Antigravity's official cards, Copilot, a bound account, the
// official subscription, then the provider's own usage script. An empty result has kind None,
// which shows no quota.
TrayQuotaSource tray_quota_source(AppType app, const models::Provider& provider,
                                  const std::optional<std::string>& xai_default) {
  const bool official = provider::is_official(provider);
  if (app == AppType::Agy &&
      (official || (provider.meta && provider.meta->partner_promotion_key == "google-official"))) {
    // An official Antigravity card uses its account or subscription when it has no script or an
    // enabled "official_subscription" one. A script of another type, or a disabled one, gives
    // None.
    if (!provider.meta || !has_script(provider) || is_official_subscription(app, provider)) {
      if (auto account = agy_account_of(provider)) return {Kind::AgyAccount, *account};
      return {Kind::Subscription, {}};
    }
    return {};
  }
  // Tested before the script checks below, so a Copilot card keeps its usage source even when its
  // script is disabled.
  if (is_copilot_backed(app, provider)) return {Kind::ProviderUsage, {}};
  std::optional<TrayQuotaSource> candidate;
  const ProviderAuthKind auth = models::provider_auth_kind(provider);
  if (auth == ProviderAuthKind::XaiOauth) {
    auto bound = models::trimmed_bound_account_id(provider, models::kAuthXaiOauth);
    // The card's own account goes before the default. With neither, no candidate is set and the
    // later rules still apply.
    if (!bound) bound = xai_default;
    if (bound) candidate = TrayQuotaSource{Kind::XaiAccount, *bound};
  } else if (app == AppType::Codex) {
    if (auto id = codex_account_of(provider)) candidate = TrayQuotaSource{Kind::CodexAccount, *id};
  } else if (app == AppType::GrokBuild) {
    if (auto id = tools::grok::bound_xai_account_id(provider)) {
      candidate = TrayQuotaSource{Kind::XaiAccount, *id};
    }
  } else if (auto id = claude_account_of(app, provider)) {
    candidate = TrayQuotaSource{Kind::ClaudeAccount, *id};
  }
  if (candidate) {
    if (has_script(provider) && !provider.meta->usage_script->enabled) return {};
    return *candidate;
  }
  // An xAI card that found no account is kept out of the tool's subscription and goes on to the
  // script check below.
  if (is_official_subscription(app, provider) && auth != ProviderAuthKind::XaiOauth) {
    return {Kind::Subscription, {}};
  }
  if (!provider.meta || !has_script(provider) || !script_enabled(provider) ||
      (official && !is_official_subscription(app, provider))) {
    return {};
  }
  return {Kind::ProviderUsage, {}};
}

// Credential status counts only after a failed query. The error numbers are offsets that
// quota_reset_note adds to kQuotaUnavailable, so they must stay in step with the order of those
// texts.
TrayQuotaDisplay quota_from_subscription(const TrayTexts& texts,
                                         const models::SubscriptionQuota& quota) {
  if (quota.success) {
    std::vector<QuotaTierView> tiers;
    for (const auto& tier : quota.tiers) {
      tiers.push_back({tier.name, tier.utilization, tier.resets_at});
    }
    return TrayQuotaDisplay::of_lines(known_tier_lines(texts, tiers));
  }
  switch (quota.credential_status) {
    case models::CredentialStatus::Valid:
      return TrayQuotaDisplay::error(0);
    case models::CredentialStatus::Expired:
      return TrayQuotaDisplay::error(1);
    case models::CredentialStatus::RefreshPending:
      return TrayQuotaDisplay::error(2);
    default:
      return TrayQuotaDisplay::none();
  }
}

// Builds the lines in two passes: rows that are known quota windows come first, in the fixed order
// of known_tier_lines, and the other rows follow in the order they arrived.
TrayQuotaDisplay quota_from_usage(const TrayTexts& texts, const models::UsageResult& usage) {
  if (!usage.success) return TrayQuotaDisplay::error(0);
  if (!usage.data) return TrayQuotaDisplay::none();
  std::vector<QuotaTierView> tiers;
  for (const auto& row : *usage.data) {
    if (auto window = models::tray_quota_window(row)) {
      tiers.push_back({window->name, window->percent_used, window->reset});
    }
  }
  std::vector<QuotaLine> lines = known_tier_lines(texts, tiers);
  const models::TrayUsageTexts usage_texts{.invalid_usage = std::string(texts[57]),
                                           .remaining = std::string(texts[56]),
                                           .used = std::string(texts[58]),
                                           .percentage = std::string(texts[kQuotaLineLeft])};
  // Gives percentage rows the same wording and rounding as the window lines. Only the text and the
  // remaining share are passed on, without a label or reset time.
  const auto percent = [&](std::string_view, std::string_view label, double used) {
    QuotaLine line = quota_line(texts, label, label, used, std::nullopt);
    return models::TrayUsageLine{line.text, std::nullopt, line.remaining};
  };
  for (const auto& row : *usage.data) {
    // Rows named after a known tier belong to the first pass; without this skip a tier could be
    // listed twice.
    if (row.plan_name && models::is_known_quota_tier(*row.plan_name)) continue;
    if (auto line = models::tray_usage_line(row, usage_texts, percent)) {
      lines.push_back(QuotaLine{.text = line->text,
                                .emphasis = line->value_text,
                                .remaining = line->level});
    }
  }
  return TrayQuotaDisplay::of_lines(std::move(lines));
}

// The key depends on the kind: account kinds use the account id, the subscription uses the tool,
// and provider usage uses the tool with the provider id.
TrayQuotaDisplay lookup_tray_quota(const provider::UsageCache& cache, const TrayTexts& texts,
                                   AppType app, const std::string& provider_id,
                                   const TrayQuotaSource& source) {
  using Quota = models::SubscriptionQuota;
  const auto sub = [&](const Quota& q) { return std::optional(quota_from_subscription(texts, q)); };
  std::optional<TrayQuotaDisplay> found;
  switch (source.kind) {
    case Kind::CodexAccount:
      found = cache.codex_account_quota_summary(source.account_id, sub);
      break;
    case Kind::ClaudeAccount:
      found = cache.claude_account_quota_summary(source.account_id, sub);
      break;
    case Kind::XaiAccount:
      found = cache.xai_account_quota_summary(source.account_id, sub);
      break;
    case Kind::AgyAccount:
      found = cache.agy_account_quota_summary(source.account_id, sub);
      break;
    case Kind::Subscription:
      found = cache.subscription_quota_summary(app, sub);
      break;
    case Kind::ProviderUsage:
      found = cache.provider_usage_summary(app, provider_id, [&](const models::UsageResult& u) {
        return std::optional(quota_from_usage(texts, u));
      });
      break;
    case Kind::None:
      break;
  }
  return found.value_or(TrayQuotaDisplay::none());
}

// For an xAI account, for example, the tool's subscription entry is dropped but the provider's
// usage entry stays; for None both go.
void prune_tray_quota_cache(provider::UsageCache& cache, AppType app,
                            const std::string& provider_id, const TrayQuotaSource& source) {
  if (source.kind != Kind::CodexAccount && source.kind != Kind::Subscription) {
    cache.forget_subscription_quota(app);
  }
  if (source.kind == Kind::None) cache.forget_provider_usage(app, provider_id);
}

bool should_run_usage_script(bool manual_only, const TrayQuotaSource& source,
                             const models::Provider& provider) {
  // Without the setting the answer is true for every kind, None included, so a caller has to check
  // the kind itself, as panel_usage_due does.
  if (!manual_only) return true;
  if (source.kind != Kind::ProviderUsage ||
      models::provider_auth_kind_with_copilot_url(provider) == ProviderAuthKind::GithubCopilot) {
    return false;
  }
  // A card without a provider type cannot be one of the two official types tested below, so its
  // script may run.
  if (!provider.meta || !has_script(provider) || !provider.meta->provider_type) return true;
  const std::string& type = *provider.meta->provider_type;
  return type != "official_subscription" && type != "github_copilot";
}

std::optional<std::chrono::minutes> tray_usage_query_interval(models::AppType app,
                                                              const models::Provider& provider,
                                                              const TrayQuotaSource& source) {
  if (source.kind != Kind::ProviderUsage) return std::nullopt;
  if (script_enabled(provider)) {
    // An unset interval is treated like 0, so automatic queries have to be asked for explicitly.
    const std::uint64_t minutes = provider.meta->usage_script->auto_query_interval.value_or(0);
    if (minutes == 0) return std::nullopt;
    // The value is capped before the cast to a signed count; a very large 64-bit number could
    // otherwise turn negative.
    return std::chrono::minutes(static_cast<std::chrono::minutes::rep>(
        std::min<std::uint64_t>(minutes, std::numeric_limits<std::uint32_t>::max())));
  }
  // Reached only without an enabled script. A Copilot card whose enabled script has interval 0 has
  // already returned none above.
  if (is_copilot_backed(app, provider)) return std::chrono::minutes(5);
  return std::nullopt;
}

bool panel_usage_due(models::AppType app, const models::Provider& provider, bool manual_only,
                     const std::optional<std::string>& xai_default,
                     const provider::UsageCache& cache, TrayUsageQueryClock& clock,
                     TrayClock::time_point now) {
  const TrayQuotaSource source = tray_quota_source(app, provider, xai_default);
  if (source.kind != Kind::ProviderUsage || !should_run_usage_script(manual_only, source, provider)) {
    return false;
  }
  const auto interval = tray_usage_query_interval(app, provider, source);
  if (!interval) return false;
  // Asked last because the clock may be stamped here: a provider refused by the checks above must
  // not use up its turn.
  return clock.due(app, provider.id, *interval, cache.has_provider_usage(app, provider.id), now);
}

}  // namespace tallowby::services::tray
