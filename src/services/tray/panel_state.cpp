/*
 * Builds the JSON state of the quick panel from the tray model. For each tool it loads the cards,
 * lays out the menu children, turns them into rows and adds the mode, quota and header fields
 * around them. Item ids tie the steps together: a row finds its card by id prefix, and the header
 * and add items are taken out of the rows by their ids. Quotas are looked up in the usage cache
 * while the rows are made.
 */
#include "services/tray/panel_state.hpp"

#include <algorithm>
#include <cmath>

#include "services/provider/usage_cache.hpp"
#include "services/tray/quota.hpp"

namespace tallowby::services::tray {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The reset credits of a quota source, read from the cache (Codex accounts and subscriptions).
std::optional<std::uint64_t> reset_credits_of(const provider::UsageCache* cache,
                                              models::AppType app, const TrayQuotaSource& source) {
  if (cache == nullptr) return std::nullopt;
  provider::ResetCreditCount found;
  if (source.kind == TrayQuotaSource::Kind::CodexAccount) {
    found = cache->codex_reset_credit_count(source.account_id);
  } else if (source.kind == TrayQuotaSource::Kind::Subscription) {
    found = cache->subscription_reset_credit_count(app);
  } else {
    return std::nullopt;
  }
  // Only a result of kind Count carries a number; the other kinds become none, so they are not
  // shown as zero credits.
  if (found.kind != provider::ResetCreditCount::Kind::Count) return std::nullopt;
  return found.count;
}

// The pointer leads into `providers`, so it holds only while that vector is left unchanged. Null
// when no card has the id.
const models::Provider* find_provider(const std::vector<models::Provider>& providers,
                                      std::string_view id) {
  const auto it = std::find_if(providers.begin(), providers.end(),
                               [&](const models::Provider& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

// The provider a row's id names, by the four provider-row prefixes tried in order.
const models::Provider* row_provider(std::string_view id, const PanelRowSources& sources) {
  const std::string app = sources.app_id;
  // These have to match the ids the menu layout gives its items. The tool's id is part of each
  // prefix, so for app id `codex` the row "prov:codex:abc" leaves "abc", while another tool's row
  // does not match.
  for (const std::string& prefix : {"prov:" + app + ":", "nav:needs:" + app + ":",
                                    "info:" + app + ":blocked:", "nav:app:" + app + ":card:"}) {
    if (!id.starts_with(prefix)) continue;
    const std::string_view rest = id.substr(prefix.size());
    // An id that ends right after its prefix names no card.
    if (rest.empty()) return nullptr;
    return find_provider(*sources.providers, rest);
  }
  return nullptr;
}

json::Value row_json(std::string_view kind, std::string id, std::string text, bool enabled,
                     bool checked, json::Value provider) {
  json::Value row = json::Value::object();
  row["kind"] = std::string(kind);
  row["id"] = std::move(id);
  row["text"] = std::move(text);
  row["enabled"] = enabled;
  row["checked"] = checked;
  row["provider"] = std::move(provider);
  return row;
}

// Rows that lead to a card get kind "provider" and its details. Of the rest, an id starting with
// "profile_" gives "check" even when disabled, and the others are "item" when enabled and "label"
// when not.
json::Value item_json(std::string id, std::string text, bool enabled, bool checked, bool is_check,
                      const PanelRowSources& sources) {
  // Looked up before `id` is moved into the row. The result points into the card list, not into
  // `id`, so it stays valid after the move.
  if (const models::Provider* p = row_provider(id, sources)) {
    json::Value provider = json::Value::object();
    provider["name"] = p->name;
    // The hint comes from the tray entry, where the detail was already worked out; it stays null
    // when no entry has the card's id.
    std::optional<std::string> hint;
    for (const auto& entry : *sources.entries) {
      if (entry.id == p->id) {
        hint = entry.detail;
        break;
      }
    }
    provider["hint"] = optional_text(hint);
    provider["icon"] = optional_text(p->icon);
    provider["iconColor"] = optional_text(p->icon_color);
    provider["quota"] = sources.provider_quota ? sources.provider_quota(*p) : json::Value(nullptr);
    return row_json("provider", std::move(id), std::move(text), enabled, is_check && checked,
                    std::move(provider));
  }
  const std::string_view kind = id.starts_with("profile_") ? "check" : enabled ? "item" : "label";
  return row_json(kind, std::move(id), std::move(text), enabled, is_check && checked, nullptr);
}

// An additive summary, when there is one, takes the place of the mode text. The result is empty
// for an additive tool without a summary and for a direct tool that cannot be routed locally.
std::string mode_text(const TrayTexts& texts, const TrayAppEntry& entry) {
  if (auto summary = tray_additive_summary(texts, entry)) return *summary;
  switch (entry.route_state) {
    case TrayRouteState::Routing:
    case TrayRouteState::RoutingWithFailover:
      return std::string(texts[kModeRouting]);
    case TrayRouteState::Aggregation:
      return std::string(texts[kModeAggregation]);
    case TrayRouteState::Direct:
    case TrayRouteState::Additive:
      break;
  }
  // Direct mode is named only for tools that support local routing, where it differs from another
  // possible mode.
  if (entry.route_state == TrayRouteState::Direct &&
      models::app_type_info(entry.app).supports_local_routing) {
    return std::string(texts[kHeaderDirect]);
  }
  return {};
}

// Additive tools share "direct" here; in the finished card it is a non-null `checkedText` that
// tells them apart.
std::string_view mode_kind(TrayRouteState state) {
  switch (state) {
    case TrayRouteState::Routing:
    case TrayRouteState::RoutingWithFailover:
      return "route";
    case TrayRouteState::Aggregation:
      return "stack";
    case TrayRouteState::Direct:
    case TrayRouteState::Additive:
      break;
  }
  return "direct";
}

json::Value item_entry(std::string id, std::string text) {
  json::Value out = json::Value::object();
  out["id"] = std::move(id);
  out["text"] = std::move(text);
  return out;
}

}  // namespace

json::Value panel_quota_line_json(const QuotaLine& line) {
  json::Value out = json::Value::object();
  out["text"] = line.text;
  if (line.short_label) out["shortLabel"] = *line.short_label;
  // JSON has no form for NaN or infinity, so those go out as null. Finite values are held to the
  // range 0 to 100: 130 becomes 100 and -5 becomes 0.
  if (std::isfinite(line.remaining)) {
    out["left"] = std::clamp(line.remaining, 0.0, 100.0);
  } else {
    out["left"] = nullptr;
  }
  // Uses the raw value and a strict test: 19.9 warns, 20.0 does not, and NaN compares false and so
  // does not warn.
  out["warn"] = line.remaining < 20.0;
  out["resetsAt"] = optional_text(line.resets_at);
  out["emphasis"] = optional_text(line.emphasis);
  return out;
}

// Null means there is no quota to show at all; an error still gives an object, with an empty
// `lines` array and a note.
json::Value panel_quota_json(const TrayTexts& texts, const TrayQuotaDisplay& quota,
                             std::optional<std::uint64_t> reset_credits) {
  if (quota.kind == TrayQuotaDisplay::Kind::None) return nullptr;
  json::Value out = json::Value::object();
  json::Value lines = json::Value::array();
  if (quota.kind == TrayQuotaDisplay::Kind::Lines) {
    for (const auto& line : quota.lines) lines.push_back(panel_quota_line_json(line));
  }
  out["lines"] = std::move(lines);
  if (quota.kind == TrayQuotaDisplay::Kind::Error) {
    // `error_kind` is an offset into the text table, 0 being kQuotaUnavailable itself, so the
    // error texts must stay next to each other in the order of the kinds.
    out["note"] = std::string(texts[kQuotaUnavailable + quota.error_kind]);
    out["resetCredits"] = nullptr;
  } else {
    out["note"] = nullptr;
    out["resetCredits"] = reset_credits ? json::Value(*reset_credits) : json::Value(nullptr);
  }
  // Written only when true, so a reader must take a missing key as false.
  if (texts.shows_used) out["showsUsed"] = true;
  return out;
}

// Gives no row for a submenu, nor for the add item, whose text goes back through `add_text`. That
// string is otherwise left alone, so the caller's default stands.
std::optional<json::Value> menu_entry_to_panel_row(const TrayItem& item,
                                                   const PanelRowSources& sources,
                                                   std::string& add_text) {
  if (std::holds_alternative<TraySeparator>(item)) {
    return row_json("separator", "", "", false, false, nullptr);
  }
  if (std::holds_alternative<TraySubmenu>(item)) return std::nullopt;
  if (const auto* plain = std::get_if<TrayPlainItem>(&item)) {
    if (sources.add_id && plain->id == *sources.add_id) {
      add_text = plain->text;
      return std::nullopt;
    }
    return item_json(plain->id, plain->text, plain->enabled, false, false, sources);
  }
  // The separator, submenu and plain forms are handled above. A further alternative in TrayItem
  // would need its own branch, since std::get throws on a mismatch.
  const auto& check = std::get<TrayCheckItem>(item);
  if (sources.add_id && check.id == *sources.add_id) {
    add_text = check.text;
    return std::nullopt;
  }
  return item_json(check.id, check.text, check.enabled, check.checked, true, sources);
}

Result<json::Value> build_tray_panel_state(const PanelStateInputs& in) {
  const TrayTexts& texts = in.texts;
  const TrayModel& model = in.model;
  json::Value apps = json::Value::array();
  for (const TrayAppEntry& entry : model.apps) {
    const std::string app_id(models::app_type_id(entry.app));
    std::vector<models::Provider> providers;
    // A failed load ends the whole build with its error. Without a loader the list stays empty, so
    // no row finds a card and they all become plain rows.
    if (in.providers) providers = TRY(in.providers(entry.app));

    const auto source_of = [&](const models::Provider& p) {
      return tray_quota_source(entry.app, p, in.xai_default);
    };
    // Holds pointers to this pass's locals and a callback that captures by reference, so it must
    // not be kept beyond the loop body. The add id is set only for a tool with no provider
    // entries; other tools get a null `addId` but still the default `addText`.
    PanelRowSources sources{
        .app_id = app_id,
        .add_id = entry.providers.empty() ? std::optional<std::string>("nav:add:" + app_id)
                                          : std::nullopt,
        .providers = &providers,
        .entries = &entry.providers,
        .provider_quota = [&](const models::Provider& p) -> json::Value {
          if (in.usage_cache == nullptr) return nullptr;
          const TrayQuotaSource source = source_of(p);
          const TrayQuotaDisplay quota =
              lookup_tray_quota(*in.usage_cache, texts, entry.app, p.id, source);
          return panel_quota_json(texts, quota, reset_credits_of(in.usage_cache, entry.app, source));
        }};

    std::optional<std::string> header;
    std::string add_text(texts[kAddProvider]);
    json::Value rows = json::Value::array();
    for (const TrayItem& child : tray_app_children(texts, entry, in.now)) {
      // The header line becomes a field of the card and is left out of the rows.
      if (tray_item_id(child) == "info:" + app_id + ":header") {
        if (const auto* plain = std::get_if<TrayPlainItem>(&child)) header = plain->text;
        continue;
      }
      if (auto row = menu_entry_to_panel_row(child, sources, add_text)) {
        rows.push_back(std::move(*row));
      }
    }

    // The name comes from the tray entries and the credits from the loaded cards, so either can be
    // missing while the other is there.
    std::optional<std::string> current;
    std::optional<std::uint64_t> credits;
    if (entry.current_provider_id) {
      for (const auto& p : entry.providers) {
        if (p.id == *entry.current_provider_id) current = p.name;
      }
      if (const models::Provider* p = find_provider(providers, *entry.current_provider_id)) {
        credits = reset_credits_of(in.usage_cache, entry.app, source_of(*p));
      }
    }

    json::Value card = json::Value::object();
    card["app"] = app_id;
    card["name"] = std::string(models::app_type_display_name(entry.app));
    card["current"] = optional_text(current);
    card["mode"] = mode_text(texts, entry);
    card["modeKind"] = std::string(mode_kind(entry.route_state));
    card["header"] = optional_text(header);
    card["checkedText"] = entry.route_state == TrayRouteState::Additive
                              ? json::Value(std::string(texts[kAdditiveListed]))
                              : json::Value(nullptr);
    card["attention"] = entry.needs_attention ? json::Value(std::string(texts[kNeedsAttention]))
                                              : json::Value(nullptr);
    card["quota"] = panel_quota_json(texts, entry.quota, credits);
    card["addId"] = optional_text(sources.add_id);
    card["addText"] = add_text;
    card["rows"] = std::move(rows);
    apps.push_back(std::move(card));
  }

  json::Value out = json::Value::object();
  if (model.update_version) {
    out["update"] = item_entry(
        "app_update:install",
        fill_tray_template(texts[kRestartToUpdate], {{"version", *model.update_version}}));
  } else {
    out["update"] = nullptr;
  }
  // Problems keep the model's order, and the array is present even when it is empty.
  json::Value problems = json::Value::array();
  for (const TrayProblem& problem : model.problems) {
    problems.push_back(item_entry(tray_problem_id(problem), tray_problem_text(texts, problem)));
  }
  out["problems"] = std::move(problems);
  out["feedback"] = model.feedback ? json::Value(tray_feedback_text(texts, *model.feedback))
                                   : json::Value(nullptr);
  out["apps"] = std::move(apps);
  out["lightweight"] = in.lightweight;
  out["quitHint"] = model.quit_stops_routing
                        ? json::Value(std::string(texts[kQuitStopsRouting]))
                        : json::Value(nullptr);
  return out;
}

}  // namespace tallowby::services::tray
