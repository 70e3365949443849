/*
 * Exercises switching, adding and editing provider cards against a temporary home with fake tools,
 * then reads back what each call left: the row, the current marks, the settings pointer, the
 * journal, the tool's file and the log lines. A test stores cards through the fixture, registers a
 * fake tool or replaces a hook to force an outcome, calls the service and compares the state.
 * Tables call fresh() for each row, which destroys the earlier context, so tools, hooks and cards
 * must be set up again after it.
 */
#include "services/provider/service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "database/dao/official_providers.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::services::provider::testing {
namespace {

using tallowby::testing::FakeFailAt;
using tallowby::testing::FakeTool;

// The service call a row makes. AddFirst starts with no stored card, so the added one becomes
// current by itself; UpdateCurrent edits the card that the tool is already using.
enum class Op { Switch, AddFirst, UpdateCurrent };

// A switched tool's write failing at each step: afterwards the row, the settings pointer,
// `is_current`, the journal and the file agree, and the next switch completes what is left.
TEST_F(ServiceTest, LiveWriteFailureAtEachStepLeavesTheToolConsistent) {
  struct Case {
    const char* name;
    Op op;
    FakeFailAt fail;
    // One value is checked against both marks, since they must not disagree after a failure; none
    // means that no card is current.
    std::optional<std::string> current;  // row and pointer
    std::string row_value;               // the edited card's stored value afterwards
    // None means no journal entry is left, true means an entry marked as published still waits for
    // completion.
    std::optional<bool> journal;
    std::string file_value;  // the card value config.json holds ("" = no file)
  };
  // The point of failure decides which side wins. Before staging, nothing has moved: file and
  // marks keep the old card. After the first move or at publish, the file already holds the new
  // card while the marks stay on the old one, and the journal entry records the unfinished work.
  // So "switch, publish" ends with current a, file b:v1 and journal true.
  const Case cases[] = {
      {"switch", Op::Switch, FakeFailAt::None, "b", "v1", std::nullopt, "b:v1"},
      {"switch, before staging", Op::Switch, FakeFailAt::BeforeStaging, "a", "v1", std::nullopt,
       "a:v1"},
      {"switch, after first move", Op::Switch, FakeFailAt::AfterFirstMove, "a", "v1", true, "b:v1"},
      {"switch, publish", Op::Switch, FakeFailAt::AtPublish, "a", "v1", true, "b:v1"},
      {"first add", Op::AddFirst, FakeFailAt::None, "b", "v1", std::nullopt, "b:v1"},
      {"first add, before staging", Op::AddFirst, FakeFailAt::BeforeStaging, std::nullopt, "v1",
       std::nullopt, ""},
      {"first add, after first move", Op::AddFirst, FakeFailAt::AfterFirstMove, std::nullopt, "v1",
       true, "b:v1"},
      {"first add, publish", Op::AddFirst, FakeFailAt::AtPublish, std::nullopt, "v1", true, "b:v1"},
      {"edit current", Op::UpdateCurrent, FakeFailAt::None, "a", "v2", std::nullopt, "a:v2"},
      // The tool keeps the old settings; the edit stays stored for the next write.
      {"edit current, before staging", Op::UpdateCurrent, FakeFailAt::BeforeStaging, "a", "v2",
       std::nullopt, "a:v1"},
      // The journal owns the write and completes it later: the edit stays stored.
      {"edit current, after first move", Op::UpdateCurrent, FakeFailAt::AfterFirstMove, "a", "v2",
       true, "a:v2"},
      {"edit current, publish", Op::UpdateCurrent, FakeFailAt::AtPublish, "a", "v2", true, "a:v2"},
  };
  const AppType app = AppType::Claude;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The tool is fetched inside the loop because fresh() has just destroyed the one of the
    // previous row, and the new context has no writers for it yet.
    FakeTool& tool = switched(app);
    std::string target = "b";
    // A real switch makes a current, not make_current, so that config.json starts as a:v1 and the
    // rows can tell an untouched file from a rewritten one.
    if (c.op == Op::Switch || c.op == Op::UpdateCurrent) {
      store(app, card("a"));
      store(app, card("b"));
      ASSERT_TRUE(switch_provider(ctx(), app, "a"));
    }
    // Armed after the setup switch, so that one writes normally. The failure has to be used up by
    // the single call below, because the closing switch of the row must succeed.
    tool.fail_next(c.fail);
    bool ok = false;
    if (c.op == Op::Switch) {
      ok = switch_provider(ctx(), app, "b").has_value();
    } else if (c.op == Op::AddFirst) {
      ok = add_provider(ctx(), app, card("b")).has_value();
    } else {
      // The closing switch goes to the edited card, whose v2 may not have reached the file yet.
      target = "a";
      ok = update_provider(ctx(), app, std::nullopt, card("a", "v2")).has_value();
    }
    // Every injected failure is reported to the caller, even where the file already holds the new
    // card.
    EXPECT_EQ(ok, c.fail == FakeFailAt::None);
    EXPECT_EQ(current_row(app), c.current);
    EXPECT_EQ(pointer(app), c.current);
    EXPECT_EQ(journal(app), c.journal);
    // The row must exist even after a failed first add: the card stays stored and is only not
    // marked as current.
    const auto stored = row(app, target);
    ASSERT_TRUE(stored);
    const std::string edited = c.op == Op::UpdateCurrent ? "a" : "b";
    EXPECT_EQ(row(app, edited)->settings_config["key"], c.row_value);
    // The row with no expected file relies on read giving an empty string when config.json was
    // never created.
    const std::string file = FakeTool::read(tool.config_file());
    if (c.file_value.empty()) {
      EXPECT_EQ(file, "");
    } else {
      // "a:v2" splits into id a and value v2; the card is rebuilt from them so that the whole file
      // is compared byte for byte.
      const auto sep = c.file_value.find(':');
      EXPECT_EQ(file, FakeTool::config_bytes(
                          card(c.file_value.substr(0, sep), c.file_value.substr(sep + 1))));
    }
    // The next switch to the card completes what is left and writes it.
    auto again = switch_provider(ctx(), app, target);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(current_row(app), target);
    EXPECT_EQ(pointer(app), target);
    EXPECT_EQ(journal(app), std::nullopt);
    // The expected bytes come from the stored row, not from the table. For "edit current, before
    // staging" the file must therefore go from a:v1 to a:v2, although a was already the current
    // card: switching to the current card still writes.
    EXPECT_EQ(FakeTool::read(tool.config_file()), FakeTool::config_bytes(*row(app, target)));
  }
}

// The steps build on each other: the direct switch makes a current, and the routed switch is later
// checked against that mark.
TEST_F(ServiceTest, SwitchResultJsonAndRefusals) {
  const AppType app = AppType::Claude;
  switched(app);
  Provider official = card("official-card");
  official.category = "official";
  store(app, card("a"));
  store(app, card("r"));
  store(app, official);

  auto direct = switch_provider(ctx(), app, "a");
  ASSERT_TRUE(direct);
  // A direct switch has no "route" member at all, not a null one.
  EXPECT_EQ(json::dump_compact(switch_result_to_json(*direct)), R"({"warnings":[]})");

  auto missing = switch_provider(ctx(), app, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "供应商 nope 不存在");

  // Routing mode: the route moves, no file is written; an official card is refused.
  set_mode(app, "a");
  // Takes the place of the mode controller. Its outcome is what the JSON below shows: Kind::Stack
  // becomes "stack" and true becomes clientConfigChanged.
  hooks().switch_route = [](AppType,
                            const Provider&) -> std::expected<RouteSwitchOutcome, std::string> {
    return RouteSwitchOutcome{RouteSwitchOutcome::Kind::Stack, true};
  };
  auto routed = switch_provider(ctx(), app, "r");
  ASSERT_TRUE(routed) << routed.error().display();
  EXPECT_EQ(json::dump_compact(switch_result_to_json(*routed)),
            R"({"warnings":[],"route":{"kind":"stack","clientConfigChanged":true}})");
  // Still the card of the direct switch: moving the route to r does not move the database's
  // current mark.
  EXPECT_EQ(current_row(app), "a");

  auto refused = switch_provider(ctx(), app, "official-card");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "switch.official_blocked_by_proxy");

  // The official Codex card runs on Codex's own sign-in and moves the route like any other.
  switched(AppType::Codex);
  Provider codex_official = card("codex-official");
  codex_official.category = "official";
  store(AppType::Codex, codex_official);
  // The route x names no stored card; it only puts Codex into routing mode. The hook set above
  // still answers for this tool too.
  set_mode(AppType::Codex, "x");
  EXPECT_TRUE(switch_provider(ctx(), AppType::Codex, "codex-official"));

  // Without the mode controller, the route switch names what is missing.
  hooks() = default_service_hooks();
  // Claude is still in routing mode from the earlier set_mode, so this call reaches the restored
  // default hook instead of writing the tool's file.
  auto unavailable = switch_provider(ctx(), app, "r");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(),
            "切换路由失败: proxy route switching is not available for claude");
}

// break_row puts invalid JSON into the row and bumps the caches, so the switch reads the broken
// text and not a cached card. The Database kind keeps this apart from a card that does not exist.
TEST_F(ServiceTest, UnreadableRowFailsTheSwitchWithItsParseError) {
  const AppType app = AppType::Claude;
  switched(app);
  store(app, card("a"));
  break_row("a");
  auto result = switch_provider(ctx(), app, "a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Database);
}

// An OMO card whose plugin file cannot be written leaves the current marks as they were.
TEST_F(ServiceTest, FailedOmoWriteRestoresTheCurrentMarks) {
  // The marks set before the switch, which must be the same after it. The two variants are
  // separate categories, each with its own current card.
  struct Case {
    const char* name;
    std::optional<std::string> omo_current;
    std::optional<std::string> slim_current;
  };
  const Case cases[] = {
      {"none current", std::nullopt, std::nullopt},
      {"same variant current", "o1", std::nullopt},
      {"other variant current", std::nullopt, "s1"},
  };
  const AppType app = AppType::OpenCode;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const char* id : {"o1", "o2", "s1"}) {
      Provider p = card(id);
      // The first letter of the id picks the variant: o1 and o2 are omo, s1 is omo-slim.
      p.category = id[0] == 'o' ? "omo" : "omo-slim";
      store(app, p);
    }
    // Both categories start without a mark, so a row begins with exactly the marks it names.
    ASSERT_TRUE(database::dao::clear_current_in_category(ctx().db, app, "omo"));
    ASSERT_TRUE(database::dao::clear_current_in_category(ctx().db, app, "omo-slim"));
    if (c.omo_current) {
      ASSERT_TRUE(database::dao::set_current_in_category(ctx().db, app, *c.omo_current, "omo"));
    }
    if (c.slim_current) {
      ASSERT_TRUE(
          database::dao::set_current_in_category(ctx().db, app, *c.slim_current, "omo-slim"));
    }
    hooks().omo_write = [](const Provider&) -> Status {
      return fail(AppError::message("disk full"));
    };
    // No row has o2 as its current card, so a mark left behind by the failed switch would show up
    // in the checks below.
    auto result = switch_provider(ctx(), app, "o2");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "disk full");
    EXPECT_EQ(*database::dao::current_id_in_category(ctx().db, app, "omo"), c.omo_current);
    // In the last row s1 must keep its mark, although a successful switch to an omo card clears
    // it.
    EXPECT_EQ(*database::dao::current_id_in_category(ctx().db, app, "omo-slim"), c.slim_current);
  }
  // A successful write makes the card the only current one and removes the other variant.
  std::vector<std::string> removed;
  // This part goes on in the bed of the last table row, where s1 is current, so there is a mark of
  // the other variant to clear.
  hooks().omo_write = [](const Provider&) -> Status { return {}; };
  // The cleanup fails on purpose: the card is already written, so the switch succeeds and "busy"
  // only appears as a warning.
  hooks().omo_remove = [&](std::string_view category) -> Status {
    removed.emplace_back(category);
    return fail(AppError::message("busy"));
  };
  auto result = switch_provider(ctx(), app, "o2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->warnings, std::vector<std::string>{"omo_variant_cleanup_failed:busy"});
  EXPECT_EQ(removed, std::vector<std::string>{"omo-slim"});
  EXPECT_EQ(*database::dao::current_id_in_category(ctx().db, app, "omo"), "o2");
  // The other variant loses its mark even though removing its file failed.
  EXPECT_EQ(*database::dao::current_id_in_category(ctx().db, app, "omo-slim"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::provider::testing

namespace tallowby::services::provider::testing {
namespace {

// One captured log line. The text is copied because the capture receives only a view of it.
struct Logged {
  log::Level level;
  std::string line;
};

// The outcome line of each switch: refusals at info level, faults at error level on one line,
// successes with their warnings.
TEST_F(ServiceTest, SwitchOutcomeLogLines) {
  std::vector<Logged> logged;
  std::mutex mu;
  // The callback refers to the local vector and mutex, so it must be taken off before they go out
  // of scope. The checks up to that point are EXPECTs, which do not leave the test early.
  log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
    // Keeps only the service's lines with an outcome word (done, refused, failed), so other switch
    // messages do not change the count below.
    if (target == kLogTarget && message.find("[SWITCH]") != std::string_view::npos &&
        (message.find("完成") != std::string_view::npos ||
         message.find("拒绝") != std::string_view::npos ||
         message.find("失败") != std::string_view::npos)) {
      std::lock_guard lock(mu);
      logged.push_back({level, std::string(message)});
    }
  });
  switched(AppType::Claude);
  Provider official = card("off");
  official.category = "official";
  store(AppType::Claude, card("a"));
  store(AppType::Claude, official);
  store(AppType::WorkBuddy, official);
  store(AppType::OpenCode, [] {
    Provider p = card("omo1");
    p.category = "omo";
    return p;
  }());
  hooks().omo_write = [](const Provider&) -> Status { return {}; };
  hooks().omo_remove = [](std::string_view) -> Status {
    return fail(AppError::message("line one\nline two"));
  };

  EXPECT_TRUE(switch_provider(ctx(), AppType::Claude, "a"));
  // Set only after the first switch, so that one is logged as a direct success and the next is
  // refused because of routing mode.
  set_mode(AppType::Claude, "a");
  EXPECT_FALSE(switch_provider(ctx(), AppType::Claude, "off"));
  EXPECT_FALSE(switch_provider(ctx(), AppType::WorkBuddy, "off"));
  EXPECT_TRUE(switch_provider(ctx(), AppType::OpenCode, "omo1"));
  log::set_capture({});

  // Each of the four switches gives exactly one outcome line, in call order. The size is asserted
  // first because the checks below index into the vector.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  EXPECT_EQ(logged[0].line, "[SWITCH] claude 切到 a 完成");
  EXPECT_EQ(logged[1].level, log::Level::Info);
  EXPECT_TRUE(
      logged[1].line.starts_with("[SWITCH] claude 拒绝切到 off: 路由模式下不能切换到官方供应商"))
      << logged[1].line;
  EXPECT_EQ(logged[2].level, log::Level::Error);
  EXPECT_TRUE(logged[2].line.starts_with("[SWITCH] workbuddy 切到 off 失败: WorkBuddy 官方登录卡"))
      << logged[2].line;
  // A success with warnings is raised from info to warn level.
  EXPECT_EQ(logged[3].level, log::Level::Warn);
  EXPECT_EQ(
      logged[3].line,
      "[SWITCH] opencode 切到 omo1 完成，有警告: [\"omo_variant_cleanup_failed:line one\nline "
      "two\"]");
}

}  // namespace
}  // namespace tallowby::services::provider::testing

namespace tallowby::services::provider::testing {
namespace {

// A Claude Desktop card that only works through local routing is never written directly.
TEST_F(ServiceTest, CardsThatNeedRoutingAreNotWrittenDirectly) {
  const AppType app = AppType::ClaudeDesktop;
  FakeTool& tool = switched(app);
  // Set after switched(), which assigns the whole writers entry and would drop this predicate.
  ctx().tool_writers[app].needs_routing = [](const Provider& p) {
    return p.settings_config["key"] == "mapped";
  };
  // Adding succeeds and stores the card, but being the first one does not make it current, since
  // that would mean writing it directly.
  ASSERT_TRUE(add_provider(ctx(), app, card("routed", "mapped")));
  EXPECT_EQ(current_row(app), std::nullopt);
  EXPECT_EQ(tool.writes(), 0);

  // The second card, but none is current yet, so it takes the place and is written.
  ASSERT_TRUE(add_provider(ctx(), app, card("plain")));
  EXPECT_EQ(current_row(app), "plain");
  auto refused = switch_provider(ctx(), app, "routed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "switch.desktop_needs_routing");
  EXPECT_EQ(current_row(app), "plain");

  // The edit would turn the current card into one that needs routing. It is refused before the row
  // is saved, so v1 stays, unlike an edit whose file write fails, which remains stored.
  auto edit = update_provider(ctx(), app, std::nullopt, card("plain", "mapped"));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().key, "switch.desktop_needs_routing");
  EXPECT_EQ(row(app, "plain")->settings_config["key"], "v1");
  // The one write is from adding the plain card; neither refusal touched the file.
  EXPECT_EQ(tool.writes(), 1);
}

// The tool's follow-up after a switch adds its warnings to the result without failing it.
TEST_F(ServiceTest, FollowUpWarningsOfATool) {
  switched(AppType::Codex);
  ctx().tool_writers[AppType::Codex].after_switch = [](const Provider&) {
    return std::vector<std::string>{"codex_auth_cleanup_failed"};
  };
  additive(AppType::Hermes);
  ctx().tool_writers[AppType::Hermes].after_switch = [](const Provider& p) {
    return std::vector<std::string>{"hermes_model_defaults_failed:" + p.id};
  };
  store(AppType::Codex, card("c"));
  store(AppType::Hermes, card("h"));
  auto codex = switch_provider(ctx(), AppType::Codex, "c");
  ASSERT_TRUE(codex);
  EXPECT_EQ(json::dump_compact(switch_result_to_json(*codex)),
            R"({"warnings":["codex_auth_cleanup_failed"]})");
  auto hermes = switch_provider(ctx(), AppType::Hermes, "h");
  ASSERT_TRUE(hermes) << hermes.error().display();
  EXPECT_EQ(hermes->warnings, std::vector<std::string>{"hermes_model_defaults_failed:h"});
  // card() sets no meta, so the flag on the stored row comes from the switch of this additive
  // tool.
  EXPECT_EQ(row(AppType::Hermes, "h")->meta->live_config_managed, true);
}

}  // namespace
}  // namespace tallowby::services::provider::testing
