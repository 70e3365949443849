/*
 * Checks how the tray's state becomes menu items and how the id of a clicked item becomes an
 * action. The first group builds the entries and title of a single tool from its route state,
 * providers, quota and projects; the layout test then puts problems, feedback and tools into the
 * full top-level menu. The last tests parse item ids back into events and write a navigation
 * target as JSON. The ids are the link between both halves: their text has to agree between the
 * builders and the parser.
 */
#include <gtest/gtest.h>

#include "services/tray/entries.hpp"
#include "services/tray/events.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;
using std::chrono::system_clock;

// The texts are built once and live until the program ends, so the returned reference stays valid
// for every test.
const TrayTexts& en() {
  static const TrayTexts t = tray_texts(TrayLanguage::En, false);
  return t;
}

// Reduces a menu to its ids so that order and grouping can be compared as one list. Separators are
// written as "-" and are sorted out before the id is asked for.
std::vector<std::string> item_ids(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.emplace_back(std::holds_alternative<TraySeparator>(i) ? "-" : std::string(tray_item_id(i)));
  }
  return out;
}

// Sets the fields that nearly every case needs; queue, listing, quota and projects keep their
// defaults until a test fills them in.
TrayAppEntry entry(AppType app, TrayRouteState state, std::vector<TrayProviderEntry> providers,
                   std::optional<std::string> current = std::nullopt) {
  TrayAppEntry e;
  e.app = app;
  e.route_state = state;
  e.providers = std::move(providers);
  e.current_provider_id = std::move(current);
  return e;
}

TEST(TrayEntries, AToolWithoutProvidersIsOnlyTheAddItem) {
  const TrayItem item = tray_app_menu_entry(en(), entry(AppType::Codex, TrayRouteState::Direct, {}),
                                            system_clock::now());
  // Asserted first, because std::get throws when the item holds another type, such as a submenu.
  ASSERT_TRUE(std::holds_alternative<TrayPlainItem>(item));
  EXPECT_EQ(std::get<TrayPlainItem>(item),
            (TrayPlainItem{"nav:add:codex", "Codex · Add provider…", true}));
}

TEST(TrayEntries, CollidingNamesTakeTheirDetailOrPosition) {
  // Names are compared after trimming, so "Relay" and " Relay " collide. The first has a detail to
  // tell it apart and becomes "Relay · x"; the second has none and takes its position in the list,
  // "#2". "Solo" is unique and stays as it is.
  const auto labels = tray_provider_labels(
      {{.id = "1", .name = "Relay", .detail = "x"}, {.id = "2", .name = " Relay "}, {.id = "3", .name = "Solo"}});
  EXPECT_EQ(labels, (std::vector<std::string>{"Relay · x", "Relay #2", "Solo"}));
}

TEST(TrayEntries, ChildrenPerRouteState) {
  // One card per behaviour: a and s are plain, b works only through the route, and o is an
  // official login that cannot be routed.
  const std::vector<TrayProviderEntry> providers = {
      {.id = "a", .name = "A"},
      {.id = "b", .name = "B", .needs_route = true},
      {.id = "o", .name = "O", .official_login = true, .not_routable = true},
      {.id = "s", .name = "S"},
  };
  struct Case {
    TrayRouteState state;
    std::vector<std::string> ids;
  };
  using S = TrayRouteState;
  // The same card changes its item with the state. Under Direct, b is a link that asks for routing
  // while o can be picked; under Routing, b can be picked and o turns into a blocked line.
  for (const Case& c : {
           Case{S::Direct, {"info:claude:header", "prov:claude:a", "nav:needs:claude:b", "prov:claude:o",
                            "prov:claude:s", "-", "nav:app:claude"}},
           Case{S::Routing, {"info:claude:header", "prov:claude:a", "prov:claude:b",
                             "info:claude:blocked:o", "prov:claude:s", "-", "nav:app:claude"}},
           Case{S::RoutingWithFailover, {"info:claude:header", "info:claude:failover", "prov:claude:s",
                                         "prov:claude:a", "-", "nav:app:claude"}},
           // Current a, stack member s, official o is not routable: b and o are left out.
           Case{S::Aggregation, {"info:claude:header", "prov:claude:a", "prov:claude:s", "-",
                                 "nav:app:claude"}},
       }) {
    TrayAppEntry e = entry(AppType::Claude, c.state, providers, "a");
    // The queue and the stack members are set for every state, which also shows that Direct and
    // Routing ignore them. "gone" matches no provider and has to be skipped.
    e.failover_queue = {"s", "gone", "a"};
    e.stack_members = {"s"};
    const auto children = tray_app_children(en(), e, system_clock::now());
    EXPECT_EQ(item_ids(children), c.ids) << int(c.state);
    // Index 3 is the second queue entry, after the header, the failover line and s.
    if (c.state == S::RoutingWithFailover) {
      const auto& second = std::get<TrayCheckItem>(children[3]);
      // The number counts the entries shown: the queue is s, gone, a, yet a is "2." and not "3.".
      EXPECT_EQ(second.text, "2. A");
      // A failover row cannot be clicked, though it still marks the current provider with a check.
      EXPECT_FALSE(second.enabled);
      EXPECT_TRUE(second.checked);
    }
    if (c.state == S::Aggregation) {
      EXPECT_EQ(std::get<TrayPlainItem>(children[0]).text, "Aggregation · Default: A");
    }
  }
}

// Hermes is in the Direct state like the Claude row above, but gets no header line.
TEST(TrayEntries, AToolWithoutRoutingHasNoDirectHeader) {
  const auto children = tray_app_children(
      en(), entry(AppType::Hermes, TrayRouteState::Direct, {{.id = "a", .name = "A"}}, "a"),
      system_clock::now());
  EXPECT_EQ(item_ids(children), (std::vector<std::string>{"prov:hermes:a", "-", "nav:app:hermes"}));
}

TEST(TrayEntries, AdditiveToolsListOrBlockAndOwnLoginCardsStayEnabled) {
  // No config listing is set yet, which stands for a config file that could not be read. Card a is
  // then blocked and disabled, while l, which owns its login, becomes an enabled link to its card.
  TrayAppEntry e = entry(AppType::OpenCode, TrayRouteState::Additive,
                         {{.id = "a", .name = "A"}, {.id = "l", .name = "L", .owns_login = true}});
  auto children = tray_app_children(en(), e, system_clock::now());
  EXPECT_EQ(std::get<TrayPlainItem>(children[0]).text, "Can't read the config file");
  EXPECT_EQ(std::get<TrayPlainItem>(children[1]), (TrayPlainItem{"info:opencode:blocked:a", "A", false}));
  EXPECT_EQ(std::get<TrayPlainItem>(children[2]), (TrayPlainItem{"nav:app:opencode:card:l", "L", true}));
  EXPECT_EQ(tray_app_title(en(), e), "OpenCode · Can't read the config file");

  // An empty optional and a list are different states: once a list exists, a becomes a checkable
  // item and the title counts the providers listed in it.
  e.config_listing = std::vector<std::string>{"a"};
  children = tray_app_children(en(), e, system_clock::now());
  EXPECT_TRUE(std::get<TrayCheckItem>(children[1]).checked);
  EXPECT_EQ(tray_app_title(en(), e), "OpenCode · 1 added");
}

TEST(TrayEntries, TitleShowsModeCurrentProviderAndQuotaOrAttention) {
  TrayAppEntry e = entry(AppType::Claude, TrayRouteState::Routing, {{.id = "a", .name = "A"}}, "a");
  // A quota line with 0 remaining already says it is used up, so the title gets no "almost out" at
  // its end.
  e.quota = TrayQuotaDisplay::of_lines({{.text = "5-hour used up", .remaining = 0},
                                        {.text = "Weekly 50% left", .remaining = 50}});
  EXPECT_EQ(tray_app_title(en(), e), "Claude Code · Routing · A · 5-hour used up · Weekly 50% left");
  // With 15 remaining the warning is added, though the weekly line still has 50: one low line is
  // enough.
  e.quota.lines[0] = {.text = "5-hour 15% left", .remaining = 15};
  EXPECT_EQ(tray_app_title(en(), e),
            "Claude Code · Routing · A · 5-hour 15% left · Weekly 50% left · almost out");
  // The attention notice replaces the quota lines and their warning, but the mode and the current
  // provider stay.
  e.needs_attention = true;
  EXPECT_EQ(tray_app_title(en(), e), "Claude Code · Routing · A · needs attention");
}

TEST(TrayEntries, ProjectsFollowTheProviderEntries) {
  TrayAppEntry e = entry(AppType::Codex, TrayRouteState::Direct, {{.id = "a", .name = "A"}}, "a");
  e.profiles = std::vector<TrayProfile>{{"p1", "One"}, {"p2", "Two"}};
  e.current_profile_id = "p2";
  // The scope becomes part of the project ids, as in "profile_codex_p1", and is what the parser
  // later reads back from them.
  e.profile_scope = "codex";
  const auto children = tray_app_children(en(), e, system_clock::now());
  EXPECT_EQ(item_ids(children),
            (std::vector<std::string>{"info:codex:header", "prov:codex:a", "-", "info:codex:projects",
                                      "profile_none_codex", "profile_codex_p1", "profile_codex_p2", "-",
                                      "nav:app:codex"}));
  // Index 4 is the entry for no project and index 6 is p2, the current one, so exactly the latter
  // may be checked.
  EXPECT_FALSE(std::get<TrayCheckItem>(children[4]).checked);
  EXPECT_TRUE(std::get<TrayCheckItem>(children[6]).checked);
}

TrayModel with_problems(std::size_t n) {
  TrayModel m;
  for (std::size_t i = 0; i < n; ++i) {
    // The reason is 61 characters long, just enough to be cut: the layout test expects 59 of them
    // and an ellipsis, 60 characters in all.
    m.problems.emplace_back(SwitchFailed{std::string(61, 'r'), AppType::Claude});
  }
  return m;
}

TEST(TrayMenuLayout, TopLevelByProblemsFeedbackAndApps) {
  const auto now = system_clock::now();
  struct Case {
    std::string name;
    TrayModel model;
    std::vector<std::string> ids;
  };
  TrayModel feedback_only;
  feedback_only.feedback = TrayFeedback{FeedbackKind::Switched, AppType::Codex, "N"};
  TrayModel with_app;
  with_app.apps.push_back(entry(AppType::Claude, TrayRouteState::Direct, {}));
  with_app.update_version = "2.0.0";
  with_app.quit_stops_routing = true;
  // The end of the menu when there is no update. The row with an app spells out its whole list,
  // since the update item there comes between "show_main" and the separator.
  const std::vector<std::string> tail = {"show_main", "-", "lightweight_mode", "-", "open_website", "quit"};
  // Takes the head by value, so each case extends its own copy and the shared tail is never
  // changed.
  auto after = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // At most two problems are listed in these rows. With five, the other three fold into one
  // "nav:main" item, whose text below says "3 more issues".
  for (const Case& c : {
           Case{"plain", TrayModel{}, tail},
           Case{"two problems", with_problems(2),
                after({"nav:app:claude:failed", "nav:app:claude:failed", "-"})},
           Case{"five problems", with_problems(5),
                after({"nav:app:claude:failed", "nav:app:claude:failed", "nav:main", "-"})},
           Case{"feedback", feedback_only, after({"info:feedback", "-"})},
           Case{"app", with_app,
                {"show_main", "app_update:install", "-", "nav:add:claude", "-", "lightweight_mode", "-",
                 "open_website", "quit"}},
       }) {
    const auto items = lay_out_tray_menu(en(), c.model, {}, now);
    EXPECT_EQ(item_ids(items), c.ids) << c.name;
  }
  const auto five = lay_out_tray_menu(en(), with_problems(5), {}, now);
  EXPECT_EQ(std::get<TrayPlainItem>(five[2]).text,
            "3 more issues — open Quillmark Tallowby to see them");
  EXPECT_EQ(std::get<TrayPlainItem>(five[0]).text,
            "Claude Code didn't switch: " + std::string(59, 'r') + "…");
  // The same model with other options: lightweight mode ticks its item, and an unset website
  // removes "open_website", leaving eight of the nine items from the table.
  const auto app = lay_out_tray_menu(en(), with_app, {.lightweight_mode = true, .website_configured = false}, now);
  EXPECT_EQ(std::get<TrayPlainItem>(app[1]).text, "Restart to update to v2.0.0");
  // Index 5 follows "show_main", the update, a separator, the add item and another separator.
  EXPECT_TRUE(std::get<TrayCheckItem>(app[5]).checked);
  EXPECT_EQ(std::get<TrayPlainItem>(app.back()).text,
            "Quit Quillmark Tallowby (stops the routing service)");
  EXPECT_EQ(item_ids(app).size(), 8u);  // no "open_website" without a site address
  const auto fb = lay_out_tray_menu(en(), feedback_only, {}, now);
  // Feedback is information only, so its item is disabled.
  EXPECT_EQ(std::get<TrayPlainItem>(fb[0]),
            (TrayPlainItem{"info:feedback", "Codex switched to N. Restart Codex to apply", false}));
}

TEST(TrayEvents, IdsDecodeToTheirActions) {
  namespace e = tray_event;
  // Yields nothing when the id decodes to another kind of event, so a wrong decode fails the
  // comparison. The event is kept in a local because get_if returns a pointer into it.
  auto nav = [](std::string_view id) -> std::optional<TrayNavigation> {
    const TrayEvent ev = parse_tray_event(id);
    if (const auto* n = std::get_if<e::Navigate>(&ev)) return n->navigation;
    return std::nullopt;
  };
  auto unhandled = [](std::string_view id) {
    return std::holds_alternative<e::Unhandled>(parse_tray_event(id));
  };
  // The id uses the name "antigravity", but the navigation carries the app key "agy".
  EXPECT_EQ(nav("nav:app:antigravity"), (TrayNavigation{.app = "agy"}));
  // An extra part after the app is dropped here, not treated as an error.
  EXPECT_EQ(nav("nav:app:claude:attach"), (TrayNavigation{.app = "claude"}));
  // Everything after the app's colon belongs to the provider id, so an id that itself contains a
  // colon survives as "a:b".
  EXPECT_EQ(nav("nav:needs:codex:a:b"),
            (TrayNavigation{.app = "codex", .intent = "needsRoute", .provider_id = "a:b"}));
  EXPECT_EQ(nav("nav:add:gemini"), (TrayNavigation{.app = "gemini", .intent = "add"}));
  // An empty section is still a section that was given, unlike "nav:main", where no field is set.
  EXPECT_EQ(nav("nav:settings:"), (TrayNavigation{.section = ""}));
  EXPECT_EQ(nav("nav:main"), TrayNavigation{});
  // Ids that must do nothing: unknown apps and scopes, missing parts, and near misses such as
  // "quitnow", which shows that fixed ids must match in full.
  for (std::string_view id : {"nav:app:nosuchapp", "nav:needs:codex:", "nav:needs:codex", "nav:app",
                              "nav:other:x", "quitnow", "show_main2", "nothing", "prov:nosuch:x",
                              "prov:claude", "profile_codex", "profile_nope_x", "profile_none_x"}) {
    EXPECT_TRUE(unhandled(id)) << id;
  }
  EXPECT_TRUE(std::get<e::Unhandled>(parse_tray_event("profile_codex")).error);
  EXPECT_TRUE(std::holds_alternative<e::Quit>(parse_tray_event("quit")));
  EXPECT_TRUE(std::holds_alternative<e::InstallUpdate>(parse_tray_event("app_update:install")));
  // The scope ends at the first underscore after the prefix, and the remainder is the profile id,
  // underscores included: "codex" and "my_project".
  const auto apply = std::get<e::ApplyProject>(parse_tray_event("profile_codex_my_project"));
  EXPECT_EQ(apply.scope, "codex");
  EXPECT_EQ(apply.profile_id, "my_project");
  EXPECT_EQ(std::get<e::ClearProject>(parse_tray_event("profile_none_codex")).scope, "codex");
  // With the colon present an empty provider id is accepted, whereas "nav:needs:codex:" above is
  // rejected for the same gap.
  const auto sw = std::get<e::SwitchProvider>(parse_tray_event("prov:claude:"));
  EXPECT_EQ(sw.app, AppType::Claude);
  EXPECT_EQ(sw.provider_id, "");
  EXPECT_EQ(std::get<e::SwitchProvider>(parse_tray_event("prov:codex:x:y")).provider_id, "x:y");
}

// Unset fields must not appear as null; an empty target is written as a bare object.
TEST(TrayNavigationJson, AbsentFieldsAreLeftOut) {
  EXPECT_EQ(json::dump_compact(tray_navigation_json({})), "{}");
  EXPECT_EQ(json::dump_compact(tray_navigation_json(
                {.app = "codex", .intent = "needsRoute", .provider_id = "p"})),
            R"({"app":"codex","intent":"needsRoute","providerId":"p"})");
}

}  // namespace
}  // namespace tallowby::services::tray
