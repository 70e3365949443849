#include "services/provider/live.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"
#include "models/provider.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/test_app_context.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::Provider;

// A writer record that notes every call ("switch_live apply prev->id", "write_entry id", ...)
// and answers `next` (once per call, then success again).
struct RecordingTool {
  std::vector<std::string> calls;
  std::set<std::string> present;
  std::optional<AppError> next;

  Status answer() {
    if (auto e = std::exchange(next, std::nullopt)) {
      return fail(std::move(*e));
    }
    return {};
  }

  tools::ToolWriters writers() {
    tools::ToolWriters w;
    w.switch_live = [this](const tools::SwitchRequest& r) -> Status {
      calls.push_back(fmt::format("switch_live {} {}->{}{}", tools::purpose_word(r.purpose),
                                  r.previous->id, r.provider->id,
                                  r.context.pointer ? " with id" : ""));
      return answer();
    };
    w.write_entry = [this](const std::string& id, const json::Value&, auto) -> Status {
      calls.push_back("write_entry " + id);
      return answer();
    };
    w.remove_entry = [this](const std::string& id) -> Status {
      calls.push_back("remove_entry " + id);
      return answer();
    };
    w.keyed_upsert = [this](const std::string& key, const json::Value&, bool strict,
                            const tools::DatabaseStep& step) -> Status {
      calls.push_back(fmt::format("keyed_upsert {} {}", key, strict ? "strict" : "replace"));
      TRY_VOID(answer());
      return step();
    };
    w.keyed_remove = [this](const std::string& key, const tools::DatabaseStep& step) -> Status {
      calls.push_back("keyed_remove " + key);
      TRY_VOID(answer());
      return step();
    };
    w.has_live_provider = [this](const std::string& id) -> Result<bool> {
      calls.push_back("has " + id);
      TRY_VOID(answer());
      return present.contains(id);
    };
    return w;
  }
};

// The value of a result that must succeed.
template <class T>
T ok(Result<T> result) {
  EXPECT_TRUE(result) << result.error().display();
  return result ? std::move(*result) : T{};
}

Provider card(std::string id, std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = id;
  p.name = id;
  p.settings_config = json::Value{{"env", {{"KEY", "v"}}}};
  p.category = std::move(category);
  return p;
}

class LiveTest : public ::testing::Test {
 protected:
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  tallowby::testing::TestAppContext ctx;
  RecordingTool tool;

  void register_everywhere() {
    for (AppType app : models::kAllAppTypes) {
      ctx->tool_writers[app] = tool.writers();
    }
  }
  void store(AppType app, const Provider& p) {
    ASSERT_TRUE(database::dao::save_provider(ctx->db, app, p));
  }
  std::optional<Provider> stored(AppType app, const std::string& id) {
    auto p = database::dao::fetch_provider_by_id(ctx->db, id, app);
    EXPECT_TRUE(p) << p.error().display();
    return p ? *p : std::nullopt;
  }
  std::optional<bool> managed(AppType app, const std::string& id) {
    auto p = stored(app, id);
    return p && p->meta ? p->meta->live_config_managed : std::nullopt;
  }
  // Every later change of a stored provider row fails.
  void break_row_updates() {
    auto conn = ctx->db.lock_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(
        "CREATE TRIGGER no_updates BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, "
        "'row updates refused'); END",
        {}));
  }
  void set_proxy_mode(AppType app) {
    mode::LiveState state;
    state.apps[std::string(models::app_type_id(app))].mode = mode::Mode::Proxy;
    ASSERT_TRUE(mode::save_live_state(live::home_app_dir(), state));
  }
};

// ---- write_live_for_provider ------------------------------------------------------------------

struct WriteCase {
  AppType app;
  std::optional<std::string> category;
  std::vector<std::string> calls;  // what reaches the tool's record
  std::string error;               // the refusal's text, "" for success
};

TEST_F(LiveTest, WriteLiveForProviderTakesEachToolsBranch) {
  register_everywhere();
  const std::vector<WriteCase> cases = {
      {AppType::Claude, {}, {"switch_live apply c->c"}, ""},
      {AppType::ClaudeDesktop, {}, {"switch_live apply c->c"}, ""},
      {AppType::Codex, {}, {"switch_live apply c->c"}, ""},
      {AppType::Gemini, {}, {"switch_live apply c->c"}, ""},
      {AppType::GrokBuild, {}, {"switch_live apply c->c"}, ""},
      {AppType::Agy, {}, {"switch_live apply c->c"}, ""},
      {AppType::OpenCode, {}, {"write_entry c"}, ""},
      {AppType::OpenCode, "omo", {}, ""},
      {AppType::OpenCode, "omo-slim", {}, ""},
      {AppType::OpenCode, "Omo", {"write_entry c"}, ""},
      {AppType::OpenClaw, {}, {"write_entry c"}, ""},
      {AppType::Hermes, {}, {"write_entry c"}, ""},
      {AppType::Mcode, {}, {"write_entry c"}, ""},
      {AppType::ZCode, {}, {"write_entry c"}, ""},
      {AppType::Kimi, {}, {"keyed_upsert c replace"}, ""},
      {AppType::Dsh, {}, {"keyed_upsert c replace"}, ""},
      {AppType::Copilot, {}, {}, ""},
      {AppType::WorkBuddy, "official", {}, ""},
      {AppType::WorkBuddy, {}, {"write_entry c"}, ""},
      {AppType::Codebuddy, {}, {"write_entry c"}, ""},
      {AppType::Codebuddy,
       "official",
       {},
       "CodeBuddy official sign-in cards are not written to models.json"},
      {AppType::Pi, {}, {}, "Pi providers use the Pi provider service"},
      {AppType::Omp, {}, {}, "Oh My Pi providers use the Oh My Pi provider service"},
      {AppType::Qoder, {}, {}, "Qoder providers are written by the Qoder provider service"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.app, c.category.value_or("-")));
    tool.calls.clear();
    Provider p = card("c", c.category);
    if (c.app == AppType::OpenCode) {
      p.settings_config = *json::parse(R"({"npm":"@ai-sdk/openai-compatible","models":{"m":{}}})");
    }
    auto st = write_live_for_provider(*ctx, c.app, p);
    EXPECT_EQ(tool.calls, c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().display();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(st.error().text, c.error);
    }
  }
}

TEST_F(LiveTest, ToolWithoutTheWriterAnswersNotImplemented) {
  tools::ToolWriters only_switch;
  only_switch.switch_live = [](const tools::SwitchRequest&) -> Status { return {}; };
  ctx->tool_writers[AppType::Hermes] = only_switch;
  for (AppType app : {AppType::Hermes, AppType::Gemini, AppType::Kimi}) {
    auto st = write_live_for_provider(*ctx, app, card("c"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), fmt::format("not implemented: {} writer", app));
  }
  // The refusals come first, whatever the table holds.
  auto pi = write_live_for_provider(*ctx, AppType::Pi, card("c"));
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().kind, ErrorKind::InvalidInput);
}

TEST_F(LiveTest, KeyedToolWithoutPlainEntryWritersUsesItsKeyedOnes) {
  tools::ToolWriters keyed_only = tool.writers();
  keyed_only.write_entry = nullptr;
  keyed_only.remove_entry = nullptr;
  ctx->tool_writers[AppType::Mcode] = keyed_only;
  ASSERT_TRUE(write_live_for_provider(*ctx, AppType::Mcode, card("m")));
  ASSERT_TRUE(rollback_live_for_app(*ctx, AppType::Mcode, "m"));
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"keyed_upsert m replace", "keyed_remove m"}));
}

TEST_F(LiveTest, WriterErrorIsReturnedUnchanged) {
  register_everywhere();
  tool.next = AppError::conflict("busy");
  auto st = write_live_for_provider(*ctx, AppType::OpenClaw, card("c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(st.error().text, "busy");
}

// ---- apply_provider_if_live -------------------------------------------------------------------

TEST_F(LiveTest, ApplyIfLiveTellsClaudeAndGrokTheOldCardOrTheCardItself) {
  register_everywhere();
  const Provider edited = card("c");
  const Provider before = card("c-before");
  for (AppType app : {AppType::Claude, AppType::GrokBuild}) {
    tool.calls.clear();
    auto without = apply_provider_if_live(*ctx, app, edited, nullptr);
    ASSERT_TRUE(without);
    EXPECT_FALSE(*without);
    auto with = apply_provider_if_live(*ctx, app, edited, &before);
    ASSERT_TRUE(with);
    EXPECT_EQ(tool.calls, (std::vector<std::string>{"switch_live apply c->c",
                                                    "switch_live apply c-before->c"}));
  }
  // Other switched tools re-apply the card over itself.
  tool.calls.clear();
  ASSERT_TRUE(apply_provider_if_live(*ctx, AppType::Codex, edited, &before));
  EXPECT_EQ(tool.calls, std::vector<std::string>{"switch_live apply c->c"});
}

TEST_F(LiveTest, ApplyIfLiveInProxyModeRefreshesTheRouteAndWritesNothing) {
  register_everywhere();
  set_proxy_mode(AppType::Claude);
  std::vector<std::string> refreshed;
  ctx->provider_hooks->refresh_route = [&](AppType app, const Provider& p) {
    refreshed.push_back(fmt::format("{} {}", app, p.id));
    return std::optional<std::string>();
  };
  auto routed = apply_provider_if_live(*ctx, AppType::Claude, card("c"), nullptr);
  ASSERT_TRUE(routed);
  EXPECT_TRUE(*routed);
  EXPECT_EQ(refreshed, std::vector<std::string>{"claude c"});
  EXPECT_TRUE(tool.calls.empty());

  ctx->provider_hooks->refresh_route = [](AppType, const Provider&) {
    return std::optional<std::string>("route gone");
  };
  auto failed = apply_provider_if_live(*ctx, AppType::Claude, card("c"), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Message);
  EXPECT_EQ(failed.error().display(), "route gone");
  EXPECT_TRUE(tool.calls.empty());
}

TEST_F(LiveTest, ClaudeSignInIsFinishedAfterTheWriteAndItsFailureStopsTheWrite) {
  register_everywhere();
  std::vector<std::string> steps;
  ctx->provider_hooks->claude_signin_switch =
      [&](const Provider& p) -> Result<std::optional<PendingClaudeLogin>> {
    steps.push_back("switch " + p.id);
    return std::optional<PendingClaudeLogin>(PendingClaudeLogin{});
  };
  ctx->provider_hooks->claude_signin_finish = [&](const std::optional<PendingClaudeLogin>& pending,
                                                  bool ok) -> Status {
    steps.push_back(
        fmt::format("finish {} {}", pending ? "change" : "nothing", ok ? "kept" : "undone"));
    return {};
  };
  ASSERT_TRUE(write_live_for_provider(*ctx, AppType::Claude, card("c")));
  EXPECT_EQ(steps, (std::vector<std::string>{"switch c", "finish change kept"}));
  steps.clear();
  tool.next = AppError::message("disk full");
  auto st = write_live_for_provider(*ctx, AppType::Claude, card("c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "disk full");
  EXPECT_EQ(steps, (std::vector<std::string>{"switch c", "finish change undone"}));

  steps.clear();
  tool.calls.clear();
  ctx->provider_hooks->claude_signin_switch =
      [](const Provider&) -> Result<std::optional<PendingClaudeLogin>> {
    return fail(AppError::message("account missing"));
  };
  auto refused = write_live_for_provider(*ctx, AppType::Claude, card("c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "account missing");
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_TRUE(steps.empty());
}

TEST_F(LiveTest, ClaudeSwitchRunsTheSignInStepsAroundTheWrite) {
  register_everywhere();
  store(AppType::Claude, card("c"));
  std::vector<std::string> steps;
  ctx->provider_hooks->claude_signin_switch =
      [&](const Provider& p) -> Result<std::optional<PendingClaudeLogin>> {
    steps.push_back("switch " + p.id);
    return std::nullopt;
  };
  ctx->provider_hooks->claude_signin_finish = [&](const std::optional<PendingClaudeLogin>&,
                                                  bool ok) -> Status {
    steps.push_back(ok ? "finish kept" : "finish undone");
    return {};
  };
  ASSERT_TRUE(switch_provider(*ctx, AppType::Claude, "c"));
  EXPECT_EQ(steps, (std::vector<std::string>{"switch c", "finish kept"}));
  EXPECT_EQ(tool.calls, std::vector<std::string>{"switch_live switch c->c with id"});
}

// ---- keyed tools ------------------------------------------------------------------------------

TEST_F(LiveTest, KeyChecksAskTheToolsFileAndPassReadErrorsOn) {
  register_everywhere();
  tool.present = {"taken"};
  for (AppType app : {AppType::Mcode, AppType::Kimi, AppType::Dsh, AppType::Codebuddy}) {
    SCOPED_TRACE(models::app_type_id(app));
    EXPECT_TRUE(ok(provider_key_exists(*ctx, app, "taken")));
    EXPECT_FALSE(ok(provider_key_exists(*ctx, app, "free")));
    tool.next = AppError::config("Invalid MCode custom_provider configuration");
    auto unreadable = provider_key_exists(*ctx, app, "free");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ErrorKind::Config);
  }
  auto not_keyed = provider_key_exists(*ctx, AppType::OpenClaw, "x");
  EXPECT_FALSE(not_keyed);
}

TEST_F(LiveTest, CopilotKeyCheckReadsProvidersJson) {
  const auto file = home.path() / "elsewhere" / "providers.json";
  tallowby::testing::ScopedEnv providers{"COPILOT_PROVIDERS_CONFIG", file.string()};
  EXPECT_FALSE(ok(provider_key_exists(*ctx, AppType::Copilot, "k")));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"providers": [{"name": "k"}, {"type": "openai"}]})";
  EXPECT_TRUE(ok(provider_key_exists(*ctx, AppType::Copilot, "k")));
  EXPECT_FALSE(ok(provider_key_exists(*ctx, AppType::Copilot, "other")));
  std::ofstream(file) << "{not json";
  auto broken = provider_key_exists(*ctx, AppType::Copilot, "k");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().key, "copilot.providers.invalid_json");
}

TEST_F(LiveTest, CopilotDefaultModelGuardReadsTheCliFiles) {
  const auto cli_home = home.path() / "copilot";
  tallowby::testing::ScopedEnv copilot_home{"COPILOT_HOME", cli_home.string()};
  tallowby::testing::ScopedEnv providers{"COPILOT_PROVIDERS_CONFIG", std::nullopt};
  std::filesystem::create_directories(cli_home);
  std::ofstream(cli_home / "providers.json") << R"({"providers": [{"name": "k"}]})";
  // No settings file: no default model, nothing blocks.
  auto no_settings = ensure_copilot_default_model_kept("k", nullptr);
  EXPECT_TRUE(no_settings) << no_settings.error().display();
  std::ofstream(cli_home / "settings.json") << R"({"model": " k/m "})";
  const json::Value keeps = json::parse(R"({"models": [{"id": "m"}]})").value();
  const json::Value drops = json::parse(R"({"models": [{"id": "n"}]})").value();
  EXPECT_TRUE(ensure_copilot_default_model_kept("k", &keeps));
  auto dropped = ensure_copilot_default_model_kept("k", &drops);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().key, "copilot.provider.default_model_cannot_drop");
  auto removed = ensure_copilot_default_model_kept("k", nullptr);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().key, "copilot.provider.default_cannot_remove");
}

TEST_F(LiveTest, FailedMcodeOrCodebuddyWritePutsThePreviousRowBackOrDeletesTheNew) {
  register_everywhere();
  for (AppType app : {AppType::Mcode, AppType::Codebuddy}) {
    SCOPED_TRACE(models::app_type_id(app));
    Provider before = card("k");
    before.name = "before";
    store(app, before);
    Provider edited = before;
    edited.name = "edited";
    tool.next = AppError::message("write failed");
    auto updated = upsert_keyed_live_provider(*ctx, app, edited, true, false);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().display(), "write failed");
    EXPECT_EQ(stored(app, "k")->name, "before");

    tool.next = AppError::message("MCode provider key 'n' already exists");
    auto added = upsert_keyed_live_provider(*ctx, app, card("n"), true, true);
    ASSERT_FALSE(added);
    EXPECT_FALSE(stored(app, "n"));
    EXPECT_EQ(tool.calls.back(), "keyed_upsert n strict");
  }
}

TEST_F(LiveTest, KeyedWritersStoreTheRowInsideTheirWrite) {
  register_everywhere();
  auto added = upsert_keyed_live_provider(*ctx, AppType::Kimi, card("k"), true, true);
  ASSERT_TRUE(added);
  EXPECT_EQ(tool.calls, std::vector<std::string>{"keyed_upsert k strict"});
  EXPECT_TRUE(stored(AppType::Kimi, "k"));
  // Without live only the row is saved; a Copilot card without a provider object never writes.
  tool.calls.clear();
  ASSERT_TRUE(upsert_keyed_live_provider(*ctx, AppType::Dsh, card("d"), false, true));
  ASSERT_TRUE(upsert_keyed_live_provider(*ctx, AppType::Copilot, card("c"), true, true));
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_TRUE(stored(AppType::Dsh, "d"));
  EXPECT_TRUE(stored(AppType::Copilot, "c"));
}

TEST_F(LiveTest, HarnessSyncFillsNewProfilesWithManagedCardsOnly) {
  tallowby::testing::ScopedEnv dsh_home{"DSH_HOME", std::nullopt};
  register_everywhere();
  auto harness_card = [](std::string id, bool managed) {
    Provider p = card(std::move(id));
    p.settings_config = *json::parse(R"({"api": "openai-completions",
      "options": {"baseURL": "https://gw.example/v1", "apiKey": "sk"},
      "models": {"m1": {}}})");
    p.meta.emplace();
    p.meta->live_config_managed = managed;
    return p;
  };
  store(AppType::Dsh, harness_card("managed", true));
  store(AppType::Dsh, harness_card("db-only", false));
  ASSERT_TRUE(sync_dsh_live_config(ctx->db, ctx->tool_writers));
  std::ifstream in(home.path() / ".dsh" / "profiles" / "web" / "cordis.patch.yml");
  const std::string web((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(web.find("managed:"), std::string::npos) << web;
  EXPECT_EQ(web.find("db-only"), std::string::npos) << web;
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".dsh" / ".tallowby-profile-sync.json"));
}

// ---- add_to_live / remove_from_live -----------------------------------------------------------

TEST_F(LiveTest, AddToLiveRefusesToolsThatAddThroughSwitchAndUnknownKimiCards) {
  register_everywhere();
  auto openclaw = add_to_live(*ctx, AppType::OpenClaw, "x");
  ASSERT_FALSE(openclaw);
  EXPECT_EQ(openclaw.error().text, "openclaw adds providers through switch");
  auto kimi = add_to_live(*ctx, AppType::Kimi, "ghost");
  ASSERT_FALSE(kimi);
  EXPECT_EQ(kimi.error().display(), "供应商 ghost 不存在");
  EXPECT_TRUE(tool.calls.empty());
}

TEST_F(LiveTest, AddToLiveMarksAKimiCardInsideKimisWrite) {
  register_everywhere();
  store(AppType::Kimi, card("k"));
  ASSERT_TRUE(add_to_live(*ctx, AppType::Kimi, "k"));
  EXPECT_EQ(tool.calls, std::vector<std::string>{"keyed_upsert k replace"});
  EXPECT_EQ(managed(AppType::Kimi, "k"), true);

  ctx->provider_hooks->kimi_ensure_signed_in = [](const json::Value&) -> Status {
    return fail(AppError::localized("kimi.account.not_signed_in", "未登录", "not signed in"));
  };
  auto refused = add_to_live(*ctx, AppType::Kimi, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "kimi.account.not_signed_in");
}

TEST_F(LiveTest, RemoveFromLiveRefusalsAndMarks) {
  register_everywhere();
  store(AppType::Codebuddy, card("cb", "official"));
  auto codebuddy = remove_from_live(*ctx, AppType::Codebuddy, "cb");
  ASSERT_FALSE(codebuddy);
  EXPECT_EQ(codebuddy.error().key, "codebuddy.official.not_a_model");
  EXPECT_EQ(managed(AppType::Codebuddy, "cb"), std::nullopt);

  store(AppType::WorkBuddy, card("wb", "official"));
  ASSERT_TRUE(remove_from_live(*ctx, AppType::WorkBuddy, "wb"));
  EXPECT_EQ(managed(AppType::WorkBuddy, "wb"), false);

  store(AppType::OpenClaw, card("oc"));
  ASSERT_TRUE(remove_from_live(*ctx, AppType::OpenClaw, "oc"));
  EXPECT_EQ(managed(AppType::OpenClaw, "oc"), false);

  // A card that is no longer stored still has its entry removed; the Copilot writer is asked
  // even without a stored card.
  ASSERT_TRUE(remove_from_live(*ctx, AppType::Hermes, "gone"));
  ASSERT_TRUE(remove_from_live(*ctx, AppType::Copilot, "gone"));
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"remove_entry oc", "remove_entry gone",
                                                  "keyed_remove gone"}));

  // A failed removal leaves the flag as it was.
  Provider kept = card("kept");
  kept.meta.emplace().live_config_managed = true;
  store(AppType::ZCode, kept);
  tool.next = AppError::message("locked");
  EXPECT_FALSE(remove_from_live(*ctx, AppType::ZCode, "kept"));
  EXPECT_EQ(managed(AppType::ZCode, "kept"), true);
}

TEST_F(LiveTest, RemovingTheCurrentOmoCardTurnsItsVariantOffAndClearsTheMark) {
  register_everywhere();
  std::vector<std::string> omo;
  ctx->provider_hooks->omo_remove = [&](std::string_view variant) -> Status {
    omo.push_back(fmt::format("off {}", variant));
    return {};
  };
  ctx->provider_hooks->omo_write = [&](const Provider& p) -> Status {
    omo.push_back("write " + p.id);
    return {};
  };
  store(AppType::OpenCode, card("a", "omo"));
  store(AppType::OpenCode, card("b", "omo-slim"));
  store(AppType::OpenCode, card("c", "omo-slim"));
  ASSERT_TRUE(database::dao::set_current_in_category(ctx->db, AppType::OpenCode, "a", "omo"));
  ASSERT_TRUE(remove_from_live(*ctx, AppType::OpenCode, "a"));
  EXPECT_FALSE(
      ok(database::dao::provider_is_current_in_category(ctx->db, AppType::OpenCode, "a", "omo")));
  EXPECT_EQ(managed(AppType::OpenCode, "a"), false);

  ASSERT_TRUE(database::dao::set_current_in_category(ctx->db, AppType::OpenCode, "c", "omo-slim"));
  ASSERT_TRUE(remove_from_live(*ctx, AppType::OpenCode, "b"));
  EXPECT_EQ(omo, (std::vector<std::string>{"off omo", "write c"}));
  EXPECT_TRUE(tool.calls.empty());
}

TEST_F(LiveTest, EntryChangesWaitForTheToolsSwitchLock) {
  register_everywhere();
  for (AppType app : {AppType::Kimi, AppType::OpenClaw}) {
    SCOPED_TRACE(models::app_type_id(app));
    tool.calls.clear();
    auto held = std::make_optional(switch_lock_acquire_blocking(*ctx, app));
    auto removal = std::async(std::launch::async, [&] { return remove_from_live(*ctx, app, "x"); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(tool.calls.empty());
    held.reset();
    EXPECT_TRUE(removal.get());
    EXPECT_EQ(tool.calls.size(), 1u);
  }
}

// ---- the additive write's roll-back ------------------------------------------------------------

class AdditiveRollbackTest : public LiveTest {
 protected:
  tallowby::testing::FakeTool fake{ctx->db, home.path(), AppType::OpenClaw};
  void SetUp() override { ctx->tool_writers[AppType::OpenClaw] = fake.additive_writers(); }
  bool in_file(const std::string& id) {
    return fake.additive_writers().has_live_provider(id).value_or(false);
  }
};

TEST_F(AdditiveRollbackTest, FailedMarkRemovesAnEntryThisWriteCreated) {
  store(AppType::OpenClaw, card("new"));
  break_row_updates();
  auto st = write_additive_live(*ctx, AppType::OpenClaw, card("new"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("live changes were rolled back: "), std::string::npos)
      << st.error().display();
  EXPECT_FALSE(in_file("new"));
}

TEST_F(AdditiveRollbackTest, FailedMarkKeepsAnEntryThatWasThereBefore) {
  store(AppType::OpenClaw, card("old"));
  ASSERT_TRUE(fake.additive_writers().write_entry("old", json::Value{{"by", "user"}}, std::nullopt));
  break_row_updates();
  auto st = write_additive_live(*ctx, AppType::OpenClaw, card("old"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("was kept"), std::string::npos) << st.error().display();
  EXPECT_TRUE(in_file("old"));
}

TEST_F(AdditiveRollbackTest, FailedMarkKeepsTheEntryWhenPresenceCannotBeRead) {
  auto writers = fake.additive_writers();
  writers.has_live_provider = [](const std::string&) -> Result<bool> {
    return fail(AppError::message("unreadable"));
  };
  ctx->tool_writers[AppType::OpenClaw] = writers;
  store(AppType::OpenClaw, card("x"));
  break_row_updates();
  ASSERT_FALSE(write_additive_live(*ctx, AppType::OpenClaw, card("x")));
  EXPECT_TRUE(in_file("x"));
}

TEST_F(AdditiveRollbackTest, ManagedCardIsNotSavedAgain) {
  Provider p = card("m");
  p.meta.emplace().live_config_managed = true;
  store(AppType::OpenClaw, p);
  break_row_updates();
  ASSERT_TRUE(write_additive_live(*ctx, AppType::OpenClaw, p));
  EXPECT_TRUE(in_file("m"));
}

// ---- sync ---------------------------------------------------------------------------------------

TEST_F(LiveTest, WriteAllLiveProvidersSkipsUnmanagedCardsAndJoinsFailures) {
  std::vector<std::string> written;
  tools::ToolWriters w;
  w.write_entry = [&](const std::string& id, const json::Value&, auto) -> Status {
    written.push_back(id);
    if (id != "ok") {
      return fail(AppError::message("bad " + id));
    }
    return {};
  };
  ctx->tool_writers[AppType::Hermes] = w;
  Provider off = card("off");
  off.meta.emplace().live_config_managed = false;
  std::uint64_t order = 0;
  for (Provider p : {card("a"), card("ok"), off, card("b")}) {
    p.sort_index = order++;
    store(AppType::Hermes, p);
  }
  auto st = write_all_live_providers(*ctx, AppType::Hermes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Message);
  EXPECT_EQ(st.error().display(), "a: bad a; b: bad b");
  EXPECT_EQ(written, (std::vector<std::string>{"a", "ok", "b"}));
}

TEST_F(LiveTest, SyncAdditiveAppReportsBothFailures) {
  ctx->provider_hooks->reproject_mcp = [](AppType) -> Status {
    return fail(AppError::message("mcp down"));
  };
  store(AppType::ZCode, card("z"));
  auto st = sync_additive_app_live(*ctx, AppType::ZCode);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "z: not implemented: zcode writer; mcp: mcp down");
}

TEST_F(LiveTest, SyncCurrentToLiveGoesOnAndListsFailuresInOrder) {
  register_everywhere();
  ctx->provider_hooks->sync_all_mcp = []() -> Status { return {}; };
  ctx->provider_hooks->project_skills = [](AppType) -> Status { return {}; };
  ctx->tool_writers.erase(AppType::Dsh);
  store(AppType::Hermes, card("h"));
  store(AppType::Kimi, card("k"));
  store(AppType::Copilot, card("cp"));
  store(AppType::Gemini, card("g"));
  ASSERT_TRUE(database::dao::set_current_provider_row(ctx->db, AppType::Gemini, "g"));
  ASSERT_TRUE(sync_current_to_live(*ctx));
  // Only the switched tool with a current card and the additive cards are rewritten.
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"switch_live apply g->g", "write_entry h"}));

  ctx->provider_hooks->sync_all_mcp = []() -> Status {
    return fail(AppError::message("mcp down"));
  };
  ctx->provider_hooks->project_skills = [](AppType app) -> Status {
    if (app == AppType::Codex) {
      return fail(AppError::message("skills locked"));
    }
    return {};
  };
  auto st = sync_current_to_live(*ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "部分 live 配置同步失败: mcp: mcp down; skill/codex: skills locked");
}

TEST_F(LiveTest, ReapplyCurrentProvider) {
  register_everywhere();
  EXPECT_EQ(ok(reapply_current_provider(*ctx, AppType::Codex)), ReapplyOutcome::NoCurrentProvider);
  store(AppType::Codex, card("x"));
  ASSERT_TRUE(database::dao::set_current_provider_row(ctx->db, AppType::Codex, "x"));
  EXPECT_EQ(ok(reapply_current_provider(*ctx, AppType::Codex)), ReapplyOutcome::Written);
  EXPECT_EQ(tool.calls, std::vector<std::string>{"switch_live apply x->x"});

  // An unreadable current row is an error, not a tool without a current card.
  {
    auto conn = ctx->db.lock_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO providers (id, app_type, name, settings_config, is_current) "
                         "VALUES ('bad', 'gemini', 'bad', '{', 1)",
                         {}));
  }
  auto unreadable = reapply_current_provider(*ctx, AppType::Gemini);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Database);
}

TEST_F(LiveTest, RollbackRefusesToolsWithoutRemovableEntries) {
  register_everywhere();
  for (AppType app : {AppType::Kimi, AppType::Dsh, AppType::Copilot, AppType::Pi, AppType::Omp,
                      AppType::Qoder, AppType::Claude}) {
    auto st = rollback_live_for_app(*ctx, app, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              fmt::format("App {} does not support remove from live config", app));
  }
  EXPECT_TRUE(tool.calls.empty());
}

}  // namespace
}  // namespace tallowby::services::provider
