/*
 * Builds the TrayModel from the database, the tools' live state, the usage cache and the pending
 * notices. compute_tray_model walks the visible tools; for each it lists the cards, settles the
 * route state, sorts, turns the cards into entries and adds what that route state calls for. Later
 * steps lean on earlier ones: the current provider and the failover queue are checked against the
 * finished entries, and problems are collected once all tools are in. A failed read under TRY ends
 * the whole gather without a model.
 */
#include "services/tray/gather.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/profiles.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "mode/live_state.hpp"
#include "models/provider_auth.hpp"
#include "services/provider/checks.hpp"
#include "services/tray/listing.hpp"
#include "services/tray/needs_route.hpp"
#include "services/tray/texts.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/grok/login.hpp"
#include "tools/qoder/qoder_accounts.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::tray {

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";

// Cards with a sort index come first, lowest first. Among the rest, those without a creation time
// precede the dated ones and are ordered by name, and the dated ones go oldest first. Two equal
// sort indexes compare as equal without looking at time or name, so the order must come from a
// stable sort.
bool goes_before(const models::Provider& a, const models::Provider& b) {
  if (a.sort_index || b.sort_index) {
    return a.sort_index && (!b.sort_index || *a.sort_index < *b.sort_index);
  }
  if (!a.created_at && b.created_at) return true;
  if (a.created_at && !b.created_at) return false;
  if (!a.created_at) return a.name < b.name;
  return *a.created_at < *b.created_at;
}

// The first line of the notes, without a trailing carriage return and cut by
// truncate_with_ellipsis with a limit of 24. An empty line yields none, not an empty string, so
// that tray_provider_entry goes on to the next source of detail.
std::optional<std::string> notes_line(const models::Provider& p) {
  if (!p.notes) return std::nullopt;
  std::string_view line = *p.notes;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out = truncate_with_ellipsis(line, 24);
  if (out.empty()) return std::nullopt;
  return out;
}

// Keeps what lies between the scheme, if there is one, and the first "/", "?" or "#", so a port
// stays in the result.
std::optional<std::string> website_host(const models::Provider& p) {
  if (!p.website_url) return std::nullopt;
  std::string_view url = *p.website_url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url = url.substr(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  url = core::trim_white_space(url);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

// The label of the signed-in account the provider uses, when it names one the labels know.
std::optional<std::string> account_detail(models::AppType app, const models::Provider& provider,
                                          const TrayAccountLabels& labels) {
  using models::AppType;
  using models::ProviderAuthKind;
  // This branch returns even when no label is found; the later account kinds are not tried for
  // such a card.
  if (app == AppType::Claude && provider::is_official(provider) && provider.meta) {
    return account_label(labels.claude,
                         models::trimmed_bound_account_id(provider, "claude_official"));
  }
  const ProviderAuthKind auth = models::provider_auth_kind(provider);
  // A Codex, Grok Build or Antigravity card bound to no account may still be a Copilot or xAI
  // one.
  if (app == AppType::Codex) {
    // For Codex the else-if chain ends here, so a Codex card never reaches the CodexOauth branch
    // below, whatever its auth kind.
    if (mode::uses_codex_official_auth(provider)) {
      if (auto id = models::trimmed_bound_account_id(provider, models::kAuthCodexOauth)) {
        return account_label(labels.codex, id, false);
      }
    }
  } else if (auth == ProviderAuthKind::CodexOauth) {
    return account_label(
        labels.codex, models::trimmed_bound_account_id(provider, models::kAuthCodexOauth), true);
  } else if (app == AppType::GrokBuild) {
    if (auto id = tools::grok::bound_xai_account_id(provider)) {
      return account_label(labels.xai, id, false);
    }
  } else if (app == AppType::Agy) {
    if (auto id = agy_account_of(provider)) return account_label(labels.agy, id);
  }
  if (app == AppType::Copilot ||
      models::provider_auth_kind_with_copilot_url(provider) == ProviderAuthKind::GithubCopilot) {
    return account_label(
        labels.copilot, models::trimmed_bound_account_id(provider, models::kAuthGithubCopilot),
        true);
  }
  if (auth == ProviderAuthKind::XaiOauth) {
    return account_label(
        labels.xai, models::trimmed_bound_account_id(provider, models::kAuthXaiOauth), true);
  }
  return std::nullopt;
}

// Compares with the entries already built, so entry.providers must be filled before this is asked.
bool has_provider(const TrayAppEntry& entry, std::string_view id) {
  return std::any_of(entry.providers.begin(), entry.providers.end(),
                     [&](const TrayProviderEntry& p) { return p.id == id; });
}

// The tools that get a project list. Their ids serve as project scopes, so a tool added here must
// also be accepted by is_profile_scope in events.cpp for its clicks to decode.
constexpr std::array<models::AppType, 3> kProfileApps = {
    models::AppType::Claude, models::AppType::ClaudeDesktop, models::AppType::Codex};

}  // namespace

// The checks run from strongest to weakest. An additive tool is settled before its mode is read,
// and an enabled stack wins over the failover switch. A stack state that cannot be read counts as
// not enabled, and the tool then shows as plain routing or failover.
TrayRouteState tray_route_state(const database::Database& db, const std::filesystem::path& home,
                                models::AppType app) {
  if (models::app_type_info(app).additive_mode) return TrayRouteState::Additive;
  const auto mode = mode::app_mode_state(home, app);
  if (mode.mode != models::LiveMode::Proxy) return TrayRouteState::Direct;
  if (auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
      stack && stack->enabled) {
    return TrayRouteState::Aggregation;
  }
  const auto [enabled, failover] = database::dao::get_proxy_switches(db, app);
  return failover ? TrayRouteState::RoutingWithFailover : TrayRouteState::Routing;
}

void sort_tray_providers(std::vector<models::Provider>& providers) {
  // stable_sort keeps cards that compare equal in the order they were listed.
  std::stable_sort(providers.begin(), providers.end(), goes_before);
}

TrayProviderEntry tray_provider_entry(models::AppType app, const models::Provider& provider,
                                      const TrayAccountLabels& labels) {
  TrayProviderEntry entry{.id = provider.id, .name = provider.name, .detail = notes_line(provider)};
  // The detail comes from the first source that has one: notes, then account label, then website.
  if (!entry.detail) entry.detail = account_detail(app, provider, labels);
  if (!entry.detail) entry.detail = website_host(provider);
  entry.needs_route = provider_needs_route(app, provider);
  entry.official_login = is_official_login(app, provider);
  if (app == models::AppType::Agy) {
    entry.not_routable = !tools::antigravity::agy_gateway_routable(provider);
  } else {
    // An official login counts as not routable, except a Codex card that uses the official Codex
    // auth. Agy is decided above by its own gateway check.
    entry.not_routable = entry.official_login && !(app == models::AppType::Codex &&
                                                   mode::uses_codex_official_auth(provider));
  }
  entry.owns_login = is_login_card(app, provider);
  return entry;
}

// Drops official cards whose account is no longer saved: with the single account "a1", the only
// official card kept is "qoder-official-a1". An empty account list removes every official card;
// other cards always stay.
void filter_qoder_providers(std::vector<models::Provider>& providers,
                            const std::vector<std::string>& account_ids) {
  std::erase_if(providers, [&](const models::Provider& p) {
    if (!provider::is_official(p)) return false;
    return std::none_of(account_ids.begin(), account_ids.end(), [&](const std::string& id) {
      return p.id == "qoder-official-" + id;
    });
  });
}

namespace {

// The saved accounts of the current Qoder edition; none when they cannot be read.
std::vector<std::string> qoder_account_ids() {
  // A failed read leaves the list empty, so filter_qoder_providers then hides all official Qoder
  // cards instead of failing the gather.
  std::vector<std::string> ids;
  if (auto state = tools::qoder::read_qoder_account_state(tools::qoder::is_qoder_cn())) {
    for (const auto& account : state->accounts) ids.push_back(account.id);
  }
  return ids;
}

}  // namespace

Result<TrayModel> compute_tray_model(const TrayGatherInputs& in) {
  TrayModel model;
  // Before the start-up recovery has finished the routing service's state says nothing.
  const bool proxy_known_stopped = in.notices.startup_ready() && in.proxy_running == false;
  std::vector<models::ProfileRow> profiles;
  // With the switcher off the list stays empty, and no tool gets a project list below.
  if (in.show_profile_switcher) profiles = TRY(database::dao::get_all_profiles(in.db));
  for (models::AppType app : tray_visible_apps(in.app_order, in.visible_apps)) {
    auto listed = TRY(database::dao::list_providers(in.db, app));
    std::vector<models::Provider> providers;
    for (auto& [id, provider] : listed) providers.push_back(std::move(provider));
    if (app == models::AppType::Qoder) filter_qoder_providers(providers, qoder_account_ids());
    TrayAppEntry entry;
    entry.app = app;
    entry.route_state = tray_route_state(in.db, in.home, app);
    // The stored order, for the listing of an additive tool's entries only: a copy of every card
    // would hold a large card's settings twice.
    std::vector<models::Provider> stored;
    if (entry.route_state == TrayRouteState::Additive) stored = providers;
    // Sorts in place, so the copy of the stored order has to be taken before this.
    sort_tray_providers(providers);

    for (const auto& p : providers) {
      entry.providers.push_back(tray_provider_entry(app, p, in.account_labels));
    }
    // An additive tool gets no current provider, and therefore no quota below.
    if (entry.route_state != TrayRouteState::Additive) {
      auto current = TRY(mode::current_provider_id_for_app(in.db, in.home, app, true));
      // An id without a listed card is logged and dropped. The quota lookup below depends on this,
      // since it dereferences its search result without a check.
      if (current && !has_provider(entry, *current)) {
        TLOG_WARN(kTrayTarget, "{} 正在用的 {} 读不出来，托盘按没有当前供应商显示",
                  models::app_type_id(app), *current);
        current.reset();
      }
      entry.current_provider_id = std::move(current);
    }
    switch (entry.route_state) {
      case TrayRouteState::Additive:
        entry.config_listing = tray_config_listing(in.db, app, stored);
        break;
      case TrayRouteState::RoutingWithFailover:
        for (const auto& item : TRY(database::dao::get_failover_queue(in.db, app))) {
          // Queued ids without a listed card are skipped; the others keep their queue order.
          if (has_provider(entry, item.provider_id)) entry.failover_queue.push_back(item.provider_id);
        }
        break;
      case TrayRouteState::Aggregation:
        entry.stack_members =
            TRY(mode::read_app_stack_state(in.home, models::app_type_id(app))).members;
        break;
      default:
        break;
    }
    // The quota is filled only when both the cache and the texts were passed in.
    if (entry.current_provider_id && in.usage_cache != nullptr && in.texts != nullptr) {
      const auto it = std::find_if(providers.begin(), providers.end(), [&](const models::Provider& p) {
        return p.id == *entry.current_provider_id;
      });
      const TrayQuotaSource source =
          tray_quota_source(app, *it, in.account_labels.xai.default_account_id);
      // This changes the caller's cache, and runs first so that the lookup reads it after pruning.
      prune_tray_quota_cache(*in.usage_cache, app, it->id, source);
      entry.quota = lookup_tray_quota(*in.usage_cache, *in.texts, app, it->id, source);
    }
    if (!profiles.empty() &&
        std::find(kProfileApps.begin(), kProfileApps.end(), app) != kProfileApps.end()) {
      entry.profiles.emplace();
      for (const auto& row : profiles) entry.profiles->push_back({row.id, row.name});
      entry.profile_scope = std::string(models::app_type_id(app));
      // The key ends in the scope, as in "current_profile_id_codex" for scope "codex". A stored
      // empty value means no current project.
      auto current = TRY(database::dao::get_setting(in.db, "current_profile_id_" + entry.profile_scope));
      if (current && !current->empty()) entry.current_profile_id = std::move(current);
    }
    // Direct and additive tools are left out, because only the three proxied states depend on the
    // running proxy.
    entry.needs_route = proxy_known_stopped && (entry.route_state == TrayRouteState::Routing ||
                                                   entry.route_state == TrayRouteState::RoutingWithFailover ||
                                                   entry.route_state == TrayRouteState::Aggregation);
    model.apps.push_back(std::move(entry));
  }
  const bool any_needs_route = std::any_of(model.apps.begin(), model.apps.end(),
                                           [](const TrayAppEntry& e) { return e.needs_route; });
  // The address is read only when some tool needs the route; otherwise the port is passed on as 0.
  const std::uint16_t port =
      any_needs_route ? database::dao::get_claude_proxy_address(in.db).second : 0;
  model.problems = collect_tray_problems(model.apps, port, in.notices);
  // No TRY follows, so a gather that ends in an error has not taken the feedback.
  model.feedback = in.notices.take_live_feedback();
  // Set only when the proxy is running and at least one tool is in proxy mode.
  model.quit_stops_routing =
      in.proxy_running == true && mode::any_app_in_proxy_mode(in.home).has_value();
  model.update_version = in.update_version;
  // Comes last, so it receives the model with its tools, problems and feedback already in place.
  fill_menu_lists(model);
  return model;
}

}  // namespace tallowby::services::tray
