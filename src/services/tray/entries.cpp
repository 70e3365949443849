/*
 * Turns the tray model into a flat list of menu items, with a submenu for each app that has
 * providers. lay_out_tray_menu sets the overall order and calls tray_app_menu_entry for each app,
 * which combines a title with the children chosen by the app's route state. The code only builds
 * values: each clickable item carries a string id that tells which action or page it stands for,
 * so a change to an id format must be matched wherever ids are interpreted. Texts come from the
 * TrayTexts table, and the long names are shortened before use.
 */
#include "services/tray/entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace tallowby::services::tray {

using models::AppType;

namespace {

constexpr std::size_t kNameLimit = 32;
constexpr std::size_t kReasonLimit = 60;

std::string app_id(AppType app) { return std::string(models::app_type_id(app)); }
std::string display(AppType app) { return std::string(models::app_type_display_name(app)); }

bool is_current(const TrayAppEntry& entry, std::string_view id) {
  return entry.current_provider_id && *entry.current_provider_id == id;
}

// Null when no provider is current or when the current id is not in the list, so callers must test
// it. The pointer refers into entry.providers and is valid only as long as that vector is
// unchanged.
const TrayProviderEntry* current_provider(const TrayAppEntry& entry) {
  if (!entry.current_provider_id) {
    return nullptr;
  }
  auto it = std::find_if(entry.providers.begin(), entry.providers.end(),
                         [&](const TrayProviderEntry& p) { return p.id == *entry.current_provider_id; });
  return it == entry.providers.end() ? nullptr : &*it;
}

// Disabled, so the row only informs; its id still lets it be addressed like other items.
TrayItem info_item(std::string id, std::string text) {
  return TrayPlainItem{.id = std::move(id), .text = std::move(text), .enabled = false};
}

// The tick is passed in rather than derived from the current provider, because Additive apps tick
// every listed provider.
TrayItem check_item(const TrayAppEntry& entry, const TrayProviderEntry& p, const std::string& label,
                    bool checked) {
  return TrayCheckItem{.id = tray_provider_item_id(app_id(entry.app), p.id),
                       .text = label,
                       .enabled = true,
                       .checked = checked};
}

std::string header_text(const TrayTexts& texts, const TrayAppEntry& entry) {
  switch (entry.route_state) {
    case TrayRouteState::Direct: return std::string(texts[kHeaderDirect]);
    case TrayRouteState::Routing: return std::string(texts[kHeaderRouting]);
    case TrayRouteState::RoutingWithFailover: return std::string(texts[kHeaderFailover]);
    case TrayRouteState::Aggregation:
      // A current id without a matching provider gets the same header as no default at all.
      if (const TrayProviderEntry* current = current_provider(entry)) {
        const std::string name = truncate_with_ellipsis(current->name, kNameLimit);
        return fill_tray_template(texts[kHeaderAggregationDefault], {{"name", name}});
      }
      return std::string(texts[kHeaderAggregationNoDefault]);
    case TrayRouteState::Additive:
      return std::string(texts[entry.config_listing ? kAdditiveHint : kAdditiveUnreadable]);
  }
  return {};
}

}  // namespace

// A separator has no id and gives an empty view. For other items the view points into the item
// itself, so the item must outlive it.
std::string_view tray_item_id(const TrayItem& item) {
  return std::visit(
      [](const auto& i) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(i)>, TraySeparator>) {
          return {};
        } else {
          return i.id;
        }
      },
      item);
}

// The id names the place that deals with the problem: the routing settings, or the affected app's
// page with an ":attach" or ":failed" ending. The last line assumes that SwitchFailed is the one
// alternative left, so a new problem type needs its own branch before it, here and in
// tray_problem_text.
std::string tray_problem_id(const TrayProblem& problem) {
  if (std::holds_alternative<ProxyDown>(problem)) {
    return "nav:settings:routing";
  }
  if (const auto* r = std::get_if<ReconnectFailed>(&problem)) {
    return "nav:app:" + app_id(r->app) + ":attach";
  }
  return "nav:app:" + app_id(std::get<SwitchFailed>(problem).app) + ":failed";
}

std::string tray_problem_text(const TrayTexts& texts, const TrayProblem& problem) {
  if (const auto* p = std::get_if<ProxyDown>(&problem)) {
    const std::string port = std::to_string(p->port);
    return fill_tray_template(texts[kProblemProxyDown], {{"port", port}});
  }
  if (const auto* r = std::get_if<ReconnectFailed>(&problem)) {
    const std::string name = display(r->app);
    const std::string_view mode =
        texts[r->mode == ReconnectMode::Routing ? kModeRouting : kModeAggregation];
    return fill_tray_template(texts[kProblemReconnect], {{"app", name}, {"mode", mode}});
  }
  const auto& s = std::get<SwitchFailed>(problem);
  const std::string name = display(s.app);
  // The failure reason can be long, so it is cut to kReasonLimit to keep the menu row short.
  const std::string reason = truncate_with_ellipsis(s.reason, kReasonLimit);
  return fill_tray_template(texts[kProblemSwitch], {{"app", name}, {"reason", reason}});
}

std::string tray_feedback_text(const TrayTexts& texts, const TrayFeedback& feedback) {
  const std::string app = display(feedback.app);
  const std::string name = truncate_with_ellipsis(feedback.name, kNameLimit);
  // Indexes the texts by offset: the feedback texts must follow kFeedbackSwitched in the same
  // order as the values of the kind enum.
  return fill_tray_template(texts[kFeedbackSwitched + static_cast<std::size_t>(feedback.kind)],
                            {{"app", app}, {"name", name}});
}

// Returns one label per provider, in the same order, so callers may index both lists alike. Two
// providers named "Work", the first with detail "Team" and the second with none, become "Work ·
// Team" and "Work #2".
std::vector<std::string> tray_provider_labels(const std::vector<TrayProviderEntry>& providers) {
  std::vector<std::string> labels;
  std::map<std::string, std::size_t> counts;
  for (const TrayProviderEntry& p : providers) {
    labels.push_back(truncate_with_ellipsis(p.name, kNameLimit));
    // Counted after shortening, so names that differ only beyond the limit are also treated as
    // duplicates.
    ++counts[labels.back()];
  }
  std::map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const std::string base = labels[i];
    if (counts[base] < 2) {
      continue;
    }
    // Advances for duplicates with a detail too, so the number is the position among all providers
    // sharing the label.
    const std::size_t position = ++positions[base];
    const auto& detail = providers[i].detail;
    labels[i] = detail && !detail->empty() ? fmt::format("{} · {}", base, *detail)
                                           : fmt::format("{} #{}", base, position);
  }
  return labels;
}

std::optional<std::string> tray_additive_summary(const TrayTexts& texts, const TrayAppEntry& entry) {
  if (entry.route_state != TrayRouteState::Additive) {
    return std::nullopt;
  }
  // An absent listing means the configuration could not be read, which differs from an empty
  // listing: that one is counted as 0.
  if (!entry.config_listing) {
    return std::string(texts[kAdditiveUnreadable]);
  }
  const std::string count = std::to_string(entry.config_listing->size());
  return fill_tray_template(texts[kAdditiveCount], {{"count", count}});
}

// Joins the parts in a fixed order: app, mode, additive summary, current provider, then either the
// attention note or the quota. Parts that do not apply are left out, so no doubled separator
// appears.
std::string tray_app_title(const TrayTexts& texts, const TrayAppEntry& entry) {
  std::vector<std::string> parts = {display(entry.app)};
  if (entry.route_state == TrayRouteState::Routing ||
      entry.route_state == TrayRouteState::RoutingWithFailover) {
    parts.emplace_back(texts[kModeRouting]);
  } else if (entry.route_state == TrayRouteState::Aggregation) {
    parts.emplace_back(texts[kModeAggregation]);
  }
  if (auto summary = tray_additive_summary(texts, entry)) {
    parts.push_back(std::move(*summary));
  }
  if (const TrayProviderEntry* current = current_provider(entry)) {
    parts.push_back(truncate_with_ellipsis(current->name, kNameLimit));
  }
  // Attention takes precedence, and the quota texts are then not shown in the title.
  if (entry.needs_attention) {
    parts.emplace_back(texts[kNeedsAttention]);
  } else if (entry.quota.kind == TrayQuotaDisplay::Kind::Lines) {
    // Starts at 100, so an entry without lines gives no warning. A line with empty text adds
    // nothing to the title but still counts towards the minimum.
    double smallest = 100.0;
    for (const QuotaLine& line : entry.quota.lines) {
      if (!line.text.empty()) {
        parts.push_back(line.text);
      }
      smallest = std::min(smallest, line.remaining);
    }
    // Lines with 45 and 12 remaining give 12 and add the warning. Exactly 20 does not, and neither
    // does 0, since the note is for a quota that is low but not used up.
    if (smallest > 0 && smallest < 20) {
      parts.emplace_back(texts[kAlmostOut]);
    }
  }
  return fmt::format("{}", fmt::join(parts, " · "));
}

// Builds the submenu from top to bottom: header, providers by route state, quota note, projects,
// and the link to the app's page. The time is passed in and serves only the quota reset note.
std::vector<TrayItem> tray_app_children(const TrayTexts& texts, const TrayAppEntry& entry,
                                        std::chrono::system_clock::time_point now) {
  const std::string id = app_id(entry.app);
  std::vector<TrayItem> items;
  // A directly connected app that cannot use local routing gets no header, as it has no mode to
  // tell apart.
  if (entry.route_state != TrayRouteState::Direct ||
      models::app_type_info(entry.app).supports_local_routing) {
    items.push_back(info_item("info:" + id + ":header", header_text(texts, entry)));
  }
  // Computed once for the whole list, because the numbering of duplicates depends on all
  // providers; below, labels[i] belongs to entry.providers[i].
  const std::vector<std::string> labels = tray_provider_labels(entry.providers);
  // Finds a label by provider id for the failover queue, which holds ids and not indexes. Null
  // means that no provider has that id.
  auto label_of = [&](std::string_view provider_id) -> const std::string* {
    for (std::size_t i = 0; i < entry.providers.size(); ++i) {
      if (entry.providers[i].id == provider_id) {
        return &labels[i];
      }
    }
    return nullptr;
  };
  switch (entry.route_state) {
    case TrayRouteState::Direct:
      for (std::size_t i = 0; i < entry.providers.size(); ++i) {
        const auto& p = entry.providers[i];
        // Such a provider cannot be ticked in direct mode, so it becomes a navigation item with an
        // explaining suffix.
        if (p.needs_route) {
          items.push_back(TrayPlainItem{.id = "nav:needs:" + id + ":" + p.id,
                                        .text = labels[i] + std::string(texts[kSuffixNeedsRoute])});
        } else {
          items.push_back(check_item(entry, p, labels[i], is_current(entry, p.id)));
        }
      }
      break;
    case TrayRouteState::Routing:
      for (std::size_t i = 0; i < entry.providers.size(); ++i) {
        const auto& p = entry.providers[i];
        // Stays visible but disabled, with a suffix that tells an official login from a provider
        // that works only directly.
        if (p.not_routable) {
          const auto suffix = texts[p.official_login ? kSuffixOfficialNoRoute : kSuffixDirectOnly];
          items.push_back(info_item("info:" + id + ":blocked:" + p.id, labels[i] + std::string(suffix)));
        } else {
          items.push_back(check_item(entry, p, labels[i], is_current(entry, p.id)));
        }
      }
      break;
    case TrayRouteState::RoutingWithFailover: {
      items.push_back(info_item("info:" + id + ":failover", std::string(texts[kFailoverAutomatic])));
      std::vector<std::string> ids;
      std::vector<std::string> queue_labels;
      // Keeps the queue's order and skips ids without a provider. Both lists grow together, so the
      // same index means the same provider in each.
      for (const std::string& queued : entry.failover_queue) {
        if (const std::string* label = label_of(queued)) {
          ids.push_back(queued);
          queue_labels.push_back(*label);
        }
      }
      // The helper fills a vector of check items, which are then copied into the general item
      // list.
      std::vector<TrayCheckItem> queue;
      append_failover_queue_items(queue, id, ids, queue_labels, entry.current_provider_id);
      items.insert(items.end(), queue.begin(), queue.end());
      break;
    }
    case TrayRouteState::Aggregation:
      for (std::size_t i = 0; i < entry.providers.size(); ++i) {
        const auto& p = entry.providers[i];
        const bool current = is_current(entry, p.id);
        const bool member = std::find(entry.stack_members.begin(), entry.stack_members.end(),
                                      p.id) != entry.stack_members.end();
        // The current provider is shown even when it is not routable, so the tick does not vanish.
        // Others must be routable and also be either a stack member or an official login.
        if (current || (!p.not_routable && (member || p.official_login))) {
          items.push_back(check_item(entry, p, labels[i], current));
        }
      }
      break;
    case TrayRouteState::Additive:
      for (std::size_t i = 0; i < entry.providers.size(); ++i) {
        const auto& p = entry.providers[i];
        // Tested before the listing, so a provider with its own login opens its card even when the
        // configuration is unreadable.
        if (p.owns_login) {
          items.push_back(TrayPlainItem{.id = "nav:app:" + id + ":card:" + p.id, .text = labels[i]});
        } else if (entry.config_listing) {
          const bool listed = std::find(entry.config_listing->begin(), entry.config_listing->end(),
                                        p.id) != entry.config_listing->end();
          // The tick means that the configuration lists the provider, so several can be ticked at
          // once.
          items.push_back(check_item(entry, p, labels[i], listed));
        } else {
          // Without a listing the tick state is unknown, so the row is shown disabled instead of
          // unticked.
          items.push_back(info_item("info:" + id + ":blocked:" + p.id, labels[i]));
        }
      }
      break;
  }
  if (entry.quota.kind != TrayQuotaDisplay::Kind::None) {
    // The note is optional even when quota data exists; without one no row is added.
    if (auto note = quota_reset_note(texts, entry.quota, now)) {
      items.push_back(TrayPlainItem{.id = "nav:app:" + id + ":quota", .text = std::move(*note)});
    }
  }
  // Tests that a profile list is present, not that it has entries: an empty list still shows the
  // heading and the "no project" row.
  if (entry.profiles) {
    const std::string& scope = entry.profile_scope;
    items.push_back(TraySeparator{});
    items.push_back(info_item("info:" + id + ":projects", std::string(texts[kProjects])));
    // Ticked only when no profile id is set. If the current id matches none of the profiles, no
    // row in this section is ticked.
    items.push_back(TrayCheckItem{.id = "profile_none_" + scope,
                                  .text = std::string(texts[kNoProject]),
                                  .enabled = true,
                                  .checked = !entry.current_profile_id});
    for (const TrayProfile& profile : *entry.profiles) {
      items.push_back(TrayCheckItem{
          .id = "profile_" + scope + "_" + profile.id,
          .text = truncate_with_ellipsis(profile.name, kNameLimit),
          .enabled = true,
          .checked = entry.current_profile_id && *entry.current_profile_id == profile.id});
    }
  }
  items.push_back(TraySeparator{});
  const std::string name = display(entry.app);
  items.push_back(TrayPlainItem{.id = "nav:app:" + id,
                                .text = fill_tray_template(texts[kOpenAppPage], {{"app", name}})});
  return items;
}

TrayItem tray_app_menu_entry(const TrayTexts& texts, const TrayAppEntry& entry,
                             std::chrono::system_clock::time_point now) {
  // With nothing to choose from, the app is a single row leading to the add-provider page instead
  // of a submenu.
  if (entry.providers.empty()) {
    return TrayPlainItem{.id = "nav:add:" + app_id(entry.app),
                         .text = display(entry.app) + " · " + std::string(texts[kAddProvider])};
  }
  return TraySubmenu{.id = "submenu_" + app_id(entry.app),
                     .title = tray_app_title(texts, entry),
                     .children = tray_app_children(texts, entry, now),
                     .app = entry.app};
}

// Order from the top: problems and feedback, main window and update, apps, lightweight mode, then
// website and quit. Separators are added per group, so an empty group must not add its own.
std::vector<TrayItem> lay_out_tray_menu(const TrayTexts& texts, const TrayModel& model,
                                        const TrayMenuOptions& options,
                                        std::chrono::system_clock::time_point now) {
  std::vector<TrayItem> items;
  // At most two problems get their own row, which keeps the menu short; the model's order decides
  // which ones.
  for (std::size_t i = 0; i < model.problems.size() && i < 2; ++i) {
    items.push_back(TrayPlainItem{.id = tray_problem_id(model.problems[i]),
                                  .text = tray_problem_text(texts, model.problems[i])});
  }
  // With five problems, two are shown above and this row counts the other 3.
  if (model.problems.size() >= 3) {
    const std::string count = std::to_string(model.problems.size() - 2);
    items.push_back(TrayPlainItem{.id = "nav:main",
                                  .text = fill_tray_template(texts[kMoreProblems], {{"count", count}})});
  }
  if (model.feedback) {
    items.push_back(info_item("info:feedback", tray_feedback_text(texts, *model.feedback)));
  }
  // Only needed when a problem or feedback row came before; otherwise the menu would open with a
  // separator.
  if (!items.empty()) {
    items.push_back(TraySeparator{});
  }
  items.push_back(TrayPlainItem{.id = "show_main", .text = std::string(texts[kOpenMain])});
  if (model.update_version) {
    items.push_back(TrayPlainItem{
        .id = "app_update:install",
        .text = fill_tray_template(texts[kRestartToUpdate], {{"version", *model.update_version}})});
  }
  items.push_back(TraySeparator{});
  // The closing separator belongs inside this test, or a menu without apps would have two in a
  // row.
  if (!model.apps.empty()) {
    for (const TrayAppEntry& entry : model.apps) {
      items.push_back(tray_app_menu_entry(texts, entry, now));
    }
    items.push_back(TraySeparator{});
  }
  items.push_back(TrayCheckItem{.id = "lightweight_mode",
                                .text = std::string(texts[kLightweightMode]),
                                .enabled = true,
                                .checked = options.lightweight_mode});
  items.push_back(TraySeparator{});
  if (options.website_configured) {
    items.push_back(TrayPlainItem{.id = "open_website", .text = std::string(texts[kOpenWebsite])});
  }
  // The id stays "quit" in both cases; only the text warns that quitting also stops routing.
  items.push_back(TrayPlainItem{
      .id = "quit", .text = std::string(texts[model.quit_stops_routing ? kQuitStopsRouting : kQuit])});
  return items;
}

}  // namespace tallowby::services::tray
