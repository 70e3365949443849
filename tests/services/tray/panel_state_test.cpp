/*
 * Checks the JSON that the tray panel is drawn from, starting with its parts and ending with the
 * whole document. Quota values become lines or a note, menu items become rows according to their
 * ids, and build_tray_panel_state joins these with the model, the providers it reads through a
 * callback and the usage cache. Many checks compare compact text or key lists, so the order of
 * keys and the choice between null and an omitted key are part of what is fixed. The last test
 * covers the panel's texts in each language.
 */
#include "services/tray/panel_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/provider/usage_cache.hpp"
#include "services/tray/panel_texts.hpp"
#include "tray_cards.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;

// The texts live in a static so that the returned reference stays valid for the whole run. The
// false leaves quotas shown as what is left; the quota test builds a second set with true.
const TrayTexts& en_texts() {
  static const TrayTexts t = tray_texts(TrayLanguage::En, false);
  return t;
}

// Returns the keys in the object's own order, so comparing the result checks the order as well as
// the names.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The text is fixed whatever the remaining value is, because the JSON is expected to carry it over
// unchanged and to derive only left and warn from the number.
QuotaLine line(double remaining, std::optional<std::string> short_label = "5h") {
  QuotaLine l;
  l.text = "5h 40% left";
  l.remaining = remaining;
  l.short_label = std::move(short_label);
  return l;
}

TEST(PanelQuota, KeysAndLineValuesFollowTheWireForm) {
  const auto quota = TrayQuotaDisplay::of_lines({line(40)});
  const json::Value plain = panel_quota_json(en_texts(), quota, std::nullopt);
  // The showsUsed key is absent here, not false; it appears only in the second document, built
  // from texts that show usage. Reset credits without a value are null but keep their key.
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"lines", "note", "resetCredits"}));
  const TrayTexts used = tray_texts(TrayLanguage::En, true);
  // Even when usage is shown, left still carries the remaining 40.0.
  const json::Value shows_used = panel_quota_json(used, quota, 2);
  EXPECT_EQ(json::dump_compact(shows_used),
            R"({"lines":[{"text":"5h 40% left","shortLabel":"5h","left":40.0,"warn":false,)"
            R"("resetsAt":null,"emphasis":null}],"note":null,"resetCredits":2,"showsUsed":true})");
  // With no quota the whole value is null, and the three reset credits are not reported on their
  // own.
  EXPECT_TRUE(panel_quota_json(en_texts(), TrayQuotaDisplay::none(), 3).is_null());

  struct Case {
    double remaining;
    json::Value left;
    bool warn;
  };
  // Finite values are limited to the range 0 to 100, so 120 gives 100 and -3 gives 0 with a
  // warning. NaN and infinity become null and do not warn, since they say nothing about how much
  // is left.
  const Case cases[] = {{120, 100.0, false},
                        {19.5, 19.5, true},
                        {-3, 0.0, true},
                        {std::numeric_limits<double>::quiet_NaN(), nullptr, false},
                        {std::numeric_limits<double>::infinity(), nullptr, false}};
  for (const auto& c : cases) {
    const json::Value l = panel_quota_line_json(line(c.remaining));
    EXPECT_EQ(l["left"], c.left) << c.remaining;
    EXPECT_EQ(l["warn"], c.warn) << c.remaining;
  }
  // A missing short label drops its key, unlike resetsAt and emphasis, which stay as null.
  EXPECT_FALSE(panel_quota_line_json(line(50, std::nullopt)).contains("shortLabel"));

  // An error leaves the lines empty, puts the reason in the note and discards the four credits
  // passed in.
  const json::Value failed = panel_quota_json(en_texts(), TrayQuotaDisplay::error(1), 4);
  EXPECT_EQ(json::dump_compact(failed),
            R"({"lines":[],"note":"Quota unavailable: sign-in expired","resetCredits":null})");
}

TEST(PanelRows, MenuItemsBecomeRowsByTheirIds) {
  std::vector<models::Provider> providers{card({.id = "a"})};
  providers[0].name = "Alpha";
  providers[0].icon = "anthropic";
  const std::vector<TrayProviderEntry> entries{{.id = "a", .name = "Alpha", .detail = "work"}};
  // The sources hold pointers to the two vectors above, so those must outlive every conversion
  // below.
  const PanelRowSources sources{.app_id = "claude",
                                .add_id = "nav:add:claude",
                                .providers = &providers,
                                .entries = &entries,
                                .provider_quota = [](const models::Provider&) {
                                  return json::Value(nullptr);
                                }};
  struct Case {
    TrayItem item;
    std::optional<std::string> row;  // compact JSON; none: dropped
  };
  // The id decides the row. A provider row needs this tool's prefix, plain or blocked, and a known
  // provider after it; its hint is the entry's detail. Submenus and the add entry give no row. A
  // disabled item without a provider becomes a label even when it is checked.
  const Case cases[] = {
      {TraySeparator{},
       R"({"kind":"separator","id":"","text":"","enabled":false,"checked":false,"provider":null})"},
      {TraySubmenu{.id = "nested", .title = "Nested"}, std::nullopt},
      {TrayPlainItem{"nav:add:claude", "Add provider…", true}, std::nullopt},
      {TrayCheckItem{"prov:claude:a", "Alpha", true, true},
       R"({"kind":"provider","id":"prov:claude:a","text":"Alpha","enabled":true,"checked":true,)"
       R"("provider":{"name":"Alpha","hint":"work","icon":"anthropic","iconColor":null,"quota":null}})"},
      {TrayPlainItem{"info:claude:blocked:a", "Alpha, needs routing", false},
       R"({"kind":"provider","id":"info:claude:blocked:a","text":"Alpha, needs routing",)"
       R"("enabled":false,"checked":false,"provider":{"name":"Alpha","hint":"work",)"
       R"("icon":"anthropic","iconColor":null,"quota":null}})"},
      // An empty rest and a provider that is gone are plain rows.
      {TrayCheckItem{"prov:claude:", "Nobody", true, false},
       R"({"kind":"item","id":"prov:claude:","text":"Nobody","enabled":true,"checked":false,"provider":null})"},
      {TrayCheckItem{"prov:claude:gone", "Gone", false, true},
       R"({"kind":"label","id":"prov:claude:gone","text":"Gone","enabled":false,"checked":true,"provider":null})"},
      // Another tool's prefix does not name this tool's providers.
      {TrayPlainItem{"prov:codex:a", "Alpha", true},
       R"({"kind":"item","id":"prov:codex:a","text":"Alpha","enabled":true,"checked":false,"provider":null})"},
      {TrayCheckItem{"profile_p1", "Project", true, true},
       R"({"kind":"check","id":"profile_p1","text":"Project","enabled":true,"checked":true,"provider":null})"},
  };
  for (const auto& c : cases) {
    std::string add_text = "unchanged";
    const auto row = menu_entry_to_panel_row(c.item, sources, add_text);
    // Stops at a mismatch, so that the expected text below is dereferenced only when there is one.
    ASSERT_EQ(row.has_value(), c.row.has_value()) << tray_item_id(c.item);
    if (row) {
      EXPECT_EQ(json::dump_compact(*row), *c.row);
    }
  }
  std::string add_text;
  (void)menu_entry_to_panel_row(TrayPlainItem{"nav:add:claude", "Add one", true}, sources, add_text);
  // The add entry is not lost: its text comes back through the out parameter, from where it can
  // serve as the card's addText.
  EXPECT_EQ(add_text, "Add one");
}

// One Claude card in routing mode whose current provider has a cached subscription quota, one
// Codex card without providers, an update, a problem, a feedback note and the quit hint.
TEST(PanelState, TheWholeDocumentHasItsKeysInOrderWithNullsAndOmissions) {
  TrayModel model;
  TrayAppEntry claude;
  claude.app = AppType::Claude;
  claude.route_state = TrayRouteState::RoutingWithFailover;
  claude.providers = {{.id = "a", .name = "Alpha"}};
  claude.current_provider_id = "a";
  claude.quota = TrayQuotaDisplay::of_lines({line(12)});
  claude.needs_attention = true;
  TrayAppEntry codex;
  codex.app = AppType::Codex;
  // The entries are copied into the model here, so they must be complete before this line.
  model.apps = {claude, codex};
  model.problems = {ProxyDown{15721}};
  model.update_version = "9.1.0";
  model.feedback = TrayFeedback{FeedbackKind::Switched, AppType::Claude, "Alpha"};
  model.quit_stops_routing = true;

  provider::UsageCache cache;
  const auto built = build_tray_panel_state(
      {.texts = en_texts(),
       .model = model,
       .lightweight = true,
       .providers = [](AppType app) -> Result<std::vector<models::Provider>> {
         // Other tools get an empty list rather than an error, because a failed read would end the
         // whole build.
         if (app != AppType::Claude) return std::vector<models::Provider>{};
         auto p = card({.id = "a"});
         p.name = "Alpha";
         return std::vector<models::Provider>{p};
       },
       .usage_cache = &cache});
  // The document is dereferenced next, so a failed build has to stop the test here with its
  // message.
  ASSERT_TRUE(built) << built.error().display();
  const json::Value& doc = *built;
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"update", "problems", "feedback", "apps",
                                                 "lightweight", "quitHint"}));
  // The model holds the bare 9.1.0; the v is added in the text.
  EXPECT_EQ(json::dump_compact(doc["update"]),
            R"({"id":"app_update:install","text":"Restart to update to v9.1.0"})");
  // A proxy that is down leads to the routing settings: the problem's id is a navigation target.
  EXPECT_EQ(doc["problems"][0]["id"], "nav:settings:routing");
  EXPECT_TRUE(doc["feedback"].is_string());
  EXPECT_EQ(doc["lightweight"], true);
  EXPECT_EQ(doc["quitHint"], std::string(en_texts()[kQuitStopsRouting]));

  const json::Value& first = doc["apps"][0];
  EXPECT_EQ(keys(first),
            (std::vector<std::string>{"app", "name", "current", "mode", "modeKind", "header",
                                      "checkedText", "attention", "quota", "addId", "addText",
                                      "rows"}));
  EXPECT_EQ(first["name"], "Claude Code");
  EXPECT_EQ(first["current"], "Alpha");
  // Routing with failover shares the kind and mode text of plain routing; the failover shows in
  // the header.
  EXPECT_EQ(first["modeKind"], "route");
  EXPECT_EQ(first["mode"], std::string(en_texts()[kModeRouting]));
  EXPECT_EQ(first["header"], std::string(en_texts()[kHeaderFailover]));
  EXPECT_TRUE(first["checkedText"].is_null());
  EXPECT_EQ(first["attention"], std::string(en_texts()[kNeedsAttention]));
  EXPECT_EQ(keys(first["quota"]), (std::vector<std::string>{"lines", "note", "resetCredits"}));
  EXPECT_TRUE(first["addId"].is_null());
  // The header text has its own key, so the menu's header entry must not turn up again as a row.
  for (const auto& row : first["rows"]) {
    EXPECT_NE(row["id"], "info:claude:header");
  }

  const json::Value& second = doc["apps"][1];
  // The card without providers offers the add entry through addId, and the loop below makes sure
  // it is not repeated among the rows.
  EXPECT_EQ(second["addId"], "nav:add:codex");
  // Codex has no quota and no current provider in the model; both keys are present with null.
  EXPECT_TRUE(second["quota"].is_null());
  EXPECT_TRUE(second["current"].is_null());
  for (const auto& row : second["rows"]) {
    EXPECT_NE(row["id"], "nav:add:codex");
  }
}

TEST(PanelState, AFailedProviderReadEndsTheBuild) {
  TrayModel model;
  TrayAppEntry claude;
  model.apps = {claude};
  // One failed read ends the build with that error; no partial document comes back, and the
  // error's text arrives unchanged.
  const auto built =
      build_tray_panel_state({.texts = en_texts(),
                              .model = model,
                              .providers = [](AppType) -> Result<std::vector<models::Provider>> {
                                return fail(AppError::message("disk gone"));
                              }});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "disk gone");
}

TEST(PanelTexts, TheLanguageIsChosenByItsExactCode) {
  struct Case {
    const char* code;
    const char* in_use;
    const char* settings;
  };
  // Codes are compared exactly, including case. The unknown fr and the misspelt EN and zh-tw all
  // get the same texts as zh, so zh-tw yields 设置 where zh-TW yields 設定.
  const Case cases[] = {{"en", "In use", "Settings"},  {"zh-TW", "使用中", "設定"},
                        {"zh", "使用中", "设置"},       {"ko", "사용 중", "설정"},
                        {"de", "Aktiv", "Optionen"},    {"tr", "Kullanımda", "Ayarlar"},
                        {"ru", "Используется", "Настройки"}, {"ja", "使用中", "設定"},
                        {"fr", "使用中", "设置"},       {"EN", "使用中", "设置"},
                        {"zh-tw", "使用中", "设置"}};
  for (const auto& c : cases) {
    const PanelTexts texts = panel_texts_for(c.code);
    EXPECT_EQ(texts.get("inUse"), c.in_use) << c.code;
    EXPECT_EQ(texts.get("settings"), c.settings) << c.code;
  }
  // Here the two keys share one text, so a change to either Korean entry has to be made to both.
  EXPECT_EQ(panel_texts_for("ko").get("configTab"), panel_texts_for("ko").get("settings"));
  EXPECT_EQ(panel_texts_for("zh").get("durationSep"), "");
  EXPECT_EQ(panel_texts_for("ja").get("durationSep"), "");
  EXPECT_EQ(panel_texts_for("de").get("durationSep"), " ");
  const json::Value all = panel_texts_json(panel_texts_for("en"));
  // The full list is compared in order, so a key that is missing, added or moved in the JSON fails
  // here.
  EXPECT_EQ(keys(all), std::vector<std::string>(kPanelTextKeys.begin(), kPanelTextKeys.end()));
  // The text ends in the single ellipsis character, not in three dots.
  EXPECT_EQ(all["searchPlaceholder"], "Search providers\u2026");
}

}  // namespace
}  // namespace tallowby::services::tray
