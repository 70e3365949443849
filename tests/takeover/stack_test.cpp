/*
 * Checks the path from a provider card to a model list, and from a requested route name back to a
 * provider and its upstream model. The first tests work on plain values: models read from a card,
 * member keys, and the settings written for the client. The later ones use a database and a mode
 * state file, which the fixture fills with members, a former member and a key whose provider has
 * no row. On top of these, the proxy's record of past decisions is compared with fresh resolutions
 * while the stack and the providers change, also with several threads reading at once.
 */
#include "takeover/stack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "mode/mode_db_fixture.hpp"
#include "models/provider_meta.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;
using Resolution = StackModelResolution::Kind;

// The id doubles as the display name. It is copied into p.id first, since the move on the next
// line leaves the parameter unusable.
Provider claude_card(std::string id, json::Value env) {
  Provider p;
  p.id = id;
  p.name = std::move(id);
  p.settings_config = json::Value::object();
  p.settings_config["env"] = std::move(env);
  return p;
}

models::ClaudeStackModel entry(std::string model, std::optional<std::string> name = {},
                               bool one_m = false) {
  return {std::move(model), std::move(name), one_m};
}

TEST(ClaudeStackModels, MetaEntriesMergeOnTheBaseIdAndKeepTheOneMForm) {
  Provider p = claude_card("Kimi", json::Value::object());
  p.meta.emplace();
  // Four entries become two models. Trimming and cutting the suffix in either case make the first
  // two the same base id, kimi-k2: the first gives the label, the second the 1M form. The third
  // gets its suffix from the flag alone. The last has no id left once the suffix is cut, so it is
  // dropped.
  p.meta->stack_models = std::vector{entry(" kimi-k2 ", "K2"), entry("kimi-k2[1M] "),
                                     entry("glm-5", std::nullopt, true), entry("  [1m]")};
  auto models = claude_stack_models("kimi", p);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].route_name, "tallowby-claude-kimi--kimi-k2[1m]");
  EXPECT_EQ(models[0].model, "kimi-k2[1m]");
  EXPECT_TRUE(models[0].one_m);
  EXPECT_EQ(models[0].context_window, kOneMContextWindow);
  EXPECT_EQ(models[0].label, "K2");
  // The provider's name is added in full-width brackets, so equal model labels from two providers
  // can still be told apart in one list.
  EXPECT_EQ(models[0].display, "K2（Kimi）");
  EXPECT_EQ(models[0].description, "Kimi · kimi-k2 · 1M");
  EXPECT_EQ(models[1].route_name, "tallowby-claude-kimi--glm-5[1m]");
  // An empty list in the meta means no models, even when the env names some.
  p.meta->stack_models = std::vector<models::ClaudeStackModel>{};
  p.settings_config["env"]["ANTHROPIC_MODEL"] = "x";
  EXPECT_TRUE(claude_stack_models("kimi", p).empty());
}

TEST(ClaudeStackModels, EnvKeysInOrderWithTheirNames) {
  // Surrounding blanks are part of the test: values are trimmed, and one that is blank after
  // trimming, such as the Opus entry, names no model.
  Provider p = claude_card("Zhi", {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "glm-5"},
                                   {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", " GLM "},
                                   {"ANTHROPIC_MODEL", " glm-4.7 "},
                                   {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "glm-5"},
                                   {"ANTHROPIC_DEFAULT_OPUS_MODEL", "  "},
                                   {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", " 128000 "}});
  auto models = claude_stack_models("zhi", p);
  ASSERT_EQ(models.size(), 2u);
  // ANTHROPIC_MODEL comes first although it is third in the env, so the order is the reader's own
  // and not that of the card. The Haiku entry repeats glm-5 and adds nothing, which leaves two
  // models.
  EXPECT_EQ(models[0].model, "glm-4.7");
  EXPECT_EQ(models[0].label, "glm-4.7");
  EXPECT_EQ(models[1].model, "glm-5");
  // The label is taken from the matching _NAME key; glm-4.7 has none above and shows its id
  // instead.
  EXPECT_EQ(models[1].label, "GLM");
  EXPECT_EQ(models[1].context_window, 128000u);
  // The description shortens the window to thousands: 128000 becomes 128K.
  EXPECT_EQ(models[1].description, "Zhi · glm-5 · 128K");
  EXPECT_TRUE(claude_stack_models("zhi", claude_card("none", {{"OTHER", "x"}})).empty());
}

TEST(ClaudeStackModels, ContextWindowValues) {
  // A positive whole number is taken, as a number or as trimmed text with an optional plus sign.
  // Zero, negatives, fractions, words, null and digits too many for 64 bits fall back to 200000; a
  // fraction is not rounded, so 1.5 does not become 1.
  const std::pair<json::Value, std::uint64_t> cases[] = {
      {json::Value(" +64000 "), 64000}, {json::Value(300000), 300000},
      {json::Value(0), 200000},         {json::Value(-5), 200000},
      {json::Value(1.5), 200000},       {json::Value("12.5"), 200000},
      {json::Value("lots"), 200000},    {json::Value("99999999999999999999999"), 200000},
      {json::Value(nullptr), 200000},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(json::dump_compact(value));
    EXPECT_EQ(claude_provider_context_window(
                  claude_card("p", {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", value}})),
              expected);
  }
}

TEST(StackMemberKeys, SlugNumberingAndRejoining) {
  mode::StackState stack;
  Provider a = claude_card("id-a", {}), b = claude_card("id-b", {}), c = claude_card("c", {});
  a.name = b.name = "Open Router!";
  c.id = "中文-ABCdef-123";
  c.name = "中文";
  // The name is lowered and the blank turned into a hyphen, while the exclamation mark leaves no
  // hyphen at the end. The call also records the key in the stack, which is why the order of these
  // calls matters: the second card with the same name finds the key taken and gets -2.
  EXPECT_EQ(stack_member_key(stack, a), "open-router");
  EXPECT_EQ(stack_member_key(stack, b), "open-router-2");
  // A name without Latin letters or digits gives no slug, so the key comes from the id instead: a
  // leading p, then abcdef in lower case.
  EXPECT_EQ(stack_member_key(stack, c), "pabcdef");
  // A provider that left keeps its key.
  EXPECT_EQ(stack_member_key(stack, a), "open-router");
  // Four calls leave three keys, because asking again for the same provider reuses its entry.
  EXPECT_EQ(stack.keys.size(), 3u);
}

TEST(ClaudeStackSettings, PickerContextAndMemberFlags) {
  ClaudeStackModel small{
      .route_name = "r1", .display = "A（p）", .description = "d1", .context_window = 128000};
  ClaudeStackModel big{.route_name = "r2",
                       .display = "B（q）",
                       .description = "d2",
                       .context_window = 1000000,
                       .one_m = true};
  json::Value settings = {{"env",
                           {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "1"},
                            {"ENABLE_TOOL_SEARCH", "true"},
                            {"CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "1"}}}};
  // The two members disagree on purpose, in spelling, type and value, to show what is merged into
  // the settings and what is left out.
  std::vector<json::Value> members = {
      {{"CLAUDE_CODE_DISABLE_ARTIFACT", "off"}, {"ENABLE_TOOL_SEARCH", "yes"}},
      {{"CLAUDE_CODE_DISABLE_ARTIFACT", " ON "},
       {"CLAUDE_CODE_AUTO_MODE_SERVER", 0},
       {"ENABLE_TOOL_SEARCH", true},
       {"CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "maybe"}},
  };
  claude_stack_settings(settings, {small, big}, members);
  // The options follow the order of the models passed in, and comparing the dumped text pins the
  // key order as well.
  EXPECT_EQ(json::dump_compact(settings["modelPicker"]),
            R"({"replaceBuiltInOptions":true,"options":[{"model":"r1","label":"A（p）",)"
            R"("description":"d1"},{"model":"r2","label":"B（q）","description":"d2"}]})");
  const json::Value& env = settings["env"];
  // The old value 1 is replaced by the window of the small model; the 1M model beside it does not
  // raise the number.
  EXPECT_EQ(env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "128000");
  // The first member says off and the second says on: the one that is on wins, and its text is
  // copied as written, blanks included.
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_ARTIFACT"], " ON ");
  // A lone 0 is carried over as a number, so a flag that is off is not simply left out.
  EXPECT_EQ(env["CLAUDE_CODE_AUTO_MODE_SERVER"], 0);
  // The text already in the settings stays, not the members' "yes" or boolean true.
  EXPECT_EQ(env["ENABLE_TOOL_SEARCH"], "true");
  // The only member that sets this flag writes a word that is neither true nor false, and the
  // value that was in the settings goes too.
  EXPECT_FALSE(env.contains("CLAUDE_CODE_ALWAYS_ENABLE_EFFORT"));

  json::Value only_1m = {{"env", {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "5"}}}};
  // With nothing but a 1M model there is no smaller limit to state, so an old value is removed
  // instead of being left to cap the model.
  claude_stack_settings(only_1m, {big}, {});
  EXPECT_FALSE(only_1m["env"].contains("CLAUDE_CODE_MAX_CONTEXT_TOKENS"));
  json::Value untouched = {{"env", json::Value::object()}};
  // Without models no picker is written; one that replaces the built-in options with an empty list
  // would leave nothing to choose.
  claude_stack_settings(untouched, {}, members);
  EXPECT_FALSE(untouched.contains("modelPicker"));
}

TEST(EnvFlags, Truth) {
  // The result is an optional, and an empty one equals neither true nor false. The checks against
  // false therefore prove that the value was understood as off, while an unknown word or an array
  // gives no answer.
  EXPECT_EQ(env_flag_value(" On "), true);
  EXPECT_EQ(env_flag_value(""), false);
  EXPECT_EQ(env_flag_value("NO"), false);
  EXPECT_EQ(env_flag_value(2), true);
  EXPECT_EQ(env_flag_value(0), false);
  EXPECT_EQ(env_flag_value("maybe"), std::nullopt);
  EXPECT_EQ(env_flag_value(json::Value::array()), std::nullopt);
}

// ---- with the database and the mode state file ------------------------------------------------

class StackResolution : public mode::testing::ModeDbTest {
 protected:
  // Sets up one case for each outcome: route and kimi are members, gone has a row and a key but is
  // no member, and ghost is a key whose provider has no row. The default route is the card named
  // route.
  void SetUp() override {
    ModeDbTest::SetUp();
    add(AppType::Claude, "route", {{"env", {{"ANTHROPIC_MODEL", "claude-sonnet-5"}}}});
    add(AppType::Claude, "kimi", {{"env", {{"ANTHROPIC_MODEL", "kimi-k2[1m]"}}}});
    add(AppType::Claude, "gone", {{"env", {{"ANTHROPIC_MODEL", "g"}}}});
    set_stack(true, {"route", "kimi"});
    set_mode(AppType::Claude, proxy("route"));
  }
  void set_stack(bool enabled, std::vector<std::string> members, AppType app = AppType::Claude) {
    mode::StackState stack;
    stack.enabled = enabled;
    stack.members = std::move(members);
    // Maps each key to a provider id, in that direction. The table stays the same whoever is a
    // member, so names handed out earlier can still be recognised and given a precise reason.
    stack.keys = {{"route", "route"}, {"kimi", "kimi"}, {"gone", "gone"}, {"ghost", "deleted"}};
    mode::PendingTarget target;
    target.stack = std::move(stack);
    // Only the stack is set in the target. A failed ASSERT here returns from this helper and not
    // from the test that called it.
    ASSERT_TRUE(mode::apply_pending_target(home(), models::app_type_id(app), target));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After an error
  // the caller gets a default-made resolution, and the failure is already recorded.
  StackModelResolution resolve(std::string_view model, AppType app = AppType::Claude) {
    auto r = resolve_stack_model(db(), home(), app, model);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : StackModelResolution{};
  }
};

TEST_F(StackResolution, ResolvesAMemberAndItsUpstreamModel) {
  auto r = resolve("tallowby-claude-kimi--kimi-k2[1m]");
  ASSERT_EQ(r.kind, Resolution::Resolved);
  EXPECT_EQ(r.provider->id, "kimi");
  // The upstream model keeps its [1m] suffix; only the prefix and the key are taken off.
  EXPECT_EQ(r.upstream_model, "kimi-k2[1m]");
  EXPECT_EQ(resolve("claude-sonnet-5").kind, Resolution::PassThrough);
}

TEST_F(StackResolution, Rejections) {
  // The reasons go by what is still known about the key. One that was never recorded is unknown,
  // one whose provider still has a row is a removed member, and one without a row is a deleted
  // provider, although ghost is no member either.
  const std::pair<std::string_view, StackRouteRejection> cases[] = {
      {"tallowby-claude-kimi", StackRouteRejection::UnknownName},  // malformed
      {"tallowby-claude-nokey--m", StackRouteRejection::UnknownName},
      {"tallowby-claude-gone--g", StackRouteRejection::RemovedMember},
      {"tallowby-claude-ghost--m", StackRouteRejection::DeletedProvider},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    auto r = resolve(name);
    EXPECT_EQ(r.kind, Resolution::Rejected);
    EXPECT_EQ(r.rejection, why);
  }
  set_stack(false, {"route", "kimi"});
  auto off = resolve("tallowby-claude-kimi--kimi-k2");
  EXPECT_EQ(off.kind, Resolution::Rejected);
  EXPECT_EQ(off.rejection, StackRouteRejection::StackOff);
}

// The proxy's record: a decision is recalled while nothing it was read from changed, and each
// kind of change is seen by the next request, which asks in the handler's order (recall, else
// resolve) and must agree with a fresh resolution.
class ProxyRouteRecord : public StackResolution {
 protected:
  static constexpr std::string_view kName = "tallowby-claude-kimi--kimi-k2[1m]";
  // Returns what is recorded, or decides afresh, which is also what fills the record for the next
  // call. An error is reported and answered with a default-made decision.
  proxy::StackRouteDecision next() {
    if (auto known = routes_.recall(db(), home(), AppType::Claude, kName)) return *known;
    auto decided = routes_.resolve(db(), home(), AppType::Claude, kName);
    EXPECT_TRUE(decided) << decided.error().display();
    return decided ? *decided : proxy::StackRouteDecision{};
  }
  // Asks without resolving, so a test can look at the record without filling it.
  bool recalled() { return routes_.recall(db(), home(), AppType::Claude, kName).has_value(); }
  // Shared by the reader threads of the concurrency test, which call recall and resolve on it at
  // the same time.
  const proxy::StackRoutes routes_ = proxy_stack_routes();
};

TEST_F(ProxyRouteRecord, EveryKindOfChangeReachesTheNextRequest) {
  using Kind = proxy::StackRouteDecision::Kind;
  EXPECT_FALSE(recalled());
  ASSERT_EQ(next().kind, Kind::Resolved);
  EXPECT_TRUE(recalled());
  EXPECT_EQ(next().route->upstream_model, "kimi-k2[1m]");

  // Saves the card under the same id with the same model, so the name still resolves and the base
  // URL is the part that differs.
  auto kimi_at = [&](std::string_view url) {
    add(AppType::Claude, "kimi",
        {{"env", {{"ANTHROPIC_MODEL", "kimi-k2[1m]"}, {"ANTHROPIC_BASE_URL", url}}}});
  };
  auto stack_by_hand = [&](bool enabled) {
    // Another writer's file: the mode controller's save count does not move.
    auto state = mode::load_live_state(home());
    ASSERT_TRUE(state);
    state->apps["claude"].stack.enabled = enabled;
    const Path other = home() / "by-hand.json";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename puts the file in place of the live one.
    std::ofstream(other) << json::dump_pretty(mode::live_state_to_json(*state));
    std::filesystem::rename(other, mode::live_state_path(home()));
  };
  struct Case {
    std::string_view change;
    std::function<void()> apply;
    Kind kind;
    std::optional<StackRouteRejection> why;
  };
  // The cases run in this order and build on each other: a member can be added back only after it
  // was removed, and the provider must be deleted before it can return. The edit keeps the outcome
  // Resolved, so it shows only in the lost record and in the provider that is compared.
  const Case cases[] = {
      {"member removed", [&] { set_stack(true, {"route"}); }, Kind::Rejected,
       StackRouteRejection::RemovedMember},
      {"member added",
       [&] {
         set_stack(true, {"route", "kimi"});
       },
       Kind::Resolved,
       {}},
      {"provider edited", [&] { kimi_at("https://edited.example"); }, Kind::Resolved, {}},
      {"stack turned off",
       [&] {
         set_stack(false, {"route", "kimi"});
       },
       Kind::Rejected, StackRouteRejection::StackOff},
      {"stack turned on",
       [&] {
         set_stack(true, {"route", "kimi"});
       },
       Kind::Resolved,
       {}},
      {"stack turned off by hand", [&] { stack_by_hand(false); }, Kind::Rejected,
       StackRouteRejection::StackOff},
      {"stack turned on by hand", [&] { stack_by_hand(true); }, Kind::Resolved, {}},
      {"provider deleted",
       [&] { ASSERT_TRUE(database::dao::delete_provider_row(db(), AppType::Claude, "kimi")); },
       Kind::Rejected, StackRouteRejection::DeletedProvider},
      {"provider back", [&] { kimi_at("https://back.example"); }, Kind::Resolved, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Holds on the first pass because of the calls above and later because of next() in the pass
    // before, so rejections must be recorded as well as successes.
    ASSERT_TRUE(recalled());
    c.apply();
    // Checked before next(), which would fill the record again and hide a stale entry.
    EXPECT_FALSE(recalled());
    const proxy::StackRouteDecision seen = next();
    ASSERT_EQ(seen.kind, c.kind);
    // Goes round the record, giving an answer that cannot be stale to compare with.
    auto fresh = resolve_stack_model(db(), home(), AppType::Claude, kName);
    ASSERT_TRUE(fresh);
    if (c.why) {
      EXPECT_EQ(fresh->rejection, *c.why);
      EXPECT_EQ(seen.message, stack_route_rejection_message(*c.why, kName));
    } else {
      EXPECT_EQ(seen.route->provider, *fresh->provider);
      EXPECT_EQ(seen.route->upstream_model, fresh->upstream_model);
      EXPECT_EQ(seen.route->requested_model, kName);
    }
  }
  // Reads the URL from the last edit, which shows that the recorded route does not keep the
  // provider as it was before.
  EXPECT_EQ(next().route->provider.settings_config["env"]["ANTHROPIC_BASE_URL"],
            "https://back.example");
}

TEST_F(ProxyRouteRecord, ConcurrentRequestsWhileTheMembershipFlips) {
  using Kind = proxy::StackRouteDecision::Kind;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The membership may flip at any moment, so both answers are right. What counts as wrong
        // is anything else, such as another provider, another reason or the default decision
        // next() returns after an error.
        const proxy::StackRouteDecision d = next();
        const bool served = d.kind == Kind::Resolved && d.route->provider.id == "kimi";
        const bool removed =
            d.kind == Kind::Rejected &&
            d.message == stack_route_rejection_message(StackRouteRejection::RemovedMember, kName);
        if (!served && !removed) ++wrong;
      }
    });
  }
  // Even passes take kimi out and odd ones put it back; the last is 39, so it ends as a member. A
  // failed write returns from set_stack alone, so the threads are still stopped and joined below.
  for (int i = 0; i < 40; ++i) {
    set_stack(true, i % 2 == 0 ? std::vector<std::string>{"route"}
                               : std::vector<std::string>{"route", "kimi"});
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last write left kimi in the stack; no reader's late answer hides it.
  EXPECT_EQ(next().kind, Kind::Resolved);
  // One more change with no readers running: the record must still notice it after the contention.
  set_stack(true, {"route"});
  EXPECT_EQ(next().kind, Kind::Rejected);
}

TEST_F(StackResolution, ProxyModelListsFollowTheModeAndTheMembers) {
  auto models = stack_models_for_proxy_claude(db(), home());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  // The models come in member order, and the card named gone is absent although it has a row and a
  // key.
  EXPECT_EQ((*models)[0].route_name, "tallowby-claude-route--claude-sonnet-5");
  EXPECT_EQ((*models)[1].route_name, "tallowby-claude-kimi--kimi-k2[1m]");
  // What the proxy's list answer receives through the record the application hands it.
  auto entries = proxy_stack_routes().list_models(db(), home(), AppType::Claude);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1]["type"], "model");
  EXPECT_EQ((*entries)[1]["id"], "tallowby-claude-kimi--kimi-k2[1m]");
  EXPECT_EQ((*entries)[1]["display_name"], (*models)[1].display);
  EXPECT_EQ((*entries)[1]["description"], (*models)[1].description);
  // The stack stays enabled with both members; leaving proxy mode is enough to empty both lists,
  // and the answer is an empty list, not an error.
  set_mode(AppType::Claude, mode::ModeState{});
  EXPECT_TRUE(stack_models_for_proxy_claude(db(), home())->empty());
  EXPECT_TRUE(proxy_stack_routes().list_models(db(), home(), AppType::Claude)->empty());
}

TEST_F(StackResolution, MembersWithoutKeyOrRowAreSkipped) {
  mode::StackState stack;
  stack.enabled = true;
  // One member is complete, one has no key, and one has a key but no row. The last two are left
  // out without failing the call, so one bad entry does not take the rest of the stack with it.
  stack.members = {"kimi", "nokey", "deleted"};
  stack.keys = {{"kimi", "kimi"}, {"d", "deleted"}};
  auto members = stack_route_for_app(db(), AppType::Claude, stack, std::string("kimi"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_TRUE((*members)[0].is_default);
  EXPECT_EQ(default_member_first_model(*members)->model, "kimi-k2[1m]");
}

TEST_F(StackResolution, ClaudeDesktopCodesResolveAndRememberRemovedMembers) {
  auto desktop_card = [&](std::string id, std::string model) {
    Provider p;
    p.id = p.name = std::move(id);
    p.settings_config = json::Value::object();
    p.meta.emplace();
    // Desktop cards name their upstream models in this map, not in the env, so the helper for
    // Claude cards does not fit here.
    p.meta->claude_desktop_model_routes["claude-sonnet-5"] = {std::move(model), {}, {}};
    EXPECT_TRUE(database::dao::save_provider(db(), AppType::ClaudeDesktop, p));
  };
  desktop_card("route", "route-model");
  desktop_card("kimi", "kimi-k2");
  desktop_card("gone", "glm-5");
  set_stack(true, {"route", "kimi"}, AppType::ClaudeDesktop);
  set_mode(AppType::ClaudeDesktop, proxy("route"));

  // A code is a hash cut to six digits and cannot be turned back into key and model. The resolver
  // has to match it against the codes of models it knows, so the test builds the names with the
  // same function.
  const std::string kimi = stack_model_route_name(AppType::ClaudeDesktop, "kimi", "kimi-k2", false);
  auto r = resolve(kimi, AppType::ClaudeDesktop);
  ASSERT_EQ(r.kind, Resolution::Resolved);
  EXPECT_EQ(r.provider->id, "kimi");
  EXPECT_EQ(r.upstream_model, "kimi-k2");
  const std::string gone = stack_model_route_name(AppType::ClaudeDesktop, "gone", "glm-5", false);
  // The card still has its row and key, so its code can be recognised and the reason is more
  // precise than an unknown name.
  EXPECT_EQ(resolve(gone, AppType::ClaudeDesktop).rejection, StackRouteRejection::RemovedMember);
  // The default member's own models reach Claude Desktop directly, not through a code.
  const std::string own =
      stack_model_route_name(AppType::ClaudeDesktop, "route", "route-model", false);
  EXPECT_EQ(resolve(own, AppType::ClaudeDesktop).rejection, StackRouteRejection::UnknownName);
}

}  // namespace
}  // namespace tallowby::takeover
